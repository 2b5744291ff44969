#include "sync_provider.hpp"

#include <algorithm>

#include "tw2/vossel/change_sync.hpp"
#include "tw2/vossel_service/branch_lookups.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_bridge {

namespace {

bool any_staged(const vossel::BackendStatus& status) {
  return std::any_of(status.entries.begin(), status.entries.end(), [](const auto& e) { return e.staged; });
}

// "Neither side ahead" that the engine could not know: the server did not
// answer for the branch, or named a head the copy does not hold the state of
// (another copy's push not yet read here).
bool in_step_unknown(const vossel::BackendStatus& status) {
  if (status.sync_relation != vossel::SyncRelation::Synchronized) return false;
  if (!status.remote_answered) return true;
  return !vossel::is_all_zero_revision(status.remote_revision) && status.remote_revision != status.local_revision;
}

}  // namespace

asio::awaitable<std::expected<vossel_service::VosselStatus, vcs::VcsError>> BridgeSyncProvider::working_copy_status() {
  auto work = project_.exclusive();
  auto status = vossel::backend_status(project_.read_context(vossel::LogScope{}), scan_);
  if (!status) co_return std::unexpected(std::move(status.error()));
  staged_ = any_staged(*status);
  auto out = vossel_service::vossel_status_from_backend(*status);
  vossel_service::correct_new_entry_kinds(project_.repository_root(), out);
  if (in_step_unknown(*status)) {
    out.divergence = vossel_service::VosselDivergence::NoRemote;
    out.divergence_count = 0;
  }
  co_return out;
}

asio::awaitable<std::expected<vossel_service::VosselSyncResult, vcs::VcsError>> BridgeSyncProvider::sync() {
  // One flow: no other writer comes between the unstaging, the pull and the
  // status that counts its conflicts.
  auto work = project_.exclusive();
  const auto quiet = project_.read_context(vossel::LogScope{});
  if (!staged_) {
    auto status = vossel::backend_status(quiet, false);
    if (!status) co_return std::unexpected(std::move(status.error()));
    staged_ = any_staged(*status);
  }
  if (*staged_) {
    if (auto unstaged = co_await unstage_all(); !unstaged) co_return std::unexpected(std::move(unstaged.error()));
  }
  auto pulled = vossel::backend_sync(project_.read_context(scope_), vossel::SyncInput{});
  if (!pulled) co_return std::unexpected(std::move(pulled.error()));
  auto after = vossel::backend_status_scanned(quiet);
  if (!after) co_return std::unexpected(std::move(after.error()));
  staged_ = any_staged(*after);
  left_staged_ = *staged_ && !after->merge_in_progress;
  conflicted_.clear();
  constexpr auto kConflicted = static_cast<std::uint8_t>(vossel_service::VosselFileStatus::Conflicted);
  for (const auto& entry : after->entries)
    if (entry.state == kConflicted) conflicted_.push_back(entry.path);
  co_return vossel_service::VosselSyncResult{pulled->first_number, pulled->second_number, conflicted_.size()};
}

asio::awaitable<std::expected<std::vector<vossel_service::VosselBranchSummary>, vcs::VcsError>>
BridgeSyncProvider::remote_branches() {
  // Not a coroutine of this provider: the listing holds the engine calls
  // alone, so one left running at the refresh's time limit needs nothing of
  // this sync.
  return vossel_service::remote_branches_of(project_.service().provider());
}

asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> BridgeSyncProvider::diff_paths(
    std::string from, std::string to) {
  auto work = project_.exclusive();
  auto diff = co_await project_.provider().provider_diff(std::move(from), std::move(to));
  if (!diff) co_return std::unexpected(std::move(diff.error()));
  // A move counts at the path it leads to only: a local change at its source
  // is not lost to the pull, whose engine keeps such a file or refuses the
  // move rather than carry it away.
  std::vector<std::string> paths;
  for (auto& changed : *diff) paths.push_back(std::move(changed.path));
  co_return paths;
}

asio::awaitable<std::expected<void, vcs::VcsError>> BridgeSyncProvider::unstage_all() {
  auto work = project_.exclusive();
  auto unstaged = vossel::backend_unstage_all(project_.read_context(vossel::LogScope{}));
  if (unstaged) staged_ = false;
  co_return unstaged;
}

}  // namespace tw2::vossel_bridge
