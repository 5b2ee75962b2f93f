// The tests' own libcurl client.
#include "tests/support/host/curl_client.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>

namespace norvane::testing {
namespace {

// libcurl's write callback. Returning the full `size * count` tells libcurl every byte was taken;
// any smaller count would abort the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Called once per header line. The status line and the closing blank line have no colon and are
// skipped. Example: "Content-Type: text/plain\r\n" is stored as "content-type" → "text/plain", and
// a later line with the same name replaces it.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* out) {
  std::string line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // For a line made only of CR/LF, find_last_not_of gives npos, and npos + 1 wraps to 0, leaving
    // the value empty.
    value.erase(value.find_last_not_of("\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * count;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

CurlReply curl_perform(CURL* handle, const CurlRequest& request) {
  CurlReply reply;
  // Options go, open connections stay.
  curl_easy_reset(handle);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (!request.target.empty()) {
    curl_easy_setopt(handle, CURLOPT_REQUEST_TARGET, request.target.c_str());
  }
  if (request.body) {
    // The explicit size keeps libcurl from using strlen, so a body holding NUL bytes is sent
    // whole.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body->size()));
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& header : request.headers) {
    // release() hands the list to curl_slist_append, and reset() takes back the head it returns.
    // The list is therefore owned throughout and is freed only when this function returns, after
    // the transfer has used it.
    headers.reset(curl_slist_append(headers.release(), header.c_str()));
  }
  if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  if (request.proxy.empty()) {
    // "*" bypasses any proxy for every host, which overrides the proxy environment variables.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  } else {
    curl_easy_setopt(handle, CURLOPT_PROXY, request.proxy.c_str());
    // An empty exception list means no host bypasses the given proxy.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  }
  switch (request.trust) {
    case CurlRequest::Trust::Anything:
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
      break;
    case CurlRequest::Trust::SystemStore:
      break;
    case CurlRequest::Trust::CaFile:
      curl_easy_setopt(handle, CURLOPT_CAINFO, request.ca_file.c_str());
      // Clearing CAPATH leaves `ca_file` as the only source of trusted certificates.
      curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
      break;
  }
  if (request.connect_timeout_seconds > 0) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_seconds);
  }
  // This limit covers the whole transfer, not just the connection.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, request.timeout_seconds);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reply.headers);
  // On a transfer error the status read below stays 0, since no reply arrived.
  reply.code = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &reply.connect_code);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(handle, CURLINFO_LOCAL_PORT, &reply.local_port);
  return reply;
}

CurlReply curl_perform(const CurlRequest& request) {
  // A handle of its own means no connection is kept between calls to this overload.
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) {
    ADD_FAILURE() << "curl_easy_init failed";
    return {};
  }
  return curl_perform(handle.get(), request);
}

}  // namespace norvane::testing
