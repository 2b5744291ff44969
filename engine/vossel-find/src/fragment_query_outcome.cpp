/*
 * Sorts the outcome of one fragment query batch into the caller's lists: addresses with a status
 * end up in held, duplicable or to_upload, while addresses that need another query go back to
 * pending. The returned settlement counts the put-backs by cause, so that the retry loop in
 * query_existing_fragments can tell a short answer from a slow-down. An outcome that returns an
 * error leaves the lists untouched.
 */
#include "vossel/find/fragment_query_outcome.hpp"

#include <algorithm>

namespace vossel::find {

namespace {

void put_back(std::vector<FragmentAddress>& pending, std::vector<FragmentAddress>::const_iterator from,
              std::vector<FragmentAddress>::const_iterator to) {
  pending.reserve(pending.size() + static_cast<std::size_t>(to - from));
  pending.insert(pending.end(), from, to);
}

}  // namespace

BranchResult<FragmentQuerySettlement> apply_fragment_query_outcome(FragmentQueryOutcome outcome,
                                                                   FragmentLists& lists) {
  FragmentQuerySettlement settled;
  if (auto* failed = std::get_if<FragmentQueryJoinFailure>(&outcome))
    return std::unexpected(BranchError::wrap(error_set::make_message_error(std::move(failed->reason)),
                                             "query task panicked"));

  if (auto* answered = std::get_if<FragmentQueryAnswered>(&outcome)) {
    // The shorter length bounds the loop, so surplus status bytes are ignored and a short answer
    // leaves a tail: 5 addresses with 3 statuses give n = 3, two addresses put back and
    // without_status = 2.
    const std::size_t n = std::min(answered->status.size(), answered->batch.size());
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t status = answered->status[i];
      // A status that is neither held nor duplicable, unknown values included, leads to an upload.
      if (status == service_client::kFragmentHeld)
        lists.held.push_back(answered->batch[i]);
      else if (status == service_client::kFragmentDuplicable)
        lists.duplicable.push_back(answered->batch[i]);
      else
        lists.to_upload.push_back(answered->batch[i]);
    }
    // Dropping these would push a revision whose fragments the server may
    // not hold; ask about them again.
    const auto unanswered = answered->batch.cbegin() + static_cast<std::ptrdiff_t>(n);
    put_back(lists.pending, unanswered, answered->batch.cend());
    settled.without_status = answered->batch.size() - n;
    return settled;
  }

  auto& refused = std::get<FragmentQueryRefused>(outcome);
  if (refused.error.is<error_set::SlowDown>()) {
    put_back(lists.pending, refused.batch.cbegin(), refused.batch.cend());
    settled.slowed_down = refused.batch.size();
    return settled;
  }
  return std::unexpected(BranchError(std::move(refused.error)).context("querying server for existing fragments"));
}

}  // namespace vossel::find
