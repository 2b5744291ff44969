#pragma once
// The repository a public engine call names, opened for that call: its
// working tree, engine folder, ids, store handles (store_handles.hpp; the
// mutable store discards writes in dry runs) and the store access that state
// reads and writes go through. The record is immutable once opened and is
// shared by every task of the call; the call gives its handle up at its end
// (call_scope.hpp).

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vossel/filter/repository_filter.hpp"
#include "vossel/repository/instance_files.hpp"
#include "vossel/repository/write_token.hpp"
#include "vossel/state/staged_anchor.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/store_handles/handles.hpp"
#include "vossel/store_lock/store_lock.hpp"

namespace vossel::repository {

// Claims counted as holders; none for a store without lock.
struct StoreHolds {
  std::optional<store_lock::StoreLockGuard> immutable;
  std::optional<store_lock::StoreLockGuard> mutable_store;
};

struct Repository {
  std::filesystem::path working_tree;   // the instance root, absolute
  std::filesystem::path engine_folder;  // ".vossel" (or ".kvt") in it
  InstanceIds ids;
  std::optional<std::string> name;  // none: logs say "<unset>"
  std::shared_ptr<store_handles::RepositoryRecord> record;
  std::shared_ptr<const state::StoreAccess> access;  // the repository's partition of its local store
  std::shared_ptr<state::StagedAnchorStore> staged_anchor;
  // The ignore rules (".vosselignore", else ".kvtignore", the built-in
  // exclusions, the engine folder's "ignore") and the view ("view").
  std::shared_ptr<const filter::RepositoryFilter> filter;
  // The stores' lock claims, held while the call holds the repository (a
  // copy shares them). A lock file given up between two store operations is
  // taken again with a reload of the whole mutable store (unless the store
  // retains), which made a call of many small reads reload dozens of times.
  std::shared_ptr<const StoreHolds> holds;

  const RepositoryId& id() const { return ids.repository; }
  const revision::FilesystemProvider& provider() const { return *record->provider; }
};

using SharedRepository = std::shared_ptr<Repository>;

// Opens the repository at `repository_path` for a writing call that holds
// `token` (the token is only required, so that no call opens for writing
// without it). Errors:
// - `RepositoryNotFound` naming the path: no directory there, or no instance
//   file in its engine folder;
// - `Internal` "Damaged instance file {path}";
// - `Internal` "Loading a {kind} repository without using the service; run
//   `vossel service start`" for an instance whose configuration names a
//   virtual file system (no process here mounts one), and the configuration
//   read failure ("Failed to load repository configuration");
// - a filter file that does not parse, with "Failed to load repository filter";
// - store opening failures, with "Failed to open repository stores", and
//   failures to claim their locks, with "Failed to hold the repository's
//   store locks".
// The native provider rooted at the working tree serves the working copy.
asio::awaitable<RepositoryResult<SharedRepository>> open_repository_for_call(const SharedWriteToken& token,
                                                                             std::filesystem::path repository_path);

// As open_repository_for_call, for a call that only reads: no token is
// needed and the repository record says it has no write access.
asio::awaitable<RepositoryResult<SharedRepository>> open_repository_for_reading(std::filesystem::path repository_path);

}  // namespace vossel::repository
