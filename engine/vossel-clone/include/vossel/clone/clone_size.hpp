#pragma once
// The size of a state's tree, for a clone's progress: summed in a task of its
// own that the clone starts beside its walk and may abort.
//
// `calculate_subtree_sizes` reads the state (its blocks load through the
// store access); links are not followed. With the filter switch the
// repository's path filter leaves paths out as a walk would.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "vossel/base/cancel.hpp"
#include "vossel/clone/clone_target.hpp"
#include "vossel/filter/repository_filter.hpp"
#include "vossel/state/state.hpp"

namespace vossel::clone {

struct SubtreeSizes {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const SubtreeSizes&) const = default;
};

// Sums the files and their sizes below the root, logging "Calculating local
// size", or "Calculating filtered size" when `filtered` asks for `filter`
// (null: no rules). Errors: the tree's own, with "Calculating subtree size".
// Stops early with "Subtree size task aborted" once `cancel` is cancelled.
asio::awaitable<CloneResult<SubtreeSizes>> calculate_subtree_sizes(state::SharedState state,
                                                                  std::shared_ptr<const state::StoreAccess> access,
                                                                  std::shared_ptr<const filter::RepositoryFilter> filter,
                                                                  bool filtered, base::CancelToken cancel = {});

// Brings the state's file metadata (its file-metadata blocks, the metadata
// blobs their slots name and what those blobs name) into the local store
// through `access`, so that a working copy cloned with the offline cache
// answers metadata questions without its server. Reads go through the
// access's connection, which keeps what it fetches. Errors: the failing
// read's, with "Failed to cache file metadata for working offline".
asio::awaitable<CloneResult<void>> cache_file_metadata_for_offline(state::SharedState state,
                                                                   std::shared_ptr<const state::StoreAccess> access);

// The running size task: its result when it has ended, and its abort.
class SubtreeSizeTask {
 public:
  struct Shared;
  explicit SubtreeSizeTask(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Waits for the task's result.
  asio::awaitable<CloneResult<SubtreeSizes>> result() const;
  // Asks the task to stop at its next folder; it ends with an abort error.
  void abort() const;

 private:
  std::shared_ptr<Shared> shared_;
};

// Starts `calculate_subtree_sizes` on `executor` (inside the caller's
// execution context when the executor carries one) holding its own
// references to the state and the store access; with `cache_offline` the
// task then runs `cache_file_metadata_for_offline`, and its result is that
// step's failure when it fails; a sum that fails then carries that step's
// context as well.
SubtreeSizeTask spawn_subtree_size_task(asio::any_io_executor executor, state::SharedState state,
                                        std::shared_ptr<const state::StoreAccess> access,
                                        std::shared_ptr<const filter::RepositoryFilter> filter, bool filtered,
                                        bool cache_offline = false);

}  // namespace vossel::clone
