/*
 * Moves git-ignored files out of the work tree before a cone sparse checkout changes and puts them
 * back afterwards, because git can delete ignored files in folders that leave the cone. Setting
 * aside lists the ignored entries, picks those outside the new cone and renames each to the same
 * relative path below a set-aside directory. The caller then runs its git command and must call
 * the restore, whether or not the command succeeded. The only state between the steps is on disk,
 * so files left behind by an interrupted run are found and restored by the next one.
 */
#include "tw2/git/sparse_ignored.hpp"
#include "tw2/git/head_and_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/set_aside.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

namespace fs = std::filesystem;


// `path` equals `folder` or lies below it, by whole components.
bool within(std::string_view path, std::string_view folder) {
  // Git lists a wholly ignored folder as "build/"; trimming makes it compare equal to "build".
  path = trim_slashes(path);
  folder = trim_slashes(folder);
  // The empty folder stands for the root, which contains every path.
  if (folder.empty()) return true;
  // The character after the prefix must be a slash: "src/ab" starts with "src/a" but is not inside
  // it.
  return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

// Uses lstat, so a symbolic link whose target is gone still counts as present. A failed lstat for
// another reason reads as absent.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

fs::path set_aside_root(const fs::path& dir) { return ignored_set_aside_dir(dir); }

std::string relative_text(const fs::path& path, const fs::path& base) {
  return path_to_text(path.lexically_relative(base));
}

}  // namespace

// An empty `folders` adds no pathspec and so lists the whole work tree. A folder that is ignored
// as a whole comes back as one entry with a trailing slash, not file by file.
GitExpected<std::vector<std::string>> list_ignored_files(const GitRunnerHandles& handles, const fs::path& dir,
                                                         std::span<const std::string> folders) {
  // Without its own ".git", git would search the parent folders and could list the files of an
  // enclosing repository.
  if (!exists_no_follow(dir / ".git")) return std::vector<std::string>{};
  GitCommand c = new_git_command(handles, dir);
  // Literal pathspecs make a folder named "a[1]" match only itself, and "-z" prints names
  // unquoted, ended by a NUL.
  c.add_args({"--literal-pathspecs", "ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory",
              "--no-empty-directory", "--"});
  // The root names itself as "."; git refuses an empty pathspec.
  for (const auto& folder : folders) c.arg(folder.empty() ? std::string(".") : replace_all(folder, "\\", "/"));
  c.lock_mode = GitLockMode::Unserialized;
  // As bytes: one ignored file whose name is not UTF-8 must neither fail the
  // listing (and with it every cone change) nor be renamed under a changed name.
  auto out = run_git_command_bytes(std::move(c), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  std::vector<std::string> paths;
  for (auto piece : split(out->stdout_bytes, '\0'))
    if (!piece.empty()) paths.emplace_back(piece);
  return paths;
}

// Picks the entries whose parent folder is neither inside a cone folder nor above one. With the
// cone "src/app", "src/app/out.log" stays, and so does "src/x.log", since cone mode keeps the
// files directly in the parents of a cone folder; "docs/out.log" is picked.
std::vector<std::string> ignored_paths_to_set_aside(std::span<const std::string> ignored,
                                                    std::span<const std::string> cone_folders,
                                                    std::span<const std::string> exempt_folders) {
  std::vector<std::string> kept;
  for (const auto& path : ignored) {
    // Trimmed before the search for a slash, otherwise the top-level entry "build/" would look
    // like something inside "build".
    const std::string_view bare = trim_slashes(path);
    const auto slash = bare.rfind('/');
    if (slash == std::string_view::npos) continue;  // top-level entries stay where they are
    const std::string_view parent = bare.substr(0, slash);
    const bool in_cone = std::any_of(cone_folders.begin(), cone_folders.end(), [&](const std::string& cone) {
      // An empty cone folder is skipped here, because `within` would let it match everything and
      // nothing would be set aside.
      return !trim_slashes(cone).empty() && (within(parent, cone) || within(cone, parent));
    });
    if (in_cone) continue;
    // Exemption looks at the entry itself, not at its parent, so an exempt folder that is ignored
    // as a whole is exempt too.
    if (std::any_of(exempt_folders.begin(), exempt_folders.end(),
                    [&](const std::string& exempt) { return within(bare, exempt); }))
      continue;
    kept.push_back(path);
  }
  return kept;
}

// Returns, relative to `dir`, the paths that the tree restore reports as taken. A failed restore
// is logged and not returned, so the caller can still report the result of its own git command.
std::vector<std::string> restore_set_aside_files(const fs::path& dir) {
  const fs::path root = set_aside_root(dir);
  std::vector<std::string> taken_paths;
  if (!exists_no_follow(root)) return taken_paths;
  std::vector<fs::path> taken;
  if (auto walked = restore_set_aside_tree(root, dir, &taken); !walked)
    logging::log(logging::Level::Warn, "app", "ignored files could not go back", {{"error", walked.error().message()}});
  ::rmdir(root.c_str());  // stays while it still holds something
  for (const auto& t : taken) taken_paths.push_back(relative_text(t, dir));
  return taken_paths;
}

// All or nothing: after an error the moves already made have been undone as far as possible. With
// `cone` false, only leftovers of an earlier run are put back.
GitExpected<void> set_ignored_files_aside(const GitRunnerHandles& handles, const fs::path& dir,
                                          std::span<const std::string> cone_folders,
                                          std::span<const std::string> exempt_folders, bool cone) {
  // Leftovers go back first, so that the listing below sees them in their usual places and they
  // are judged against the new cone.
  restore_set_aside_files(dir);
  if (!cone) return {};
  auto ignored = list_ignored_files(handles, dir, {});
  if (!ignored) return std::unexpected(std::move(ignored.error()));
  const auto moving = ignored_paths_to_set_aside(*ignored, cone_folders, exempt_folders);
  if (moving.empty()) return {};
  const fs::path root = set_aside_root(dir);
  for (const auto& path : moving) {
    const std::string bare(trim_slashes(path));
    const fs::path target = root / bare;
    // Holds the first failure of the three steps below; each step runs only while it is clear.
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // A file set aside earlier whose place was taken at its restore may still
    // be there: it is never replaced.
    if (!ec && exists_no_follow(target)) ec = std::make_error_code(std::errc::file_exists);
    if (!ec)
      if (const int moved = rename_without_replacing(dir / bare, target); moved != 0)
        ec = std::error_code(moved, std::generic_category());
    if (ec) {
      if (auto back = restore_set_aside_tree(root, dir); !back)
        logging::log(logging::Level::Warn, "app", "ignored files could not go back",
                     {{"error", back.error().message()}});
      // A separate code, so that the cleanup does not overwrite `ec`, which the message below
      // still reports.
      std::error_code ignored_ec;
      fs::remove(root, ignored_ec);  // only when empty
      return std::unexpected(vcs::VcsError::internal(
          "Could not keep the ignored file " + utf8_lossy(bare) + ": " + ec.message() + ". Nothing was removed."));
    }
  }
  return {};
}

// Callers must pass at least one folder: an empty span would list, and so delete, the ignored
// files of the whole work tree. Stops at the first failure, and what was deleted before it stays
// deleted.
GitExpected<void> remove_ignored_files(const GitRunnerHandles& handles, const fs::path& dir,
                                       std::span<const std::string> folders) {
  auto ignored = list_ignored_files(handles, dir, folders);
  if (!ignored) return std::unexpected(std::move(ignored.error()));
  for (const auto& path : *ignored) {
    const std::string bare(trim_slashes(path));
    std::error_code ec;
    fs::remove_all(dir / bare, ec);
    if (ec)
      return std::unexpected(
          vcs::VcsError::internal("Could not remove the ignored file " + utf8_lossy(bare) + ": " + ec.message()));
  }
  return {};
}

}  // namespace tw2::git
