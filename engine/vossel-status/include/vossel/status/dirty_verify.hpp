#pragma once
// The staged verification of a status: the changes between the current and
// the staged state (of the repository, or of one layer) listed, every dirty
// entry checked against its file on disk, stale dirty marks cleared, and
// every remaining entry reported as a path event (kind 154).
//
// The repository task and the layer tasks run side by side; they share the
// statistics (atomic counters) and the touched-states list (its mutex, held
// for a short search and append, never across a suspension point).

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/state_data/file_change_probe.hpp"
#include "vossel/status/collected_changes.hpp"

namespace vossel::status {

// The (store access, state) pairs of linked repositories whose nodes had
// dirty marks cleared; at most one pair per store.
class TouchedStates {
 public:
  void add(std::shared_ptr<const state::StoreAccess> access, state::SharedState state);
  std::vector<std::pair<std::shared_ptr<const state::StoreAccess>, state::SharedState>> take();
  bool empty() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<std::shared_ptr<const state::StoreAccess>, state::SharedState>> pairs_;  // guarded by lock_
};

struct DirtyVerification {
  std::shared_ptr<StatusStatistics> statistics;
  std::shared_ptr<TouchedStates> touched;
  std::shared_ptr<working_copy::FilesystemOperation> operation;  // none: no file is compared
  // An entry dirty but not staged is reported only when it is a move (the
  // working-tree scan reports the rest).
  bool staged_only = false;
  std::shared_ptr<state_data::FileProbe> probe;  // required with `operation`
  // False in the read-only status: a stale mark is recognised but not cleared.
  bool may_clear = true;
};

// Processes `changes` in order (see the file comment). Errors: "loading
// dirty node for verification", "comparing dirty file against filesystem",
// "clearing stale dirty flag", "accessing node path"; entries reported and
// marks cleared so far stay so.
asio::awaitable<StatusResult<void>> verify_dirty_nodes(const state::ChangeList& changes,
                                                       const state::SharedState& reference,
                                                       const DirtyVerification& verification);

// The repository's changes between `current` and `staged` below `scope`
// ("computing diff against staged state"), then verified.
asio::awaitable<StatusResult<void>> verify_staged_changes(diff::StateDiffRequest scope_request,
                                                          DirtyVerification verification);

// The same for a layer: its entries at `layer_side` (the request's scope in
// the layer's tree) in its current and staged states, reported and compared
// on disk at `layer_path`, where the working copy mounts them; logs "Found {}
// changes in layer at "{}" staged revision" with `layer_path`.
asio::awaitable<StatusResult<void>> verify_layer_staged_changes(diff::StateDiffRequest scope_request,
                                                                std::string layer_path, std::string layer_side,
                                                                DirtyVerification verification);

}  // namespace vossel::status
