/*
 * Runs git-lfs to fetch large files, either for chosen paths or for everything. A version probe
 * picks the route: a client whose version text carries the expected word reads the paths from
 * stdin, while another gets a comma-joined include list or a plain full fetch. The path routes
 * first work out which remote to name, from the branch's upstream or else from the list of
 * remotes. The fetches end in one function that spawns the child, relays progress from both of its
 * output pipes and turns the way it ended into a result. Cancellation comes back as an error, so
 * it is not mistaken for a finished fetch.
 */
#include "tw2/git/lfs.hpp"

#include <cstdlib>

#include "child_process.hpp"
#include "run_frame.hpp"
#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/output_parsers.hpp"
#include "tw2/git/process_command.hpp"
#include "tw2/git/progress_runner.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

using namespace detail;

// A TMPDIR naming no folder, or a relative one, would leave the probe's git
// nowhere to start: temp_directory_path refuses the first, /tmp takes over.
std::filesystem::path temp_folder() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec || !p.is_absolute() ? std::filesystem::path("/tmp") : p;
}

}  // namespace

// True when the version text holds the word, false for another client that answered, and an error
// when the run itself failed. Callers must keep the last two apart: false selects a different way
// to fetch, an error ends the operation.
GitExpected<bool> probe_git_lfs_version(const GitRunnerHandles& runner, const vcs::CancellationToken& cancel) {
  GitCommand c = new_git_command_standalone_owned(runner.runner, temp_folder());
  c.add_args({"lfs", "version"});
  auto out = run_git_command(std::move(c), cancel);
  if (!out) return std::unexpected(std::move(out.error()));
  return contains(trim(out->stdout_text), "Tarnwick");
}

// Tries the upstream's remote first, then the first remote listed. No value means there is no
// remote to name, and the only error is a cancellation; other failures of the git runs lead on to
// the next choice.
GitExpected<std::optional<std::string>> resolve_lfs_remote(const GitRunnerHandles& runner,
                                                           const std::filesystem::path& dir,
                                                           const ProgressRelay& progress) {
  // A cancelled run says nothing about the remotes; taken for "no remote"
  // it would let the caller's step pass as done.
  const auto cancelled = [](const vcs::VcsError& e) { return e.is<vcs::vcs_errors::Cancelled>(); };
  // Three results matter below: an error for a cancelled run, no value when the list could not be
  // read, and a text, perhaps empty, when it could.
  const auto list_remotes = [&]() -> GitExpected<std::optional<std::string>> {
    GitCommand remotes = new_git_command_standalone(runner.runner, dir);
    remotes.arg("remote");
    auto out = run_git_command(std::move(remotes), progress.cancel);
    if (!out) {
      if (cancelled(out.error())) return std::unexpected(std::move(out.error()));
      return std::nullopt;
    }
    return std::optional<std::string>(std::move(out->stdout_text));
  };
  GitCommand upstream = new_git_command_standalone(runner.runner, dir);
  // Prints the upstream in short form, such as "origin/main". It fails when the branch has no
  // upstream, which is an ordinary case and falls through to the list of remotes.
  upstream.add_args({"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"});
  if (auto out = run_git_command(std::move(upstream), progress.cancel)) {
    const std::string text(trim(out->stdout_text));
    const auto slash = text.find('/');
    // An upstream without a slash is a local branch and names no remote, so it skips to the first
    // listed one.
    if (slash != std::string::npos && slash > 0) {
      // A remote's name may hold "/" itself ("team/up/main" of "team/up"):
      // the longest listed remote the upstream starts with names it.
      auto listed = list_remotes();
      if (!listed) return std::unexpected(std::move(listed.error()));
      std::string best;
      if (*listed)
        for (auto line : split(**listed, '\n')) {
          const std::string_view name = trim(line);
          // The slash test keeps a remote "up" from claiming "upstream/main", and the size test
          // before it keeps the index inside the text. Asking for a name longer than the best so
          // far also passes over empty lines.
          if (name.size() > best.size() && text.size() > name.size() && text.starts_with(name) &&
              text[name.size()] == '/')
            best = std::string(name);
        }
      if (!best.empty()) return best;
      // Listed remotes and none named: the upstream is a local branch
      // ("feature/base" with the remote "."), whose first part names no
      // remote; the first listed remote serves as without an upstream.
      if (!*listed) return text.substr(0, slash);
    }
  } else if (cancelled(out.error())) {
    return std::unexpected(std::move(out.error()));
  }
  // Reached without a usable upstream, or when no listed remote matched it; in the latter case the
  // list is read a second time.
  auto listed = list_remotes();
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!*listed) return std::nullopt;
  for (auto line : split(**listed, '\n'))
    if (!trim(line).empty()) return std::string(trim(line));
  return std::nullopt;
}

// Gives one text per path in the same order, with each backslash turned into a slash.
std::vector<std::string> lfs_path_texts(std::span<const std::filesystem::path> paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(replace_all(path_to_text(p), "\\", "/"));
  return out;
}

// Only the fixed pattern "*" stands on the command line; the real paths travel through stdin, so a
// long selection does not run into the limit on argument length. The revision is placed as it is,
// so a caller passing one from outside must have refused option-like text before.
std::pair<std::vector<std::string>, std::string> build_lfs_fetch_stdin_command(
    std::string_view remote, std::string_view revision, bool exclude, std::span<const std::filesystem::path> paths) {
  std::vector<std::string> args{"lfs", "fetch", std::string(remote), std::string(revision), exclude ? "-X" : "-I", "*",
                                "--stdin"};
  std::string input;
  const auto lines = pathspec_lines(paths);
  // Line feeds go between the lines, not after them, and the closing word gets its own: lines "a"
  // and "b" give "a\nb\nflush".
  for (std::size_t i = 0; i < lines.size(); ++i) input += (i ? "\n" : "") + lines[i];
  input += "\nflush";
  return {std::move(args), std::move(input)};
}

// Spawns the child directly, so that progress can be relayed while it runs. The view in stdin_text
// must stay valid until this returns. Without it the child gets a null stdin and cannot wait for
// input.
GitExpected<void> run_git_lfs_command(std::optional<std::string_view> stdin_text, const std::filesystem::path& dir,
                                      std::span<const std::string> args, const GitRunnerHandles& runner,
                                      const ProgressRelay& progress, std::optional<std::chrono::nanoseconds> timeout) {
  // A child started for a cancelled caller would be killed at once, its
  // transfer begun for nothing.
  if (progress.cancel.is_cancelled()) return std::unexpected(cancelled_error());
  ProcessCommand p;
  p.program = runner.runner ? runner.runner->git_path : std::filesystem::path("git");
  p.args.assign(args.begin(), args.end());
  p.current_dir = dir;
  git_command_own_repository(p);
  if (runner.runner)
    for (auto& [k, v] : build_git_runner_environment(*runner.runner)) git_command_env_pair(p, k, v);
  git_command_english_messages(p);
  p.stdin_mode = stdin_text ? StdinMode::Pipe : StdinMode::Null;
  auto spawned = spawn_child(p);
  if (!spawned) return std::unexpected(io_error(spawned.error()));
  ChildProcess& child = **spawned;

  // One line may yield several updates, or none. Both output streams pass through here.
  auto offer = [&](std::string_view line) {
    for (auto& update : parse_progress_line(line)) try_send_progress(progress.sender, std::move(update));
  };
  std::string err_text;
  // Error text is collected for the failure message as well as searched for progress. A line feed
  // is put back only after a piece reported as ended, so an unfinished one is not given a line end
  // it never had.
  PipeLineSplitter err_split([&](std::string_view line, bool ended) {
    err_text.append(line);
    if (ended) err_text.push_back('\n');
    offer(line);
  });
  PipeLineSplitter out_split([&](std::string_view line, bool) { offer(line); });
  DriveOptions options;
  if (stdin_text) options.stdin_data = *stdin_text;
  // A child may exit before it has read its whole input; the failed write is then not the result,
  // the exit code is.
  options.stdin_errors_fail = false;
  options.on_stdout = [&](std::string_view chunk) -> std::error_code {
    out_split.feed(chunk);
    return {};
  };
  options.on_stderr = [&](std::string_view chunk) { err_split.feed(chunk); };
  options.cancel = &progress.cancel;
  options.drain_after_exit = true;
  // The exit status decides: a pipe that cannot be read ends like a closed
  // one; a half-read error text is no text.
  options.read_errors_end_pipe = true;
  // The limit counts from here, after the spawn, and no timeout means no deadline.
  if (timeout) options.deadline = std::chrono::steady_clock::now() + *timeout;
  const DriveOutcome outcome = drive_child(child, options);
  // These ends are sorted out before the exit code is looked at, so a child stopped by
  // cancellation or deadline is not reported as a failed command.
  if (outcome.end == DriveEnd::Cancelled) return std::unexpected(cancelled_error());
  if (outcome.end == DriveEnd::TimedOut) return std::unexpected(timeout_error());
  if (outcome.end == DriveEnd::Failed) return std::unexpected(io_error(outcome.error));
  // A last line without a line end may still be held back in the splitters, so they are finished
  // before the error text is used.
  out_split.finish();
  err_split.finish();
  if (outcome.stderr_read_failed) err_text.clear();
  if (child.exit_code() == 0) return {};
  return std::unexpected(command_failed(child.exit_code(), std::move(err_text)));
}

// Replaces what the include list would treat specially with "?", which matches any one character:
// "a,b.bin" becomes "a?b.bin" and " x [1].psd" becomes "?x ?1?.psd". The length stays the same, so
// the pattern still matches the original name.
std::string lfs_include_pattern(std::string_view path) {
  std::string out = replace_all(path, "\\", "/");
  const auto first = out.find_first_not_of(" \t");
  const auto last = out.find_last_not_of(" \t");
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Blanks at either end could be lost when the list is split, while inner ones are kept. A path
    // of blanks alone has no first other character, so all of it counts as edge.
    const bool edge_space = (out[i] == ' ' || out[i] == '\t') && (first == std::string::npos || i < first || i > last);
    if (edge_space || std::string_view(",*?[]\\").find(out[i]) != std::string_view::npos) out[i] = '?';
  }
  return out;
}

GitExpected<void> fetch_lfs_include_list(const GitRunnerHandles& runner, const std::filesystem::path& dir,
                                         std::span<const std::string> include, std::string_view revision,
                                         const ProgressRelay& progress, std::optional<std::chrono::seconds> timeout) {
  // Nothing selected is a success without a run, not a fetch with an empty filter.
  if (include.empty()) return {};
  // Checked here too, since this function can be called without going through lfs_fetch_paths_at.
  if (auto refused = refuse_option_text(revision, "revision"); !refused) return std::unexpected(refused.error());
  auto found = resolve_lfs_remote(runner, dir, progress);
  if (!found) return std::unexpected(std::move(found.error()));
  // With no remote there is nowhere to fetch from, which counts as done.
  if (!*found) return {};
  // git-lfs splits the include list at commas with no escape, so a name is
  // sent as a pattern that matches it; the odd extra object is harmless.
  std::string joined;
  // Commas inside names are gone by now, so those left are separators: "a,b" and "c" give "a?b,c".
  for (const auto& item : include) joined += (joined.empty() ? "" : ",") + lfs_include_pattern(item);
  const std::vector<std::string> args{"lfs", "fetch", **found, std::string(revision), "-I", joined};
  return run_git_lfs_command(std::nullopt, dir, args, runner, progress, timeout);
}

// Fetches the objects of the given paths at one revision. Success can also mean that nothing was
// run, because the path list was empty or no remote exists.
GitExpected<void> lfs_fetch_paths_at(const std::filesystem::path& dir, std::string_view revision,
                                     std::span<const std::filesystem::path> paths, const GitRunnerHandles& runner,
                                     const ProgressRelay& progress, std::optional<std::chrono::seconds> timeout) {
  if (paths.empty()) return {};
  // The revision is a positional argument of "lfs fetch"; "-..." would be read as an option.
  if (auto refused = refuse_option_text(revision, "revision"); !refused) return std::unexpected(refused.error());
  if (progress.cancel.is_cancelled()) return std::unexpected(cancelled_error());
  // A git-lfs that hangs before it answers must not outlast the cancellation.
  auto own = probe_git_lfs_version(runner, progress.cancel);
  if (!own) return std::unexpected(std::move(own.error()));
  // The other client gets the same selection as an include list; that function looks up the remote
  // itself.
  if (!*own) {
    std::vector<std::string> include;
    include.reserve(paths.size());
    for (const auto& p : paths) include.push_back(p.native());
    return fetch_lfs_include_list(runner, dir, include, revision, progress, timeout);
  }
  auto found = resolve_lfs_remote(runner, dir, progress);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return {};
  // The input string lives in this frame and outlasts the run that reads it through a view.
  auto [args, input] = build_lfs_fetch_stdin_command(**found, revision, false, paths);
  return run_git_lfs_command(std::string_view(input), dir, args, runner, progress, timeout);
}

// Fetches for HEAD and tells which route was taken: true when the selection was applied, false
// when everything was fetched instead. The full fetch steps in for another client, an empty
// selection or a missing remote, but not after a selective fetch that failed.
GitExpected<bool> lfs_fetch_paths(const std::filesystem::path& dir, std::span<const std::string> paths, bool exclude,
                                  const GitRunnerHandles& runner, const ProgressRelay& progress,
                                  std::optional<std::chrono::seconds> timeout) {
  if (progress.cancel.is_cancelled()) return std::unexpected(cancelled_error());
  auto own = probe_git_lfs_version(runner, progress.cancel);
  if (!own) return std::unexpected(std::move(own.error()));
  if (*own && !paths.empty()) {
    auto remote = resolve_lfs_remote(runner, dir, progress);
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (*remote) {
      std::vector<std::filesystem::path> as_paths(paths.begin(), paths.end());
      auto [args, input] = build_lfs_fetch_stdin_command(**remote, "HEAD", exclude, as_paths);
      auto fetched = run_git_lfs_command(std::string_view(input), dir, args, runner, progress, timeout);
      if (!fetched) return std::unexpected(attach_git_error_class(std::move(fetched.error())));
      return true;
    }
  }
  auto all = lfs_fetch_all(runner, dir, progress, timeout);
  if (!all) return std::unexpected(attach_git_error_class(std::move(all.error())));
  return false;
}

// Names neither remote nor revision, so git-lfs falls back on its own defaults.
GitExpected<void> lfs_fetch_all(const GitRunnerHandles& runner, const std::filesystem::path& dir,
                                    const ProgressRelay& progress, std::optional<std::chrono::seconds> timeout) {
  const std::vector<std::string> args{"lfs", "fetch"};
  return run_git_lfs_command(std::nullopt, dir, args, runner, progress, timeout);
}

}  // namespace tw2::git
