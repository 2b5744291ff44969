#pragma once
// Collects the engine's log lines during one test.

#include <mutex>
#include <string>
#include <vector>

#include "vossel/base/log_sink.hpp"

namespace vossel::path::test {

struct LogLine {
  std::uint32_t level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    base::set_max_log_level(base::kLogInfo);
    previous_ = base::install_vossel_log_sink(&sink);
  }
  ~LogCapture() {
    base::install_vossel_log_sink(previous_);
    base::set_max_log_level(base::kLogOff);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> take() {
    std::lock_guard lk(mutex());
    return std::move(lines());
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  // Guarded by mutex().
  static std::vector<LogLine>& lines() {
    static std::vector<LogLine> l;
    return l;
  }
  static void sink(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
                   std::size_t message_len) {
    std::lock_guard lk(mutex());
    lines().push_back(LogLine{level, std::string(target, target_len), std::string(message, message_len)});
  }

  base::VosselLogSink previous_ = nullptr;
};

}  // namespace vossel::path::test
