// nv_fake_browser URL: the "browser" the end-to-end tests hand to the program through BROWSER. It
// plays a user who has already consented: it opens the authorization URL, takes the redirect the
// authorization server answers with, and delivers it to the program's loopback listener. Nothing
// goes to stdout, which the program under test may share with it for protocol messages.
//
// Environment:
//   FAKE_BROWSER_LOG   file to which the URL received is appended as one line
//   FAKE_BROWSER_MODE  "" (normal), "ignore" (do nothing), "stray-first" (first send the listener
//                      a favicon request and a callback with a wrong state), "delay-ms=N" (wait N
//                      milliseconds before delivering the callback)
//   HTTPS_PROXY, SSL_CERT_FILE  used to reach the authorization server; 127.0.0.1 never goes
//                      through a proxy
#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

// The program does not wait for its browser, so a stuck request must not keep this process (and
// the pipes it inherited) alive for long.
constexpr long CONNECT_TIMEOUT_SECONDS = 10;
constexpr long REQUEST_TIMEOUT_SECONDS = 30;
constexpr long STRAY_TIMEOUT_SECONDS = 5;

struct Reply {
  long status = 0;
  std::string body;
  std::string redirect_url;  // the Location, resolved against the request URL; "" when none
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// One GET without following redirects; nullopt after printing the transport error.
std::optional<Reply> get(const std::string& url, long timeout_seconds) {
  CURL* curl = curl_easy_init();
  if (!curl) {
    fmt::print(stderr, "nv_fake_browser: curl_easy_init failed\n");
    return std::nullopt;
  }
  Reply reply;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // libcurl reads the proxy variables itself but not SSL_CERT_FILE.
  const std::string ca_file = env("SSL_CERT_FILE");
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());

  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location) reply.redirect_url = location;
  } else {
    fmt::print(stderr, "nv_fake_browser: GET {} failed: {}\n", url,
               error[0] ? error : curl_easy_strerror(code));
  }
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return std::nullopt;
  return reply;
}

void append_line(const std::string& file, const std::string& line) {
  FILE* out = std::fopen(file.c_str(), "a");
  if (!out) {
    fmt::print(stderr, "nv_fake_browser: cannot open {}\n", file);
    return;
  }
  fmt::print(out, "{}\n", line);
  std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: nv_fake_browser URL\n");
    return 2;
  }
  // The program's stdin and stdout may be its protocol pipes; holding them open would delay the
  // end-of-file its parent waits for after the program exits.
  if (!std::freopen("/dev/null", "r", stdin) || !std::freopen("/dev/null", "w", stdout)) {
    fmt::print(stderr, "nv_fake_browser: cannot detach from stdin and stdout\n");
  }
  const std::string url = argv[1];
  if (const auto log = env("FAKE_BROWSER_LOG"); !log.empty()) append_line(log, url);

  const std::string mode = env("FAKE_BROWSER_MODE");
  long delay_ms = 0;
  constexpr std::string_view DELAY_PREFIX = "delay-ms=";
  if (mode == "ignore") return 0;
  if (mode.starts_with(DELAY_PREFIX)) {
    const char* first = mode.data() + DELAY_PREFIX.size();
    const char* last = mode.data() + mode.size();
    const auto [end, error] = std::from_chars(first, last, delay_ms);
    if (error != std::errc() || end != last || first == last || delay_ms < 0) {
      fmt::print(stderr, "nv_fake_browser: bad FAKE_BROWSER_MODE {}\n", mode);
      return 2;
    }
  } else if (!mode.empty() && mode != "stray-first") {
    fmt::print(stderr, "nv_fake_browser: unknown FAKE_BROWSER_MODE {}\n", mode);
    return 2;
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (mode == "stray-first") {
    // What other local software might send the listener before the real redirect arrives.
    get("http://127.0.0.1:9124/favicon.ico", STRAY_TIMEOUT_SECONDS);
    get("http://127.0.0.1:9124/callback?code=evil&state=wrong", STRAY_TIMEOUT_SECONDS);
  }

  int status = 1;
  if (const auto authorization = get(url, REQUEST_TIMEOUT_SECONDS); !authorization) {
    // already reported
  } else if (authorization->redirect_url.empty()) {
    fmt::print(stderr, "nv_fake_browser: {} answered {} without a redirect: {}\n", url,
               authorization->status, authorization->body);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    const auto callback = get(authorization->redirect_url, REQUEST_TIMEOUT_SECONDS);
    if (callback && callback->status == 200) {
      status = 0;
    } else if (callback) {
      fmt::print(stderr, "nv_fake_browser: callback answered {}: {}\n", callback->status,
                 callback->body);
    }
  }
  curl_global_cleanup();
  return status;
}
