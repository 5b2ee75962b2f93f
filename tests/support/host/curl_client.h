// The HTTP(S) client the tests use to talk to the local servers and through the CONNECT proxy
// themselves, apart from the program under test: one libcurl request, set up from a plain
// description, with what the tests look at collected (the proxy's answer to CONNECT, the status,
// the headers, the body, the transfer's result). Part of the host half of the test-support
// library: libcurl is the host's.
#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvane::testing {

struct CurlRequest {
  // How the server's certificate is checked.
  enum class Trust {
    Anything,     // not at all: the local servers' self-signed certificate
    SystemStore,  // libcurl's default store
    CaFile,       // only the CA in `ca_file`
  };

  std::string url;
  std::string method = "GET";
  // Sent as the request target instead of the URL's path when not empty.
  std::string target = {};
  // "Name: value" lines; "Name:" drops a header libcurl would add of its own.
  std::vector<std::string> headers = {};
  // Sent as the body, with its length, when given.
  std::optional<std::string> body = std::nullopt;
  // The HTTP proxy to go through; empty: none, whatever the environment says.
  std::string proxy = {};
  Trust trust = Trust::Anything;
  std::filesystem::path ca_file = {};
  long timeout_seconds = 10;
  // 0: libcurl's own.
  long connect_timeout_seconds = 0;
};

// What the client saw of one exchange.
struct CurlReply {
  CURLcode code = CURLE_OK;
  long connect_code = 0;                       // the proxy's answer to CONNECT
  long status = 0;                             // 0 = no reply
  long local_port = 0;                         // the client's end of the connection
  std::map<std::string, std::string> headers;  // names in lower case; the last one of a name wins
  std::string body;

  // A reply header's value, "" when missing; `name` in lower case.
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

// Performs `request` on `handle`, whose options are reset first. The handle keeps its open
// connections for the next request, so a test can see keep-alive at work.
CurlReply curl_perform(CURL* handle, const CurlRequest& request);
// Performs `request` on a handle of its own. Fails the test (ADD_FAILURE) when there is none.
CurlReply curl_perform(const CurlRequest& request);

}  // namespace norvane::testing
