// The HTTP transport on libcurl's multi interface. All requests of a client share one multi
// handle, so libcurl keeps its connections open between requests, runs several requests at once
// on several connections (HTTP/1.1) or on one multiplexed connection (HTTP/2), and reuses them
// whichever thread sends next. libcurl follows no redirects and reads no proxy variables here:
// both are decided by the shared client code, hop by hop. CA bundles come from the variables
// OpenSSL tools read.
//
// There is no thread of its own for the multi handle: a caller waiting for its transfer drives
// every transfer in flight until its own is done, then hands the driving to another caller still
// waiting (leader and followers). A lone request thus runs entirely on the thread that sent it,
// with no hand-over between threads, and the reply callbacks run on whichever thread drives.
#include <curl/curl.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/system.h"
#include "support/http_transport.h"

namespace norvane::http {
namespace {

// More than the requests a client has in flight at once, so that no idle connection is closed
// to make room while it may still be reused.
constexpr long CONNECTION_CACHE_SIZE = 64;
// The longest a driving thread waits in one poll; libcurl's own timers shorten it.
constexpr int POLL_LIMIT_MS = 1000;

std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = platform::env_var(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

// An easy handle with what belongs to it, reused for one request after another.
struct EasyHandle {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  EasyHandle() = default;
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  ~EasyHandle() {
    curl_slist_free_all(header_list);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

// One transfer's progress, shared with the libcurl callbacks.
struct Transfer {
  EasyHandle* handle = nullptr;
  HopReceiver* receiver = nullptr;
  std::string head;        // the lines of the head being received
  bool head_done = false;  // the final head reached the receiver
  bool want_body = false;
  bool done = false;  // guarded by the transport's mutex
  CURLcode result = CURLE_OK;
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  std::string_view line(data, length);
  // Each response of the transfer (an informational one, then the final one) starts over.
  if (line.starts_with("HTTP/")) transfer->head.clear();
  if (line != "\r\n" && line != "\n") {
    transfer->head.append(line);
    return length;
  }
  ResponseHead head = parse_head(transfer->head);
  transfer->head.clear();
  if (head.status >= 100 && head.status < 200) return length;  // the real head follows
  transfer->head_done = true;
  transfer->want_body = transfer->receiver->on_head(head);
  return length;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  if (!transfer->head_done) return length;
  if (!transfer->want_body || !transfer->receiver->on_body(std::string_view(data, length))) {
    transfer->want_body = false;
    return 0;  // makes libcurl end the transfer
  }
  return length;
}

class CurlTransport : public Transport {
 public:
  CurlTransport() = default;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;
  ~CurlTransport() override {
    // No transfer is in flight any more: each caller of perform() waited for its own.
    idle_.clear();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  Result<void> open(const HttpClientOptions& options) {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return fail("libcurl could not create a handle");
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, CONNECTION_CACHE_SIZE);
    options_ = options;
    ca_file_ = first_env({"SSL_CERT_FILE", "CURL_CA_BUNDLE"});
    ca_dir_ = first_env({"SSL_CERT_DIR"});
    return {};
  }

  std::optional<HopFailure> perform(const Hop& hop, HopReceiver& receiver) override {
    auto handle = take_handle();
    if (!handle) return HopFailure{"libcurl could not create a handle", false};
    Transfer transfer;
    transfer.handle = handle.get();
    transfer.receiver = &receiver;
    prepare(hop, transfer);

    std::unique_lock lock(mutex_);
    pending_.push_back(&transfer);
    while (!transfer.done) {
      if (driving_) {
        // The driving thread adds the transfer at its next turn; wake it from its poll.
        curl_multi_wakeup(multi_);
        changed_.wait(lock);
        continue;
      }
      driving_ = true;
      lock.unlock();
      drive_until_done(transfer);
      lock.lock();
      driving_ = false;
      // Whoever still waits takes over the transfers in flight.
      changed_.notify_all();
    }
    // The error text is copied while the handle is still this transfer's: once it is idle,
    // another sender may take it, clear its error buffer and start a transfer that writes there.
    std::optional<HopFailure> failure;
    if (transfer.result != CURLE_OK) {
      const char* detail = handle->error_buffer;
      failure = HopFailure{detail[0] != '\0' ? detail : curl_easy_strerror(transfer.result),
                           transfer.result == CURLE_OPERATION_TIMEDOUT};
    }
    idle_.push_back(std::move(handle));
    return failure;
  }

 private:
  // An idle easy handle, or a new one set up with what every request of this client shares.
  // Called without the mutex: the members it reads are set once, in open().
  std::unique_ptr<EasyHandle> take_handle() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    auto handle = std::make_unique<EasyHandle>();
    CURL* easy = handle->easy = curl_easy_init();
    if (easy == nullptr) return nullptr;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle->error_buffer);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_data);
    // A request for a server to which a connection is being opened waits to learn whether that
    // connection can carry several requests (HTTP/2) rather than opening another one.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    // The shared code has applied NO_PROXY already; libcurl would read the variable again.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (ca_file_) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file_->c_str());
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, ca_file_->c_str());
    }
    if (ca_dir_) {
      curl_easy_setopt(easy, CURLOPT_CAPATH, ca_dir_->c_str());
      curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, ca_dir_->c_str());
    }
    if (options_.connect_timeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, long(options_.connect_timeout.count()));
    }
    if (options_.idle_connection_timeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, long(options_.idle_connection_timeout.count()));
    }
    if (options_.total_timeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT, long(options_.total_timeout.count()));
    }
    return handle;
  }

  static void prepare(const Hop& hop, Transfer& transfer) {
    EasyHandle& handle = *transfer.handle;
    CURL* easy = handle.easy;
    // An empty value needs libcurl's "Name;" form, or the header would be dropped.
    curl_slist_free_all(handle.header_list);
    handle.header_list = nullptr;
    for (const auto& header : hop.headers) {
      std::string line =
          header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      handle.header_list = curl_slist_append(handle.header_list, line.c_str());
    }
    // No "Expect: 100-continue" round trip for large bodies.
    handle.header_list = curl_slist_append(handle.header_list, "Expect:");

    curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle.header_list);
    // The system's settings are the variables themselves, which are unset in that case.
    curl_easy_setopt(easy, CURLOPT_PROXY,
                     hop.proxy.mode == ProxyMode::Named ? hop.proxy.proxy.c_str() : "");
    if (hop.method == Method::Post) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(hop.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body.data());
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    handle.error_buffer[0] = '\0';
  }

  // Runs every transfer in flight until `own` is done. Only the driving thread touches the multi
  // handle (apart from waking it).
  void drive_until_done(Transfer& own) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        for (Transfer* transfer : pending_) {
          if (CURLMcode added = curl_multi_add_handle(multi_, transfer->handle->easy);
              added != CURLM_OK) {
            finish(*transfer, CURLE_FAILED_INIT);
          }
        }
        pending_.clear();
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        CURLcode result = message->data.result;  // `message` ends with the removal
        Transfer* transfer = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
        curl_multi_remove_handle(multi_, easy);
        std::lock_guard lock(mutex_);
        finish(*transfer, result);
      }
      {
        std::lock_guard lock(mutex_);
        if (own.done) return;
      }
      curl_multi_poll(multi_, nullptr, 0, POLL_LIMIT_MS, nullptr);
    }
  }

  // Called with the mutex held.
  void finish(Transfer& transfer, CURLcode result) {
    transfer.result = result;
    transfer.done = true;
    changed_.notify_all();
  }

  CURLM* multi_ = nullptr;
  HttpClientOptions options_;
  // The CA bundle and folder the variables named when the client was created.
  std::optional<std::string> ca_file_;
  std::optional<std::string> ca_dir_;
  std::mutex mutex_;
  std::condition_variable changed_;  // a transfer finished, or the driving thread stepped down
  std::vector<Transfer*> pending_;   // sent, not yet added to the multi handle
  bool driving_ = false;
  std::vector<std::unique_ptr<EasyHandle>> idle_;
};

}  // namespace

Result<std::unique_ptr<Transport>> open_transport(const HttpClientOptions& options) {
  static std::once_flag global_init;
  static CURLcode global_result = CURLE_OK;
  std::call_once(global_init, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_result != CURLE_OK) return fail(curl_easy_strerror(global_result));

  auto transport = std::make_unique<CurlTransport>();
  if (auto opened = transport->open(options); !opened) return fail(std::move(opened.error()));
  return std::unique_ptr<Transport>(std::move(transport));
}

}  // namespace norvane::http
