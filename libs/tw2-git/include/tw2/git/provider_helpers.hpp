#pragma once
// The least of the Git provider's helpers that the runner's operation bodies
// rely on: conflict paths, commit-id shapes, conflict sides, pathspecs, path
// list files, repository folders of submodules and remotes.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/in_progress_op.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/status.hpp"

namespace tw2::git {

// The paths of the entries whose index or worktree side is Conflicted, in order.
std::vector<std::string> collect_conflict_paths(std::span<const WorkingCopyEntry> entries);

// ":(literal)" followed by the path with every "\\" turned into "/", so that
// wildcards in it are literal; one argument, no line end.
std::string format_literal_pathspec_line(std::string_view path);

// ":(literal)" followed by the path unchanged (a "\\" stays: on this system it
// is a legal character of a file name).
std::string literal_pathspec(std::string_view path);

// Writes the paths (their bytes, each followed by a NUL, for git's
// "--pathspec-file-nul") to a new file in the repository's git folder whose
// name is `file_name`'s stem, "-<pid>-<n>" and its extension, created
// exclusively so that concurrent runs never share one. The caller removes it
// (PathListFile does). Returns the file's absolute path, or Io (also for a
// path holding a NUL, which would read as two).
GitExpected<std::filesystem::path> write_path_list_file(const std::filesystem::path& work_dir,
                                                        std::span<const std::filesystem::path> paths,
                                                        std::string_view file_name);

// Owns a path list file: removes it when destroyed (a failed removal is ignored).
class PathListFile {
 public:
  explicit PathListFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~PathListFile();
  PathListFile(const PathListFile&) = delete;
  PathListFile& operator=(const PathListFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The common git directory of `work_dir`, canonicalised when possible.
std::filesystem::path fetch_stamp_location(const std::filesystem::path& work_dir);

// The remote a submodule fetches from: its branch's configured remote, else
// its only remote, else "origin" when that exists. Fresh tokens; never fails.
std::optional<std::string> resolve_submodule_fetch_remote(const GitRunnerHandles& handles,
                                                          const std::filesystem::path& dir);

// The canonical folder "modules/<name>" of the git directory of `work_dir`,
// when `name` is made of plain components, both folders exist and the
// candidate lies strictly inside the canonical "modules" folder.
std::optional<std::filesystem::path> submodule_modules_dir(const std::filesystem::path& work_dir, std::string_view name);

// The git directory of `work_dir` joined with "tw-ignored-set-aside".
std::filesystem::path ignored_set_aside_dir(const std::filesystem::path& work_dir);

// True when `status --porcelain=v2 -z` lists an unmerged entry. A failed status
// counts as none. Fresh token; never fails.
bool has_unmerged_paths(const GitRunnerHandles& handles, const std::filesystem::path& dir);

// Runs git on the work tree `folder` with its git directory named
// explicitly (as resolve_git_dir finds it), so a submodule folder is never
// taken for its parent's repository: `args` follow, exit codes in
// `accepted` count as success besides 0. Failures carry their git error
// class.
GitExpected<GitOutput> run_git_in_work_tree(const GitRunnerHandles& handles, const std::filesystem::path& folder,
                                            std::initializer_list<std::string_view> args,
                                            const vcs::CancellationToken& cancel,
                                            std::initializer_list<std::int32_t> accepted = {});
// As run_git_in_work_tree, git's output as bytes: for answers that name
// paths, which need not be UTF-8.
GitExpected<GitRawOutput> run_git_in_work_tree_bytes(const GitRunnerHandles& handles,
                                                     const std::filesystem::path& folder,
                                                     std::initializer_list<std::string_view> args,
                                                     const vcs::CancellationToken& cancel);

// The `remote` and `merge` values of the [branch "<branch>"] section of a git
// configuration file's text (section word and keys without regard to case,
// values trimmed and unquoted).
std::pair<std::optional<std::string>, std::optional<std::string>> read_branch_upstream(std::string_view config_text,
                                                                                    std::string_view branch);

}  // namespace tw2::git
