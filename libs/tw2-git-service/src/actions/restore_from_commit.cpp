#include "tw2/git_service/actions/restore_from_commit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "tw2/git/commit_files.hpp"
#include "tw2/git/gitmodules.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/stage.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/git_service/utility.hpp"
#include "tw2/vcs/folder_kind.hpp"
#include "tw2/vcs/whole_file.hpp"

namespace tw2::git_service {
namespace {

namespace fs = std::filesystem;
using git::GitExpected;

vcs::VcsError restore_internal(std::string text) { return vcs::VcsError(vcs::vcs_errors::Internal{std::move(text)}); }

std::string slashed(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// `path` as spelt when `object` ("<rev>:<path>") exists or the disk holds
// it; otherwise with "\" read as "/". A "\" is an ordinary byte of a git
// name, and "a\b" beside "a/b" must not reach the other file; the folded
// reading is only for a path spelt the Windows way that names nothing.
std::string spelt_or_slashed(const GitRepoService& service, std::string_view path, const std::string& object,
                             const fs::path* on_disk) {
  if (path.find('\\') == std::string_view::npos) return std::string(path);
  std::error_code ec;
  if (on_disk && fs::exists(fs::symlink_status(*on_disk, ec))) return std::string(path);
  if (git::run_git_query_stdout(service.provider(), service.root(), {"cat-file", "-e", object}))
    return std::string(path);
  return slashed(path);
}

std::vector<std::shared_ptr<void>> restore_guards(GitRepoService& service) {
  std::vector<std::shared_ptr<void>> guards;
  for (const auto& hook : service.hooks())
    if (auto guard = hook->action_guard()) guards.push_back(std::move(guard));
  return guards;
}

std::optional<std::string> first_locked(const fs::path& root, const std::vector<std::string>& paths) {
  for (const auto& record : git::find_locked_files(root, paths))
    if (record.locked) return record.path;
  return std::nullopt;
}

GitExpected<void> make_parents(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec)
    return std::unexpected(restore_internal("restore: mkdir " + git::path_to_text(file.parent_path()) + ": " + ec.message()));
  return {};
}

// Whether `path` is an executable file in `commit`. A failed listing counts
// as no: the content is still restored.
bool committed_as_executable(const GitRepoService& service, std::string_view commit, std::string_view path) {
  git::GitCommand list = git::git_command_literal_pathspecs(git::new_git_command(service.provider(), service.root()));
  list.args = {"ls-tree", "-z", std::string(commit), "--", std::string(path)};
  list.lock_mode = git::GitLockMode::SerializedNoOptionalLocks;
  auto out = git::run_git_command_bytes(std::move(list), vcs::CancellationToken());
  if (!out) return false;
  for (std::string_view record : git::split(out->stdout_bytes, '\0')) {
    const auto tab = record.find('\t');
    if (tab != std::string_view::npos && record.starts_with("100755 ") && record.substr(tab + 1) == path) return true;
  }
  return false;
}

// Streams the filtered content of `object` ("commit:path") into the new file
// `file`, so a file of any size is restored without being held in memory. A
// link at `file` is refused: written through, it could land outside the
// project, wherever it points. Whatever stands at `file` is refused too, so
// the partial file this leaves after a failure is its own and is removed.
// `executable` gives it the execute bits, under the umask as git's checkout.
GitExpected<void> stream_restored_copy(GitRepoService& service, const ActionContext& context, std::string_view commit,
                                       const std::string& object, const fs::path& file, bool executable) {
  auto write_error = [&](const std::error_code& ec) {
    return restore_internal("restore: write " + git::path_to_text(file) + ": " + ec.message());
  };
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, executable ? 0777 : 0666);
  if (fd < 0) return std::unexpected(write_error(std::error_code(errno, std::generic_category())));
  std::error_code write_failed;
  auto write_chunk = [&](std::string_view chunk) -> std::error_code {
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_failed =
            n < 0 ? std::error_code(errno, std::generic_category()) : std::make_error_code(std::errc::io_error);
        return write_failed;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
  git::GitCommand cat = git::new_git_command(service.provider(), service.root());
  cat.args = {"-c", "attr.tree=" + std::string(commit), "cat-file", "--filters", object};
  auto ran = git::run_git_command_streaming(std::move(cat), context.cancel.child_token(), write_chunk);
  if (::close(fd) != 0 && !write_failed && ran) write_failed = std::error_code(errno, std::generic_category());
  if (ran && !write_failed) return {};
  ::unlink(file.c_str());
  if (write_failed) return std::unexpected(write_error(write_failed));
  return std::unexpected(git::attach_git_error_class(std::move(ran.error())));
}

// Same path by '/' components. A '\' is no separator here: the in-place restore
// looks the source up among the commit's '/' paths, so "a\b" read as "a/b"
// would match nothing and restore nothing while reporting success.
bool same_repo_path(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view path) {
    std::vector<std::string_view> out;
    for (std::string_view piece : git::split(path, '/'))
      if (!piece.empty() && piece != ".") out.push_back(piece);
    return out;
  };
  return parts(a) == parts(b);
}

}  // namespace

std::optional<RestoreMode> parse_restore_mode(std::string_view text) {
  if (text == "overwrite") return RestoreMode::Overwrite;
  if (text == "keepOriginal") return RestoreMode::KeepOriginal;
  return std::nullopt;
}

GitExpected<std::vector<std::string>> list_commit_file_paths(const GitRepoService& service, std::string_view commit) {
  auto changes = git::diff_tree_commit_files(service.provider(), service.root(), commit);
  if (!changes) return std::unexpected(std::move(changes.error()));
  std::vector<std::string> out;
  for (const git::CommitFileChange& c : *changes)
    if (c.status != git::CommitFileChange::Status::Deleted && !c.is_submodule) out.push_back(c.path);
  return out;
}

GitExpected<RestoreCounts> restore_files_from_commit(GitRepoService& service, const ActionContext& context,
                                                     std::string_view commit, const std::vector<std::string>& paths,
                                                     bool keep_original) {
  const fs::path& root = service.root();
  auto send = [&](const char* text) { git::try_send_progress(context.progress, git::ProgressUpdate::message(text)); };
  send("Classifying files...");
  auto listed = list_commit_file_paths(service, commit);
  if (!listed) return std::unexpected(std::move(listed.error()));
  const std::set<std::string> listed_set(listed->begin(), listed->end());
  std::vector<std::string> candidates;
  for (const std::string& p : paths)
    if (listed_set.contains(p)) candidates.push_back(p);

  std::vector<std::string> restore;
  if (!candidates.empty()) {
    if (commit.starts_with('-')) return std::unexpected(restore_internal("restore: invalid commit id"));
    git::GitCommand diff = git::git_command_literal_pathspecs(git::new_git_command(service.provider(), root));
    // NUL-separated: line output quotes names holding '"', tabs or newlines.
    diff.args = {"diff", "--name-only", "-z", std::string(commit), "--"};
    const bool named = candidates.size() <= 20;
    if (named) diff.args.insert(diff.args.end(), candidates.begin(), candidates.end());
    // Bytes: a name that is no UTF-8 is restored by its bytes, and must not
    // fail the listing of the others.
    auto out = git::run_git_command_bytes(std::move(diff), context.cancel.child_token());
    if (!out) return std::unexpected(git::attach_git_error_class(std::move(out.error())));
    // Named candidates filter too: a candidate that is now a folder brings
    // its files along, none of them selected nor in the commit.
    for (std::string_view name : git::split(out->stdout_bytes, '\0')) {
      if (name.empty()) continue;
      if (std::any_of(candidates.begin(), candidates.end(),
                      [&](const std::string& c) { return git::paths_equal(c, name); }))
        restore.emplace_back(name);
    }
  }
  RestoreCounts counts;
  counts.skipped = paths.size() > restore.size() ? paths.size() - restore.size() : 0;
  if (restore.empty()) return counts;

  if (!keep_original) {
    send("Checking file locks...");
    if (auto locked = first_locked(root, restore))
      return std::unexpected(restore_internal("Cannot restore: file is locked by another application: " + *locked));
    // The checkout below runs to its end: a cancel asked before it starts
    // leaves every file as it was.
    if (context.cancel.is_cancelled()) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
  }
  send("Restoring files...");
  auto guards = restore_guards(service);
  if (!keep_original) {
    std::vector<fs::path> list(restore.begin(), restore.end());
    if (auto r = git::checkout_paths_from(service.provider(), root, commit, list); !r) return std::unexpected(r.error());
    counts.restored = restore.size();
  } else {
    for (const std::string& path : restore) {
      if (context.cancel.is_cancelled()) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
      // A name from the commit's listing, as git spells it: folding its
      // backslashes would read and copy another file.
      const std::string& normal = path;
      std::error_code ec;
      const fs::path own = root / normal;
      // A name already taken (an earlier copy, a file of the user's, a link
      // even when it points nowhere) is kept too.
      const std::string shown =
          fs::exists(fs::symlink_status(own, ec))
              ? (fs::path(normal).parent_path() / vcs::free_restored_file_name(own).filename()).generic_string()
              : normal;
      const fs::path destination = root / shown;
      // The copy's path comes from the commit: it must still land inside the project.
      if (auto inside = vcs::check_restore_target(root, destination, shown, vcs::VcsKind::Git); !inside)
        return std::unexpected(std::move(inside.error()));
      // An earlier restored copy may be held open by another program.
      if (auto locked = first_locked(root, {shown}))
        return std::unexpected(restore_internal("Cannot restore: file is locked by another application: " + *locked));
      if (auto r = make_parents(destination); !r) return std::unexpected(std::move(r.error()));
      if (auto r = stream_restored_copy(service, context, commit, std::string(commit) + ":" + normal, destination,
                                        committed_as_executable(service, commit, normal));
          !r)
        return std::unexpected(std::move(r.error()));
      ++counts.restored;
    }
  }
  guards.clear();
  // The files are written: a cancel now must not turn that into a failure.
  if (auto r = reload_state_after_head_change(service, {SliceKind::Changes, SliceKind::Tree}, vcs::CancellationToken());
      !r)
    return std::unexpected(std::move(r.error()));
  return counts;
}

GitExpected<RestoreCounts> restore_file_version_action(GitRepoService& service, const ActionContext& context,
                                              std::string_view commit, std::string_view source, std::string_view target,
                                              RestoreMode mode) {
  const fs::path& root = service.root();
  if (auto r = vcs::reject_vcs_data_folder_path(fs::path(slashed(target)), vcs::VcsKind::Git); !r)
    return std::unexpected(std::move(r.error()));
  if (same_repo_path(source, target)) {
    return restore_files_from_commit(service, context, commit, {std::string(source)},
                                     mode == RestoreMode::KeepOriginal);
  }
  if (commit.starts_with('-')) return std::unexpected(restore_internal("restore: invalid commit id"));
  const std::string normal_source =
      spelt_or_slashed(service, source, std::string(commit) + ":" + std::string(source), nullptr);
  const fs::path target_as_spelt = root / std::string(target);
  // The index knows a tracked file the user has deleted.
  const std::string normal_target = spelt_or_slashed(service, target, ":" + std::string(target), &target_as_spelt);
  std::error_code ec;
  // A name already taken (an earlier copy, a file of the user's, a link even
  // when it points nowhere: renamed over, it would be gone) is kept too.
  const std::string shown =
      mode == RestoreMode::KeepOriginal && fs::exists(fs::symlink_status(root / normal_target, ec))
          ? (fs::path(normal_target).parent_path() / vcs::free_restored_file_name(root / normal_target).filename())
                .generic_string()
          : normal_target;
  if (mode == RestoreMode::Overwrite)
    if (auto locked = first_locked(root, {normal_target}))
      return std::unexpected(restore_internal("Cannot restore: file is locked by another application: " + normal_target));
  const fs::path destination = root / shown;
  auto guards = restore_guards(service);
  if (auto inside = vcs::check_restore_target(root, destination, shown, vcs::VcsKind::Git); !inside)
    return std::unexpected(std::move(inside.error()));
  if (auto r = make_parents(destination); !r) return std::unexpected(std::move(r.error()));
  const fs::path temp = restore_temp_path(destination);
  git::GitCommand cat = git::new_git_command(service.provider(), root);
  cat.args = {"cat-file", "--filters", "--path=" + normal_target, std::string(commit) + ":" + normal_source};
  auto written = git::run_git_command_to_file(std::move(cat), context.cancel.child_token(), temp);
  GitExpected<void> result;
  if (!written) {
    result = std::unexpected(git::attach_git_error_class(std::move(written.error())));
  } else {
    if (fs::exists(destination, ec)) {
      const auto perms = fs::status(destination, ec).permissions();
      if (!ec) fs::permissions(temp, perms, ec);
    } else if (committed_as_executable(service, commit, normal_source)) {
      // A new file takes the committed mode, as git's checkout writes it.
      const auto made = static_cast<unsigned>(fs::status(temp, ec).permissions());
      if (!ec) fs::permissions(temp, fs::perms(made | ((made & 0444) >> 2)), ec);
    }
    // Renamed unflushed, a power cut could leave an empty file under the name.
    if (auto synced = vcs::sync_file(temp); !synced) {
      result = std::unexpected(restore_replace_error(shown, synced.error()));
    } else {
      fs::rename(temp, destination, ec);
      if (ec) result = std::unexpected(restore_replace_error(shown, ec));
    }
  }
  fs::remove(temp, ec);
  if (!result) return std::unexpected(std::move(result.error()));
  guards.clear();
  if (auto r = reload_state_after_head_change(service, {SliceKind::Changes, SliceKind::Tree}, vcs::CancellationToken());
      !r)
    return std::unexpected(std::move(r.error()));
  return RestoreCounts{1, 0};
}

}  // namespace tw2::git_service
