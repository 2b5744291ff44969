#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <unordered_set>

#include "clone_leftovers.hpp"
#include "run_frame.hpp"
#include "tw2/git/conflicts.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/lfs.hpp"
#include "tw2/git/progress_runner.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/submodule_ops.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

constexpr int kAttempts = 3;
constexpr auto kPause = std::chrono::milliseconds(500);

// "lfs checkout" reads its arguments as patterns: "[d].psd" would check out
// "d.psd" and leave its own pointer. A backslash before a character makes it plain.
std::string lfs_literal_pattern(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

template <class Attempt>
GitExpected<void> with_retries(Attempt&& attempt) {
  std::optional<vcs::VcsError> last;
  for (int i = 0; i < kAttempts; ++i) {
    if (i > 0) std::this_thread::sleep_for(kPause);
    auto result = attempt();
    if (result) return {};
    if (result.error().template is<vcs::vcs_errors::Cancelled>()) return std::unexpected(std::move(result.error()));
    last = std::move(result.error());
  }
  return std::unexpected(attach_git_error_class(std::move(*last)));
}

void warn(std::string_view message, std::initializer_list<logging::Field> fields) {
  logging::log(logging::Level::Warn, "app", message, fields);
}

// The folder path of `folder` with repeated separators and inner "." removed.
std::filesystem::path normalised_folder(std::string_view folder) {
  std::filesystem::path out;
  const std::string slashed = replace_all(folder, "\\", "/");
  for (auto piece : split(slashed, '/')) {
    if (piece.empty() || piece == ".") continue;
    out /= std::string(piece);
  }
  return out;
}

// A failed clone takes the module's own git directory away but leaves the
// folders it made above it, and a later add at one of them ("a/b" after a
// failed "a/b/c") takes that empty folder for a local git directory and fails.
void remove_empty_module_parents(const std::filesystem::path& work_dir, std::string_view name,
                                 std::uint32_t created_levels) {
  std::filesystem::path parent = std::filesystem::path(std::string(name)).parent_path();
  for (std::uint32_t i = 1; i < created_levels && !parent.empty(); ++i) {
    const auto folder = submodule_modules_dir(work_dir, path_to_text(parent));
    if (!folder || ::rmdir(folder->c_str()) != 0) return;
    parent = parent.parent_path();
  }
}

// Takes away what a failed add's clone left in the work-tree folder: its
// ".git" and what it checked out at the paths of its tree. What another
// program wrote there while the add ran stays, and so do the folders it is in.
void remove_failed_add_clone(const GitRunnerHandles& handles, const std::filesystem::path& target) {
  const detail::LeftoverReports reports{
      [](const std::filesystem::path& path, const std::error_code& ec) {
        warn("add submodule: could not remove what the failed add left",
             {{"error", ec.message()}, {"path", path_to_text(path)}});
      },
      [](const std::filesystem::path& path) {
        warn("add submodule: left what the failed add did not write", {{"path", path_to_text(path)}});
      }};
  std::error_code ec;
  detail::WrittenPaths written;
  if (std::filesystem::exists(target / ".git", ec)) detail::add_tree_paths(handles, target, "HEAD", written);
  std::vector<std::filesystem::path> entries;
  std::filesystem::directory_iterator it(target, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) reports.removal_failed(target, ec);
    return;
  }
  for (const auto& entry : entries) {
    if (entry.filename() != ".git") {
      detail::remove_written(entry, entry.filename().native(), written, reports);
      continue;
    }
    std::error_code removed;
    std::filesystem::remove_all(entry, removed);
    if (removed) reports.removal_failed(entry, removed);
  }
}

bool is_empty_folder(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return false;
  std::filesystem::directory_iterator it(path, ec);
  return !ec && it == std::filesystem::directory_iterator();
}

}  // namespace

GitExpected<void> lfs_pull_with_retry(const std::filesystem::path& dir, const GitRunnerHandles& handles,
                                      const ProgressRelay& context) {
  return with_retries([&]() -> GitExpected<void> {
    GitCommand pull = new_git_command(handles, dir);
    pull.add_args({"lfs", "pull"});
    auto out = run_git_with_progress(std::move(pull), context.cancel, context.sender);
    if (!out) return std::unexpected(std::move(out.error()));
    return {};
  });
}

GitExpected<void> download_submodule_lfs(const std::filesystem::path& dir, const GitRunnerHandles& handles,
                                         const ProgressRelay& context) {
  // The configuration, not "sparse-checkout list": a cone keeping only the
  // top folder lists nothing and is still sparse. Unreadable counts as not sparse.
  const auto sparse = read_sparse_settings(handles, dir);
  if (!sparse || sparse->mode == SparseMode::None) return lfs_pull_with_retry(dir, handles, context);

  // Both listings as bytes: one file name that is not UTF-8, anywhere in the
  // index, must not fail the download of every other file.
  GitCommand listing = new_git_command(handles, dir);
  listing.add_args({"ls-files", "-t", "-z"});
  listing.lock_mode = GitLockMode::Unserialized;
  auto listed = run_git_command_bytes(std::move(listing), context.cancel);
  if (!listed) return std::unexpected(attach_git_error_class(std::move(listed.error())));
  std::unordered_set<std::string> present;
  for (auto record : split(listed->stdout_bytes, '\0'))
    if (record.size() > 1 && record.starts_with("H ")) present.emplace(record.substr(2));

  GitCommand lfs_listing = new_git_command(handles, dir);
  lfs_listing.add_args({"lfs", "ls-files", "--name-only"});
  lfs_listing.lock_mode = GitLockMode::Unserialized;
  auto lfs_listed = run_git_command_bytes(std::move(lfs_listing), context.cancel);
  if (!lfs_listed) return std::unexpected(attach_git_error_class(std::move(lfs_listed.error())));
  const std::vector<std::string> lfs_paths = present_lfs_paths(lfs_listed->stdout_bytes, present);
  present.clear();
  if (lfs_paths.empty()) return {};

  std::vector<std::filesystem::path> os_paths(lfs_paths.begin(), lfs_paths.end());
  auto fetched = with_retries([&] { return lfs_fetch_paths_at(dir, "HEAD", os_paths, handles, context); });
  if (!fetched) return fetched;

  for (auto batch : batch_paths_for_args(lfs_paths)) {
    GitCommand checkout = new_git_command(handles, dir);
    checkout.add_args({"lfs", "checkout", "--"});
    for (const auto& path : batch) checkout.args.push_back(lfs_literal_pattern(path));
    auto out = run_git_command(std::move(checkout), context.cancel);
    if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  }
  return {};
}

GitExpected<void> add_submodule_with_progress(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                              std::string_view url, std::string_view folder, bool download,
                                              const ProgressRelay& context) {
  if (!is_safe_relative_path(folder))
    return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToDo{"Choose a folder inside the project."}));
  const std::filesystem::path folder_path = normalised_folder(folder);
  const std::string name = replace_all(path_to_text(folder_path), "\\", "/");
  // The empty folder taken away before the add and put back after a failure
  // would otherwise be one a link leads to, outside the project.
  if (!safe_worktree_target(work_dir, name))
    return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToDo{"Choose a folder inside the project."}));
  const std::filesystem::path target = work_dir / folder_path;
  const std::string key = "submodule." + name + ".url";
  const std::filesystem::path modules = resolve_git_dir(work_dir) / "modules";

  GitCommand check = git_command_accept_exit_code(new_git_command(handles, work_dir), {1});
  check.add_args({"config", "--get"});
  check.arg(key);
  auto registered = run_git_command(std::move(check), context.cancel);
  if (!registered) return std::unexpected(attach_git_error_class(std::move(registered.error())));
  const bool was_registered = registered->exit_code == 0;
  const std::uint32_t missing_in_work_dir = count_missing_path_components(work_dir, folder_path);
  const bool was_empty_folder = is_empty_folder(target);
  const std::uint32_t missing_in_modules = count_missing_path_components(modules, name);

  if (was_empty_folder && ::rmdir(target.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(detail::io_error({errno, std::generic_category()}));

  GitCommand add = new_submodule_command(handles, work_dir, true);
  add.env("GIT_LFS_SKIP_SMUDGE", "1");
  add.add_args({"submodule", "add", "--progress", "--"});
  add.arg(url).arg(name);
  auto added = run_git_with_progress(std::move(add), context.cancel, context.sender);
  if (added) {
    GitExpected<void> downloaded;
    if (download) {
      downloaded = lfs_pull_with_retry(target, handles, context);
    } else {
      if (auto cone = init_cone_sparse_checkout(handles, target, context); !cone) return cone;
      downloaded = download_submodule_lfs(target, handles, context);
    }
    if (!downloaded) {
      if (downloaded.error().is<vcs::vcs_errors::Cancelled>()) return downloaded;
      warn("add submodule: LFS pull failed", {{"error", downloaded.error().display()}, {"path", path_to_text(target)}});
      return {};
    }
    GitCommand stage = new_git_command(handles, target);
    stage.add_args({"add", "--sparse", "."});
    (void)run_git_command(std::move(stage), context.cancel);
    return {};
  }

  vcs::VcsError error = attach_git_error_class(std::move(added.error()));
  if (missing_in_work_dir > 0 || was_empty_folder) remove_failed_add_clone(handles, target);
  std::error_code gone;
  const bool target_empty = is_empty_folder(target) || !std::filesystem::exists(target, gone);
  if (missing_in_work_dir > 0) {
    if (target_empty) remove_failed_add_leftovers(target, missing_in_work_dir);
  } else if (was_empty_folder) {
    if (::mkdir(target.c_str(), 0777) != 0 && errno != EEXIST)
      warn("add submodule: could not put back the empty folder the failed add took away",
           {{"error", std::error_code(errno, std::generic_category()).message()}, {"path", path_to_text(target)}});
  }
  if (missing_in_modules > 0) {
    if (auto module = submodule_modules_dir(work_dir, name)) remove_failed_add_leftovers(*module, missing_in_modules);
    else remove_empty_module_parents(work_dir, name, missing_in_modules);
  }
  if (!was_registered) {
    GitCommand unset = git_command_accept_exit_code(new_git_command(handles, work_dir), {5});
    unset.add_args({"config", "--unset"});
    unset.arg(key);
    // The undo must run even when the add failed because it was cancelled.
    auto out = run_git_command(std::move(unset), vcs::CancellationToken());
    if (!out)
      warn("add submodule: could not remove the registration the failed add left",
           {{"error", out.error().display()}, {"name", name}});
  }
  return std::unexpected(std::move(error));
}

}  // namespace tw2::git
