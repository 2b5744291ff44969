#pragma once
// The labels of the windows that are hidden instead of closed, and the
// signal that wakes the work that pauses while its window is hidden
// (automatic fetching) when one of them is shown again.
//
// Locking: one mutex guards the set and the stored signal; it is held only
// for the change, and waiters are woken after it is released. Any thread.

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace tw2::desktop {

class HiddenWindowSet {
 public:
  // Inserts `label` (hidden) or removes it. Removing a label that was in the
  // set signals one waiter; when none waits, the signal is kept for the next
  // one (signals do not add up). Inserting, or removing an absent label,
  // signals nothing.
  void update(const std::string& label, bool hidden);
  bool contains(const std::string& label) const;
  // Takes a kept signal without waiting: false when there was none.
  bool take_signal();
  // Waits for a signal and takes it.
  void wait_signal();

 private:
  mutable std::mutex mutex_;
  std::condition_variable woken_;
  std::set<std::string, std::less<>> labels_;
  bool signalled_ = false;
};

}  // namespace tw2::desktop
