/*
 * Logs a git run as a start event and an end event that share an id. The start call returns a
 * GitRunLog holding the id, the start time and the verbosity, and the run frame passes it to one
 * of the three end functions once the result is known. Two of these report success, with or
 * without standard output, and the third reports an error. Verbose logging adds the longer texts
 * and the process id. The counter behind the ids is the only state shared between runs, and it is
 * atomic.
 */
#include "tw2/git/run_log.hpp"

#include <unistd.h>

#include <atomic>
#include <vector>

#include "tw2/git/runner.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/logging/log_context.hpp"
#include "tw2/logging/scrub.hpp"

namespace tw2::git {
namespace {

namespace lg = tw2::logging;

constexpr std::size_t kFullLimit = 65536;

std::atomic<std::uint64_t> g_log_counter{0};

std::uint64_t elapsed_ms(const GitRunLog& log) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - log.started).count());
}

// The cut comes before the scrubbing, so the limit bounds the text that has to be scrubbed, not
// the length of the result.
std::string full_text(std::string_view text) {
  return lg::scrub_text(vcs::truncate_at_char_boundary(text, kFullLimit));
}

void emit(lg::Level level, std::vector<lg::Field> fields) {
  fields.insert(fields.begin(), lg::Field{"message", lg::DebugText{"git"}});
  lg::emit(lg::Event{level, "git", fields});
}

std::string_view outcome_of(const vcs::VcsError& error) {
  if (error.is<vcs::vcs_errors::Cancelled>()) return "cancelled";
  if (error.is<vcs::vcs_errors::Timeout>()) return "timeout";
  if (error.is<vcs::vcs_errors::BinaryNotFound>() || error.is<vcs::vcs_errors::Io>()) return "spawn_failed";
  return "error";
}

}  // namespace

// Writes the low 30 bits of the counter as six base-32 digits, lowest digit first: 0 gives
// "aaaaaa", 1 gives "baaaaa" and 32 gives "abaaaa". Ids are unique only within one process, and
// repeat after 2^30 calls.
std::string new_log_id() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::uint64_t n = g_log_counter.fetch_add(1, std::memory_order_relaxed);
  std::string id(6, 'a');
  for (std::size_t i = 0; i < 6; ++i) {
    id[i] = kAlphabet[n & 31];
    n >>= 5;
  }
  return id;
}

std::string render_log_args(std::span<const std::string> args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    // Arguments can be raw path bytes, so they become UTF-8 first. Scrubbing precedes quoting, so
    // it sees the argument without added escapes.
    out += debug_quote(lg::scrub_text(utf8_lossy(args[i])));
  }
  out += "]";
  return out;
}

GitRunLog log_git_command_event(std::span<const std::string> args, const std::filesystem::path& current_dir) {
  // The clock starts before the run frame waits for the repository lock, so duration_ms includes
  // that wait. Verbosity is read once here, so switching it during a run does not change that
  // run's end event.
  GitRunLog log{new_log_id(), std::chrono::steady_clock::now(), lg::verbose_logging(), false};
  emit(lg::Level::Info, {{"ev", std::string("start")},
                         {"id", log.id},
                         {"cwd", path_to_text(current_dir)},
                         {"args", render_log_args(args)},
                         {"parent_id", lg::current_log_parent_id().value_or(std::string())}});
  return log;
}

void log_git_command_end(const GitRunLog& log, const GitOutput& output) {
  // The log is const here and the flag is not set after writing, so a second call would write a
  // second end event.
  if (log.logged) return;
  std::vector<lg::Field> fields{{"ev", std::string("end")},
                                {"id", log.id},
                                {"duration_ms", elapsed_ms(log)},
                                {"outcome", std::string("ok")},
                                {"exit_code", static_cast<std::int64_t>(output.exit_code)}};
  if (log.full_output) {
    fields.push_back({"stdout_full", full_text(output.stdout_text)});
    fields.push_back({"stderr_full", full_text(output.stderr_text)});
    // This is the id of the logging process itself, not of the git child.
    fields.push_back({"pid", static_cast<std::int64_t>(::getpid())});
  }
  emit(lg::Level::Info, std::move(fields));
}

void log_git_command_end_b(const GitRunLog& log, std::string_view stderr_text) {
  if (log.logged) return;
  std::vector<lg::Field> fields{{"ev", std::string("end")},
                                {"id", log.id},
                                {"duration_ms", elapsed_ms(log)},
                                {"outcome", std::string("ok")},
                                {"exit_code", std::int64_t{0}}};
  if (log.full_output) {
    // Raw runs pass only standard error, because their output may be binary, in a file or already
    // streamed away.
    fields.push_back({"stdout_full", std::string()});
    fields.push_back({"stderr_full", full_text(stderr_text)});
    fields.push_back({"pid", static_cast<std::int64_t>(::getpid())});
  }
  emit(lg::Level::Info, std::move(fields));
}

void log_git_command_outcome(const GitRunLog& log, const vcs::VcsError& error) {
  if (log.logged) return;
  const auto* failed = error.get_if<vcs::vcs_errors::CommandFailed>();
  const std::string error_class(error.error_class().value_or(""));
  std::vector<lg::Field> fields{{"ev", std::string("end")},
                                {"id", log.id},
                                {"duration_ms", elapsed_ms(log)},
                                {"outcome", std::string(outcome_of(error))},
                                {"exit_code", static_cast<std::int64_t>(failed != nullptr ? failed->exit_code : -1)},
                                {"error_kind", std::string(error.kind_name())},
                                {"error_class", error_class},
                                {"stderr_snippet", error.telemetry_text_snippet()}};
  if (log.full_output) {
    fields.push_back({"stderr_full", error.telemetry_text_full()});
    fields.push_back({"pid", static_cast<std::int64_t>(::getpid())});
  }
  emit(lg::Level::Info, std::move(fields));
}

}  // namespace tw2::git
