#pragma once
// The tree clone: turns a resolved revision into working-copy files and
// records. A provider holding whole revisions keeps the revision itself and
// writes nothing; a bare clone, or a revision whose state is all zero, writes
// nothing; otherwise the revision's tree (or only the given root files) is
// walked into the working copy (clone_walk.hpp) with the files read through
// the remote's storage session and written by the materializer
// (clone_materialize.hpp) side by side with the walk; the walk's error is
// returned first, else the materializer's. Either way the progress counters are sent
// once more at the end and the working copy's anchors are written last:
// "anchor-current-branch", then "anchor-current". A clone that fails before
// that leaves no current anchor.
//
// Events: 135 clone progress (every 100 ms while the walk runs, the first at
// once, and once at the end), 137 root files resolved, 139 clone walk started.
//
// The size task sums the tree beside the walk; with the offline-cache
// setting it also brings the tree's file metadata into the local store
// (clone_size.hpp) and is waited for before the anchors: its failure then
// fails the clone ("Caching the cloned state"). Without the setting it is
// stopped once the clone ends.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vossel/clone/clone_materialize.hpp"
#include "vossel/clone/clone_prefetch.hpp"
#include "vossel/clone/clone_walk.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/session/storage_transport.hpp"

namespace vossel::clone {

inline constexpr std::uint32_t kRootFilesResolvedEvent = 137;
inline constexpr std::uint32_t kCloneWalkStartedEvent = 139;

struct RootFilesResolvedEvent {
  std::uint64_t kept = 0;
};
struct CloneWalkStartedEvent {
  std::uint64_t queued_nodes = 0;
};

// The settings handed to every task of one tree clone.
struct TreeCloneSettings {
  std::vector<std::string> root_files;       // repository-relative paths
  std::vector<std::string> dependency_tags;
  std::optional<std::filesystem::path> prefetch_file;
  std::optional<TreePrefetchDepth> prefetch_depth;  // none: VOSSEL_TREE_PREFETCH_DEPTH
  std::uint32_t dependency_depth_limit = 0;
  bool bare = false;
  bool keep_existing = false;
  bool direct_file_write = false;
  bool no_tracking = false;
  bool dependency_recursive = false;
  bool offline_cache = false;
};

// Opens a storage session to a remote for a repository. The transports
// install theirs; none installed: every remote fails with `NoRemote`.
using StorageSessionOpener = std::function<asio::awaitable<
    std::expected<std::shared_ptr<session::StorageSession>, error_set::TransportError>>(const std::string& remote,
                                                                                        const state::RepositoryId&)>;
// Names whom the running call opens a session of `remote` as (its identity,
// the credentials it supplied, its authentication path): a session is
// bound to the token it was started with, so calls acting as someone else
// never share it. None installed: every call counts as the same caller.
using StorageSessionCaller = std::function<std::string(const std::string& remote)>;
void set_storage_session_opener(StorageSessionOpener opener, StorageSessionCaller caller = {});
// Drops every cached session (tests).
void clear_storage_session_cache();

// The cached session of `remote` for `repository` and the running call's
// caller, or a new one opened and cached; two clones of one repository by
// one caller share it. A session is started for one repository's context,
// so another repository of the same remote gets a session of its own.
asio::awaitable<CloneResult<std::shared_ptr<session::StorageSession>>> get_remote_storage_session(
    const std::string& remote, const state::RepositoryId& repository);

struct TreeCloneInputs {
  repository::SharedRepository repository;
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  state::Hash32 pull_state{};
  repository::BranchId branch{};
  std::shared_ptr<const TreeCloneSettings> settings;
  std::shared_ptr<CloneProgress> progress;
  std::string remote;           // the repository's remote address
  // Linked repositories; empty: each is read from `remote` through a storage
  // session of its own (a link names no server, so it is this one).
  state::LinkOpener open_link;
  // Reads a file's recorded dependencies for a clone restricted to root
  // files; none: the "dependencies" entry of the file's metadata.
  DependencyReader read_dependencies;
  // Stops the walk; one that never fires: the cancellation of the caller's
  // call (vossel/repository/call_cancellation.hpp).
  base::CancelToken cancel;
};

inline constexpr const char* kCloneCancelledText = "Clone cancelled";

// Errors: "Failed to load repository state from remote" (no storage
// session), "Failed to deserialize revision state node block", root files
// ("path not found in state", "finding the path", "file dependencies on root
// files that are all inside links", "Failed to root path parent directory"),
// the walk's errors, "Clone cancelled" (`Internal`: the walk was cancelled,
// no anchor is written), "Failed to write current state anchor to repository",
// and "Unable to hold a revision through an operation that holds no State"
// for a provider that holds whole revisions (none of this engine's does).
asio::awaitable<CloneResult<void>> clone_repository_tree(TreeCloneInputs inputs);

}  // namespace vossel::clone
