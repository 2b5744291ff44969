#include "tw2/vossel_service/working_copy_sync.hpp"

#include <algorithm>
#include <set>

#include "tw2/vossel/shared.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {

std::string_view working_copy_sync_type_text(WorkingCopySyncOutcome::Type type) {
  switch (type) {
    case WorkingCopySyncOutcome::Type::AlreadyCurrent: return "alreadyCurrent";
    case WorkingCopySyncOutcome::Type::Conflicts: return "conflicts";
    case WorkingCopySyncOutcome::Type::Synced: return "synced";
    case WorkingCopySyncOutcome::Type::SyncedWithConflicts: return "syncedWithConflicts";
  }
  return "synced";
}

namespace {

// The paths the server's head of the status's branch changed since the
// status's revision (its local head when the server lists no head for it:
// an empty head, or the all-zero one of a branch without revisions).
asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> server_changes_since(
    WorkingCopySyncProvider& provider, const VosselStatus& status) {
  auto remote = co_await provider.remote_branches();
  if (!remote) co_return std::unexpected(std::move(remote.error()));
  std::string server_head = status.revision_local;
  auto match = std::find_if(remote->begin(), remote->end(),
                            [&](const VosselBranchSummary& b) { return b.id == status.branch_id; });
  if (match != remote->end() && !vossel::is_all_zero_hex(match->head)) server_head = match->head;
  auto diff = co_await provider.diff_paths(status.revision, server_head);
  co_return diff;
}

}  // namespace

asio::awaitable<std::expected<WorkingCopySyncOutcome, vcs::VcsError>> service_sync_state_action(
    VosselService& service, WorkingCopySyncProvider& provider, VosselLoadProviders& loads, SignInQueries& queries,
    std::optional<vcs::ProgressSender> progress, bool skip_server_check) {
  using Outcome = WorkingCopySyncOutcome;
  auto status = co_await provider.working_copy_status();
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (!status->has_local_head_elsewhere && status->divergence == VosselDivergence::InSync) co_return Outcome{};
  const bool conflicted = std::any_of(status->entries.begin(), status->entries.end(),
                                      [](const VosselStatusEntry& e) { return e.status == VosselFileStatus::Conflicted; });
  if (status->merge_in_progress || conflicted)
    co_return std::unexpected(vcs::VcsError(vcs::vcs_errors::MergeInProgress{}));

  if (!skip_server_check) {
    // The check asks the server, so a sign-in that has run out is renewed
    // (or the user signs in) as for the pull, rather than ending the sync
    // with the server's refusal.
    EngineOperation<std::vector<std::string>> server_changes = [&provider, &s = *status] {
      return server_changes_since(provider, s);
    };
    auto diff = co_await retry_after_auth_refresh<std::vector<std::string>>(service, queries, RetryInstance::Sync,
                                                                             server_changes);
    if (!diff) co_return std::unexpected(std::move(diff.error()));
    const std::set<std::string> on_server(diff->begin(), diff->end());
    Outcome conflicts{Outcome::Type::Conflicts, {}};
    for (const VosselStatusEntry& e : status->entries)
      if (on_server.contains(e.path)) conflicts.paths.push_back(e.path);
    if (!conflicts.paths.empty()) co_return conflicts;
  }

  if (auto unstaged = co_await provider.unstage_all(); !unstaged) co_return std::unexpected(std::move(unstaged.error()));
  // A named context: g++ 12 destroys a braced temporary of a co_await operand
  // twice, which released the progress sender once too often.
  SyncContext pull{service, provider, loads, queries, progress};
  auto synced = co_await sync_vossel_project(pull);
  if (!synced) co_return std::unexpected(std::move(synced.error()));
  if (synced->conflicts != 0) co_return Outcome{Outcome::Type::SyncedWithConflicts, {}};

  auto after = co_await provider.working_copy_status();
  if (!after) co_return std::unexpected(std::move(after.error()));
  const bool staged = std::any_of(after->entries.begin(), after->entries.end(), [](const VosselStatusEntry& e) { return e.staged; });
  if (after->merge_in_progress || !staged) co_return Outcome{Outcome::Type::Synced, {}};
  if (auto unstaged = co_await provider.unstage_all(); !unstaged) co_return std::unexpected(std::move(unstaged.error()));
  auto reloaded = co_await load_changes(service, loads, false);
  if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
  co_return Outcome{Outcome::Type::Synced, {}};
}

}  // namespace tw2::vossel_service
