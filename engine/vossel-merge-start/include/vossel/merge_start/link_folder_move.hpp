#pragma once
// A link folder a merge moves to another pin (or fills for a new link),
// held against the working copy before anything is written: the files the
// folder gets from the new pinned subtree are verified as the link
// synchronisation verifies them, so a local edit they would overwrite
// refuses the merge. Only reads states and files.
//
// The merge application then realizes the link nodes with the link folder
// services (link_folder_sync.hpp), which write the folders, and stages them
// with their new pins and link list entries.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "vossel/merge_start/merge_apply.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"

namespace vossel::merge_start {

struct LinkFolderMove {
  std::string path;  // the link folder in the repository
  state::RepositoryId linked{};
  Hash32 old_pin{};  // all zero: no link there before
  state::NodeId old_source = state::ROOT_NODE;
  Hash32 new_pin{};
  // The node the new pin exposes; none: the old mount's path in the new pin.
  std::optional<state::NodeId> new_source;
};

// `current`: the repository's current state (what its working copy holds).
// Errors: the resolution's and the diff's ("Failed deserializing state",
// "Failed syncing target link"); a local edit with `LocalModifications`
// ("Failed verifying local file system").
asio::awaitable<MergeResult<void>> verify_link_folder_move(const repository::Repository& repository,
                                                           const state::SharedState& current,
                                                           const std::shared_ptr<working_copy::FilesystemOperation>& operation,
                                                           const LinkFolderMove& move);

// The folder move a change brings: a link added, or a link of the same
// linked repository re-pinned or re-mounted at the same path. None for a
// change that lands no link. `NotSupported` for a link that replaces a file,
// a folder or a link of another repository, or that moves elsewhere.
asio::awaitable<MergeResult<std::optional<LinkFolderMove>>> link_folder_move_of(const state::NodeChange& change);

}  // namespace vossel::merge_start
