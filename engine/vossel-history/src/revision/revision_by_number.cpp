/*
 * Turns a revision number on a branch into a revision hash, trying the cheapest source first. The
 * branch's latest revisions are loaded, then the remote is asked to list by number, and only if
 * that gives no accepted answer is the history walked, from the remote latest and then from the
 * local one. An empty optional means the number was not found, while errors are kept for failures
 * that could hide an existing revision.
 */
#include "vossel/history/revision_by_number.hpp"

#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/find/branch_search.hpp"
#include "vossel/find/state_history.hpp"
#include "vossel/state/headers.hpp"
#include "vossel/storage/integrity_errors.hpp"

namespace vossel::history {

namespace {

using service_client::RevisionItem;

constexpr const char* kFinding = "finding revision by number";

// The first listed item with the wanted number, when it checks out.
std::optional<Hash32> pick_listed_revision(const std::vector<RevisionItem>& items, std::uint64_t number) {
  for (const auto& item : items) {
    if (item.number != number) continue;
    // The item's own number field only selects the candidate; it is accepted once its state
    // verifies and listed_revision_number agrees. For number 7 and items numbered 6, 7, 7, a first
    // 7 that fails gives no result, and the second 7 is not tried.
    if (find::verify_listed_revision_state(item) && find::listed_revision_number(item) == number)
      return item.signature;
    return std::nullopt;  // only the first candidate counts
  }
  return std::nullopt;
}

// The listing's answer: a found revision, nothing, or a failure to return.
asio::awaitable<BranchResult<std::optional<Hash32>>> list_by_number(const RepositoryHandle& repository,
                                                                     const BranchId& branch, std::uint64_t number) {
  auto connection = co_await repository.acquire_remote();
  if (!connection) {
    // No remote here and NotFound from the listing below both mean no answer, which lets the
    // caller go on to the walks. Other failures are returned.
    if (connection.error().is<error_set::NoRemote>()) co_return std::nullopt;
    co_return std::unexpected(BranchError(std::move(connection).error()).context("connecting to the remote"));
  }
  auto client = co_await (*connection)->connect_revision_service(repository.id);
  if (!client)
    co_return std::unexpected(
        BranchError(std::move(client).error()).context("connecting to the remote revision service"));
  auto listed = co_await (*client)->revision_list(service_client::RevisionListRequest::by_number(branch, number));
  if (!listed) {
    if (listed.error().is<error_set::NotFound>()) co_return std::nullopt;
    co_return std::unexpected(BranchError(std::move(listed).error()).context("listing the remote revisions"));
  }
  const auto found = pick_listed_revision(listed->items, number);
  if (found) VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget, "response revision " + find::revision_hex(*found));
  // The whole listing is handed over for storing, even when no item was picked; found is already
  // decided and does not change.
  co_await find::store_listed_revision_states(listed->items, repository, listed->items.size());
  co_return found;
}

// A walk's failure that must reach the caller rather than count as a miss:
// damaged local records are never a revision that does not exist.
bool walk_failure_reported(const BranchError& error) {
  // A walk failure outside these three groups counts as a miss.
  return error.is<error_set::SlowDown>() || find::is_server_failure(error) ||
         storage::find_content_damage(error) != nullptr;
}

}  // namespace

asio::awaitable<BranchResult<std::optional<Hash32>>> find_revision_by_number(const RepositoryHandle& repository,
                                                                              const BranchId& branch,
                                                                              std::uint64_t number, LookupSides sides) {
  if (number == 0) {
    VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget, "Revision number 0 names no revision");
    co_return std::nullopt;
  }
  // This comes first because the latests are the starting points of the walks. An error here ends
  // the search before a listing is requested.
  auto pair = co_await load_branch_latest_pair(repository, branch, sides);
  if (!pair) co_return std::unexpected(std::move(pair).error());

  std::optional<Hash32> found;
  if (sides.remote) {
    auto listed = co_await list_by_number(repository, branch, number);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    found = *listed;
  }

  // A zero latest is a branch without revisions: nothing to walk.
  const bool remote_known = pair->remote && !state::is_zero_hash(*pair->remote);
  const bool local_known = pair->local && !state::is_zero_hash(*pair->local);
  // A failure of this walk is dropped while a local latest remains to be tried, so with both known
  // the local walk settles the outcome. Without a local latest there is no second attempt, and a
  // reportable failure is returned at once.
  if (!found && remote_known) {
    auto walked = co_await find::find_revision_in_branch(repository, branch, *pair->remote, number);
    if (walked)
      found = *walked;
    else if (!local_known && walk_failure_reported(walked.error()))
      co_return std::unexpected(std::move(walked).error().context(kFinding));
  }
  if (!found && local_known) {
    auto walked = co_await find::find_revision_in_branch(repository, branch, *pair->local, number);
    if (walked)
      found = *walked;
    else if (walk_failure_reported(walked.error()))
      co_return std::unexpected(std::move(walked).error().context(kFinding));
  }
  co_return found;
}

}  // namespace vossel::history
