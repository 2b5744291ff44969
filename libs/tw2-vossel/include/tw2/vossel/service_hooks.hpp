#pragma once
// What the back end needs of the Vossel service integration of a project:
// its identity values, its operation guard, its active-operation slot, its
// state reloads and listener, its commit and push hooks. The service (a
// project's `VosselServiceContext`) implements this interface; the back-end
// operations take it as a parameter and never build the service themselves.
//
// Every member may be called from any thread and blocks until done (the back
// end is blocking per call). No member holds one of the service's locks when
// it returns, so a caller never holds a service lock across an engine call.
// Copies out of the service (identities, moves, heads) are snapshots.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"

namespace tw2::vossel {

struct BranchInfo;  // one branch as the front end shows it (branch list reload)

// One revision a push placed on the server (branch push).
struct PushedRevision {
  std::uint64_t number = 0;
  std::string id;  // 64 lowercase hex digits

  bool operator==(const PushedRevision&) const = default;
};

// The state slices of a project, in the order of the "vcs://state/" events.
enum class StateSlice : std::uint8_t {
  History = 0,
  Changes = 1,
  Branches = 2,
  Tree = 3,
  RepoInfo = 4,
  PullState = 5,
  Sparse = 6,
};

// The service's active-operation slot. `Merge`: `first` is the merged source
// branch, `second` the working copy's branch it merges into; `Revert`:
// `second` is the subject; `Sync` carries no texts.
struct ActiveOperation {
  enum class Kind : std::uint8_t { Merge = 0, Revert = 1, Sync = 2 };
  Kind kind = Kind::Merge;
  std::string first;
  std::string second;

  bool operator==(const ActiveOperation&) const = default;
};

// Held while the back end writes the working copy: while one lives, the
// project's file watcher counts one more application write in progress.
// Destroying it (on every way out, also unwinding) lowers the count again.
class OperationGuard {
 public:
  virtual ~OperationGuard() = default;
};

// What every commit hook is lent: owned copies of the root and the message.
struct CommitHookContext {
  std::filesystem::path repository_root;
  std::string message;
};

// What every after-push hook is lent: owned copies of the project path and
// of the revisions the push placed on the server, in push order.
struct PushHookContext {
  std::filesystem::path repository_root;
  std::vector<PushedRevision> pushed;
};

// A hook run around a commit and after a push, in registration order.
class CommitHook {
 public:
  virtual ~CommitHook() = default;
  // Before staging; a failure ends the commit and later hooks are not called.
  virtual std::expected<void, vcs::VcsError> before_commit(const CommitHookContext& context) = 0;
  // After the revision exists; a failure is a text (the after-commit work
  // stops the remaining hooks and drops it).
  virtual std::expected<void, std::string> after_commit(const CommitHookContext& context,
                                                        const std::string& revision,
                                                        const std::vector<std::string>& committed_paths) = 0;
  // After a push that placed revisions on the server; a failure is a text
  // (logged, and the next hook still runs). Nothing to do by default.
  virtual std::expected<void, std::string> after_push(const PushHookContext& context) {
    (void)context;
    return {};
  }
};

// The changes load and the history reload run as a pair, each with its own
// result.
struct ChangesAndHistory {
  std::expected<void, vcs::VcsError> changes;
  std::expected<void, vcs::VcsError> history;
};

// The project's Vossel service as the back end sees it.
class VosselServiceHooks {
 public:
  virtual ~VosselServiceHooks() = default;

  // The project folder (the repository root).
  virtual std::filesystem::path repository_root() const = 0;

  // Identity values, copied under the environment's locks. `engine_identity`
  // is the identity of every `globals` record (empty: none); `user_name` goes
  // into "created-by" and "committed-by"; `application_user` into
  // "Tarnwick-User" (none when not set).
  virtual std::string engine_identity() const = 0;
  virtual std::string user_name() const = 0;
  virtual std::optional<std::string> application_user() const = 0;

  // A new guard; see `OperationGuard`. Never null.
  virtual std::unique_ptr<OperationGuard> operation_guard() = 0;

  // The active-operation slot: a copy, a store, a clear.
  virtual std::optional<ActiveOperation> active_operation() const = 0;
  virtual void set_active_operation(ActiveOperation operation) = 0;
  virtual void clear_active_operation() = 0;

  // Reloads of the service state. `load_changes` runs the status query with
  // `scan` (set by every working-copy action, clear after synchronisation),
  // processes the recorded disk moves and fills the pull state.
  virtual std::expected<void, vcs::VcsError> load_changes(bool scan) = 0;
  virtual std::expected<void, vcs::VcsError> reload_service_state() = 0;
  virtual std::expected<void, vcs::VcsError> reload_service_history() = 0;
  // `load_changes(scan)` and the history reload side by side on one task,
  // returning when both have finished: neither waits behind the other.
  virtual ChangesAndHistory load_changes_and_history(bool scan) = 0;
  // A ticket for one branch list reload, taken before it reads anything;
  // later reloads get larger ones.
  virtual std::uint64_t begin_branch_load() = 0;
  // Replaces the stored branch list when it differs and notifies the
  // listener, unless a reload that took a later ticket stored first (its list
  // is the newer one); never fails.
  virtual void update_branch_state(std::uint64_t ticket, const std::vector<BranchInfo>& branches) = 0;

  // Hands the changed slices to the state listener; nothing when none is
  // installed.
  virtual void publish_state_slices(const std::vector<StateSlice>& slices) = 0;

  // Destination path → source path of the moves recorded on disk (empty
  // when the state is not loaded).
  virtual std::map<std::filesystem::path, std::filesystem::path> recorded_disk_moves() const = 0;
  // Branch identifier (32 hex digits) → newest revision on the server.
  virtual std::map<std::string, std::string> remote_heads() const = 0;
  virtual std::expected<void, vcs::VcsError> refresh_remote_heads() = 0;
  // Whether the service state holds a pull state.
  virtual bool has_pull_state() const = 0;

  // The commit hooks in registration order (shared: the service keeps them).
  virtual std::vector<std::shared_ptr<CommitHook>> commit_hooks() const = 0;
  // The after-commit work: the operation made not cancellable and
  // "Updating workspace…" on `progress`, the tree reload, each hook's
  // `after_commit` in turn (the first failure stops the rest), the
  // post-commit refresh, then the changes and tree slices to the listener.
  // The engine has already committed, so no failure here fails the commit:
  // a failed reload or refresh is logged as a warning.
  virtual std::expected<void, vcs::VcsError> run_after_commit_work(const CommitHookContext& context,
                                                                   const std::string& revision,
                                                                   const std::vector<std::string>& committed_paths,
                                                                   const LogScope& progress) = 0;
  // Every registered hook's `after_push`, in order, each awaited before the
  // next, with the project path and a copy of the pushed revisions; one
  // result per hook, in the same order (a failure does not stop the rest).
  virtual std::vector<std::expected<void, std::string>> run_after_push_hooks(
      const std::vector<PushedRevision>& pushed) = 0;

  // The service's preparation of a checkout of `revision`; its failure ends
  // the checkout.
  virtual std::expected<void, vcs::VcsError> checkout_action(const std::string& revision,
                                                             const LogScope& log_scope) = 0;
  // The head of the merge source: the server's head of the branch when it is
  // known, else the local head.
  virtual std::expected<std::string, vcs::VcsError> resolve_merge_source_head(const std::string& source_branch) = 0;
  // The nearest revision both ancestor lists share; none when they share
  // none; the ancestor walks' failure.
  virtual std::expected<std::optional<std::string>, vcs::VcsError> merge_base_of_revisions(
      const std::string& current, const std::string& source_head) = 0;

  // Refreshes the sign-in for `server_url`; a failure is a text.
  virtual std::expected<void, std::string> refresh_sign_in(const std::string& server_url) = 0;
};

}  // namespace tw2::vossel
