#pragma once
// Asking the server, before a push uploads, which of its fragments it holds
// already: in batches, several at once, each settled into the push's lists
// (fragment_query_outcome.hpp). Fragments put back (the server refused their
// batch as overloaded, or its answer had no status for them) are asked again
// in a later round after a back-off wait; when the back-off gives up, the
// query fails rather than push with fragments nobody asked about.
//
// Runs as one task that owns the lists; the batches run as tasks on the
// caller's executor and borrow nothing from it.
//
// Log lines: target "vossel_revision::branch::push", information level.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vossel/base/backoff.hpp"
#include "vossel/find/fragment_query_outcome.hpp"
#include "vossel/find/push_slots.hpp"

namespace vossel::find {

inline constexpr std::size_t kDefaultFragmentQueryBatch = 1000;

// Waits before the next round; false: give up. The default is
// `base::wait_retry_backoff`.
using FragmentQueryRetryWait = std::function<asio::awaitable<bool>(base::RetryState&)>;

struct FragmentQueryOptions {
  std::optional<std::size_t> batch_size;  // none or 0: 1000
  // First delay 100 ms, doubling up to 10 s, at most 10 waits.
  base::RetryState retry{100, 10'000, 0, 10, 0.5f};
  FragmentQueryRetryWait wait;  // empty: base::wait_retry_backoff
  // Each running batch holds one query slot; none: the current execution
  // context's (push_slots.hpp), shared with every other query of the context.
  std::shared_ptr<PushSlots> slots;
};

// The three class lists of `fragments`, each sorted without repetitions; the
// pending list of the result is empty. Batches are taken from the end of
// the list. Failures:
//   - a closed query-slot semaphore: "query slots closed";
//   - a batch refused with another error than `SlowDown`, or a batch task
//     that ended abnormally: the first such error (later answers are not
//     settled, every running batch is still awaited);
//   - fragments still pending when the back-off gives up: `SlowDown` when the
//     last round's put-backs came from `SlowDown`, else `Internal` "the
//     server answered no status for {n} fragments, first {hex}"; either with
//     the context "Failed to query server for existing fragments";
//   - a back-off wait cancelled through the caller's cancellation slot:
//     `Internal` "the caller stopped waiting for the operation" with the same
//     context, and no further round.
asio::awaitable<BranchResult<FragmentLists>> query_existing_fragments(
    std::shared_ptr<service_client::FragmentQueryClient> client, std::vector<FragmentAddress> fragments,
    FragmentQueryOptions options);

}  // namespace vossel::find
