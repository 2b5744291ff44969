#pragma once
// The target pass as the three-way diff runs it: the target stream is read to
// its end and sorted into the run's lists.

#include "three_way_run.hpp"
#include "vossel/state/diff_stream.hpp"

namespace vossel::change {

// A change that only altered the stored form of unchanged content.
bool is_reference_only_change(const NodeChange& change);

namespace three_way {
asio::awaitable<state::StateResult<void>> target_pass(Run& run, state::StateDiffStream& stream);
}  // namespace three_way

}  // namespace vossel::change
