/*
 * Tracks which windows are hidden and which project each window shows, for a loop that sleeps
 * until something changes. Showing a window or a project raises a signal; hiding and forgetting do
 * not. One mutex guards all of it.
 */
#include "tw2/desktop/auto_fetch.hpp"

#include <map>
#include <utility>

namespace tw2::desktop {

void AutoFetchRegistry::set_hidden(const std::string& label, bool hidden) {
  {
    std::lock_guard lock(mutex_);
    if (hidden) {
      hidden_.insert(label);
      return;
    }
    // A window that was not hidden changes nothing, so it wakes nobody.
    if (hidden_.erase(label) == 0) return;
  }
  // wake() locks the same mutex, so the block above has to end first.
  wake();
}

bool AutoFetchRegistry::is_hidden(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return hidden_.contains(label);
}

void AutoFetchRegistry::show_project(const std::string& label, const std::string& project, bool shown) {
  {
    std::lock_guard lock(mutex_);
    if (!shown) {
      auto it = window_projects_.find(label);
      // A late "not shown" for project A must not clear the window when it has already moved on to
      // project B.
      if (it != window_projects_.end() && it->second == project) window_projects_.erase(it);
      return;
    }
    window_projects_[label] = project;
    // Keeps an existing record as it is when the project is shown again.
    records_.try_emplace(project);
  }
  wake();
}

std::optional<std::string> AutoFetchRegistry::project_of(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = window_projects_.find(label);
  return it == window_projects_.end() ? std::nullopt : std::optional(it->second);
}

bool AutoFetchRegistry::has_record(const std::string& project) const {
  std::lock_guard lock(mutex_);
  return records_.contains(project);
}

void AutoFetchRegistry::forget_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  window_projects_.erase(label);
  hidden_.erase(label);
}

void AutoFetchRegistry::forget_project(const std::string& project) {
  std::lock_guard lock(mutex_);
  std::erase_if(window_projects_, [&](const auto& entry) { return entry.second == project; });
  records_.erase(project);
}

void AutoFetchRegistry::wake() {
  {
    std::lock_guard lock(mutex_);
    // The flag stays set until taken, so a wake that comes before the wait is not lost. Several
    // wakes merge into one signal, while the counter counts them all.
    signalled_ = true;
    ++wakes_;
  }
  woken_.notify_one();
}

bool AutoFetchRegistry::take_signal() {
  std::lock_guard lock(mutex_);
  return std::exchange(signalled_, false);
}

void AutoFetchRegistry::wait_signal() {
  std::unique_lock lock(mutex_);
  woken_.wait(lock, [this] { return signalled_; });
  signalled_ = false;
}

std::uint64_t AutoFetchRegistry::wakes() const {
  std::lock_guard lock(mutex_);
  return wakes_;
}

}  // namespace tw2::desktop
