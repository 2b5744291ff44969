#pragma once
// Cloning an instance (a working tree with its engine folder inside it) into
// another directory on the native file system: the probe decides between
// copy-on-write clones and plain copies and gathers what the caller needs to
// decide whether to go ahead; the clone then makes the copy the probe allows.
// Files are cloned with FICLONE; where the volume refuses, their data is
// copied with copy_file_range, then with plain reads and writes.
//
// Both calls run their file-system work as one blocking task on the engine
// runtime's blocking threads and await it; neither uses a file-system
// operation bracket. Paths are texts; `engine_folder` must lie inside
// `working_tree`.
//
// Errors are `FilesystemProviderError` values whose text is one of:
//   "{engine_folder}: the Vossel directory is outside the working tree at {working_tree}"
//   "{destination}: names no directory to create"
//   "probing how the instance can be cloned[: why]"
//   "reading the destination's free space: why", "measuring the instance: why",
//   "finding the repositories nested in the instance: why"
//   a refused probe's own message
//   "cloning the instance's directory: why"

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/io/walk_error.hpp"
#include "vossel/working_copy/fs/clone_types.hpp"

namespace vossel::working_copy {

using error_set::FilesystemProviderError;

inline constexpr std::string_view kCloneDirectoryContext = "cloning the instance's directory";

// `engine_folder` relative to `working_tree` (both taken lexically, without
// following links), or the "outside the working tree" error when it is not
// strictly below it.
std::expected<std::string, FilesystemProviderError> clone_engine_folder_relative(std::string_view working_tree,
                                                                                 std::string_view engine_folder);

// The directory `destination` is to be created in (trailing slashes and
// final "." components ignored; a bare name lies in "."), or "names no
// directory to create" for the root or an empty path.
std::expected<std::string, FilesystemProviderError> clone_destination_parent(std::string_view destination);

// Decides how the instance can be cloned into `destination`. In dry-run mode
// (the call's execution context) nested repositories are not searched, so a
// clonable instance gives a `CloneProbeClone` with an empty set. Cancelling
// the wait stops the probe's walks.
asio::awaitable<std::expected<CloneProbe, FilesystemProviderError>> probe_instance_clone(std::string working_tree,
                                                                                         std::string engine_folder,
                                                                                         std::string destination);

// Clones the instance into the existing directory `destination` as `probe`
// allows: `CloneProbeClone` clones files (nested repositories descended),
// `CloneProbeCopy` and `CloneProbeCopyPlain` copy them, `CloneProbeRefused`
// fails with its message before anything is touched. The engine folder's
// transient entries (instance, lock, service and temporary files, probe
// files) are left out. `walk` is shared with the caller: setting its stop
// flag ends the clone with "the walk was stopped", and a cancelled wait sets
// it. `copy_refused_clones`: files whose clone the volume refuses are copied
// instead of failing the clone. A failed clone removes what it added below
// `destination`; `destination` itself and what was in it before stay.
asio::awaitable<std::expected<CloneTotals, FilesystemProviderError>> clone_instance_directory(
    std::string working_tree, std::string engine_folder, std::string destination, CloneProbe probe,
    std::shared_ptr<CloneWalkState> walk, bool copy_refused_clones);

// The blocking body of the clone: `relative_engine_folder` as given by
// clone_engine_folder_relative, `mode` a walk mode (kCloneWalkModeClone or
// kCloneWalkModeCopy; 1 and 2 name the other clone methods, unavailable
// here). Learns the destination's creation mask on a probe directory, needs
// `destination` to exist, walks the working tree into it and finally gives
// it the working tree's permission bits.
io::WalkResult<CloneTotals> clone_instance_blocking(const std::string& working_tree,
                                                    const std::string& relative_engine_folder,
                                                    const std::string& destination, std::uint8_t mode,
                                                    const NestedRepositorySet& nested_repositories,
                                                    bool copy_refused_clones, CloneWalkState& walk);

}  // namespace vossel::working_copy
