#pragma once
// The error line of a clone task that failed: its text, then its trace.

#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/clone/clone_target.hpp"

namespace vossel::clone::detail {

inline std::string clone_trace_text(const CloneError& error) {
  std::string out;
  for (const auto& frame : error.trace().locations) {
    if (!out.empty()) out += '\n';
    out += std::string(frame.file) + ":" + std::to_string(frame.line);
    if (frame.context) out += ": " + *frame.context;
  }
  return out;
}

// `fault`: how a task that ended abnormally ended, when it did.
inline void log_clone_task_failure(const CloneError& error, const std::string& fault = {}) {
  if (!base::log_enabled(base::kLogError)) return;
  base::emit_vossel_log_message(base::kLogError, kCloneLogTarget,
                                "Clone could not materialize content: " + error.display() + "\n" +
                                    clone_trace_text(error) + (fault.empty() ? "" : "\n" + fault));
}

}  // namespace vossel::clone::detail
