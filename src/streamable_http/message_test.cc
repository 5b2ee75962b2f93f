/*
 * Tests for classify, the internal error reply and LineSplitter; the reply and the lines are
 * checked as exact output, so any change in member order or in where lines are cut fails here.
 */
#include "streamable_http/message.h"

#include <gtest/gtest.h>

#include "streamable_http/stdin_reader.h"

namespace norvane {
namespace {

TEST(Classify, ByMemberNamesOnly) {
  struct Case {
    const char* text;
    MessageKind kind;
  } cases[] = {
      {R"({"id":1,"method":"x"})", MessageKind::Request},
      {R"({"id":null,"method":3})", MessageKind::Request},
      {R"({"method":"x"})", MessageKind::Notification},
      {R"({"id":1,"result":{}})", MessageKind::Response},
      {R"({})", MessageKind::Response},
      {R"([{"id":1,"method":"x"}])", MessageKind::Response},
      {R"("text")", MessageKind::Response},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(Json::parse(c.text)), c.kind) << c.text;
}

TEST(InternalErrorResponse, CarriesTheIdAndSortsMembers) {
  EXPECT_EQ(
      internal_error_response(3, "HTTP 500 x").dump(),
      R"({"error":{"code":-32603,"data":"HTTP 500 x","message":"Internal error"},"id":3,"jsonrpc":"2.0"})");
  EXPECT_EQ(internal_error_response(nullptr, "e")["id"], nullptr);
  EXPECT_EQ(internal_error_response("a", "e")["id"], "a");
}

TEST(LineSplitter, SplitsAtLineFeedsAcrossPieces) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string line) -> Result<void> {
    lines.push_back(std::move(line));
    return {};
  });
  ASSERT_TRUE(splitter.feed("a\r\n\nb"));
  ASSERT_TRUE(splitter.feed("c\r"));
  // Pending "bc\r" gets its "\n" here and yields "bc". Then "last\r" stays pending, and finish()
  // delivers it with its "\r" kept, since a "\r" is stripped only when it comes directly before a
  // "\n".
  ASSERT_TRUE(splitter.feed("\nlast\r"));
  ASSERT_TRUE(splitter.finish());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "bc", "last\r"}));
}

TEST(LineSplitter, RejectsInvalidUtf8) {
  LineSplitter splitter([](std::string) -> Result<void> { return {}; });
  // "ok" is delivered first. The next line is invalid UTF-8, so deliver fails and feed returns
  // that failure.
  EXPECT_FALSE(splitter.feed("ok\n\xFF\n"));
}

}  // namespace
}  // namespace norvane
