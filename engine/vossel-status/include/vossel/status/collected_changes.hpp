#pragma once
// The complete list of differences between two states (or below one path of
// them), for the staged-change verification of a status and other callers
// that need all of it at once: the state diff runs as a producer task, every
// record is gathered, adds and deletes of one file become moves, and the
// list is sorted by path.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "vossel/diff/state_diff.hpp"
#include "vossel/status/status_types.hpp"

namespace vossel::status {

// The diff options of a status: unchanged folders still entered where the
// filter may reach below them, dirty marks of the old side counted, and a
// re-pinned link reported as itself (its linked tree is the link registry's).
inline constexpr std::uint8_t kStatusDiffOptions = diff::diff_option::DescendWithinFilter |
                                                   diff::diff_option::OldSideDirty |
                                                   diff::diff_option::PinsToLinkRegistry;

// The buffer between a diff and its reader. Once `hold` records wait in it
// the producer stops, and it goes on only when the reader has taken them
// down to `resume`: a reader that falls behind gets room in large steps, not
// one record at a time.
struct DiffBufferLimits {
  std::size_t hold = 2000;
  std::size_t resume = 1000;
};
inline constexpr DiffBufferLimits kStatusDiffBuffer{2000, 1000};

// Runs `producer` behind a buffer with `limits` (a producer whose reader
// went away gets "Diff receiver dropped"); its error, or "Diff task failed"
// for one that ended abnormally, surfaces when the stream is finished.
asio::awaitable<state::StateDiffStream> spawn_limited_diff_stream(state::StreamProducer producer, DiffBufferLimits limits);

// Starts the diff as the producer of a stream with the status's buffer
// limits; its failure surfaces when the stream is read.
asio::awaitable<state::StateDiffStream> spawn_state_diff_stream(diff::StateDiffRequest request);

// Every change, moves paired and sorted; or the producer's error.
asio::awaitable<StatusResult<state::ChangeList>> collect_state_changes(diff::StateDiffRequest request);

// The entry a layer is mounted from in one of its states is
// `diff::open_layer_path_entry`, where a layer's diff below a path starts.

}  // namespace vossel::status
