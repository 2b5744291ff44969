/*
 * Covers the side work of LFS tracking: judging the outcome of a track command and making sure
 * .gitattributes merges by union. A track run that fails only because files it wanted to touch are
 * gone counts as a success. The merge rule is appended only when git's own attribute report does
 * not already show it.
 */
#include <sys/stat.h>

#include <cerrno>

#include "file_util.hpp"
#include "run_frame.hpp"
#include "tw2/git/lfs.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {

GitExpected<void> run_lfs_track_tolerant(GitCommand command, const std::filesystem::path& dir) {
  // Code 2 must come back as output rather than as an error, because the verdict depends on the
  // stderr text.
  command.accepted_exit_codes.push_back(2);
  auto out = run_git_command(std::move(command), vcs::CancellationToken());
  if (!out) return std::unexpected(std::move(out.error()));
  if (out->exit_code == 0) return {};
  static constexpr std::string_view kLogged = "Errors logged to ";
  static constexpr std::string_view kHint = "Use `git lfs logs last`";
  static constexpr std::string_view kMarking = "Error marking \"";
  static constexpr std::string_view kChtimes = "\" modified: chtimes ";
  std::size_t tolerated = 0;
  bool failed = false;
  for (auto raw : lines(out->stderr_text)) {
    const std::string_view line = trim(raw);
    if (line.empty() || line.starts_with(kLogged) || line.starts_with(kHint)) continue;
    if (line.starts_with(kMarking)) {
      const std::string_view rest = line.substr(kMarking.size());
      const auto end = rest.find(kChtimes);
      struct stat st {};
      // The complaint is forgiven only if the named file really cannot be found under dir. For a
      // file that is still there, or a line of another shape, the whole run fails.
      if (end != std::string_view::npos &&
          ::stat((dir / std::string(rest.substr(0, end))).c_str(), &st) != 0) {
        ++tolerated;
        continue;
      }
    }
    failed = true;
    break;
  }
  // At least one forgiven line is required: exit code 2 with an empty stderr stays a failure.
  if (!failed && tolerated > 0) return {};
  return std::unexpected(detail::command_failed(2, std::move(out->stderr_text)));
}

// A missing file and an unreadable one look the same here, so the result is no basis for rewriting
// the file.
std::string read_file_or_empty(const std::filesystem::path& path) {
  return detail::read_file_bytes(path).value_or(std::string());
}

GitCommand gitattributes_merge_check_command(const GitRunnerHandles& runner, const std::filesystem::path& dir) {
  GitCommand check = new_git_command_standalone(runner.runner, dir);
  check.add_args({"check-attr", "merge", "--", ".gitattributes"});
  return check;
}

// known_report is the output of gitattributes_merge_check_command if the caller has run it
// already; without it the check runs here.
GitExpected<void> ensure_gitattributes_union_merge(const GitRunnerHandles& runner, const std::filesystem::path& dir,
                                                   const std::optional<std::string>& known_report) {
  std::string report;
  if (known_report) {
    report = *known_report;
  } else {
    auto out = run_git_command(gitattributes_merge_check_command(runner, dir), vcs::CancellationToken());
    if (!out) return std::unexpected(std::move(out.error()));
    report = std::move(out->stdout_text);
  }
  // Git answers in the form ".gitattributes: merge: union"; another value, such as "unspecified",
  // leads on to the append.
  if (trim_end(report).ends_with(": union")) return {};
  const std::filesystem::path file = dir / ".gitattributes";
  std::string content;
  if (auto bytes = detail::read_regular_file_bytes(file)) {
    content = std::move(*bytes);
  } else if (errno != ENOENT) {
    // Rewriting a file that could not be read would replace its content.
    return std::unexpected(detail::io_error({errno, std::generic_category()}));
  }
  // One CRLF anywhere is enough for the new line to end the same way.
  const std::string ending = contains(content, "\r\n") ? "\r\n" : "\n";
  std::string added;
  // Without this a last line lacking its line end would run into the new rule and spoil both.
  if (!content.empty() && content.back() != '\n') added += ending;
  added += ".gitattributes merge=union" + ending;
  // Appended, not rewritten: a full disk must not cut the rules already there.
  if (auto ec = detail::append_file_bytes(file, added)) return std::unexpected(detail::io_error(ec));
  return {};
}

}  // namespace tw2::git
