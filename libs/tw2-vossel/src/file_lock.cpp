/*
 * Finds which processes hold given files by running lsof, or a program that prints the same
 * fields, and parsing its output. The blocking entry points wrap the asynchronous probe in a
 * private event loop and wait for it, so the calling thread stands still until the probe ends or
 * its time limit passes. The parser is shared with the asynchronous side.
 */
#include "tw2/vossel/file_lock.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "tw2/logging/scrub.hpp"
#include "tw2/vossel/file_lock_probe.hpp"

namespace tw2::vossel {

namespace {

// The blocking callers run the asynchronous probe on a private context until
// it is done, so both kinds of caller share one deadline that covers the read
// and the reap.
template <class T>
T run_to_completion(asio::awaitable<T> work) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  // The handler may write to these locals by reference because run() returns within this frame,
  // after the work is done. An exception is stored and rethrown to the caller below.
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

std::string_view trim_probe_text(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// An unsigned 32-bit decimal: an optional "+", then digits only, no overflow.
std::optional<std::uint32_t> parse_pid_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  // from_chars takes no minus sign for an unsigned type and reports overflow, so "-1" and
  // "4294967296" are refused; comparing ptr with end refuses "12x".
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

// Each line is a field letter followed by its value, and a process line applies to the lines after
// it: "p12", "cvim", "f3" gives one holder, vim with pid 12. Lines with other letters are ignored.
std::vector<FileHolder> parse_lsof_holders(std::string_view raw) {
  // Command names are the holders' own bytes: decoded as UTF-8, invalid
  // sequences replaced, so a holder's name is always text.
  const std::string decoded = logging::to_valid_utf8(raw);
  std::string_view output = decoded;
  std::vector<FileHolder> holders;
  std::optional<std::uint32_t> current;
  while (!output.empty()) {
    const auto newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    output = newline == std::string_view::npos ? std::string_view() : output.substr(newline + 1);
    if (line.empty()) continue;
    const char field = line.front();
    const std::string_view value = trim_probe_text(line.substr(1));
    if (field == 'p') {
      // A malformed pid clears current, so the command name that follows is dropped instead of
      // being credited to the previous process.
      current = parse_pid_text(value);
    } else if (field == 'c' && current) {
      // A process is listed once, under the first name seen for its pid.
      const bool known = std::any_of(holders.begin(), holders.end(),
                                     [&](const FileHolder& h) { return h.pid == *current; });
      if (!known) holders.push_back(FileHolder{std::string(value), *current});
    }
  }
  return holders;
}

HolderProbeRun run_holder_probe_program(const std::filesystem::path& program, const std::vector<std::string>& paths,
                                        std::chrono::steady_clock::time_point deadline) {
  // Turns the time point into the remaining span; a deadline already past becomes zero instead of
  // a negative limit.
  const auto limit = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  return run_to_completion(run_holder_probe_async(program, paths, limit));
}

HolderProbeRun run_lsof_holder_probe(const std::vector<std::string>& paths,
                                     std::chrono::steady_clock::time_point deadline) {
  return run_holder_probe_program("lsof", paths, deadline);
}

// An empty result can mean that nobody else holds the files or that the probe timed out; the two
// are not told apart here.
std::vector<FileHolder> probe_lock_holders_with(const std::filesystem::path& program,
                                                const std::vector<std::filesystem::path>& paths,
                                                std::chrono::steady_clock::duration limit) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const auto& path : paths) texts.push_back(path.string());
  return run_to_completion(find_other_holders(program, std::move(texts), limit));
}

std::vector<FileHolder> probe_lock_holders(const std::vector<std::filesystem::path>& paths) {
  return probe_lock_holders_with("lsof", paths, kHolderProbeTimeLimit);
}

}  // namespace tw2::vossel
