#pragma once
// The repository a public engine call names, opened for that call: its
// working tree, repository folder, ids, configuration, store handles
// (store_handles.hpp; the mutable store discards writes in dry runs), the
// store access that state reads and writes go through, the filter, the
// write token of a writing call and the process's access guard of the
// folder. The record is immutable once opened and is shared by every task of
// the call; the call frame gives its handle up at its end (call_frame.hpp).
//
// Lock order: the write token of the working copy (write_token.hpp), then
// the store locks (immutable before mutable), then the folder's access guard
// and its cross-process lock file.

#include <asio/awaitable.hpp>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vossel/base/file_lock.hpp"
#include "vossel/config/config_record.hpp"
#include "vossel/filter/repository_filter.hpp"
#include "vossel/repository/instance_files.hpp"
#include "vossel/repository/write_token.hpp"
#include "vossel/state/staged_anchor.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/store_handles/handles.hpp"
#include "vossel/store_lock/store_lock.hpp"

namespace vossel::state {
class ModifiedTimeTable;
}  // namespace vossel::state

namespace vossel::repository {

// Claims counted as holders; none for a store without lock.
struct StoreHolds {
  std::optional<store_lock::StoreLockGuard> immutable;
  std::optional<store_lock::StoreLockGuard> mutable_store;
};

// The process's access to one repository folder: the folder's cross-process
// lock ("lock" in the canonical folder), held while any handle of the folder
// lives in this process. Every handle of the folder shares one guard, so a
// process never locks its own folder twice; another process that opens the
// folder waits until the last handle here is gone.
struct RepositoryAccessGuard {
  std::filesystem::path canonical_folder;
  base::FileLockGuard folder_lock;
  // The folder's modified-time records ("records"), shared by every handle
  // of the folder; in memory only when "records/no-store" exists. None for
  // calls with in-memory stores or a virtual file system.
  std::shared_ptr<state::ModifiedTimeTable> modified_time_table;
};

// What the operations of a handle may do, fixed when it is opened.
struct RepositoryBehaviour {
  // On at open; a commit that may reach the server clears it.
  bool keeps_changes_local = true;
  // Payloads the server holds may leave the local store; off when the
  // call, the store configuration ("cache_payloads") or a virtual file
  // system keeps them.
  bool uploaded_payloads_evictable = true;
  // The configuration's "file" switches "direct_write" and "flush_write"
  // (off when unset).
  bool direct_write = false;
  bool flush_write = false;
};

// What the open reads and writes: 0 no disk access (nothing written, no
// locks), 1 a reading call, 2 a writing call.
enum class AccessMode : std::uint8_t { NoDisk = 0, Read = 1, Write = 2 };

struct Repository {
  std::filesystem::path working_tree;   // the instance root, absolute
  std::filesystem::path engine_folder;  // ".vossel" (or ".kvt") in it
  InstanceIds ids;
  std::optional<std::string> name;  // none: logs say "<unset>"
  config::RepositoryConfig config;
  // The identity the call acts as: the one the call gave, else the
  // configuration's "identity", else the one the remote's sign-in found.
  std::optional<std::string> identity;
  std::shared_ptr<store_handles::RepositoryRecord> record;
  std::shared_ptr<const state::StoreAccess> access;  // the repository's partition of its local store
  std::shared_ptr<state::StagedAnchorStore> staged_anchor;
  // The ignore rules (".vosselignore", else ".kvtignore", the built-in
  // exclusions, the engine folder's "ignore") and the view ("view").
  std::shared_ptr<const filter::RepositoryFilter> filter;
  // The access guard's modified-time records; none without disk access, with
  // in-memory stores or a virtual file system.
  std::shared_ptr<state::ModifiedTimeTable> modified_time_table;
  // The stores' lock claims, held while the call holds the repository (a
  // copy shares them). A lock file given up between two store operations is
  // taken again with a reload of the whole mutable store (unless the store
  // retains), which made a call of many small reads reload dozens of times.
  std::shared_ptr<const StoreHolds> holds;
  std::shared_ptr<const RepositoryAccessGuard> access_guard;  // none with AccessMode::NoDisk
  // Present for writing calls; every change refuses a handle without it.
  SharedWriteToken write_token;
  RepositoryBehaviour behaviour;

  const RepositoryId& id() const { return ids.repository; }
  const working_copy::FilesystemProvider& provider() const { return *record->provider; }
  bool may_write() const { return record && record->settings.write_access; }
};

using SharedRepository = std::shared_ptr<Repository>;

// Gives the repository with its store access reaching the remote's storage
// (or the repository itself when it has no reachable remote): a working
// copy synced from the server holds only the blocks it read, so reads of
// other revisions' states need the server's storage.
using RemoteStorageConnector = std::function<asio::awaitable<SharedRepository>(SharedRepository)>;

// Opens the repository at `repository_path` for a call. `token` must be set
// for AccessMode::Write; with it (AccessMode::Write or NoDisk) the handle
// keeps it and writes; AccessMode::Read ignores it.
// Errors:
// - `InvalidPath` for a path that is not UTF-8;
// - `RepositoryNotFound` naming the path: no directory there, or no "id"
//   file in its repository folder (context "Repository not found");
// - "Repository requires migration, open with disk access first": no
//   instance file and AccessMode::NoDisk;
// - "Loading a {swfs|fuse} repository without using the service; run
//   `vossel service start`" for an instance whose configuration names a
//   virtual file system (no process here mounts one), and configuration read
//   failures ("Failed to load config file");
// - a filter file that does not parse, with "Failed to load repository filter";
// - the shared store's failures, with "Failed to access shared store", and
//   "This repository has a local mutable store but is configured to use a
//   shared store. ..." when both exist;
// - store opening failures, with "Failed to open repository stores", and
//   failures to claim their locks, with "Failed to hold the repository's
//   store locks";
// - "Failed to get exclusive access to repository" when the folder lock
//   cannot be taken (a lock held by another process is waited for);
// - "Failed to write local repository state: failed to write instance ID";
// - a mutable store of untyped items (written by an older client) that
//   cannot be typed: "Unable to upgrade local store to current client, need
//   a connection to server" without a connection to the remote, "No path for
//   mutable store upgrade", "Failed to migrate initial version to typed
//   version", "claiming the mutable store for its migration".
// The identity (logged at info, target "vossel_revision::repository"): the
// context's given one ("Using given identity: {}"), else the configuration's
// ("Using repository config identity: {}"), else, unless the call is local
// only, the one the remote's connection signed in as (open_remote_hooks.hpp;
// "Using cached auth identity: {}"; a remote out of reach leaves it unset),
// which a writing open that is not a dry run saves into config.toml (a
// failed save is ignored). The first identity a call settles fills the
// context's identity slot.
// With the context's `in_memory_stores` (and disk access) the folder's own
// store pair is opened once and kept for the process (in_memory_stores.hpp;
// "Reusing cached in-memory stores"), and the handle has no modified-time
// records. Otherwise a folder whose "records" holds the marker "no-store"
// keeps its records in memory only.
// A writing open that is not a dry run, and whose context leaves
// `store_limits_off` off, opens a store pair that is not alive yet with the
// limits of the configuration's "store" settings (store_limits.hpp): their
// capacity and size become the immutable store's maintenance thresholds.
// Every other open, and one that reuses a live pair, sets none. The
// configuration's "store" switch "verify_write" turns on the write
// verification of an immutable store that an open builds, except for the
// pairs of in-memory stores and of dry runs.
// A shared store pair of untyped items left by an older client is typed
// first (mutable_store_upgrade.hpp in the sources).
// A working copy without instance file gets the id registered for its path,
// or a new one ("Instance ID set to: {}"); a writing open that is not a dry
// run registers an unregistered instance (a failure is only logged) and
// migrates legacy anchor files once (anchors.hpp). A dry run writes nothing
// (no instance file, configuration, registration, anchor or store upgrade).
asio::awaitable<RepositoryResult<SharedRepository>> open_repository_for_call(SharedWriteToken token,
                                                                             std::filesystem::path repository_path,
                                                                             AccessMode mode);

// The writing form: AccessMode::Write with `token`; refuses a null token.
asio::awaitable<RepositoryResult<SharedRepository>> open_repository_for_call(const SharedWriteToken& token,
                                                                             std::filesystem::path repository_path);

// The reading form: AccessMode::Read; no token, no write access.
asio::awaitable<RepositoryResult<SharedRepository>> open_repository_for_reading(std::filesystem::path repository_path);

// The process-wide access guard of `repository_folder`, shared by every
// handle of that folder (any spelling); taken on first use with the
// folder's lock file, waiting while another process holds it. A guard built
// here `with_records` gets the folder's modified-time records; one already
// alive keeps what it was built with.
asio::awaitable<RepositoryResult<std::shared_ptr<const RepositoryAccessGuard>>> acquire_repository_access(
    std::filesystem::path repository_folder, bool with_records = true);

// Whether this process still holds the access guard of `repository_folder`
// or its stores kept there (any spelling of the folder). Removing such a
// folder leaves the live handles on files that are gone, and every open of
// the path meanwhile is handed those handles instead of the folder on disk.
bool repository_folder_held_in_process(const std::filesystem::path& repository_folder);

// Fails while `repository_folder`, the repository folder of `target` that a
// forced creation or clone would remove, is held in this process: "the
// repository in {target} is open in this program; close it before replacing
// it". While another process holds the folder's lock (a call of it runs
// there) or the lock of a store kept in the folder (it keeps the stores open
// after its calls): "the repository in {target} is in use by another
// process; let it finish before replacing it". Checked before anything is
// removed.
RepositoryResult<void> refuse_replacing_held_repository(const std::filesystem::path& target,
                                                        const std::filesystem::path& repository_folder);

}  // namespace vossel::repository
