// HTTP client on libcurl's easy interface, with redirects followed by hand so that secret
// headers stay with their origin, and proxies and CA bundles taken from the usual variables.
#include "support/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/platform.h"
#include "support/url.h"

namespace norvane {
namespace {

constexpr int kMaxRedirects = 10;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (iequals(header.name, name)) return &header.value;
  }
  return nullptr;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The first set variable among the names, as curl and most HTTP tools read them.
std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = platform::env_var(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_content_header(std::string_view name) {
  return iequals(name, "content-type") || iequals(name, "content-length") ||
         iequals(name, "transfer-encoding") || iequals(name, "content-encoding");
}

// One transfer's progress, shared with the libcurl callbacks.
struct Transfer {
  ResponseHandler* handler = nullptr;
  ResponseHead head;
  bool in_head = true;          // collecting header lines of the current response
  bool redirect = false;        // the current response is a redirect that will be followed
  bool head_delivered = false;  // on_head has been called
  bool want_body = false;
  bool stopped_by_handler = false;
  bool may_redirect = true;
  bool follow_see_other = true;  // a 303 is followed (with a GET) only for a GET

  void begin_response() {
    head = ResponseHead{};
    in_head = true;
    redirect = false;
  }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    transfer->begin_response();
    auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      transfer->head.status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    }
    return length;
  }
  auto content = trim_ows(line);
  if (content.empty()) {
    // End of this response's head.
    int status = transfer->head.status;
    if (status >= 100 && status < 200) return length;  // informational; the real head follows
    transfer->in_head = false;
    if (transfer->may_redirect && is_redirect(status) &&
        (status != 303 || transfer->follow_see_other) && transfer->head.find("location")) {
      transfer->redirect = true;
      return length;
    }
    transfer->head_delivered = true;
    transfer->want_body = transfer->handler->on_head(transfer->head);
    return length;
  }
  auto colon = content.find(':');
  if (colon != std::string_view::npos) {
    transfer->head.headers.push_back(Header{std::string(trim_ows(content.substr(0, colon))),
                                            std::string(trim_ows(content.substr(colon + 1)))});
  }
  return length;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  if (!transfer->redirect && !transfer->head_delivered) return length;
  // A body nobody reads is not drained either: a server could make it endless. Stopping costs
  // the connection, and only when there is a body at all.
  if (transfer->redirect || !transfer->want_body ||
      !transfer->handler->on_body(std::string_view(data, length))) {
    transfer->stopped_by_handler = true;
    return 0;  // makes libcurl end the transfer
  }
  return length;
}

class CollectingHandler : public ResponseHandler {
 public:
  explicit CollectingHandler(BufferedResponse& response) : response_(response) {}
  bool on_head(const ResponseHead& head) override {
    response_.status = head.status;
    response_.headers = head.headers;
    return true;
  }
  bool on_body(std::string_view chunk) override {
    response_.body.append(chunk);
    return true;
  }

 private:
  BufferedResponse& response_;
};

}  // namespace

void HeaderSet::set(std::string_view name, std::string value, bool secret) {
  for (auto& header : entries_) {
    if (iequals(header.name, name)) {
      header.value = std::move(value);
      header.secret = secret;
      return;
    }
  }
  entries_.push_back(Header{std::string(name), std::move(value), secret});
}

void HeaderSet::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Header& header) { return iequals(header.name, name); });
}

const std::string* HeaderSet::find(std::string_view name) const {
  return find_header(entries_, name);
}

const std::string* ResponseHead::find(std::string_view name) const {
  return find_header(headers, name);
}

const std::string* BufferedResponse::find(std::string_view name) const {
  return find_header(headers, name);
}

bool is_sendable_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

bool is_visible_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

bool is_header_name(std::string_view name) {
  constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kTokenPunctuation.find(c) != std::string_view::npos;
  });
}

std::optional<std::string> charset_of(std::string_view content_type) {
  auto semicolon = content_type.find(';');
  while (semicolon != std::string_view::npos) {
    content_type.remove_prefix(semicolon + 1);
    semicolon = content_type.find(';');
    auto parameter = trim_ows(content_type.substr(0, semicolon));
    auto equals = parameter.find('=');
    if (equals == std::string_view::npos || !iequals(trim_ows(parameter.substr(0, equals)), "charset")) {
      continue;
    }
    auto value = trim_ows(parameter.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    bool plausible = !value.empty() && value.size() <= 64 && std::ranges::all_of(value, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             std::string_view("-_.:+()").find(c) != std::string_view::npos;
    });
    if (!plausible) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

struct HttpClient::State {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::optional<std::string> https_proxy, http_proxy, no_proxy;

  ~State() {
    curl_slist_free_all(header_list);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  const std::optional<std::string>& proxy_for(std::string_view url) const {
    return url.starts_with("https:") ? https_proxy : http_proxy;
  }
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(const HttpClientOptions& options) {
  static std::once_flag global_init;
  static CURLcode global_result = CURLE_OK;
  std::call_once(global_init, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_result != CURLE_OK) return fail(curl_easy_strerror(global_result));

  auto state = std::make_unique<State>();
  state->easy = curl_easy_init();
  if (state->easy == nullptr) return fail("libcurl could not create a handle");
  CURL* easy = state->easy;

  // The usual proxy variables, lower case first. The upper-case HTTP_PROXY is honoured too: this
  // program is never a CGI script, where that name would come from a request header.
  auto all_proxy = first_env({"all_proxy", "ALL_PROXY"});
  state->https_proxy = first_env({"https_proxy", "HTTPS_PROXY"});
  if (!state->https_proxy) state->https_proxy = all_proxy;
  state->http_proxy = first_env({"http_proxy", "HTTP_PROXY"});
  if (!state->http_proxy) state->http_proxy = all_proxy;
  state->no_proxy = first_env({"no_proxy", "NO_PROXY"});

  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->error_buffer);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_data);
  if (state->no_proxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, state->no_proxy->c_str());
  if (auto ca = first_env({"SSL_CERT_FILE", "CURL_CA_BUNDLE"})) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca->c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, ca->c_str());
  }
  if (auto ca_dir = first_env({"SSL_CERT_DIR"})) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, ca_dir->c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, ca_dir->c_str());
  }
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, long(options.connect_timeout.count()));
  }
  if (options.idle_connection_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, long(options.idle_connection_timeout.count()));
  }
  if (options.total_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, long(options.total_timeout.count()));
  }
  return HttpClient(std::move(state));
}

Result<void> HttpClient::send(const HttpRequest& request, ResponseHandler& handler) {
  CURL* easy = state_->easy;
  std::string url = request.url;
  Method method = request.method;
  auto first_url = parse_url(url);
  bool keep_secrets = true;

  for (int redirects = 0;; ++redirects) {
    // Header list for this hop. An empty value needs libcurl's "Name;" form, or the header
    // would be dropped.
    curl_slist_free_all(state_->header_list);
    state_->header_list = nullptr;
    if (request.headers != nullptr) {
      for (const auto& header : request.headers->entries()) {
        if (header.secret && !keep_secrets) continue;
        if (method == Method::Get && is_content_header(header.name)) continue;
        std::string line = header.value.empty() ? header.name + ";"
                                                : header.name + ": " + header.value;
        state_->header_list = curl_slist_append(state_->header_list, line.c_str());
      }
    }
    // No "Expect: 100-continue" round trip for large bodies.
    state_->header_list = curl_slist_append(state_->header_list, "Expect:");

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state_->header_list);
    const auto& proxy = state_->proxy_for(url);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    if (method == Method::Post) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    Transfer transfer;
    transfer.handler = &handler;
    transfer.may_redirect = redirects < kMaxRedirects;
    transfer.follow_see_other = method == Method::Get;
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    state_->error_buffer[0] = '\0';
    CURLcode result = curl_easy_perform(easy);

    if (result != CURLE_OK && !transfer.stopped_by_handler) {
      std::string detail = state_->error_buffer[0] != '\0' ? state_->error_buffer
                                                           : curl_easy_strerror(result);
      ErrorKind kind =
          result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::TimedOut : ErrorKind::Other;
      if (transfer.head_delivered) return fail("error reading response body: " + detail, kind);
      return fail(fmt::format("error sending request for url ({}): {}", url, detail), kind);
    }
    if (!transfer.redirect) return {};

    char* next = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) return fail(fmt::format("invalid redirect location from {}", url));
    // A redirected POST is repeated with its body, whatever the status: turning it into a GET,
    // as browsers do for 301 and 302, would drop the message. A 303 ("see other") to a POST is
    // not followed at all; it reaches the handler as the answer.
    url = next;
    if (keep_secrets) {
      auto next_url = parse_url(url);
      keep_secrets = first_url && next_url && first_url->same_origin(*next_url);
    }
  }
}

Result<BufferedResponse> HttpClient::fetch(const HttpRequest& request) {
  BufferedResponse response;
  CollectingHandler handler(response);
  if (auto sent = send(request, handler); !sent) return fail(std::move(sent.error()));
  return response;
}

}  // namespace norvane
