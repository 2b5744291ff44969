#pragma once
// Keeping the states of a Git project's nested repositories and of the
// repositories around them in step: what a state change of one repository
// asks for (rebuild the registry, refresh what lies below, refresh the
// parents), the batch scope that collects such requests while a refresh
// runs, the refreshes themselves and the scheduling of a repository's
// background tree job. Blocks on git runs; call from worker threads.
//
// A batch scope belongs to one thread: requests raised by hooks on that
// thread while it is open are collected instead of acted upon.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tw2/git_service/repo_state.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/projects/nested_repos.hpp"

namespace tw2::projects {

using git_service::SliceKind;

struct ReconcileFlags {
  bool rebuild_registry = false;
  bool refresh_below = false;
  bool update_parents = false;
  bool refresh_parent_entry = false;
  bool operator==(const ReconcileFlags&) const = default;
};

class BatchScope {
 public:
  BatchScope();
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;
  ~BatchScope();
  // `refresh_below` and `update_parents` raised on this thread so far.
  ReconcileFlags collected() const { return collected_; }
  // The open scope of this thread, or null.
  static BatchScope* current();
  void collect(const ReconcileFlags& flags);

 private:
  ReconcileFlags collected_;
  BatchScope* outer_;
};

// What a stacked write's hooks asked for, kept for the command to act on
// after its operation body: byte 0 refresh what lies below, byte 1 rebuild
// the registry (1), byte 2 bring the parents up to date (lowest bit), byte 3
// renew the parent's entry.
using StackRefreshHints = std::array<std::uint8_t, 4>;

// While open on a thread (the stacked operation body's), state changes
// record their reconciliation into the scope instead of starting it. An open
// batch scope still takes `refresh_below` and `update_parents` first.
class StackedHintScope {
 public:
  StackedHintScope();
  StackedHintScope(const StackedHintScope&) = delete;
  StackedHintScope& operator=(const StackedHintScope&) = delete;
  ~StackedHintScope();
  static StackedHintScope* current();
  void record(const ReconcileFlags& flags);
  // The hints so far; the scope starts again from zero.
  StackRefreshHints take();

 private:
  StackRefreshHints hints_{};
  StackedHintScope* outer_;
};

struct Reconciliation {
  std::string repo_id;
  ReconcileFlags flags;
  std::set<std::string> done;  // repositories whose state is fresh already
};

// The flags of a state change of `repo_id` ("" the root) with the changed
// `slices`; none when nothing is to be done (an open batch scope takes
// `refresh_below` and `update_parents`).
std::optional<Reconciliation> decide_reconciliation(const std::string& repo_id, const std::filesystem::path& workdir,
                                                    std::span<const git_service::SliceKind> slices);

// Re-reads `slices` of the repository inside a batch scope; a failure is
// logged ("could not refresh a repository") and not returned. The scope's
// collected flags.
ReconcileFlags refresh_repo_state(git_service::GitRepoService& service, const std::string& repo_id,
                                  std::span<const git_service::SliceKind> slices);

// Every registered repository strictly below `repo_id` refreshed with all
// seven slices; the ids whose refresh asked for their parents' update.
std::vector<std::string> refresh_repos_below(const NestedRepoRegistry& registry, const std::string& repo_id);

// The registered repositories equal to one of `ids` (or, with
// `include_below`, inside one) get their sparse and changes slices
// refreshed outside a batch scope, so their hooks act as after any other
// change; a failure is logged. Their ids, in id order.
std::vector<std::string> refresh_selected_repos(const NestedRepoRegistry& registry, const std::vector<std::string>& ids,
                                                bool include_below);

// The parent's view of the nested repository `repo_id` brought up to date
// (its changes first when asked); `tree_changed` is told the parent's id when
// the entry changed. Failures are logged. True when the changes-first
// refresh ran without a failure.
bool refresh_parent_of_nested_repo(const NestedRepoRegistry& registry, git_service::GitRepoService& root,
                                   const std::string& repo_id, bool changes_first,
                                   const std::function<void(const std::string& parent_id)>& tree_changed);

// The parents of `ids` brought up to date, deepest first and transitively;
// each parent's changes at most once per call (`done`).
void update_repo_registry(const NestedRepoRegistry& registry, git_service::GitRepoService& root,
                          const std::vector<std::string>& ids, std::set<std::string>& done,
                          const std::function<void(const std::string& parent_id)>& tree_changed);

// Starts `job` through `spawn` unless the tree is there already or a job is
// pending; the flag is cleared when the job ends. True when started.
bool schedule_tree_job(std::shared_ptr<std::atomic<bool>> pending, bool tree_ready,
                       const std::function<void(std::function<void()>)>& spawn, std::function<void()> job);

// What the reconciliation task does with its flags: rebuild the registry,
// refresh what lies below, renew the parent's entry, bring the parents up to
// date. `rebuild` rebuilds the registry (logging its own failure).
void run_reconciliation(const NestedRepoRegistry& registry, git_service::GitRepoService& root,
                        Reconciliation reconciliation, const std::function<void()>& rebuild,
                        const std::function<void(const std::string& parent_id)>& tree_changed);

struct NestedStateHook {
  std::string repo_id;
  std::filesystem::path workdir;
  std::shared_ptr<std::atomic<bool>> tree_job_pending;
  // Sends one slice event of this repository.
  std::function<void(SliceKind)> publish;
  // Starts the reconciliation task (on the task runtime, not inline).
  std::function<void(Reconciliation)> reconcile;
  // Starts work on the task runtime.
  std::function<void(std::function<void()>)> spawn;
  // The tree job of the repository, and whether its result is there already.
  std::function<void(git_service::GitRepoService&)> tree_job;
  std::function<bool(const git_service::GitRepoService&)> tree_ready;
};

// Installs the state-change hook of a nested repository: every changed slice
// published, the reconciliation decided (and started), the tree job
// scheduled after a tree change. The hook holds the service weakly.
void install_nested_state_hook(const std::shared_ptr<git_service::GitRepoService>& service, NestedStateHook hook);

}  // namespace tw2::projects
