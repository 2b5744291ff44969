#include "vossel/find/common_revision.hpp"

#include <functional>
#include <optional>
#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/find/branch_search.hpp"
#include "vossel/state_data/state_snapshot.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::find {

namespace {

std::string debug_form(const std::optional<Hash32>& revision) {
  if (!revision) return "None";
  return "Some(" + revision_hex(*revision) + ")";
}

bool first_local_only_flag() {
  const auto context = storage::try_current_execution_context();
  return context && context->local_only;
}

// A visited state contains `sought` when it is that revision or names it as
// its second state (the revision it was merged from).
bool names_revision(const state::State& visited, const Hash32& sought) {
  return state_data::current_state_id(visited) == sought || visited.header().second_state == sought;
}

// A walk of the line from `start` looking for `sought`: a match when a
// revision contains it, `below` once the numbers fall under its number.
HistorySearch search_line_for(const BranchId& branch, const Hash32& start, const Hash32& sought,
                              std::uint64_t sought_number, const char* found_line, const char* missing_line,
                              std::function<HistoryVerdict()> below) {
  HistorySearch search;
  search.branch = branch;
  search.start = start;
  search.decide = [=](const state::State& visited, std::span<const std::uint8_t>) {
    if (names_revision(visited, sought)) {
      VOSSEL_LOG(base::kLogInfo, kMergeLogTarget, found_line);
      return HistoryVerdict::Match;
    }
    if (visited.header().revision_number < sought_number) {
      VOSSEL_LOG(base::kLogInfo, kMergeLogTarget, missing_line);
      return below();
    }
    return HistoryVerdict::Continue;
  };
  return search;
}

}  // namespace

asio::awaitable<BranchResult<MergeRevisionInfo>> find_common_branch_revision(const Hash32& revision_to_merge,
                                                                             const BranchId& target_branch,
                                                                             const BranchId& incoming_branch,
                                                                             const RepositoryHandle& repository) {
  std::optional<Hash32> local_latest;
  if (auto head = co_await load_branch_head(repository, target_branch)) local_latest = *head;
  VOSSEL_LOG(base::kLogInfo, kMergeLogTarget, "Local latest " + debug_form(local_latest));

  std::optional<Hash32> remote_latest_revision;
  if (!first_local_only_flag()) {
    // Reaching the remote and asking it are told apart: each failure
    // carries its own context.
    auto connection = co_await repository.acquire_remote();
    if (!connection && !connection.error().is<error_set::NoRemote>())
      co_return std::unexpected(BranchError(std::move(connection).error()).context("acquiring remote"));
    if (connection) {
      auto remote = co_await query_remote_branch(**connection, repository.id, target_branch);
      if (remote) {
        remote_latest_revision = *remote;
      } else if (!is_not_on_remote(remote.error())) {
        co_return std::unexpected(std::move(remote).error().context("loading remote branch latest"));
      }
    }
  }
  VOSSEL_LOG(base::kLogInfo, kMergeLogTarget, "Remote latest " + debug_form(remote_latest_revision));

  if (!local_latest && !remote_latest_revision) {
    if (co_await branch::branch_metadata_exists(repository, target_branch))
      co_return std::unexpected(BranchError::internal("Unable to load latest revision"));
    co_return std::unexpected(BranchError::internal("Branch not found"));
  }

  Hash32 merge_revision = local_latest.value_or(Hash32{});
  if (remote_latest_revision && merge_revision != *remote_latest_revision) {
    auto local_state = co_await open_line_state(repository, merge_revision);
    if (!local_state)
      co_return std::unexpected(std::move(local_state).error().context("deserializing local latest state"));
    auto remote_state = co_await open_line_state(repository, *remote_latest_revision);
    if (!remote_state)
      co_return std::unexpected(
          std::move(remote_state).error().context("deserializing remote latest state"));
    const Hash32 local_id = state_data::current_state_id(**local_state);
    const std::uint64_t local_number = (*local_state)->header().revision_number;
    const Hash32 remote_id = state_data::current_state_id(**remote_state);
    const std::uint64_t remote_number = (*remote_state)->header().revision_number;

    // Named, not temporaries inside co_await (g++ 12 destroys those twice).
    HistorySearch along_remote =
        search_line_for(incoming_branch, remote_id, local_id, local_number,
                        "Local LATEST found when iterating remote branch revisions",
                        "Local LATEST is not found when iterating remote branch revisions",
                        [] { return HistoryVerdict::Abort; });
    auto inside_remote = co_await search_branch_history(repository, std::move(along_remote));
    // No local line lies inside every line; and a zero start would make the
    // second walk begin at the branch's latest, matching the server's latest
    // and leaving the empty state as the merge revision.
    if (inside_remote || state::is_zero_hash(local_id)) {
      merge_revision = *remote_latest_revision;
    } else {
      // Whatever stopped the walk of the server's line, a server failure
      // included, the local line can still decide: look for the server's
      // latest in it.
      const bool same_branch = target_branch == incoming_branch;
      // Diverged lines of one branch merge against the server's latest.
      auto below_remote = [&] {
        if (!same_branch) return HistoryVerdict::Abort;
        merge_revision = *remote_latest_revision;
        return HistoryVerdict::Match;
      };
      HistorySearch along_local =
          search_line_for(incoming_branch, local_id, remote_id, remote_number,
                          "Remote LATEST found when iterating local branch revisions",
                          "Remote LATEST is not found when iterating local branch revisions", below_remote);
      auto found = co_await search_branch_history(repository, std::move(along_local));
      if (!found) co_return std::unexpected(std::move(found).error().context("locating divergent source revision"));
    }
  }

  auto merge_state = co_await open_line_state(repository, merge_revision);
  if (!merge_state)
    co_return std::unexpected(std::move(merge_state).error().context("deserializing merge revision state"));
  MergeRevisionInfo info;
  info.merge_revision = merge_revision;
  info.revision_to_merge = revision_to_merge;
  info.target_branch = target_branch;
  info.incoming_branch = incoming_branch;
  info.merge_revision_number = (*merge_state)->header().revision_number;
  if (target_branch == incoming_branch && revision_to_merge == merge_revision)
    co_return std::unexpected(BranchError::internal("Cannot merge a branch with itself"));
  co_return info;
}

}  // namespace vossel::find
