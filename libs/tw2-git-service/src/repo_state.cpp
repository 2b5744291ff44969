/*
 * Holds the cached state of one repository and gives other threads guarded access to it. The
 * followed branch, listener, upstream candidates, parent branch, default branch and reload time
 * have separate mutexes, so work on one does not block another. Getters hand out copies made under
 * the lock, which callers may keep. The free functions at the end read single slices of the state,
 * and redact_remote_url strips the user part from a remote address.
 */
#include "tw2/git_service/repo_state.hpp"

#include <utility>

#include "tw2/git/branches.hpp"

namespace tw2::git_service {

// The enum value is the index, so the names must stand in the order of SliceKind. A value past the
// seven names gives an empty view instead of reading beyond the array.
std::string_view slice_event_name(SliceKind kind) {
  static constexpr std::array<std::string_view, 7> names = {
      "vcs://state/history",   "vcs://state/changes",   "vcs://state/branches", "vcs://state/tree",
      "vcs://state/repo_info", "vcs://state/pull_state", "vcs://state/sparse"};
  const auto index = static_cast<std::size_t>(kind);
  return index < names.size() ? names[index] : std::string_view{};
}

GitRepoState::GitRepoState(std::filesystem::path root, std::vector<std::string> upstream_candidates)
    : root_(std::move(root)), upstream_candidates_(std::move(upstream_candidates)) {}

std::string GitRepoState::followed_branch_or_head() const {
  std::shared_lock lock(followed_mutex_);
  return followed_branch_.value_or("HEAD");
}

void GitRepoState::set_followed_branch(std::optional<std::string> branch) {
  std::unique_lock lock(followed_mutex_);
  followed_branch_ = std::move(branch);
}

// Never waits: if the lock is not free at once the answer is false. So true means a branch is
// followed, while false may also mean that the state was busy.
bool GitRepoState::try_peek_followed_branch() const {
  std::shared_lock lock(followed_mutex_, std::try_to_lock);
  return lock.owns_lock() && followed_branch_.has_value();
}

// Waits for running notifications to return, so afterwards the old listener is no longer being
// called. A listener must therefore not call this itself, as its own notification still holds the
// lock.
void GitRepoState::set_listener(StateListener listener) {
  std::unique_lock lock(listener_mutex_);
  listener_ = std::move(listener);
}

void GitRepoState::notify_listener(std::span<const SliceKind> kinds) const {
  if (kinds.empty()) return;
  // Held across the call so that a replacement waits for it to return.
  std::shared_lock lock(listener_mutex_);
  if (listener_) listener_(kinds);
}

std::vector<std::string> GitRepoState::upstream_candidates() const {
  std::shared_lock lock(candidates_mutex_);
  return upstream_candidates_;
}

void GitRepoState::set_upstream_candidates(std::vector<std::string> candidates) {
  std::unique_lock lock(candidates_mutex_);
  upstream_candidates_ = std::move(candidates);
}

std::optional<ParentBranchCache> GitRepoState::parent_branch_cache() const {
  std::shared_lock lock(parent_mutex_);
  return parent_branch_;
}

void GitRepoState::set_parent_branch_cache(ParentBranchCache cache) {
  std::unique_lock lock(parent_mutex_);
  parent_branch_ = std::move(cache);
}

void GitRepoState::clear_parent_branch_cache() {
  std::unique_lock lock(parent_mutex_);
  parent_branch_.reset();
}

DefaultBranchDetection GitRepoState::default_branch_detection() const {
  std::shared_lock lock(default_mutex_);
  return default_branch_;
}

void GitRepoState::set_default_branch_detection(DefaultBranchDetection detection) {
  std::unique_lock lock(default_mutex_);
  default_branch_ = std::move(detection);
}

// Goes through the setter, which takes the lock itself; taking default_mutex_ here as well would
// deadlock.
void GitRepoState::reset_default_branch_detection() { set_default_branch_detection({}); }

std::optional<std::chrono::steady_clock::time_point> GitRepoState::reloaded_at() const {
  std::lock_guard lock(reloaded_mutex_);
  return reloaded_at_;
}

void GitRepoState::mark_reloaded(std::chrono::steady_clock::time_point when) {
  std::lock_guard lock(reloaded_mutex_);
  reloaded_at_ = when;
}

std::string redact_remote_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    const std::string_view rest = url.substr(scheme_end + 3);
    // Cut at the first "/", "?" or "#", so that an "@" later in the path or query is not mistaken
    // for the end of the user part.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last "@" counts, so a password that holds an "@" itself is removed whole.
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, scheme_end + 3)) + std::string(rest.substr(at + 1));
  }
  // scp-like "user@host:path": the part before the first ":" holds no "/".
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  const std::string_view host_part = url.substr(0, colon);
  // A "/" before the colon means a plain path such as "./a@b:c", which is returned unchanged.
  if (host_part.find('/') != std::string_view::npos) return std::string(url);
  const auto at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // Cuts at the "@" only, so "u@h:p" becomes "h:p" with host and path kept.
  return std::string(url.substr(at + 1));
}

std::optional<std::vector<git::TimelineCommit>> history_page(const GitRepoState& state) { return state.history.read(); }
std::optional<TimelineSnapshot> timeline_snapshot(const GitRepoState& state) { return state.timeline.read(); }
std::optional<ChangesState> changes_state(const GitRepoState& state) { return state.changes.read(); }
std::optional<std::vector<git::BranchInfo>> branches(const GitRepoState& state) { return state.branches.read(); }
std::optional<ArenaTree> tree(const GitRepoState& state) { return state.tree.read(); }
std::optional<RepoInfo> repo_info(const GitRepoState& state) { return state.repo_info.read(); }
std::optional<PullStateInfo> pull_state(const GitRepoState& state) { return state.pull_state.read(); }
std::optional<SparseSettings> sparse_settings(const GitRepoState& state) { return state.sparse.read(); }

// Copies just the one field out of the changes slice, where changes_state would hand back the
// whole tree.
std::optional<std::string> head_commit(const GitRepoState& state) {
  std::optional<std::string> out;
  state.changes.with_value([&](const ChangesState& changes) { out = changes.head_commit; });
  return out;
}

bool is_tree_loaded(const GitRepoState& state) { return state.tree.is_loaded(); }
bool is_sparse_loaded(const GitRepoState& state) { return state.sparse.is_loaded(); }

std::vector<std::string> upstream_candidates_on_branch(const GitRepoState& state, const git::GitRunnerHandles& handles) {
  std::vector<std::string> candidates = state.upstream_candidates();
  // With no candidates the answer is the same on any branch, so the branch is not read at all.
  if (candidates.empty()) return candidates;
  // Candidates are given only while a current branch can be read; otherwise the list is empty even
  // if some are set.
  if (!git::read_current_branch(handles, state.root())) return {};
  return candidates;
}

}  // namespace tw2::git_service
