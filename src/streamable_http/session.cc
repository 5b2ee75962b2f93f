// The shared session state and the one-at-a-time repairs.
#include "streamable_http/session.h"

#include "logging/log.h"
#include "streamable_http/log_target.h"

namespace norvane {

// headers_ is built at once, so view() never hands out a null snapshot. Both generations start at
// 0.
Session::Session(HeaderSet headers) : credential_headers_(std::move(headers)) { rebuild_headers(); }

SessionView Session::view() {
  std::unique_lock lock(mutex_);
  // Blocks while repairing_ is set, so no exchange is sent with the headers a repair is replacing;
  // end_repair wakes it.
  repaired_.wait(lock, [&] { return !repairing_; });
  return {headers_, session_generation_, credential_generation_, repairs_ended_};
}

SessionView Session::view_for_repair() {
  std::lock_guard lock(mutex_);
  // No wait here: the repairing thread has repairing_ set itself and would block forever in
  // view().
  return {headers_, session_generation_, credential_generation_, repairs_ended_};
}

void Session::adopt_session_id(const SessionView& seen, std::string_view id) {
  std::lock_guard lock(mutex_);
  // A view from an older session generation is ignored, so a late reply cannot bring back an
  // expired id. An id equal to the current one skips the rebuild.
  if (seen.session_generation != session_generation_ || session_id_ == id) return;
  session_id_ = std::string(id);
  NV_DEBUG("Updated session ID: {}", id);
  rebuild_headers();
}

void Session::expire(const SessionView& seen) {
  std::lock_guard lock(mutex_);
  if (seen.session_generation != session_generation_) return;
  session_id_.reset();
  protocol_version_.reset();
  // Bumping the generation turns later expire or adopt_session_id calls that carry older views
  // into no-ops.
  ++session_generation_;
  rebuild_headers();
}

void Session::forget_protocol_version() {
  std::lock_guard lock(mutex_);
  if (!protocol_version_) return;
  protocol_version_.reset();
  rebuild_headers();
}

void Session::set_protocol_version(std::string version) {
  std::lock_guard lock(mutex_);
  if (protocol_version_ == version) return;
  protocol_version_ = std::move(version);
  rebuild_headers();
}

void Session::set_client_info(std::optional<Json> client_info) {
  std::lock_guard lock(mutex_);
  client_info_ = std::move(client_info);
}

std::optional<Json> Session::client_info() {
  std::lock_guard lock(mutex_);
  return client_info_;
}

HeaderSet Session::credential_headers() {
  std::lock_guard lock(mutex_);
  return credential_headers_;
}

void Session::replace_credential_headers(HeaderSet headers) {
  std::lock_guard lock(mutex_);
  credential_headers_ = std::move(headers);
  // Views taken before this now differ in credential_generation, so their begin_repair returns
  // Resend.
  ++credential_generation_;
  rebuild_headers();
}

Session::RepairTurn Session::begin_repair(Repair repair, const SessionView& seen) {
  std::unique_lock lock(mutex_);
  // Waits for a running repair to end first, so the checks below see the state it left.
  repaired_.wait(lock, [&] { return !repairing_; });
  if (repair == Repair::Session) {
    // For example, eight failures share a view at generation 0. The first bumps the generation to
    // 1 and runs; the other seven wake, find 0 != 1, and resend.
    if (seen.session_generation != session_generation_) return RepairTurn::Resend;
    // The re-initialization is sent without the expired id and version; its reply brings the
    // new ones.
    session_id_.reset();
    protocol_version_.reset();
    ++session_generation_;
    rebuild_headers();
  } else {
    if (seen.credential_generation != credential_generation_) return RepairTurn::Resend;
    // Only views taken before the decline fail. A view with repairs_ended 0 against a declined_at_
    // of 1 is Declined, while a view taken afterwards has 1 and gets a run of its own.
    if (declined_credential_ == credential_generation_ && seen.repairs_ended < declined_at_) {
      return RepairTurn::Declined;
    }
  }
  repairing_ = true;
  return RepairTurn::Run;
}

void Session::end_repair(bool declined) {
  {
    std::lock_guard lock(mutex_);
    // Counted on every end, so views taken later carry a count at least equal to declined_at_.
    ++repairs_ended_;
    if (declined) {
      declined_credential_ = credential_generation_;
      declined_at_ = repairs_ended_;
    }
    repairing_ = false;
  }
  // Notified after unlocking, which wakes every thread waiting in view or begin_repair.
  repaired_.notify_all();
}

bool Session::note_current_credential(const SessionView& seen, const std::function<void()>& note) {
  std::lock_guard lock(mutex_);
  // note runs with mutex_ held, so begin_repair cannot set repairing_ until it returns. Calling
  // the Session from note would deadlock on this non-recursive mutex.
  if (repairing_ || seen.credential_generation != credential_generation_) return false;
  note();
  return true;
}

void Session::rebuild_headers() {
  // A new HeaderSet is built each time, so the snapshots already handed out stay as they were
  // sent.
  auto headers = std::make_shared<HeaderSet>(credential_headers_);
  if (!headers->find("content-type")) headers->set("Content-Type", "application/json");
  // A value that fails is_sendable_header_value stays in session_id_ or protocol_version_ but is
  // left out of the headers.
  if (session_id_ && is_sendable_header_value(*session_id_)) {
    headers->set("Mcp-Session-Id", *session_id_, /*secret=*/true);
  }
  if (protocol_version_ && is_sendable_header_value(*protocol_version_)) {
    headers->set("MCP-Protocol-Version", *protocol_version_);
  }
  headers_ = std::move(headers);
}

}  // namespace norvane
