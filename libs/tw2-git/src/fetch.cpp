/*
 * Builds and runs `git fetch`, and remembers per remote when the last pruning fetch began and
 * which refs were pushed since. git_fetch_with_progress builds the command, notes the time, runs
 * git, and only after success of a pruning fetch calls record_fetch_stamp. That stamp goes first
 * into the in-process map under its mutex, then into a file under the git folder, so other
 * processes can read it. Pushes enter the same map through record_pushed_ref, and
 * remote_mark_snapshot hands out copies.
 */
#include "tw2/git/fetch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <tuple>

#include "file_util.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/progress_runner.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

using Clock = std::chrono::system_clock;

struct MarkKey {
  std::string common_dir;
  std::string remote;
  bool operator<(const MarkKey& o) const { return std::tie(common_dir, remote) < std::tie(o.common_dir, o.remote); }
};

// The process-wide remote marks. Lock: `g_marks_mutex` guards `g_marks`; it is
// never held during file input or output.
std::mutex g_marks_mutex;
std::map<MarkKey, RemoteMark> g_marks;
// Numbers the temporary stamp files; with the process id it keeps two threads, or two processes,
// from writing to one temporary name.
std::atomic<std::uint64_t> g_stamp_counter{0};

// Callers build the key before they take `g_marks_mutex`, so finding the folder happens outside
// the lock.
MarkKey key_of(const std::filesystem::path& dir, std::string_view remote) {
  return MarkKey{fetch_stamp_location(dir).native(), std::string(remote)};
}

// Writes each byte as two hex digits, so a remote name holding "/" or ":" still becomes one path
// component: "origin" gives "6f726967696e". The loop variable is unsigned because a negative char
// would index before kHex.
std::string hex_name(std::string_view remote) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : remote) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// True when `text` is a decimal number ("+" allowed in front) not smaller
// than `digits`. Compared as digit strings: a stamp written by another
// program may exceed any fixed-width integer and must still never be made
// older.
bool decimal_at_least(std::string_view text, std::string_view digits) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Text that is no number counts as smaller, so record_fetch_stamp replaces a damaged stamp file
  // instead of keeping it.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Leading zeros must go before lengths are compared: "+0123" against "99" becomes "123" against
  // "99", and three digits beat two. Zero becomes the empty string on both sides, so "000" equals
  // "0".
  const auto significant = [](std::string_view d) {
    const auto first = d.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : d.substr(first);
  };
  text = significant(text);
  digits = significant(digits);
  if (text.size() != digits.size()) return text.size() > digits.size();
  // With equal lengths, the character order of digits is their numeric order.
  return text >= digits;
}

// A stamp that cannot be written is only logged: the fetch itself succeeded, and the in-process
// mark is already set by then.
void log_stamp_failure(const std::error_code& ec, const std::filesystem::path& file) {
  logging::log(logging::Level::Debug, "tw2_git::remote_marks", "could not stamp the fetch",
               {{"error", ec.message()}, {"file", path_to_text(file)}});
}

}  // namespace

std::string select_askpass_program(std::span<const std::filesystem::path> candidates,
                                   const std::filesystem::path& git_path) {
  for (const auto& c : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(c, ec)) return replace_all(c.native(), "\\", "/");
  }
  return replace_all(git_path.native(), "\\", "/");
}

// Makes a git command fail rather than wait for a person. The terminal prompt is turned off, and
// ssh is forced to ask a program that, where one of the candidates exists, just exits with
// failure. GIT_ASKPASS is removed because git would prefer it to core.askPass.
GitCommand git_command_non_interactive(GitCommand command, std::optional<std::chrono::seconds> timeout) {
  static const std::filesystem::path kCandidates[] = {"/usr/bin/false", "/bin/false"};
  const std::filesystem::path git = command.runner ? command.runner->git_path : std::filesystem::path("git");
  // The two http settings abort a transfer that stays below 1000 bytes per second for 60 seconds.
  const std::vector<std::string> options = {"-c", "core.askPass=", "-c", "http.lowSpeedLimit=1000",
                                            "-c", "http.lowSpeedTime=60"};
  // git accepts "-c" only before the subcommand, so the options go in front of "fetch" and not at
  // the end.
  command.args.insert(command.args.begin(), options.begin(), options.end());
  command.env("GCM_INTERACTIVE", "never")
      .env("GIT_TERMINAL_PROMPT", "0")
      .env("SSH_ASKPASS_REQUIRE", "force")
      .env("SSH_ASKPASS", select_askpass_program(kCandidates, git))
      .env_remove("GIT_ASKPASS");
  if (timeout) command.timeout = *timeout;
  return command;
}

GitCommand build_git_fetch_command(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                   const FetchOptions& options) {
  GitCommand c = new_git_command(handles, dir);
  // Standard error is not a terminal here, and without --progress git would then print no
  // progress.
  c.add_args({"fetch", "--progress"});
  if (options.remote) c.arg(*options.remote);
  if (options.prune) c.arg("--prune");
  if (options.tags) c.arg("--tags");
  if (options.non_interactive) c = git_command_non_interactive(std::move(c), std::chrono::seconds(600));
  return c;
}

// Picks the ref lines out of git's report, such as "* [new branch] topic -> origin/topic";
// progress and summary lines have no arrow and drop out.
std::vector<std::string> collect_ref_update_lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : split(text, '\n'))
    if (contains(line, " -> ")) out.emplace_back(trim(line));
  return out;
}

// Finds the current branch's configured remote from the HEAD and config files, without starting
// git. A detached HEAD, an unreadable file or a branch without a remote all lead to "origin".
std::string default_fetch_remote(const std::filesystem::path& dir) {
  const std::filesystem::path git_dir = resolve_git_dir(dir);
  std::optional<std::string> branch;
  if (auto head = detail::read_file_bytes(git_dir / "HEAD")) {
    const std::string_view h = trim(*head);
    // The prefix is 16 characters long, so "ref: refs/heads/topic" gives "topic".
    if (h.size() >= 16 && h.starts_with("ref: refs/heads/")) branch = std::string(h.substr(16));
  }
  // A linked worktree has its own HEAD but shares the config, which is therefore read from the
  // common folder.
  const std::filesystem::path common = resolve_common_git_dir(git_dir);
  auto config = detail::read_file_bytes(common / "config");
  if (branch && config) {
    auto [remote, merge] = read_branch_upstream(*config, *branch);
    if (remote && !remote->empty()) return *remote;
  }
  return "origin";
}

// Must name the same file that record_fetch_stamp writes, which builds its path from the key's
// folder.
std::filesystem::path fetch_stamp_path(const std::filesystem::path& dir, std::string_view remote) {
  return fetch_stamp_location(dir) / "tarnwick" / "fetched-all" / hex_name(remote);
}

// Notes a fetch that began at `start`, in memory and then on disk. Neither mark ever moves
// backwards.
void record_fetch_stamp(const std::filesystem::path& dir, std::string_view remote, Clock::time_point start) {
  const MarkKey key = key_of(dir, remote);
  {
    std::lock_guard lock(g_marks_mutex);
    RemoteMark& mark = g_marks[key];
    // Fetches may finish out of order; one that began no later than the recorded one adds nothing,
    // and its file step is skipped too.
    if (mark.last_fetch && *mark.last_fetch >= start) return;
    mark.last_fetch = start;
    // The fetch covers pushes begun up to its start. With start 100, a push at 90 is forgotten and
    // one at 110 stays.
    std::erase_if(mark.pushed_refs, [&](const auto& entry) { return entry.second <= start; });
  }
  const std::filesystem::path file = std::filesystem::path(key.common_dir) / "tarnwick" / "fetched-all" / hex_name(remote);
  const auto since_epoch = start.time_since_epoch();
  if (since_epoch.count() < 0) return;
  const auto millis = static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  std::string text;
  // Takes digits from the right and puts each in front, so 120 grows as "0", "20", "120". The
  // empty test lets zero still give "0".
  for (auto v = millis; v > 0 || text.empty(); v /= 10) text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
  // Another process may have stored the same or a later time; then its file stays.
  if (auto existing = detail::read_file_bytes(file); existing && decimal_at_least(trim(*existing), text)) return;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return log_stamp_failure(ec, file);
  // The temporary file lies in the target's folder because a rename is atomic only within one file
  // system. Readers see either the old stamp or the whole new one.
  const std::filesystem::path tmp =
      file.parent_path() / ("." + file.filename().string() + "." + std::to_string(::getpid()) + "-" +
                            std::to_string(g_stamp_counter.fetch_add(1)) + ".tmp");
  if (auto write_error = detail::write_file_bytes(tmp, text)) {
    std::filesystem::remove(tmp, ec);
    return log_stamp_failure(write_error, file);
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    // A second error code, so the clean-up does not overwrite the rename error that is logged
    // next.
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    log_stamp_failure(ec, file);
  }
}

RemoteMark remote_mark_snapshot(const std::filesystem::path& dir, std::string_view remote) {
  const MarkKey key = key_of(dir, remote);
  std::lock_guard lock(g_marks_mutex);
  // Looks up with find, since operator[] would add an empty mark for each remote merely asked
  // about.
  auto it = g_marks.find(key);
  return it == g_marks.end() ? RemoteMark{} : it->second;
}

void record_pushed_ref(const std::filesystem::path& dir, std::string_view remote, std::string_view ref,
                       Clock::time_point start) {
  const MarkKey key = key_of(dir, remote);
  std::lock_guard lock(g_marks_mutex);
  RemoteMark& mark = g_marks[key];
  // A fetch that began at or after this push already covers it.
  if (mark.last_fetch && *mark.last_fetch >= start) return;
  auto [it, inserted] = mark.pushed_refs.try_emplace(std::string(ref), start);
  // Keeps the latest start per ref: pushes at 50 and then 40 leave 50.
  if (!inserted && it->second < start) it->second = start;
}

GitExpected<std::vector<std::string>> git_fetch_with_progress(const GitRunnerHandles& handles,
                                                              const std::filesystem::path& dir,
                                                              const FetchOptions& options,
                                                              const ProgressRelay& context) {
  GitCommand command = build_git_fetch_command(handles, dir, options);
  // Taken before git runs. A time taken afterwards would claim to cover changes that reached the
  // remote during the fetch.
  const Clock::time_point start = Clock::now();
  auto out = run_git_with_progress(std::move(command), context.cancel, context.sender);
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  if (options.prune) record_fetch_stamp(dir, options.remote ? *options.remote : default_fetch_remote(dir), start);
  return collect_ref_update_lines(out->stderr_text);
}

// Asks only for git's exit status. "^{commit}" makes the id of a blob or tree a "no", and any
// failure to run git reads as "no" as well.
bool commit_exists_locally(const GitRunnerHandles& handles, const std::filesystem::path& dir, std::string_view commit) {
  GitCommand c = new_git_command(handles, dir);
  c.args = {"cat-file", "-e", std::string(commit) + "^{commit}"};
  return run_git_command(std::move(c), vcs::CancellationToken()).has_value();
}

// Tries to bring in one commit and reports an error only on cancellation. A missing remote or a
// failed fetch still returns success, so success does not prove the commit is there. The fetch
// marks stay untouched, since one commit says nothing about the remote's other refs.
GitExpected<void> fetch_missing_commit(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                       std::string_view commit, bool non_interactive, const ProgressRelay& context) {
  if (commit_exists_locally(handles, dir, commit)) return {};
  auto remote = resolve_submodule_fetch_remote(handles, dir);
  if (!remote) return {};
  GitCommand c = build_git_fetch_command(handles, dir, FetchOptions{*remote, false, false, non_interactive});
  // The id comes from recorded content; it is never taken as an option.
  c.arg("--end-of-options").arg(commit);
  auto out = run_git_with_progress(std::move(c), context.cancel, context.sender);
  if (!out && out.error().is<vcs::vcs_errors::Cancelled>()) return std::unexpected(std::move(out.error()));
  return {};
}

}  // namespace tw2::git
