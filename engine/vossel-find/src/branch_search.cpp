/*
 * Walks a branch line from child to parent until a caller's decision matches, aborts or the line
 * ends. search_branch_history picks a start, opens each state through open_line_state and follows
 * its base_state; find_revision_in_branch is that walk with a decision that compares revision
 * numbers. The local store links the steps: a missing state triggers a listing that writes a
 * stretch of the line there, so the following visits can find their states locally.
 */
#include "vossel/find/branch_search.hpp"

#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/find/state_history.hpp"
#include "vossel/state/fragment_collection.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state_data/state_snapshot.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::find {

namespace {

// Either flag is enough. Outside an execution context the answer is no, so the server may be
// asked.
bool call_is_local_only() {
  const auto context = storage::try_current_execution_context();
  return context && (context->local_only || context->stay_local);
}

void log_no_match(std::uint64_t iterations) {
  VOSSEL_LOG(base::kLogInfo, kFindLogTarget,
             "Found NO matching revision after " + std::to_string(iterations) + " iterations");
}

// A zero result is not an error here: it means there is no start, and the walk turns it into "no
// revision found" on its first pass.
asio::awaitable<BranchResult<Hash32>> resolve_start(const RepositoryHandle& repository, const HistorySearch& search) {
  if (!state::is_zero_hash(search.start)) co_return search.start;
  if (!call_is_local_only()) {
    auto remote = co_await query_remote_latest(repository, search.branch);
    if (!remote) co_return std::unexpected(std::move(remote).error());
    // A server that knows the branch but reports a zero latest also falls through to the local
    // head.
    if (*remote && !state::is_zero_hash(**remote)) co_return **remote;
  }
  auto head = co_await load_branch_head(repository, search.branch);
  if (head) co_return *head;
  if (head.error().is<error_set::BranchNotFound>()) co_return Hash32{};
  co_return std::unexpected(std::move(head).error().context("loading branch latest"));
}

}  // namespace

asio::awaitable<bool> poll_immutable_lookup(const RepositoryHandle& repository, const Hash32& revision) {
  auto found = co_await repository.access->store->read_metadata(repository.id, storage::Address{revision, {}});
  // A read can succeed and still report MatchNone, so success alone does not prove the state is
  // there.
  co_return found && found->level != storage::MatchLevel::MatchNone && found->header.flags != 0;
}

asio::awaitable<bool> state_held_here(const RepositoryHandle& repository, const Hash32& revision) {
  if (!co_await poll_immutable_lookup(repository, revision)) co_return false;
  const auto local = state::local_store_access(repository.access->store, repository.id);
  auto opened = co_await state::open_state_header(*local, revision);
  if (!opened) co_return false;
  auto tree = co_await state::load_state_tree_header(**opened, *local);
  if (!tree) co_return false;
  auto blocks = co_await state::list_node_block_addresses(**opened, *local);
  // What counts is that the list could be read, not how many blocks it names.
  co_return blocks.has_value();
}

asio::awaitable<BranchResult<state::SharedState>> open_line_state(const RepositoryHandle& repository,
                                                                  const Hash32& revision) {
  // Kept aside instead of returned at once, because the open below may still succeed, and then
  // this failure is dropped.
  std::optional<BranchError> listing_failure;
  // A zero revision names nothing to list, so it goes straight to the open.
  if (!state::is_zero_hash(revision) && !co_await poll_immutable_lookup(repository, revision)) {
    // Run for its side effect: the listed states land in the local store.
    auto listed = co_await query_state_history(repository, revision);
    if (!listed)
      listing_failure = std::move(listed).error();
    else if (listed->remote_failure)
      listing_failure = std::move(listed->remote_failure);
  }
  // Goes through the repository's own access, whatever the listing brought in.
  auto opened = co_await state::open_state_header(*repository.access, revision);
  if (opened) co_return std::move(*opened);
  // The state is missing because the server could not be asked: that is the
  // cause the caller must see.
  if (listing_failure) co_return std::unexpected(std::move(*listing_failure).context("deserializing state"));
  co_return std::unexpected(BranchError(std::move(opened).error()).context("deserializing state"));
}

asio::awaitable<BranchResult<Hash32>> search_branch_history(const RepositoryHandle& repository, HistorySearch search) {
  auto start = co_await resolve_start(repository, search);
  if (!start) co_return std::unexpected(std::move(start).error());
  VOSSEL_LOG(base::kLogInfo, kFindLogTarget, "Find start revision " + revision_hex(*start));

  std::uint64_t iterations = 0;
  Hash32 current = *start;
  for (;;) {
    // Covers both a missing start (0 iterations) and stepping past the first revision, whose
    // parent is zero. It comes before the limit check, so a line of two revisions with limit 2 and
    // no match ends in "no revision found", not in "search limit reached".
    if (state::is_zero_hash(current)) {
      log_no_match(iterations);
      co_return std::unexpected(BranchError::internal("no revision found"));
    }
    ++iterations;
    // The count already includes this visit: with limit 2, visits 1 and 2 pass and the third
    // fails; limit 0 fails on the first.
    if (search.limit && iterations > *search.limit)
      co_return std::unexpected(BranchError::internal("search limit reached"));

    auto opened = co_await open_line_state(repository, current);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    // Holds the state for the whole pass: the decision gets a reference to it, and its header is
    // read again afterwards for the parent.
    const state::SharedState visited = std::move(*opened);

    std::vector<std::uint8_t> metadata;
    if (search.with_metadata) {
      auto read = co_await state::read_metadata_blob(*repository.access, visited->header().revision_metadata);
      if (!read) co_return std::unexpected(BranchError(std::move(read).error()).context("deserializing metadata"));
      metadata = std::move(*read);
    }

    // The decision must be set, since calling an empty std::function throws. The metadata bytes
    // belong to this pass, so the decision must not keep the span.
    switch (search.decide(*visited, metadata)) {
      case HistoryVerdict::Match:
        VOSSEL_LOG(base::kLogInfo, kFindLogTarget,
                   "Found matching revision " + revision_hex(current) + " after " + std::to_string(iterations) +
                       " iterations");
        co_return current;
      case HistoryVerdict::Continue:
        current = visited->header().base_state;
        // Leaves only the switch; the loop goes on with the parent.
        break;
      // Returns the same error as a line that ended, so a caller can't tell the two apart; only
      // the log does.
      case HistoryVerdict::Abort:
        VOSSEL_LOG(base::kLogInfo, kFindLogTarget, "Revision " + revision_hex(current) + " does not match, abort search");
        log_no_match(iterations);
        co_return std::unexpected(BranchError::internal("no revision found"));
    }
  }
}

// Looking for 5 from revision 8 visits 8, 7 and 6, then matches 5; from revision 4 it aborts on
// the first visit. No limit is set, so a start far above the number walks the whole distance.
asio::awaitable<BranchResult<Hash32>> find_revision_in_branch(const RepositoryHandle& repository,
                                                              const BranchId& branch, const Hash32& start,
                                                              std::uint64_t number) {
  VOSSEL_LOG(base::kLogInfo, kFindLogTarget, "Find revision " + std::to_string(number));
  HistorySearch search;
  search.branch = branch;
  search.start = start;
  // The number is captured by value because the decision is moved into the search and runs from
  // there.
  search.decide = [number](const state::State& state, std::span<const std::uint8_t>) {
    const std::uint64_t found = state.header().revision_number;
    if (found == number) {
      VOSSEL_LOG(base::kLogInfo, kFindLogTarget,
                 "Revision number " + std::to_string(found) + " match search number " + std::to_string(number) +
                     " for revision " + revision_hex(state_data::current_state_id(state)));
      return HistoryVerdict::Match;
    }
    if (found > number) return HistoryVerdict::Continue;
    VOSSEL_LOG(base::kLogInfo, kFindLogTarget,
               "Revision number " + std::to_string(found) + " less than search number " + std::to_string(number) +
                   " for revision " + revision_hex(state_data::current_state_id(state)));
    return HistoryVerdict::Abort;
  };
  co_return co_await search_branch_history(repository, std::move(search));
}

}  // namespace vossel::find
