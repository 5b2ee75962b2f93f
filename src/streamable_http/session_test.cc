// The shared session state: headers as sent, stale session ids, and one repair for many failures.
#include "streamable_http/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace norvane {
namespace {

using namespace std::chrono_literals;

HeaderSet credential(const std::string& key) {
  HeaderSet headers;
  headers.set("Accept", "application/json, text/event-stream");
  headers.set("nv-api-key", key, /*secret=*/true);
  return headers;
}

std::vector<std::string> names_and_values(const HeaderSet& headers) {
  std::vector<std::string> out;
  for (const auto& header : headers.entries()) out.push_back(header.name + ": " + header.value);
  return out;
}

TEST(SessionTest, HeadersFollowTheSessionIdAndProtocolVersion) {
  Session session(credential("k1"));
  auto first = session.view();
  EXPECT_EQ(names_and_values(*first.headers),
            (std::vector<std::string>{"Accept: application/json, text/event-stream",
                                      "nv-api-key: k1", "Content-Type: application/json"}));
  session.adopt_session_id(first, "s-1");
  session.set_protocol_version("2025-06-18");
  auto second = session.view();
  EXPECT_EQ(*second.headers->find("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(*second.headers->find("MCP-Protocol-Version"), "2025-06-18");
  // A view already taken keeps what it was sent with.
  EXPECT_EQ(first.headers->find("Mcp-Session-Id"), nullptr);

  session.replace_credential_headers(credential("k2"));
  auto third = session.view();
  EXPECT_EQ(*third.headers->find("nv-api-key"), "k2");
  EXPECT_EQ(*third.headers->find("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(third.session_generation, second.session_generation);
  EXPECT_NE(third.credential_generation, second.credential_generation);

  session.forget_protocol_version();
  EXPECT_EQ(session.view().headers->find("MCP-Protocol-Version"), nullptr);
  // An id that cannot be sent as a header is not sent.
  session.adopt_session_id(session.view(), "bad\r\nid");
  EXPECT_EQ(session.view().headers->find("Mcp-Session-Id"), nullptr);
}

TEST(SessionTest, ALateReplyOfAnExpiredSessionDoesNotBringItBack) {
  Session session(credential("k"));
  session.adopt_session_id(session.view(), "old");
  auto sent_in_old = session.view();
  session.expire(sent_in_old);
  EXPECT_EQ(session.view().headers->find("Mcp-Session-Id"), nullptr);
  session.adopt_session_id(session.view(), "new");
  session.adopt_session_id(sent_in_old, "old");
  EXPECT_EQ(*session.view().headers->find("Mcp-Session-Id"), "new");
  // Expiring with a stale view leaves the new session alone.
  session.expire(sent_in_old);
  EXPECT_EQ(*session.view().headers->find("Mcp-Session-Id"), "new");
}

TEST(SessionTest, ManyFailuresOfOneSessionMakeOneRepairAndTheRestResend) {
  for (auto repair : {Session::Repair::Session, Session::Repair::Credential}) {
    Session session(credential("k"));
    session.adopt_session_id(session.view(), "s");
    auto seen = session.view();
    std::atomic<int> runs{0};
    std::atomic<int> resends{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (session.begin_repair(repair, seen) == Session::RepairTurn::Run) {
          ++runs;
          std::this_thread::sleep_for(50ms);  // the others arrive while it runs
          if (repair == Session::Repair::Session) {
            session.adopt_session_id(session.view_for_repair(), "s2");
          } else {
            session.replace_credential_headers(credential("k2"));
          }
          session.end_repair();
        } else {
          ++resends;
          // They resend with the repaired state.
          auto view = session.view();
          EXPECT_TRUE(*view.headers->find("Mcp-Session-Id") == "s2" ||
                      *view.headers->find("nv-api-key") == "k2");
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(resends, 7);
  }
}

TEST(SessionTest, NoExchangeStartsWhileARepairRuns) {
  Session session(credential("k"));
  auto seen = session.view();
  ASSERT_EQ(session.begin_repair(Session::Repair::Session, seen), Session::RepairTurn::Run);
  auto waiting = std::async(std::launch::async, [&] { return session.view(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  session.adopt_session_id(session.view_for_repair(), "fresh");
  session.end_repair();
  EXPECT_EQ(*waiting.get().headers->find("Mcp-Session-Id"), "fresh");
}

TEST(SessionTest, ADeclinedRenewalFailsTheMessagesSentBeforeItOnly) {
  Session session(credential("k"));
  auto before = session.view();
  auto also_before = session.view();
  ASSERT_EQ(session.begin_repair(Session::Repair::Credential, before), Session::RepairTurn::Run);
  session.end_repair(/*declined=*/true);
  // Sent with the same credential before the renewal gave up: fails without asking again.
  EXPECT_EQ(session.begin_repair(Session::Repair::Credential, also_before),
            Session::RepairTurn::Declined);
  // Sent afterwards: its rejection gets a renewal of its own.
  auto after = session.view();
  EXPECT_EQ(session.begin_repair(Session::Repair::Credential, after), Session::RepairTurn::Run);
  session.end_repair();
}

TEST(SessionTest, NoRepairBeginsWhileASuccessOfTheCurrentCredentialIsNoted) {
  Session session(credential("k"));
  auto seen = session.view();
  std::atomic<bool> repair_begun{false};
  std::thread repairer;
  bool begun_during_note = true;
  EXPECT_TRUE(session.note_current_credential(seen, [&] {
    // A rejection of the same credential arrives on another thread while the success is noted.
    repairer = std::thread([&] {
      EXPECT_EQ(session.begin_repair(Session::Repair::Credential, seen), Session::RepairTurn::Run);
      repair_begun = true;
    });
    std::this_thread::sleep_for(200ms);
    begun_during_note = repair_begun;
  }));
  repairer.join();
  // The repair had to wait until the note was done: a renewal never runs between the check and
  // the note, so the note cannot overwrite what the renewal leaves.
  EXPECT_FALSE(begun_during_note);
  EXPECT_TRUE(repair_begun);
  session.replace_credential_headers(credential("k2"));
  session.end_repair();
}

TEST(SessionTest, OnlyASuccessOfTheCurrentCredentialOutsideARepairIsNoted) {
  struct Case {
    const char* name;
    bool renewed;         // the credential was replaced after the view was taken
    bool repair_running;  // a repair is running when the success comes
    bool noted;
  } cases[] = {
      {"current", false, false, true},
      {"replaced by a renewal", true, false, false},
      {"during a repair", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(credential("k"));
    auto seen = session.view();
    if (c.renewed) session.replace_credential_headers(credential("k2"));
    if (c.repair_running) {
      ASSERT_EQ(session.begin_repair(Session::Repair::Session, seen), Session::RepairTurn::Run);
    }
    int notes = 0;
    EXPECT_EQ(session.note_current_credential(seen, [&] { ++notes; }), c.noted);
    EXPECT_EQ(notes, c.noted ? 1 : 0);
    if (c.repair_running) session.end_repair();
  }
}

}  // namespace
}  // namespace norvane
