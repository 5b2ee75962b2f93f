// The line channel: lines go out in order, one taker at a time.
#include "streamable_http/line_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace norvane {
namespace {

using namespace std::chrono_literals;

TEST(LineChannelTest, TheNextLineWaitsUntilTheTurnIsReleased) {
  auto channel = std::make_shared<LineChannel>();
  ASSERT_TRUE(channel->send("first"));
  ASSERT_TRUE(channel->send("second"));
  EXPECT_EQ(channel->receive(), "first");
  // Another taker waits although a line is there: the first taker still holds the turn.
  auto next = std::async(std::launch::async, [&] { return channel->receive(); });
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
  channel->release_turn();
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(next.get(), "second");
  channel->release_turn();

  // A taker waiting for a line that is not there yet gets it when it comes.
  auto later = std::async(std::launch::async, [&] { return channel->receive(); });
  EXPECT_EQ(later.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(channel->send("third"));
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(later.get(), "third");
}

TEST(LineChannelTest, InterruptEndsEveryWaitingTaker) {
  auto channel = std::make_shared<LineChannel>();
  ASSERT_TRUE(channel->send("held"));
  EXPECT_EQ(channel->receive(), "held");
  ASSERT_TRUE(channel->send("queued"));
  auto a = std::async(std::launch::async, [&] { return channel->receive(); });
  auto b = std::async(std::launch::async, [&] { return channel->receive(); });
  channel->interrupt();
  ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(a.get(), std::nullopt);
  EXPECT_EQ(b.get(), std::nullopt);
  // The receiving side gone, the sender learns it.
  channel->drop_receiver();
  EXPECT_FALSE(channel->send("late"));
}

TEST(LineChannelTest, TheTurnHolderTakesTheNextLinesWhileOthersWait) {
  auto channel = std::make_shared<LineChannel>();
  ASSERT_TRUE(channel->send("first"));
  ASSERT_TRUE(channel->send("second"));
  EXPECT_EQ(channel->receive(), "first");
  auto other = std::async(std::launch::async, [&] { return channel->receive(); });
  // The holder takes the queued line, and one sent while it waits, without letting the turn go.
  auto taken = channel->receive_in_turn();
  EXPECT_EQ(taken.wake, LineChannel::InTurn::Wake::Line);
  EXPECT_EQ(taken.line, "second");
  auto waiting = std::async(std::launch::async, [&] { return channel->receive_in_turn(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(channel->send("third"));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  taken = waiting.get();
  EXPECT_EQ(taken.wake, LineChannel::InTurn::Wake::Line);
  EXPECT_EQ(taken.line, "third");
  // Meanwhile the other taker got nothing; it gets the line after the holder's turn.
  ASSERT_TRUE(channel->send("fourth"));
  EXPECT_EQ(other.wait_for(100ms), std::future_status::timeout);
  channel->release_turn();
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(other.get(), "fourth");
}

TEST(LineChannelTest, APokeWakesTheTurnHolderOnceAndIsNotLostBeforeItWaits) {
  auto channel = std::make_shared<LineChannel>();
  ASSERT_TRUE(channel->send("held"));
  EXPECT_EQ(channel->receive(), "held");
  // A poke made while it waits wakes it.
  auto waiting = std::async(std::launch::async, [&] { return channel->receive_in_turn(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  channel->poke();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().wake, LineChannel::InTurn::Wake::Poked);
  // A poke made before it waits is kept, and counts once; a queued line comes first.
  channel->poke();
  ASSERT_TRUE(channel->send("next"));
  auto taken = channel->receive_in_turn();
  EXPECT_EQ(taken.wake, LineChannel::InTurn::Wake::Line);
  EXPECT_EQ(taken.line, "next");
  EXPECT_EQ(channel->receive_in_turn().wake, LineChannel::InTurn::Wake::Poked);
  waiting = std::async(std::launch::async, [&] { return channel->receive_in_turn(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  channel->interrupt();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().wake, LineChannel::InTurn::Wake::Ended);
}

TEST(LineChannelTest, TheTurnHolderLearnsOfTheEndAndKeepsLearningItAtOnce) {
  struct Case {
    const char* name;
    bool interrupt;  // else close
    bool queued;     // a line is queued when the channel ends
  } cases[] = {
      {"closed", false, false},
      {"closed with a line queued", false, true},
      {"interrupted", true, false},
      {"interrupted with a line queued", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = std::make_shared<LineChannel>();
    ASSERT_TRUE(channel->send("held"));
    EXPECT_EQ(channel->receive(), "held");
    std::future<LineChannel::InTurn> waiting;
    if (c.queued) {
      ASSERT_TRUE(channel->send("queued"));
    } else {
      waiting = std::async(std::launch::async, [&] { return channel->receive_in_turn(); });
      EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    }
    if (c.interrupt) {
      channel->interrupt();
    } else {
      channel->close();
    }
    if (!c.queued) {
      ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(waiting.get().wake, LineChannel::InTurn::Wake::Ended);
    } else if (!c.interrupt) {
      // A closed channel still hands out what is queued; an interrupted one stops at once.
      auto taken = channel->receive_in_turn();
      EXPECT_EQ(taken.wake, LineChannel::InTurn::Wake::Line);
      EXPECT_EQ(taken.line, "queued");
    }
    // From then on the end comes at once, on every call, a poke or not.
    channel->poke();
    for (int i = 0; i < 2; ++i) {
      auto ended = std::async(std::launch::async, [&] { return channel->receive_in_turn(); });
      ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(ended.get().wake, LineChannel::InTurn::Wake::Ended);
    }
  }
}

}  // namespace
}  // namespace norvane
