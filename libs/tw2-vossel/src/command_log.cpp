/*
 * Writes structured log records for the life of a backend command: a start record that opens a
 * scope, free-text messages tied to that scope, and an end record for success or failure. The
 * scope returned by the start call carries the id, the start time and the stderr choice, so the
 * later calls need it. Every record passes through one helper that sets level and target. The
 * state shared between commands is an atomic counter from which scope ids are made.
 */
#include "tw2/vossel/command_log.hpp"

#include <atomic>
#include <vector>

#include "tw2/logging/event.hpp"
#include "tw2/logging/log_context.hpp"

namespace tw2::vossel {

namespace {

namespace lg = tw2::logging;

// Relaxed increments are enough here: concurrent starts need distinct numbers, and no other data
// is published through the counter.
std::atomic<std::uint64_t> g_command_scope_counter{0};

void emit_vossel_record(std::vector<lg::Field> fields) {
  fields.insert(fields.begin(), lg::Field{"message", lg::DebugText{"vossel"}});
  lg::emit(lg::Event{lg::Level::Info, kVosselLogTarget, fields});
}

std::uint64_t scope_elapsed_ms(const CommandLogScope& scope) {
  return whole_milliseconds(std::chrono::steady_clock::now() - scope.started);
}

// Two kinds share "spawn_failed"; a CommandFailed matches none of the tests and ends up as
// "error".
std::string_view failure_outcome(const vcs::VcsError& error) {
  if (error.is<vcs::vcs_errors::Cancelled>()) return "cancelled";
  if (error.is<vcs::vcs_errors::Timeout>()) return "timeout";
  if (error.is<vcs::vcs_errors::BinaryNotFound>() || error.is<vcs::vcs_errors::Io>()) return "spawn_failed";
  return "error";
}

}  // namespace

// Rounds down, so 1'999'999 ns gives 1, and a negative span gives 0 instead of a huge unsigned
// number.
std::uint64_t whole_milliseconds(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(elapsed.count()) / 1'000'000;
}

// Encodes the low 30 bits, five per letter with the lowest bits first: 0 gives "aaaaaa", 1 gives
// "baaaaa" and 32 gives "abaaaa". Ids therefore repeat after 2^30 scopes.
std::string command_scope_id(std::uint64_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string id(6, 'a');
  for (std::size_t i = 0; i < 6; ++i) id[i] = kAlphabet[(n >> (5 * i)) & 31];
  return id;
}

CommandLogScope log_backend_op_start(std::string_view name) {
  CommandLogScope scope{command_scope_id(g_command_scope_counter.fetch_add(1, std::memory_order_relaxed)),
                        std::string(name)};
  emit_vossel_record({{"ev", std::string("start")},
                      {"id", scope.id},
                      {"cmd", scope.cmd},
                      {"parent_id", lg::current_log_parent_id().value_or(std::string())}});
  // Taken after the start record is emitted, so the cost of writing that record is not part of
  // duration_ms.
  scope.started = std::chrono::steady_clock::now();
  scope.include_full_stderr = lg::verbose_logging();
  return scope;
}

void log_backend_op_message(const CommandLogScope& scope, std::string_view text) {
  emit_vossel_record({{"message", std::string(text)}, {"parent_id", scope.id}});
}

void log_backend_op_end(CommandLogScope scope) {
  emit_vossel_record({{"ev", std::string("end")},
                      {"id", scope.id},
                      {"cmd", scope.cmd},
                      {"duration_ms", scope_elapsed_ms(scope)},
                      {"outcome", std::string("ok")}});
}

// Only a CommandFailed has an exit code; other kinds log -1. The full stderr is added according to
// the choice stored when the scope was opened.
void log_backend_op_failure(CommandLogScope scope, const vcs::VcsError& error) {
  const auto* failed = error.get_if<vcs::vcs_errors::CommandFailed>();
  std::vector<lg::Field> fields{
      {"ev", std::string("end")},
      {"id", scope.id},
      {"cmd", scope.cmd},
      {"duration_ms", scope_elapsed_ms(scope)},
      {"outcome", std::string(failure_outcome(error))},
      {"exit_code", static_cast<std::int64_t>(failed != nullptr ? failed->exit_code : -1)},
      {"error_kind", std::string(error.kind_name())},
      {"error_class", std::string(error.error_class().value_or(""))},
      {"stderr_snippet", error.telemetry_text_snippet()}};
  if (scope.include_full_stderr) fields.push_back({"stderr_full", error.telemetry_text_full()});
  emit_vossel_record(std::move(fields));
}

}  // namespace tw2::vossel
