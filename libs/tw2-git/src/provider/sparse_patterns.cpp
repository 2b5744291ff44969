/*
 * Reads the sparse checkout definition from git, one pattern or cone folder a line, and turns a
 * listed cone folder back into its plain name.
 */
#include "tw2/git/sparse_patterns.hpp"

#include "tw2/git/command.hpp"
#include "tw2/git/log_parser.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {

GitExpected<std::vector<std::string>> list_sparse_patterns(const GitRunnerHandles& handles,
                                                           const std::filesystem::path& work_dir,
                                                           const vcs::CancellationToken& cancel) {
  GitCommand c = new_git_command(handles, work_dir);
  c.add_args({"sparse-checkout", "list"});
  c.lock_mode = GitLockMode::Unserialized;
  // Bytes: a cone folder whose name is no UTF-8 is listed as it is named.
  auto out = run_git_command_bytes(std::move(c), cancel);
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  std::vector<std::string> patterns;
  for (auto line : split(out->stdout_bytes, '\n')) {
    // The carriage return goes before the empty test, so a line holding nothing else is dropped
    // too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) patterns.emplace_back(line);
  }
  return patterns;
}

// Git lists unusual folder names in C quotes, with bytes as octal escapes. A line that cannot be
// unquoted, or whose bytes are not UTF-8, is returned as listed.
std::string cone_folder_from_listing(std::string_view line) {
  auto name = c_unquoted_bytes(line);
  return name && is_valid_utf8(*name) ? std::move(*name) : std::string(line);
}

}  // namespace tw2::git
