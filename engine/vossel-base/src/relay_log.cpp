/*
 * Formats a failure message with its trace frames, one indented line per frame, and logs the
 * result as a single message.
 */
#include "vossel/base/relay_log.hpp"

#include "vossel/base/log_sink.hpp"

namespace vossel::base {

std::string relay_failure_text(std::string_view message, std::span<const RelayTraceFrame> frames) {
  std::string out(message);
  for (const auto& frame : frames) {
    out += "\n  at ";
    out += frame.file;
    out += ":" + std::to_string(frame.line) + ":" + std::to_string(frame.column);
    if (!frame.context.empty()) {
      out += " ";
      out += frame.context;
    }
  }
  return out;
}

void emit_relay_failure(std::string_view message, std::span<const RelayTraceFrame> frames) {
  emit_vossel_log_message(kRelayLogLevel, kRelayLogTarget, relay_failure_text(message, frames));
}

}  // namespace vossel::base
