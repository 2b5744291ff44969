/*
 * Keeps the labels of hidden windows and wakes a waiter when one of them leaves the set. Signals
 * do not add up: several before a take or wait count as one.
 */
#include "tw2/desktop/hidden_windows.hpp"

#include <utility>

namespace tw2::desktop {

void HiddenWindowSet::update(const std::string& label, bool hidden) {
  {
    std::lock_guard lock(mutex_);
    if (hidden) {
      labels_.insert(label);
      return;
    }
    // A window that was not hidden raises no signal.
    if (labels_.erase(label) == 0) return;
    signalled_ = true;
  }
  woken_.notify_one();
}

bool HiddenWindowSet::contains(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return labels_.contains(label);
}

bool HiddenWindowSet::take_signal() {
  std::lock_guard lock(mutex_);
  return std::exchange(signalled_, false);
}

void HiddenWindowSet::wait_signal() {
  std::unique_lock lock(mutex_);
  // The flag guards against spurious wakeups and keeps a signal sent before the wait began.
  woken_.wait(lock, [this] { return signalled_; });
  signalled_ = false;
}

}  // namespace tw2::desktop
