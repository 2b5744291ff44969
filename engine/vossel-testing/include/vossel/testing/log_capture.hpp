#pragma once
// Collects the engine's log lines while a test runs.
//
// The engine's log sink is one process-wide function, so at most one
// LogCapture may live at a time; it restores the previous sink and level when
// it goes. Lines may arrive from any thread; every member is safe to call
// from any thread (one internal mutex guards the lines).

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vossel/base/log_sink.hpp"

namespace vossel::testing {

struct LogLine {
  std::uint32_t level = 0;
  std::string target;
  std::string message;

  // "<level> <message>", the form the searches below look in.
  std::string text() const { return std::to_string(level) + " " + message; }
};

class LogCapture {
 public:
  // Captures lines at `lowest_level` and above (base::kLogTrace: every line);
  // with a `target`, only that target's lines.
  explicit LogCapture(std::uint32_t lowest_level = base::kLogTrace, std::string target = {}) {
    {
      std::lock_guard lk(state().mutex);
      state().lines.clear();
      state().target = std::move(target);
    }
    previous_level_ = base::max_log_level();
    base::set_max_log_level(lowest_level);
    previous_sink_ = base::install_vossel_log_sink(&sink);
  }
  ~LogCapture() {
    base::install_vossel_log_sink(previous_sink_);
    base::set_max_log_level(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // A copy of the lines so far.
  std::vector<LogLine> lines() const {
    std::lock_guard lk(state().mutex);
    return state().lines;
  }
  // The lines so far; the capture starts empty again.
  std::vector<LogLine> take() {
    std::lock_guard lk(state().mutex);
    return std::exchange(state().lines, {});
  }
  // The texts of the lines so far.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.text());
    return out;
  }
  // How many lines have `needle` in their text.
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.text().find(needle) != std::string::npos;
    return n;
  }
  // Index of the first line with `needle` in its text, or -1.
  int find(std::string_view needle) const {
    const auto all = lines();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].text().find(needle) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  bool contains(std::string_view needle) const { return find(needle) >= 0; }
  // Whether a line of `level` has `needle` in its message.
  bool contains(std::uint32_t level, std::string_view needle) const {
    for (const auto& l : lines())
      if (l.level == level && l.message.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  struct State {
    std::mutex mutex;
    std::string target;           // empty: every target
    std::vector<LogLine> lines;   // guarded by mutex
  };
  static State& state() {
    static State s;
    return s;
  }
  static void sink(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
                   std::size_t message_len) {
    std::lock_guard lk(state().mutex);
    const std::string_view t(target, target_len);
    if (!state().target.empty() && t != state().target) return;
    state().lines.push_back(LogLine{level, std::string(t), std::string(message, message_len)});
  }

  base::VosselLogSink previous_sink_ = nullptr;
  std::uint32_t previous_level_ = 0;
};

}  // namespace vossel::testing
