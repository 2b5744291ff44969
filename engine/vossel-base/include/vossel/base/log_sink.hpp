#pragma once
// The engine's log lines are not written by the engine: each is handed, as a
// level, a target ("vossel_base::runtime") and a finished message, to one
// process-wide sink that the host may install. Call sites check the maximum
// level first, so a filtered line is never formatted:
//
//   if (vossel::base::log_enabled(kLogWarn))
//     vossel::base::emit_vossel_log_message(kLogWarn, "vossel_base::runtime", text);
//
// or `VOSSEL_LOG(kLogWarn, "vossel_base::runtime", expression_giving_text)`.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vossel::base {

// Levels of a line; the maximum level additionally has kLogOff.
inline constexpr std::uint32_t kLogTrace = 0;
inline constexpr std::uint32_t kLogDebug = 1;
inline constexpr std::uint32_t kLogInfo = 2;
inline constexpr std::uint32_t kLogWarn = 3;
inline constexpr std::uint32_t kLogError = 4;
inline constexpr std::uint32_t kLogOff = 5;

// A sink receives the level, the target and the message as pointer and length
// (neither is NUL-terminated). It is called from any engine thread, several at
// once, and must be safe for that. It may itself log or replace the sink.
using VosselLogSink = void (*)(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
                               std::size_t message_len);

namespace detail {
// The program's maximum level; owned by its logging set-up, read without locking.
inline std::atomic<std::uint32_t> g_max_log_level{kLogOff};
}  // namespace detail

// The process-wide maximum level: 0 trace .. 4 error, 5 off. Starts at off
// until the program's logging set-up chooses one.
inline std::uint32_t max_log_level() { return detail::g_max_log_level.load(std::memory_order_relaxed); }

// Sets the maximum level; values above kLogOff are taken as kLogOff.
void set_max_log_level(std::uint32_t level);

// True when a line of `level` passes the maximum: error unless off, warn when
// the maximum is 0..3, and so on.
inline bool log_enabled(std::uint32_t level) { return level >= max_log_level() && max_log_level() != kLogOff; }

// Installs `sink` for the whole process; null removes it. Returns the previous one.
VosselLogSink install_vossel_log_sink(VosselLogSink sink);

// Hands one finished line to the installed sink; does nothing without one.
// The sink runs on the calling thread, outside any lock.
void emit_vossel_log_message(std::uint32_t level, std::string_view target, std::string_view message);

}  // namespace vossel::base

// Formats and emits a line only when its level is enabled. `message_expr` is
// evaluated only then; it yields anything convertible to std::string_view
// that outlives the call (a temporary std::string is fine).
#define VOSSEL_LOG(level, target, message_expr)                                    \
  do {                                                                             \
    if (::vossel::base::log_enabled(level)) {                                      \
      ::vossel::base::emit_vossel_log_message((level), (target), (message_expr));  \
    }                                                                              \
  } while (false)
