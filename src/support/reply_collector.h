// A reply handler that collects the whole reply and keeps its status as soon as the head arrives,
// so that the status is known even when the body breaks off afterwards (HttpClient::fetch gives
// nothing in that case).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.h"

namespace norvane {

class ReplyCollector : public ResponseHandler {
 public:
  bool on_head(const ResponseHead& head) override {
    status_ = head.status;
    return true;
  }
  bool on_body(std::string_view chunk) override {
    body_.append(chunk);
    return true;
  }

  // The status, once the head has arrived.
  std::optional<int> status() const { return status_; }
  std::string& body() { return body_; }

 private:
  std::optional<int> status_;
  std::string body_;
};

}  // namespace norvane
