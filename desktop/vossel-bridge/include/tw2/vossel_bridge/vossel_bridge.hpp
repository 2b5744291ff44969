#pragma once
// The desktop's connection to the Vossel back end and the per-project Vossel
// service: the project commands' back end (project services, repositories
// made in folders, identities, clone preflight, folder listings, server
// notifications), the operation bodies' side (commit, push, sync, branches,
// merges, restore, undo, revert, checkout, refreshes), the engine's sign-in,
// the version-control commands' side (reads, file history, revision
// information, branch list and deletion, merge preview and the steps of a
// merge in progress), the timeline seam and the main module's steps (a
// resolved merge finished, another branch viewed). What the back end or the
// service does not offer yet keeps answering `commands::kNoVosselBackendText`.
//
// One bridge per program: its pieces share the open projects' services,
// found by project id. Thread-safe; every call blocks its calling task.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tw2/commands/timeline/timeline_env.hpp"
#include "tw2/commands/vcs/vossel_side.hpp"
#include "tw2/commands/vossel_auth.hpp"
#include "tw2/commands/vossel_backend.hpp"
#include "tw2/operations/environment.hpp"

namespace tw2::vossel {
class CommitHook;
}
namespace tw2::vossel_service {
class VosselState;
}
namespace tw2::git_service {
template <class T>
class StateSlice;
struct ArenaTree;
struct ChangesState;
}  // namespace tw2::git_service

namespace tw2::vossel_bridge {

// What a commit hook of an opened project may use: its folder, its published
// state, and a writer of committed content (with the project's identity)
// into a file of the caller's choice. The writer is given the content id
// the loaded tree holds (a hash, or a full address) with the revision and
// repository-relative path that hold it, and fails when they hold other
// content.
struct ProjectHookInputs {
  std::filesystem::path root;
  std::shared_ptr<const vossel_service::VosselState> state;
  std::function<std::expected<void, std::string>(const std::string& content_id, const std::string& revision,
                                                 const std::string& path, const std::filesystem::path& output)>
      write_content;
  // The files a revision records, repository-relative path to content id
  // (the form the loaded tree holds); the engine's error text.
  std::function<std::expected<std::map<std::string, std::string>, std::string>(const std::string& revision)>
      list_revision_files;
};
// What a project gets as it opens: the hook registered with its service
// (none: nothing registered), and the reader of the promotions an earlier run
// left pending, one replay each, oldest first. The opening reads them once
// the project has opened and starts each replay without awaiting it; a
// project that fails to open reads none.
struct ProjectHooks {
  std::shared_ptr<vossel::CommitHook> commit_hook;
  std::function<std::expected<std::vector<std::function<void()>>, std::string>()> pending_promotions;
};
// Called once per opening, before the project's state is loaded.
using CommitHookFactory = std::function<ProjectHooks(const ProjectHookInputs&)>;

// The tree and changes slots of an opened project's state (each with its
// own lock; shared with the state, which they keep alive), and the
// announcement of its tree slice ("vcs://state/tree") to the front end after
// a write into either.
struct ProjectTreeSlots {
  std::filesystem::path root;
  std::shared_ptr<git_service::StateSlice<git_service::ArenaTree>> tree;
  std::shared_ptr<git_service::StateSlice<git_service::ChangesState>> changes;
  std::function<void()> publish_tree;
};

struct VosselBridge {
  std::shared_ptr<commands::VosselBackend> backend;          // for `CommandContext::vossel`
  std::shared_ptr<commands::vcs::VosselCommandSide> side;    // for `make_vcs_command_env`
  std::shared_ptr<operations::VosselOperations> operations;  // the side's `operations()`
  std::shared_ptr<commands::timeline::VosselCommandSeam> timeline;  // for `TimelineEnv::vossel`
  // The engine's sign-in (advertisement, held identity, interactive sign-in)
  // for the program's `commands::VosselAuthState`.
  std::shared_ptr<commands::VosselAuthEngine> sign_in;
  // Projects opened after this call get the factory's hook. Thread-safe.
  std::function<void(CommitHookFactory)> set_commit_hook_factory;
  // The bytes of a repository-relative file at a revision of an open
  // project, or of the stored content `revision` names when it is a content
  // address (as "ver:" thumbnail keys of the file tree carry); the error's
  // text. Thread-safe; waits for the project's other engine work.
  std::function<std::expected<std::string, std::string>(const std::string& project_id, const std::string& revision,
                                                        const std::string& path)>
      read_stored_file;
  // Writes the content of a repository-relative file at a revision ("HEAD":
  // the local head) of an open project into `destination`, without holding
  // it in memory; the engine's error text. Thread-safe; waits for the
  // project's other engine work.
  std::function<std::expected<void, std::string>(const std::string& project_id, const std::string& revision,
                                                 const std::string& path, const std::filesystem::path& destination)>
      write_stored_file;
  // The file tree and change list of an open project's state, for the
  // thumbnails to read and the metadata resolver to write into; none while
  // the project is not open. Thread-safe; loads nothing.
  std::function<std::optional<ProjectTreeSlots>(const std::string& project_id)> tree_slots;
  // The service's refresh after a batch of file events in an open project's
  // folder (absolute paths; `rescan` when the watcher lost some): the changes,
  // and the tree, history and branches when the batch touched the structure,
  // the view or the head; each reloaded slice goes to `publish` (slice
  // numbers as `git_service::SliceKind`'s). False when the project is not
  // open. Thread-safe; waits for the project's other engine work.
  std::function<bool(const std::string& project_id, std::vector<std::filesystem::path> paths, bool rescan,
                     std::function<void(std::uint8_t slice)> publish)>
      refresh_after_file_events;
  // Registers the caller's work as the project's running operation for as
  // long as the returned handle lives; the registry's refusal text when
  // another operation runs there.
  using RegisterOperation = std::function<std::expected<std::shared_ptr<void>, std::string>()>;
  // The end of a merge that stopped on conflicts, once the user resolved
  // them (`finalize_if_resolved`): registered as the project's operation
  // from its first engine call to its end; none in progress or a conflict
  // left: false, nothing committed and the merge kept; else the merge
  // committed (or, when it left nothing to commit, dropped), the service's
  // after-commit work done (the changes and tree slices go through the
  // project's state hook): true. Thread-safe; waits for the project's other
  // engine work.
  std::function<std::expected<bool, vcs::VcsError>(const std::string& project_id,
                                                   const RegisterOperation& register_operation)>
      finalize_if_resolved;
  // Makes the project's views show `branch` (none: the checked-out branch
  // again) without switching to it: a local branch's head, else a branch
  // the server alone has after the reachability check; the state, tree and
  // history reloaded for it, the branch list too for a server-only branch;
  // then `publish` with changes, history, tree, pull_state and branches
  // (`git_service::SliceKind` numbers), in that order. A branch that cannot
  // be resolved leaves the view as it was. Thread-safe; waits for the
  // project's other engine work.
  std::function<std::expected<void, vcs::VcsError>(const std::string& project_id,
                                                   const std::optional<std::string>& branch,
                                                   const std::function<void(std::uint8_t slice)>& publish)>
      set_viewed_branch;
};

struct VosselBridgeOptions {
  // The application's data folder: an opened project first shows the state
  // its snapshot ("vcs-cache/{id}-vossel.snap") holds, when one is usable.
  // Empty: every project loads its state at opening.
  std::filesystem::path data_dir;
};

// Installs the process-wide clone entry of the back end on first use.
VosselBridge make_vossel_bridge(VosselBridgeOptions options = {});

}  // namespace tw2::vossel_bridge
