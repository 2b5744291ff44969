#pragma once
// The part of a submit's progress that its commit step reports into: a
// narrowed scope of the submit's parent scope, relayed to its sender.

#include <optional>

#include <asio/any_io_executor.hpp>

#include "tw2/vcs/cancellation.hpp"
#include "tw2/vcs/progress.hpp"

namespace tw2::vossel {

// What the submit flow keeps between sub-ranges. One owner; not thread-safe.
struct SubmitProgressHolder {
  std::optional<vcs::CancellationToken> relay_cancel;  // of the last restarted relay
  vcs::ProgressScope parent;
  asio::any_io_executor executor;  // where relays run
};

// Drops the holder's earlier relay token (without cancelling it: work that
// still holds a copy goes on), narrows the parent to [start, end) and starts
// a relay for it. With `restart` the old channel first gets a reset (the
// operation is cancelable again) and the new relay's fresh token is kept in
// the holder. The submit flow uses (false, 0.0, 0.6) before its commit step.
vcs::ProgressHandle open_progress_subrange(SubmitProgressHolder& holder, bool restart, double start, double end);

}  // namespace tw2::vossel
