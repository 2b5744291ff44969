#include "tw2/vossel/file_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "holder_probe_child.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/logging/scrub.hpp"

namespace tw2::vossel {

namespace {

namespace lg = tw2::logging;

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
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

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
      current = parse_pid_text(value);
    } else if (field == 'c' && current) {
      const bool known = std::any_of(holders.begin(), holders.end(),
                                     [&](const FileHolder& h) { return h.pid == *current; });
      if (!known) holders.push_back(FileHolder{std::string(value), *current});
    }
  }
  return holders;
}

HolderProbeRun run_holder_probe_program(const std::filesystem::path& program, const std::vector<std::string>& paths,
                                        std::chrono::steady_clock::time_point deadline) {
  HolderProbeRun run;
  auto spawned = holder_probe::spawn_holder_probe(program, paths);
  if (!spawned) return run;
  std::string output;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      return run;  // the child's owner kills and reaps it
    }
    pollfd wait_for{spawned->output.get(), POLLIN, 0};
    const int ready = ::poll(&wait_for, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      holder_probe::report_probe_not_run(errno);
      return run;
    }
    if (ready == 0) continue;
    const ssize_t got = ::read(spawned->output.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      holder_probe::report_probe_not_run(errno);
      return run;
    }
    if (got == 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  spawned->child->reap();
  run.ran = true;
  run.holders = parse_lsof_holders(output);
  return run;
}

HolderProbeRun run_lsof_holder_probe(const std::vector<std::string>& paths,
                                     std::chrono::steady_clock::time_point deadline) {
  return run_holder_probe_program("lsof", paths, deadline);
}

std::vector<FileHolder> probe_lock_holders_with(const std::filesystem::path& program,
                                                const std::vector<std::filesystem::path>& paths,
                                                std::chrono::steady_clock::duration limit) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const auto& path : paths) texts.push_back(path.string());
  HolderProbeRun run = run_holder_probe_program(program, texts, std::chrono::steady_clock::now() + limit);
  if (run.timed_out) {
    lg::log(lg::Level::Debug, kFileLockLogTarget, "holder probe timed out",
            {{"count", static_cast<std::uint64_t>(paths.size())}});
    return {};
  }
  const auto own = static_cast<std::uint32_t>(::getpid());
  std::vector<FileHolder> others;
  for (auto& holder : run.holders) {
    if (holder.pid != own) others.push_back(std::move(holder));
  }
  return others;
}

std::vector<FileHolder> probe_lock_holders(const std::vector<std::filesystem::path>& paths) {
  return probe_lock_holders_with("lsof", paths, kHolderProbeTimeLimit);
}

}  // namespace tw2::vossel
