#pragma once
// The record a failed call leaves in the log when its result is relayed to
// the caller: one routine, so that a call run here and a call handed to the
// service process read the same.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vossel::base {

inline constexpr std::string_view kRelayLogTarget = "vossel_revision::relay";
// Passed to the sink unchanged, above the error level.
inline constexpr std::uint32_t kRelayLogLevel = 5;

struct RelayTraceFrame {
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string_view context;  // empty: the frame has none
};

// The message, then per frame (where the error arose first) "\n  at
// file:line:column", followed by " context" when the frame has one.
std::string relay_failure_text(std::string_view message, std::span<const RelayTraceFrame> frames);

// Hands that text to the log sink at the relay's level and target.
void emit_relay_failure(std::string_view message, std::span<const RelayTraceFrame> frames);

}  // namespace vossel::base
