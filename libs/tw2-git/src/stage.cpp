/*
 * Stages paths with "git add" and reports each added file as progress. A short selection goes on
 * the command line, a longer one through a list file, and both runs share the same line handler.
 * When git rejects an option, a plain "git add" is tried once without progress. Other command
 * failures are returned with a classification drawn from git's standard error.
 */
#include "tw2/git/stage.hpp"

#include "tw2/git/error_class.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/progress_runner.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

// Inclusive: 20 paths still go on the command line, 21 go into a list file.
constexpr std::size_t kArgumentLimit = 20;

void add_paths(GitCommand& c, std::span<const std::filesystem::path> paths) {
  for (const auto& p : paths) c.args.push_back(p.native());
}

// attach_git_error_class keeps a classification that is already set; this one replaces it with a
// fresh reading of the error text.
vcs::VcsError reclassified(vcs::VcsError error) {
  const auto* f = error.get_if<vcs::vcs_errors::CommandFailed>();
  if (f == nullptr) return error;
  return vcs::VcsError(vcs::vcs_errors::CommandFailed{
      f->exit_code, f->stderr_text, std::make_shared<const GitErrorKind>(classify_git_stderr(f->stderr_text))});
}

// The last name component of a path git reports: trailing slashes and "."
// components name nothing, and ".." or the root has no name.
std::string_view last_name_component(std::string_view path) {
  std::string_view last;
  // "src/lib/./" gives "lib". A ".." is kept until the end, so "a/../b" gives "b" but "b/.." gives
  // nothing.
  for (auto piece : split(path, '/'))
    if (!piece.empty() && piece != ".") last = piece;
  return last == ".." ? std::string_view() : last;
}

}  // namespace

std::optional<std::string_view> added_path_of_line(std::string_view line) {
  // "add '" alone starts and ends with a quote; the size check rejects it, as size() - 6 would
  // wrap around. "add 'a.c'" has 9 characters and yields the 3 from position 5. The result points
  // into the line and must not outlive it.
  if (line.size() < 6 || !line.starts_with("add '") || !line.ends_with("'")) return std::nullopt;
  return line.substr(5, line.size() - 6);
}

GitExpected<void> stage_paths_with_progress(const std::filesystem::path& dir,
                                            std::span<const std::filesystem::path> paths,
                                            const GitRunnerHandles& handles, const ProgressRelay& progress,
                                            const std::filesystem::path& index_file) {
  // The retry builds its command here too, so it writes to the same index file as the first
  // attempt.
  auto command = [&] {
    GitCommand c = new_git_command(handles, dir);
    if (!index_file.empty()) c.env("GIT_INDEX_FILE", index_file.native());
    return c;
  };
  auto handler = [](std::string_view line, const ProgressSender& sender) {
    auto path = added_path_of_line(line);
    if (!path) return;
    try_send_progress(sender, ProgressUpdate::message_no_wrap("Staging " + utf8_lossy(last_name_component(*path))));
  };

  GitExpected<GitOutput> result = std::unexpected(vcs::VcsError::internal("not run"));
  if (paths.size() <= kArgumentLimit) {
    GitCommand c = command();
    // The handler depends on --verbose for its "add '...'" lines. --sparse also lets git update
    // entries outside a sparse checkout.
    c.add_args({"add", "--verbose", "--sparse", "--"});
    add_paths(c, paths);
    result = run_git_with_progress(git_command_literal_pathspecs(std::move(c)), progress.cancel, progress.sender,
                                   handler);
  } else {
    auto written = write_path_list_file(dir, paths, kStagePathsFile);
    if (!written) return std::unexpected(std::move(written.error()));
    // Stays in scope until the run returns, since git opens the list by its path.
    const PathListFile list(std::move(*written));
    GitCommand c = command();
    c.add_args({"add", "--verbose", "--sparse", "--pathspec-file-nul"});
    c.arg("--pathspec-from-file=" + list.path().native());
    result = run_git_with_progress(git_command_literal_pathspecs(std::move(c)), progress.cancel, progress.sender,
                                   handler);
  }
  if (result) return {};

  vcs::VcsError error = attach_git_error_class(std::move(result.error()));
  const auto* failed = error.get_if<vcs::vcs_errors::CommandFailed>();
  // A cancellation or timeout, for example, is returned as it is and never retried.
  if (failed == nullptr) return std::unexpected(std::move(error));
  // A git that does not know --sparse or the pathspec file options stops while parsing them,
  // before it stages anything, so starting over is possible.
  if (failed->exit_code != 0 &&
      (contains(failed->stderr_text, "unknown option") || contains(failed->stderr_text, "invalid option"))) {
    GitCommand plain = command();
    plain.add_args({"add", "--"});
    add_paths(plain, paths);
    auto retry = run_git_command(git_command_literal_pathspecs(std::move(plain)), progress.cancel);
    if (retry) return {};
    return std::unexpected(attach_git_error_class(std::move(retry.error())));
  }
  return std::unexpected(reclassified(std::move(error)));
}

}  // namespace tw2::git
