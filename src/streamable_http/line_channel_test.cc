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

}  // namespace
}  // namespace norvane
