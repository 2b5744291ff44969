#include "tw2/git_service/repo_state.hpp"

#include <utility>

namespace tw2::git_service {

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

bool GitRepoState::try_peek_followed_branch() const {
  std::shared_lock lock(followed_mutex_, std::try_to_lock);
  return lock.owns_lock() && followed_branch_.has_value();
}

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

}  // namespace tw2::git_service
