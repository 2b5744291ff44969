#pragma once
// Link nodes during realization. A link node stands for a whole linked
// repository whose files live in the link's folder: realizing one brings the
// linked repository's content to disk (a new link is synced in full, a link
// that moves to another repository has its folder emptied and synced anew, a
// link that moves within its repository is brought forward by a nested
// realization of the linked repository's own changes), and staging one
// records it in the stage target's link registry.
//
// A link node's content address is the linked state's address (the linked
// revision) followed by the linked repository's 16-byte id; its `child` is
// the node of the linked state where the link's content starts. Linked
// states are read from the repository's store under the linked repository's
// id.
//
// Before a link folder is emptied or moved to another revision, its content
// is compared with the linked state it was realized from: a changed or
// untracked file refuses with `LocalModifications` unless the run is forced,
// so nothing the user wrote there is lost. A file missing from disk loses
// nothing and does not refuse. A link that moves within its linked
// repository is compared only where the pin change writes, deletes or
// creates; local changes elsewhere in its folder stay, as in any sync.
//
// The clone's materialization of a linked state and the links subsystem's
// nested realization are services the caller hands in (`LinkServices`).
// Everything here runs inside the subtree realizer's task, one link at a
// time.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "vossel/filter/filter_eval.hpp"
#include "vossel/filter/repository_filter.hpp"
#include "vossel/realize/realize_subtree.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/stage/restore_path.hpp"
#include "vossel/state/realize_item.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::realize {

// What a link node's address names.
struct LinkTarget {
  state::RepositoryId repository{};
  state::Hash32 revision{};
  bool operator==(const LinkTarget&) const = default;
};
LinkTarget link_target_of(const state::NodeAddress& address);

// Writing a whole linked state into its link folder.
struct LinkSync {
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  state::PathValue path;  // the link folder
  // The linked repository's store access, with the remote's connection when
  // the repository has one.
  std::shared_ptr<const state::StoreAccess> access;
  state::SharedState state;  // the linked state, its header loaded
  state::Node link;          // the link node; content starts at its `child`
  // The repository's filter and its position at the link folder; null (and
  // no position) admits every path.
  const filter::RepositoryFilter* filter = nullptr;
  std::optional<filter::FilterPosition> filter_position;
};

// Bringing a link folder from the old link's revision to the new one's, both
// in the same linked repository.
struct LinkUpdate {
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  state::PathValue path;  // the link folder
  state::Node old_link;
  state::Node new_link;
  std::shared_ptr<const state::StoreAccess> access;  // the linked repository's
};

// What realizing links needs of the clone and links subsystems. Calls come
// one at a time from the realizing task; failures are returned as they are
// and given their context here.
class LinkServices {
 public:
  virtual ~LinkServices() = default;
  // Materializes `request.state` below `request.path`.
  virtual asio::awaitable<RealizeResult<void>> materialize_linked_state(const LinkSync& request) = 0;
  // Computes the linked repository's changes between the two links'
  // revisions and realizes them inside the folder (realize_changes_to_disk).
  virtual asio::awaitable<RealizeResult<void>> realize_link_update(const LinkUpdate& request) = 0;
};

// What the realization of one repository's links shares.
struct LinkRealization {
  // The realized repository: its store holds the linked states, its remote
  // serves what the store lacks. Required.
  state::RepositoryContext* repository = nullptr;
  // Required.
  LinkServices* services = nullptr;
};

// Realizes the link node of `item` at `path` (its folder already made).
// `force` empties or moves the folder even when it holds local changes.
// `links` may lack its services when nothing is to be synced or updated.
// Errors: "Link {path} cannot be realized without link services", the
// refusal `LocalModifications` (context "Local changes at {path} keep the
// link at {link} in place"), contexts "Failed removing the subtree the link
// exposed", "Failed recreating the link directory", "Failed reading the link
// node the mount stands at", "Failed realizing the subtree a link exposes",
// and those of `sync_link_repository`.
asio::awaitable<RealizeResult<void>> realize_link_node(const LinkRealization* links, const state::RealizeItem& item,
                                                       const state::PathValue& path,
                                                       std::shared_ptr<working_copy::FilesystemOperation> operation,
                                                       bool leave_disk_alone, bool force,
                                                       const filter::RepositoryFilter* filter);

// Materializes the state `link` names into the folder at `path`. Errors:
// contexts "Failed to connect to link remote" (a connection failure other
// than having no remote; without one the local store serves), "Failed to
// deserialize state {revision hex}", "Failed to sync link".
asio::awaitable<RealizeResult<void>> sync_link_repository(const LinkRealization& links,
                                                          std::shared_ptr<working_copy::FilesystemOperation> operation,
                                                          const state::Node& link, const state::PathValue& path,
                                                          const filter::RepositoryFilter* filter);

// Refuses with `LocalModifications` when the folder at `path` holds a file
// that differs from, or is not in, the state `old_link` named (executable
// bit included; nested links are compared with their own states); nothing
// when no folder is there. `repository` holds the linked states. Guards
// deleted links too; forced runs do not call it. Errors besides the refusal: contexts "Failed to deserialize state
// {revision hex}", "Failed checking the link folder for local changes".
asio::awaitable<RealizeResult<void>> check_link_folder_unmodified(state::RepositoryContext& repository,
                                                                  std::shared_ptr<working_copy::FilesystemOperation> operation,
                                                                  const state::Node& old_link,
                                                                  const state::PathValue& path);

// For a link that moves from `old_link` to `new_link` within one linked
// repository: refuses as `check_link_folder_unmodified` does, but only for
// local changes the pin change would lose: an edited file it overwrites or
// deletes, local changes below a folder or nested link it removes, and an
// untracked entry where it creates a file or link (or a folder, when a
// non-folder is in the way). A mount that moves within the linked state
// compares the whole folder. Nothing is written. Errors as
// `check_link_folder_unmodified`'s.
asio::awaitable<RealizeResult<void>> check_link_pin_change_unmodified(
    state::RepositoryContext& repository, std::shared_ptr<working_copy::FilesystemOperation> operation,
    const state::Node& old_link, const state::Node& new_link, const state::PathValue& path);

// Records link `node`, staged as `staged_id` in `target`, in the target's
// link registry (branch and further field from the incoming state's entry;
// branch 0 when it has none). Errors: contexts "Failed to update link {repo
// hex} at {path} in the link registry", "Failed to add link {repo hex} at
// {path} to the link registry".
asio::awaitable<RealizeResult<void>> update_link_registry_for_node(const stage::RestoreTarget& target,
                                                                   const state::NodeChange& change,
                                                                   const state::Node& node, state::NodeId staged_id,
                                                                   const state::PathValue& path);

}  // namespace vossel::realize
