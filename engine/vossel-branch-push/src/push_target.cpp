/*
 * Holds the small helpers the push code shares: reading the switches of the running call, emitting
 * events, reporting a reconciled target, and formatting or zero-testing ids. A zero id means
 * "none" throughout, so the tests for a merge and for a known remote branch both rest on is_zero.
 */
#include "vossel/branch_push/push_target.hpp"

#include "vossel/base/log_sink.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::branch_push {

bool LineEntry::is_merge() const { return !is_zero(second_parent); }

// Tests the id and not the latest revision, so a server branch with a zero latest still counts as
// known.
bool Reconciliation::remote_known() const { return !is_zero(remote_branch.id); }

PushSwitches PushSwitches::current() {
  PushSwitches out;
  // Without an execution context the switches keep their declared defaults.
  if (const auto context = storage::try_current_execution_context()) {
    out.dry_run = context->dry_run;
    out.force = context->filter_bypass;
    out.remote_reads = context->remote_only;
    out.skip_info_query = context->local_only || context->stay_local;
    out.reporting_level = context->event_level;
    const std::uint32_t interval = context->event_interval_ms;
    // Zero selects 100 ms and values from 1 to 10 are raised to 10, so 7 becomes 10 while 250
    // stays 250.
    out.progress_interval_ms = interval == 0 ? 100 : (interval <= 10 ? 10 : interval);
  }
  return out;
}

void emit_push_event(std::uint32_t kind, std::any payload) {
  storage::emit_engine_event(storage::EngineEvent{kind, std::move(payload)});
}

namespace {
std::string_view target_kind_word(TargetKind kind) {
  switch (kind) {
    case TargetKind::Layer: return "layer";
    case TargetKind::Link: return "link";
    default: return "repository";
  }
}
std::string joined_path(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& part : path) {
    // The separator depends on the text so far, so leading empty parts add no slash: "a", "b"
    // gives "a/b", and "", "b" gives "b".
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}
}  // namespace

void announce_push_line(const PushTarget& target) {
  const Reconciliation& r = target.reconciliation;
  PushLineEvent event;
  event.first_text = storage::EventText::copy(target_kind_word(target.kind));
  event.repository = target.repository->id;
  event.branch = target.branch;
  event.second_text = storage::EventText::copy(joined_path(target.path));
  event.base = r.base.value_or(Hash32{});
  event.revision = target.revision;
  event.to_push = r.revisions_to_push.size();
  event.remote_only = r.remote_only.size();
  // Also 1 when both revisions are zero.
  event.up_to_date = target.revision == r.remote_branch.latest ? 1 : 0;
  event.same_branch = target.branch == r.remote_branch.id ? 1 : 0;
  event.link = target.kind == TargetKind::Link ? 1 : 0;
  event.layer = target.kind == TargetKind::Layer ? 1 : 0;
  emit_push_event(kPushLineEvent, std::any(std::move(event)));
}

std::string hex32(const Hash32& value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : value) {
    // High half first: byte 0xa3 becomes "a3", and 32 bytes fill the 64 characters reserved.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

bool is_zero(const Hash32& value) {
  for (auto b : value)
    if (b != 0) return false;
  return true;
}
bool is_zero(const BranchId& value) {
  for (auto b : value)
    if (b != 0) return false;
  return true;
}

BranchError make_branch_error_from_text(std::string text, std::source_location loc) {
  return BranchError::internal(std::move(text), loc);
}

}  // namespace vossel::branch_push
