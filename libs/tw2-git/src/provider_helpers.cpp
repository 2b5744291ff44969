#include "tw2/git/provider_helpers.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "file_util.hpp"
#include "run_frame.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/path_helpers.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

std::optional<std::string> run_query(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                     std::vector<std::string> args) {
  GitCommand c = new_git_command(handles, dir);
  c.args = std::move(args);
  c.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command(std::move(c), vcs::CancellationToken());
  if (!out) return std::nullopt;
  return std::move(out->stdout_text);
}

}  // namespace

std::vector<std::string> collect_conflict_paths(std::span<const WorkingCopyEntry> entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.index_status.kind == WorkingCopyFileStatus::Kind::Conflicted || e.worktree_status.kind == WorkingCopyFileStatus::Kind::Conflicted)
      out.push_back(utf8_lossy(e.path));
  return out;
}

std::string format_literal_pathspec_line(std::string_view path) {
  return ":(literal)" + replace_all(path, "\\", "/");
}

std::string literal_pathspec(std::string_view path) { return ":(literal)" + std::string(path); }

GitExpected<std::filesystem::path> write_path_list_file(const std::filesystem::path& work_dir,
                                                        std::span<const std::filesystem::path> paths,
                                                        std::string_view file_name) {
  static std::atomic<std::uint64_t> counter{0};
  std::string content;
  for (const auto& p : paths) {
    // NUL ends each path in the file: "a\0b" would select a and b.
    if (p.native().find('\0') != std::string::npos)
      return std::unexpected(detail::io_error(std::make_error_code(std::errc::invalid_argument)));
    content += p.native();
    content.push_back('\0');
  }
  const std::filesystem::path name(std::string{file_name});
  // git runs inside `work_dir` and reads the list by the path it is given: a
  // path relative to this process would name another file there.
  std::error_code absolute_error;
  std::filesystem::path git_dir = std::filesystem::absolute(resolve_git_dir(work_dir), absolute_error);
  if (absolute_error) return std::unexpected(detail::io_error(absolute_error));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path file =
        git_dir / (name.stem().string() + "-" + std::to_string(::getpid()) + "-" +
                   std::to_string(counter.fetch_add(1)) + name.extension().string());
    const std::error_code ec = detail::create_file_exclusive(file, content);
    if (!ec) return file;
    if (ec != std::errc::file_exists) return std::unexpected(detail::io_error(ec));
  }
  return std::unexpected(detail::io_error(std::make_error_code(std::errc::file_exists)));
}

PathListFile::~PathListFile() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::filesystem::path fetch_stamp_location(const std::filesystem::path& work_dir) {
  const std::filesystem::path common = resolve_common_git_dir(resolve_git_dir(work_dir));
  std::error_code ec;
  auto canonical = std::filesystem::canonical(common, ec);
  return ec ? common : canonical;
}

std::optional<std::string> resolve_submodule_fetch_remote(const GitRunnerHandles& handles,
                                                          const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::exists(dir / ".git", ec)) {
    auto head = run_query(handles, dir, {"symbolic-ref", "-q", "HEAD"});
    if (auto b = head ? branch_of_head_ref(*head) : std::nullopt) {
      if (auto remote = run_query(handles, dir, {"config", "--get", "branch." + *b + ".remote"})) {
        const std::string_view r = trim(*remote);
        if (!r.empty()) return std::string(r);
      }
    }
  }
  auto remotes = run_query(handles, dir, {"remote"});
  if (!remotes) return std::nullopt;
  std::vector<std::string> names;
  for (auto line : split(*remotes, '\n'))
    if (!trim(line).empty()) names.emplace_back(trim(line));
  if (names.size() == 1) return names.front();
  if (std::find(names.begin(), names.end(), "origin") != names.end()) return "origin";
  return std::nullopt;
}

std::optional<std::filesystem::path> submodule_modules_dir(const std::filesystem::path& work_dir, std::string_view name) {
  const std::filesystem::path relative{std::string(name)};
  if (relative.is_absolute() || relative.has_root_name()) return std::nullopt;
  for (const auto& part : relative)
    if (part == "..") return std::nullopt;
  std::error_code ec;
  const auto modules = std::filesystem::canonical(resolve_git_dir(work_dir) / "modules", ec);
  if (ec) return std::nullopt;
  const auto candidate = std::filesystem::canonical(modules / relative, ec);
  if (ec || candidate == modules) return std::nullopt;
  const auto rel = candidate.lexically_relative(modules);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return candidate;
}

std::filesystem::path ignored_set_aside_dir(const std::filesystem::path& work_dir) {
  return resolve_git_dir(work_dir) / "tw-ignored-set-aside";
}

bool has_unmerged_paths(const GitRunnerHandles& handles, const std::filesystem::path& dir) {
  auto entries = list_conflicted_files(handles, dir);
  return entries && !entries->empty();
}

std::pair<std::optional<std::string>, std::optional<std::string>> read_branch_upstream(std::string_view config_text,
                                                                                    std::string_view branch) {
  // Git reads past a UTF-8 byte-order mark before the first section header.
  if (config_text.starts_with("\xEF\xBB\xBF")) config_text.remove_prefix(3);
  std::optional<std::string> remote, merge;
  bool in_section = false;
  for (auto raw : split(config_text, '\n')) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      in_section = false;
      const auto close = line.find(']');
      if (close == std::string_view::npos) continue;
      std::string_view header = trim(line.substr(1, close - 1));
      const auto space = header.find_first_of(" \t");
      if (space == std::string_view::npos) continue;
      if (ascii_lower(header.substr(0, space)) != "branch") continue;
      // Git writes the branch name in quotes; a header without them is not
      // taken for the branch's section.
      const std::string_view sub = trim(header.substr(space));
      in_section = sub.size() == branch.size() + 2 && sub.front() == '"' && sub.back() == '"' &&
                   sub.substr(1, branch.size()) == branch;
      continue;
    }
    if (!in_section) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = ascii_lower(trim(line.substr(0, eq)));
    std::string_view value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (key == "remote") remote = std::string(value);
    if (key == "merge") merge = std::string(value);
  }
  return {remote, merge};
}

namespace {

GitCommand work_tree_command(const GitRunnerHandles& handles, const std::filesystem::path& folder,
                             std::initializer_list<std::string_view> args) {
  GitCommand c = new_git_command(handles, folder);
  c.arg("--git-dir=" + resolve_git_dir(folder).native()).arg("--work-tree=" + folder.native());
  c.add_args(args);
  return c;
}

}  // namespace

GitExpected<GitOutput> run_git_in_work_tree(const GitRunnerHandles& handles, const std::filesystem::path& folder,
                                            std::initializer_list<std::string_view> args,
                                            const vcs::CancellationToken& cancel,
                                            std::initializer_list<std::int32_t> accepted) {
  GitCommand c = work_tree_command(handles, folder, args);
  if (accepted.size() > 0) c = git_command_accept_exit_code(std::move(c), accepted);
  auto out = run_git_command(std::move(c), cancel);
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return out;
}

GitExpected<GitRawOutput> run_git_in_work_tree_bytes(const GitRunnerHandles& handles,
                                                     const std::filesystem::path& folder,
                                                     std::initializer_list<std::string_view> args,
                                                     const vcs::CancellationToken& cancel) {
  auto out = run_git_command_bytes(work_tree_command(handles, folder, args), cancel);
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return out;
}

}  // namespace tw2::git
