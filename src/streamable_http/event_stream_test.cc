#include "streamable_http/event_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane {
namespace {

struct Seen {
  std::string type;
  std::string data;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> parse_in_pieces(const std::vector<std::string_view>& pieces) {
  std::vector<Seen> events;
  EventStreamParser parser([&](const EventStreamParser::Event& event) {
    events.push_back({std::string(event.type), std::string(event.data)});
  });
  for (auto piece : pieces) parser.feed(piece);
  return events;
}

// Every way of cutting the stream into two or three pieces gives the same events as one piece.
void expect_same_for_every_split(std::string_view stream, const std::vector<Seen>& expected) {
  EXPECT_EQ(parse_in_pieces({stream}), expected) << "whole";
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    EXPECT_EQ(parse_in_pieces({stream.substr(0, i), stream.substr(i)}), expected) << "cut at " << i;
    for (std::size_t j = i; j <= stream.size(); j += 7) {
      EXPECT_EQ(parse_in_pieces({stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)}),
                expected)
          << "cuts at " << i << " and " << j;
    }
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(stream.substr(i, 1));
  EXPECT_EQ(parse_in_pieces(bytes), expected) << "byte by byte";
}

TEST(EventStreamParser, SameEventsWhateverTheLineEndingsAndChunking) {
  const std::vector<Seen> expected = {
      {"message", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"", "first\nsecond"},
      {"", " spaced\n"},
      {"", "\nx"},
  };
  for (std::string_view eol : {"\n", "\r\n", "\r"}) {
    std::string stream;
    for (std::string_view line :
         {"event: message", R"(data: {"id":1,"jsonrpc":"2.0","result":{}})", "", ": a comment",
          "id: 7", "retry: 100", "data:first", "data: second", "", "data:  spaced", "datum: z",
          "data", "", "data", "data:x", ""}) {
      stream += line;
      stream += eol;
    }
    SCOPED_TRACE(eol == "\n" ? "LF" : eol == "\r" ? "CR" : "CRLF");
    expect_same_for_every_split(stream, expected);
  }
}

TEST(EventStreamParser, FieldRules) {
  // One space after the colon is removed, no more; a line without colon is a field with no value;
  // an event without data lines dispatches nothing; unknown fields are ignored.
  auto events = parse_in_pieces(
      {"data:  two spaces\n\n", "event: only\n\n", "data\n\n", "foo: bar\ndata: x\n\n"});
  EXPECT_EQ(events, (std::vector<Seen>{{"", " two spaces"}, {"", ""}, {"", "x"}}));
}

TEST(EventStreamParser, DispatchesAtTheBlankLineWithoutWaitingForMore) {
  std::vector<Seen> events;
  EventStreamParser parser([&](const EventStreamParser::Event& e) {
    events.push_back({std::string(e.type), std::string(e.data)});
  });
  parser.feed("data: 1\n");
  EXPECT_TRUE(events.empty());
  parser.feed("\n");
  ASSERT_EQ(events.size(), 1u);
  // A CR-terminated blank line dispatches at once too; the LF that may follow is not a new line.
  parser.feed("data: 2\r\r");
  ASSERT_EQ(events.size(), 2u);
  parser.feed("\ndata: 3\n\n");
  EXPECT_EQ(events.size(), 3u);
  // An event cut off by the end of the stream never dispatches.
  parser.feed("data: 4\n");
  EXPECT_EQ(events.size(), 3u);
}

std::vector<std::string> forward(std::string_view stream, std::optional<Json> request_id,
                                 bool* saw_response = nullptr) {
  std::vector<std::string> out;
  EventStreamForwarder forwarder(
      [&](Json& message) -> Result<void> {
        out.push_back(message.dump());
        return {};
      },
      std::move(request_id));
  forwarder.feed(stream);
  if (saw_response) *saw_response = forwarder.saw_response();
  return out;
}

TEST(EventStreamForwarder, ForwardsEachEventAsOneCompactSortedMessage) {
  bool saw = false;
  auto out = forward(
      "event: message\n"
      "data: {\"result\": {\"$schema\": \"https://json-schema.org/draft/2020-12/schema\"},\n"
      "data:  \"jsonrpc\": \"2.0\", \"id\": 1}\n\n",
      Json(1), &saw);
  EXPECT_EQ(
      out,
      std::vector<std::string>{
          R"({"id":1,"jsonrpc":"2.0","result":{"$schema":"https://json-schema.org/draft/draft-07/schema"}})"});
  EXPECT_TRUE(saw);
}

TEST(EventStreamForwarder, OneMessagePerLineAndNonJson) {
  auto out = forward(
      "data: {\"method\":\"a\"}\ndata: {\"method\":\"b\"}\n\n"
      "data: not json\n\n"
      "data: {\"method\":\"c\"}\ndata: nope\n\n",
      std::nullopt);
  // Each line of an event that is not one message stands on its own: a bad line costs only itself.
  EXPECT_EQ(out, (std::vector<std::string>{R"({"method":"a"})", R"({"method":"b"})",
                                           R"({"method":"c"})"}));
}

TEST(EventStreamForwarder, KnowsWhetherTheRequestWasAnswered) {
  struct Case {
    std::string_view stream;
    bool answered;
  } cases[] = {
      {"data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n", false},
      {"data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n\n", false},      // another id
      {"data: {\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":{}}\n\n", false},  // a string id
      {"data: {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\"}\n\n", false},   // a server request
      {"data: {\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{}}\n\n", true},
      {"data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":null}\n\n", true},
      {"data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n", false},  // never completed
      // Inside a batch.
      {"data: "
       "[{\"jsonrpc\":\"2.0\",\"method\":\"m\"},{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}]\n\n",
       true},
      {"data: [{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}]\n\n", false},
  };
  for (const auto& c : cases) {
    bool saw = false;
    forward(c.stream, Json(1), &saw);
    EXPECT_EQ(saw, c.answered) << c.stream;
  }
}

}  // namespace
}  // namespace norvane
