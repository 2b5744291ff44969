#pragma once
// The in-memory picture of one Git repository that the front end shows, in
// seven slices, and the records those slices hold.
//
// Each slice has its own lock (state_slice.hpp); no code holds two slice
// locks at once. `followed_branch` and `listener` have their own locks too.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/branches.hpp"
#include "tw2/git/command.hpp"
#include "tw2/git/history.hpp"
#include "tw2/git/pull_state.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/state_slice.hpp"
#include "tw2/git_service/changes_state.hpp"

namespace tw2::git_service {

// The slices by their codes (reload requests, notifications, event names).
enum class SliceKind : std::uint8_t {
  History = 0,
  Changes = 1,
  Branches = 2,
  Tree = 3,
  RepoInfo = 4,
  PullState = 5,
  Sparse = 6,
};

// "vcs://state/history", ..., "vcs://state/sparse".
std::string_view slice_event_name(SliceKind kind);

// The three-valued closing field of the repository information; this system
// only ever sets and stores the first.
enum class RepoInfoKind : std::uint8_t { Plain = 0, Second = 1, Third = 2 };

// Remote URL, current branch and HEAD flags.
struct RepoInfo {
  // Of "origin", without user name or password (see redact_remote_url): the
  // record goes to the front end and into the snapshot file.
  std::optional<std::string> remote_url;
  std::optional<std::string> current_branch;  // absent when detached
  bool has_remote = false;
  bool is_detached = false;
  bool is_unborn = false;
  bool is_merging = false;
  bool is_rebasing = false;
  bool has_conflicts = false;
  RepoInfoKind kind = RepoInfoKind::Plain;
  bool operator==(const RepoInfo&) const = default;
};

// `url` without the user-info of its authority ("scheme://user:pw@host/..."
// becomes "scheme://host/..."); an scp-like "user@host:path" loses "user@".
// Local paths and other texts are returned unchanged.
std::string redact_remote_url(std::string_view url);

// What a pull or push would move, and how a pull integrates.
using MergeStrategy = git::PullStrategy;
using PullStateInfo = git::PullStateInfo;

// A disabled mode always comes with an empty pattern list.
struct SparseSettingsSlice {
  git::SparseMode mode = git::SparseMode::None;
  std::vector<std::string> patterns;  // "sparse-checkout list" lines, in output order
  bool operator==(const SparseSettingsSlice&) const = default;
};
using SparseSettings = SparseSettingsSlice;

// How the followed branch relates to its parent branch. The three id lists
// come from sets: their order carries no meaning. Ids and names of the other
// back end stay empty for Git repositories.
struct LaneSets {
  std::optional<std::string> branch_id;
  std::optional<std::string> parent_id;
  std::uint32_t pending_count = 0;
  std::map<std::string, std::string> branch_names;
  std::vector<std::string> branch_only;
  std::vector<std::string> parent_only;
  std::optional<std::string> parent_ref;
  bool truncated = false;
  std::vector<std::string> parent_merged;
  std::optional<std::string> parent_walk_base;
  bool behind_only = false;
  bool operator==(const LaneSets&) const = default;
};

// The timeline of the followed branch: its local and its remote section, the
// lanes against its parent branch (absent without one) and the parent lane.
struct TimelineSnapshot {
  std::vector<git::TimelineCommit> local_section;
  std::vector<git::TimelineCommit> remote_section;
  std::optional<LaneSets> lane_sets;
  std::vector<git::TimelineCommit> parent_lane;
  bool operator==(const TimelineSnapshot&) const = default;
};

// Called with the slices that changed after a reload, in reload order.
using StateListener = std::function<void(std::span<const SliceKind>)>;

// The parent branch last computed for a followed branch.
struct ParentBranchCache {
  std::string followed_branch;
  std::optional<std::string> parent_branch;
  bool operator==(const ParentBranchCache&) const = default;
};

// The outcome of the default-branch detection, kept so that it runs once.
struct DefaultBranchDetection {
  enum class Stage : std::uint8_t { NotDetermined, DeterminedNone, Determined };
  Stage stage = Stage::NotDetermined;
  std::string branch;  // when Determined
  bool operator==(const DefaultBranchDetection&) const = default;
};

class GitRepoState {
 public:
  explicit GitRepoState(std::filesystem::path root, std::vector<std::string> upstream_candidates = {});
  GitRepoState(const GitRepoState&) = delete;
  GitRepoState& operator=(const GitRepoState&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // A cached first page of the history view; the history refresh empties it.
  StateSlice<std::vector<git::TimelineCommit>> history;
  // Announced with the history slice.
  StateSlice<TimelineSnapshot> timeline;
  StateSlice<ChangesState> changes;
  StateSlice<std::vector<git::BranchInfo>> branches;
  StateSlice<ArenaTree> tree;  // the file tree of the followed branch
  StateSlice<RepoInfo> repo_info;
  StateSlice<PullStateInfo> pull_state;
  StateSlice<SparseSettingsSlice> sparse;

  // While set, actions refuse with StateNotReady. Cleared by every reload.
  std::atomic<bool> loading{false};

  // The branch the timeline and the tree follow; "HEAD" when none is set.
  std::string followed_branch_or_head() const;
  void set_followed_branch(std::optional<std::string> branch);
  // True when a followed branch is set; false also while a writer holds the lock.
  bool try_peek_followed_branch() const;

  void set_listener(StateListener listener);
  // Calls the listener with `kinds`; nothing for an empty list or no listener.
  void notify_listener(std::span<const SliceKind> kinds) const;

  std::vector<std::string> upstream_candidates() const;
  void set_upstream_candidates(std::vector<std::string> candidates);

  std::optional<ParentBranchCache> parent_branch_cache() const;
  void set_parent_branch_cache(ParentBranchCache cache);
  void clear_parent_branch_cache();

  DefaultBranchDetection default_branch_detection() const;
  void set_default_branch_detection(DefaultBranchDetection detection);
  void reset_default_branch_detection();

  // When the last reload completed; absent until then.
  std::optional<std::chrono::steady_clock::time_point> reloaded_at() const;
  void mark_reloaded(std::chrono::steady_clock::time_point when);

 private:
  std::filesystem::path root_;
  mutable std::shared_mutex followed_mutex_;
  std::optional<std::string> followed_branch_;  // guarded by followed_mutex_
  mutable std::shared_mutex listener_mutex_;
  StateListener listener_;  // guarded by listener_mutex_
  mutable std::shared_mutex candidates_mutex_;
  std::vector<std::string> upstream_candidates_;  // guarded by candidates_mutex_
  mutable std::shared_mutex parent_mutex_;
  std::optional<ParentBranchCache> parent_branch_;  // guarded by parent_mutex_
  mutable std::shared_mutex default_mutex_;
  DefaultBranchDetection default_branch_;  // guarded by default_mutex_
  mutable std::mutex reloaded_mutex_;
  std::optional<std::chrono::steady_clock::time_point> reloaded_at_;  // guarded by reloaded_mutex_
};

// Slice writers and waiters, one generic form for every slice.
template <class T>
bool update_slice_if_changed(StateSlice<T>& slice, T value) {
  return slice.update_if_changed(std::move(value));
}
template <class T>
bool wait_until_loaded(const StateSlice<T>& slice, std::chrono::nanoseconds timeout) {
  return slice.wait_until_loaded(timeout);
}

// Readers: each copies its slice's value out under the slice's read lock;
// absent when the slice is not loaded.
std::optional<std::vector<git::TimelineCommit>> history_page(const GitRepoState& state);
std::optional<TimelineSnapshot> timeline_snapshot(const GitRepoState& state);
std::optional<ChangesState> changes_state(const GitRepoState& state);
std::optional<std::vector<git::BranchInfo>> branches(const GitRepoState& state);
std::optional<ArenaTree> tree(const GitRepoState& state);
std::optional<RepoInfo> repo_info(const GitRepoState& state);
std::optional<PullStateInfo> pull_state(const GitRepoState& state);
std::optional<SparseSettings> sparse_settings(const GitRepoState& state);
// The changes slice's HEAD commit; absent when not loaded or holding none.
std::optional<std::string> head_commit(const GitRepoState& state);
bool is_tree_loaded(const GitRepoState& state);
bool is_sparse_loaded(const GitRepoState& state);

// The upstream candidates when the list is non-empty and HEAD is on a branch
// (asks git); otherwise an empty list. Blocks on the git run.
std::vector<std::string> upstream_candidates_on_branch(const GitRepoState& state, const git::GitRunnerHandles& handles);

}  // namespace tw2::git_service
