#pragma once
// The clone's recursive walk over a folder node of a revision state: one task
// per file (the target check), one per subfolder (made, then walked) and one
// per link (the linked repository's state opened and its tree walked in the
// link's folder). The first failure is returned once every task of the
// folder has ended; later ones are logged.
//
// Bounds: a file task is built only with a permit of the progress record's
// `file_inflight` semaphore; a subfolder is walked in a task of its own while
// at most 10,000 folder tasks are in flight, inline above that.
//
// A link whose repository cannot be opened fails the walk: a clone never
// reports success with a linked tree missing. With the call's dry-run switch
// no folder is made, neither a subfolder nor a link's folder.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "vossel/clone/clone_target.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::clone {

inline constexpr std::uint64_t kInlineFolderThreshold = 10'000;

// What every task of one clone walk shares.
struct CloneWalkShared {
  std::shared_ptr<revision::FilesystemOperation> operation;
  revision::ModifiedTimeKeyForm key_form;
  std::shared_ptr<state_data::FileProbe> probe;  // may be null: an existing file is then never identical
  bool keep_existing = false;
  std::shared_ptr<CloneProgress> progress;
  // Opens a linked repository's state with its store access; its failure
  // fails the link.
  state::LinkOpener open_link;
};

// One folder to walk: its node in `state`, read through `access`, and its
// path below the working-copy root ("" for the root).
struct CloneWalk {
  std::shared_ptr<const CloneWalkShared> shared;
  state::SharedState state;
  std::shared_ptr<const state::StoreAccess> access;
  state::NodeId folder = state::ROOT_NODE;
  std::string path;
};

// Errors: "Failed to deserialize revision state node block" (child
// iteration), "Failed to deserialize node name", "Recursion task failed" (a
// task that ended abnormally), "Failed to create directory {}", "Failed to
// load linked repository {} for link {}", and the file tasks' errors.
asio::awaitable<CloneResult<void>> clone_directory_recursive(CloneWalk walk);

}  // namespace vossel::clone
