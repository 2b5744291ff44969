#include "tw2/git/worktrees.hpp"

#include <optional>

#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

namespace fs = std::filesystem;
namespace e = vcs::vcs_errors;

std::string separators_normalized(std::string_view text) {
  std::string out = replace_all(text, "\\", "/");
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::string> canonical_path_text(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical.lexically_normal().string();
}

bool has_metadata(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

GitExpected<std::vector<std::string>> list_worktree_paths(const GitRunnerHandles& handles,
                                                          const std::filesystem::path& work_dir) {
  GitCommand c = new_git_command(handles, work_dir);
  c.args = {"worktree", "list", "--porcelain"};
  c.lock_mode = GitLockMode::Unserialized;
  // Bytes: git prints the folders as they are named, and they go back to
  // git and the file system.
  auto out = run_git_command_bytes(std::move(c), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  std::vector<std::string> paths;
  for (std::string_view line : split(out->stdout_bytes, '\n'))
    if (line.starts_with("worktree ")) paths.emplace_back(line.substr(9));
  return paths;
}

fs::path normalize_path_for_compare(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) return canonical;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  // A folder deleted by hand may be named through a linked parent: its
  // existing ancestor is resolved, the missing rest appended.
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute;
  fs::path out;
  for (const fs::path& part : resolved) {
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    out /= part;
  }
  return out;
}

bool refused_for_uncommitted_work(const vcs::VcsError& error) {
  const auto* failed = error.get_if<e::CommandFailed>();
  return failed && failed->stderr_text.find("contains modified or untracked files") != std::string::npos;
}

GitExpected<std::string> find_removable_worktree(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                                  const std::string& path) {
  auto listed = list_worktree_paths(handles, work_dir);
  if (!listed) return std::unexpected(listed.error());
  // An empty text names no folder; joined to the repository it would name
  // the main working tree. Nor does one holding a NUL byte: the path lookups
  // stop at it and would match the worktree named by the part before it.
  if (path.empty() || path.find('\0') != std::string::npos)
    return std::unexpected(vcs::VcsError(e::NotAWorktree{path}));
  // Relative paths are the caller's, relative to the repository.
  const fs::path given = fs::path(path).is_absolute() ? fs::path(path) : work_dir / path;
  const fs::path wanted = normalize_path_for_compare(given);
  std::optional<std::size_t> match;
  for (std::size_t i = 0; i < listed->size() && !match; ++i)
    if (normalize_path_for_compare((*listed)[i]).string() == wanted.string()) match = i;
  if (!match) return std::unexpected(vcs::VcsError(e::NotAWorktree{path}));
  if (*match == 0) return std::unexpected(vcs::VcsError(e::MainWorktree{path}));
  return (*listed)[*match];
}

GitExpected<bool> remove_listed_worktree(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                         const std::string& worktree, bool force) {
  GitCommand c = new_git_command(handles, work_dir);
  c.args = {"worktree", "remove"};
  if (force) c.args.emplace_back("--force");
  c.args.emplace_back("--");
  c.args.push_back(worktree);
  auto removed = run_git_command(std::move(c), vcs::CancellationToken());
  const bool still_exists = has_metadata(worktree);
  if (!removed) {
    vcs::VcsError error = attach_git_error_class(std::move(removed.error()));
    auto again = list_worktree_paths(handles, work_dir);
    if (!again) return std::unexpected(std::move(error));
    const auto canonical = canonical_path_text(worktree);
    for (const std::string& p : *again) {
      const auto other = canonical_path_text(p);
      if (separators_normalized(p) == separators_normalized(worktree) || (canonical && other && *canonical == *other))
        return std::unexpected(std::move(error));
    }
    // git failed but unregistered the worktree: the removal stands.
  }
  return still_exists;
}

GitExpected<bool> remove_worktree(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                  const std::string& path, bool force) {
  auto worktree = find_removable_worktree(handles, work_dir, path);
  if (!worktree) return std::unexpected(std::move(worktree.error()));
  return remove_listed_worktree(handles, work_dir, *worktree, force);
}

}  // namespace tw2::git
