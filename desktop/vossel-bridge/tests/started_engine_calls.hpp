/*
 * Picks the engine's log events by target, scans their fields and appends the command name of each
 * start under a lock; started() returns a copy, so callers hold no reference into the shared list.
 */
#pragma once
// A log collector that keeps the names of the engine calls started while it
// is installed.

#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "tw2/logging/event.hpp"
#include "tw2/vossel/command_log.hpp"

namespace tw2::vossel_bridge::testing {

class StartedEngineCalls final : public tw2::logging::Collector {
 public:
  void collect(const tw2::logging::Event& event) override {
    if (event.target != tw2::vossel::kVosselLogTarget) return;
    bool start = false;
    std::string cmd;
    for (const auto& f : event.fields) {
      const auto* text = std::get_if<std::string>(&f.value);
      if (f.name == "ev" && text && *text == "start") start = true;
      if (f.name == "cmd" && text) cmd = *text;
    }
    // Decided after the loop, so ev and cmd may come in either order.
    if (!start) return;
    std::lock_guard lock(mutex_);
    started_.push_back(cmd);
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> started_;
};

}  // namespace tw2::vossel_bridge::testing
