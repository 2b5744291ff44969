#pragma once
// Scratch files: the base, mine and theirs versions of a conflicting file
// written outside the working tree, for the automatic resolution to merge or
// a tool to show. Each call works on its own destination, so several can run
// at once; the progress counters are updated atomically.

#include <asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/state/node.hpp"
#include "vossel/state/realize_progress.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::text_merge {

using error_set::RealizeError;

// Suffix of the file the content is assembled in before it takes the
// destination's name: a failed write never leaves a partial scratch file.
inline constexpr const char* kScratchTempSuffix = ".~vosseltemp";

// What the writer needs of the repository.
struct ScratchRepository {
  // The working tree's root; none when it cannot be read (the inside-the-tree
  // test is then skipped).
  std::optional<std::filesystem::path> working_tree;
  // Reads of the node's content.
  std::shared_ptr<const state::StoreAccess> access;
};

// Writes `node`'s content (its size, executable bit 0 of its mode and content
// address) to the absolute path `destination`, creating its folder, then
// counts one file and node.size bytes in `progress`. Replaces an existing
// file at the destination. A node of size 0 gives an empty file without a
// store read. Errors (Internal, with these messages; progress unchanged):
//   "Refusing to write scratch file {} inside the repository root" when the
//     destination is the root or lies below it (whole path components, after
//     removing "." and ".." lexically);
//   "Failed to create scratch directory: {}";
//   "Failed to sync file {}: {}" when the content cannot be read or written,
//     or its stored size is not node.size.
// A failure to set the executable bit is logged (target
// "vossel_revision::util::fs"), not returned.
asio::awaitable<std::expected<void, RealizeError>> write_scratch_file(ScratchRepository repository,
                                                                      std::filesystem::path destination,
                                                                      state::Node node,
                                                                      std::shared_ptr<state::RealizeProgress> progress);

}  // namespace vossel::text_merge
