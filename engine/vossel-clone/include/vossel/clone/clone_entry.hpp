#pragma once
// vossel::repository::clone: makes a working copy of a repository that lives
// on a server. The target's repository folder must not exist (with the
// call's force switch a plain one directly in the target is replaced; never
// in a dry run); the repository is looked up on the server (by name, then,
// for a name of 32 hex digits, by id), created on disk with its first
// instance (create_instance_mount, which opens it), its branch resolved
// through the revision service and its tree cloned (clone_tree.hpp). Events:
// 134 clone started, 135 progress, 136 clone finished. A dry run removes at
// its end the folders it made.
//
// A view file is installed as the repository's "view" and filters the walk;
// a revision specifier (history/revision_spec.hpp; a specifier without a
// branch names a revision of the default branch, a bare signature one of the
// branch its revision records) picks the revision and the branch; the branch's local records are written by a task beside the tree
// clone ("Store task failed: {}" when it breaks). A clone into a shared store
// retires that store's stale instances while it runs. `offline_cache`
// (none: the call's setting) keeps the tree's file metadata locally
// (clone_size.hpp).
//
// A layer named by the arguments is resolved (clone_layer.hpp) after the
// revision to clone and before its tree is written; its failure fails the
// clone. The chosen layer revision is not written into the working copy.
//
// Not yet: virtual file systems (refused with InvalidArguments).

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vossel/clone/clone_tree.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/repository/create.hpp"
#include "vossel/service_client/revision_service_client.hpp"
#include "vossel/storage/engine_events.hpp"

namespace vossel::clone {

inline constexpr std::uint32_t kCloneStartedEvent = 134;
inline constexpr std::uint32_t kCloneFinishedEvent = 136;

struct VosselRepositoryCloneArgs {
  std::string repository_url;
  std::string revision;  // empty: the default branch's latest
  std::string view;
  bool bare = false;
  bool direct_file_write = false;
  repository::VosselVfsChoice vfs = repository::VosselVfsChoice::None;
  std::string layer;
  std::string layer_metadata;
  std::string prefetch;
  repository::VosselSharedStoreChoice use_shared_store = repository::VosselSharedStoreChoice::Inherit;
  std::string shared_store_path;
  bool no_tracking = false;
  std::vector<std::string> root_files;
  std::vector<std::string> dependency_tags;
  bool dependency_recursive = false;
  std::uint32_t dependency_depth_limit = 0;

  // "VosselRepositoryCloneArgs { repository_url: \"...\", ... }"; an array
  // of more than 16 elements shows as "[{} items...]".
  std::string debug() const;
};

struct CloneStartedEvent {
  state::RepositoryId repository{};
  storage::EventText branch_name;
  state::Hash32 revision{};
  storage::EventText target;
};
struct CloneFinishedEvent {
  storage::EventText branch_name;
  state::Hash32 revision{};
  CloneProgressCounters counters;
};

// The server's record of a repository.
struct RemoteRepositoryRecord {
  state::RepositoryId id{};
  std::string name;
  repository::BranchId default_branch{};
  std::string default_branch_name;
};
struct RemoteRepositorySelector {
  bool by_id = false;
  state::RepositoryId id{};
  std::string name;
};

// The server as the clone meets it until the transports exist: the
// repository service's lookup and the connection whose revision service
// answers branch queries. File content comes through the storage session
// opener (clone_tree.hpp).
struct CloneRemote {
  std::function<asio::awaitable<std::expected<RemoteRepositoryRecord, error_set::TransportError>>(
      const std::string& remote_url, const RemoteRepositorySelector& selector)>
      get_repository;
  std::shared_ptr<service_client::RemoteConnection> connection;
};

asio::awaitable<repository::CallOutcome> clone_repository(VosselRepositoryCloneArgs args, std::filesystem::path target,
                                                          std::filesystem::path working_directory, CloneRemote remote,
                                                          std::optional<std::string> identity = std::nullopt,
                                                          std::optional<bool> offline_cache = std::nullopt);

}  // namespace vossel::clone
