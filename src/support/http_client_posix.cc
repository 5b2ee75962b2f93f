// The HTTP transport on libcurl's easy interface. One easy handle serves every request of a
// client, so libcurl keeps the connection open between them. libcurl follows no redirects and
// reads no proxy variables here: both are decided by the shared client code, hop by hop. CA
// bundles come from the variables OpenSSL tools read.
#include <curl/curl.h>

#include <mutex>

#include "platform/system.h"
#include "support/http_transport.h"

namespace norvane::http {
namespace {

std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = platform::env_var(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

// One transfer's progress, shared with the libcurl callbacks.
struct Transfer {
  HopReceiver* receiver = nullptr;
  std::string head;            // the lines of the head being received
  bool head_done = false;      // the final head reached the receiver
  bool want_body = false;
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
    curl_slist_free_all(header_list_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
  }

  Result<void> open(const HttpClientOptions& options) {
    easy_ = curl_easy_init();
    if (easy_ == nullptr) return fail("libcurl could not create a handle");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, on_body_data);
    // The shared code has applied NO_PROXY already; libcurl would read the variable again.
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
    if (auto ca = first_env({"SSL_CERT_FILE", "CURL_CA_BUNDLE"})) {
      curl_easy_setopt(easy_, CURLOPT_CAINFO, ca->c_str());
      curl_easy_setopt(easy_, CURLOPT_PROXY_CAINFO, ca->c_str());
    }
    if (auto ca_dir = first_env({"SSL_CERT_DIR"})) {
      curl_easy_setopt(easy_, CURLOPT_CAPATH, ca_dir->c_str());
      curl_easy_setopt(easy_, CURLOPT_PROXY_CAPATH, ca_dir->c_str());
    }
    if (options.connect_timeout.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, long(options.connect_timeout.count()));
    }
    if (options.idle_connection_timeout.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, long(options.idle_connection_timeout.count()));
    }
    if (options.total_timeout.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT, long(options.total_timeout.count()));
    }
    return {};
  }

  std::optional<HopFailure> perform(const Hop& hop, HopReceiver& receiver) override {
    // An empty value needs libcurl's "Name;" form, or the header would be dropped.
    curl_slist_free_all(header_list_);
    header_list_ = nullptr;
    for (const auto& header : hop.headers) {
      std::string line = header.value.empty() ? header.name + ";"
                                              : header.name + ": " + header.value;
      header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    // No "Expect: 100-continue" round trip for large bodies.
    header_list_ = curl_slist_append(header_list_, "Expect:");

    curl_easy_setopt(easy_, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
    // The system's settings are the variables themselves, which are unset in that case.
    curl_easy_setopt(easy_, CURLOPT_PROXY,
                     hop.proxy.mode == ProxyMode::Named ? hop.proxy.proxy.c_str() : "");
    if (hop.method == Method::Post) {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(hop.body.size()));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, hop.body.data());
    } else {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    }

    Transfer transfer;
    transfer.receiver = &receiver;
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &transfer);
    error_buffer_[0] = '\0';
    CURLcode result = curl_easy_perform(easy_);
    if (result == CURLE_OK) return std::nullopt;
    return HopFailure{error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(result),
                      result == CURLE_OPERATION_TIMEDOUT};
  }

 private:
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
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
