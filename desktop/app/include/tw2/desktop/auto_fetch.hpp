#pragma once
// What automatic fetching needs to know about the windows: which project
// each window shows, which windows are hidden instead of closed, a record per
// project shown so far, and the signal that wakes the fetch work (a project
// shown, or a hidden window shown again).
//
// Locking: one mutex guards everything here; it is held only for the change,
// and waiters are woken after it is released. Any thread.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace tw2::desktop {

// A project's automatic-fetch bookkeeping; empty until the fetch work lands.
struct AutoFetchRecord {};

class AutoFetchRegistry {
 public:
  // Inserts `label` (hidden) or removes it. Removing a label that was in the
  // set wakes; inserting, or removing an absent label, does not.
  void set_hidden(const std::string& label, bool hidden);
  bool is_hidden(const std::string& label) const;

  // A window shows `project` (shown) or stops showing it. Shown: the window
  // maps to the project (replacing its earlier one), the project gets a
  // record if it had none, and the fetch work is woken, every time. Not
  // shown: the window's entry goes only when it maps to this same project;
  // nothing wakes.
  void show_project(const std::string& label, const std::string& project, bool shown);
  std::optional<std::string> project_of(const std::string& label) const;
  bool has_record(const std::string& project) const;

  // A destroyed window leaves the map and the hidden set, waking nothing.
  void forget_window(const std::string& label);
  // A deleted project: every window's entry for it and its record go, waking nothing.
  void forget_project(const std::string& project);

  // One wake is kept for the next waiter when none waits (wakes do not add
  // up there); `wakes` counts them all.
  bool take_signal();
  void wait_signal();
  std::uint64_t wakes() const;

 private:
  void wake();  // called without the lock held

  mutable std::mutex mutex_;
  std::condition_variable woken_;
  std::set<std::string, std::less<>> hidden_;
  std::map<std::string, std::string, std::less<>> window_projects_;
  std::map<std::string, AutoFetchRecord, std::less<>> records_;
  bool signalled_ = false;
  std::uint64_t wakes_ = 0;
};

}  // namespace tw2::desktop
