/*
 * Writes files of a past revision back into the working folder, either one file under a chosen
 * target or a selection under their own paths. Copies are written to a temporary file beside the
 * destination, flushed and renamed over it, so a failed write leaves the old file as it was.
 * Restoring in place without keeping goes through the engine's file_reset instead. Writing happens
 * under the service's operation guard, which is released before the changes and the tree are
 * reloaded and published.
 */
#include "tw2/vossel_service/restore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "tw2/vcs/folder_kind.hpp"
#include "tw2/vcs/locked_working_file.hpp"
#include "tw2/vcs/uuid_text.hpp"
#include "tw2/vcs/whole_file.hpp"
#include "tw2/vossel/error_class.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {
namespace {

namespace fs = std::filesystem;
using Done = std::expected<void, vcs::VcsError>;

// Removes the temporary file unless it was renamed into place.
struct RestoreTempFile {
  fs::path path;
  // Set after a successful rename, when the temporary name is gone; until then each early return
  // deletes the file.
  bool kept = false;
  ~RestoreTempFile() {
    if (!kept && !path.empty()) ::unlink(path.c_str());
  }
};

fs::path restore_temp_beside(const fs::path& target) {
  // In the target's own folder, because rename cannot move a file across file systems.
  return target.parent_path() / (".tw2-restore-" + vcs::new_uuid_v4() + ".tmp");
}

// A stat record cannot live in a coroutine frame (g++ 12 copies its array
// members wrongly), so the checks that read one are plain functions.
bool is_read_only_file(const fs::path& p) {
  struct stat st {};
  // True when no class of user may write: mode 0444 passes, 0644 does not. A missing file is not
  // read-only.
  return ::stat(p.c_str(), &st) == 0 && !(st.st_mode & 0222);
}

bool file_exists_no_follow(const fs::path& p) {
  struct stat st {};
  // A link counts as present even when what it points to is gone, so a kept restore does not
  // replace it.
  return ::lstat(p.c_str(), &st) == 0;
}

// Same size and same bytes, read in blocks.
bool same_content(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const auto sa = fs::file_size(a, ec);
  if (ec) return false;
  const auto sb = fs::file_size(b, ec);
  if (ec || sa != sb) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  char ba[65536], bb[65536];
  // The last, short block is compared before the loop sees the end: 100000 bytes are checked as
  // 65536 and then 34464. A file that cannot be read counts as different, so the caller goes on to
  // restore.
  while (fa && fb) {
    fa.read(ba, sizeof ba);
    fb.read(bb, sizeof bb);
    if (fa.gcount() != fb.gcount() || !std::equal(ba, ba + fa.gcount(), bb)) return false;
  }
  return true;
}

Done validate_target(const fs::path& root, const fs::path& absolute, const std::string& shown) {
  return vcs::check_restore_target(root, absolute, shown, vcs::VcsKind::Vossel);
}

Done create_parents(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec)
    return std::unexpected(vcs::VcsError::internal("restore: mkdir " + target.parent_path().string() + ": " + ec.message()));
  return {};
}

Done rename_into_place(const fs::path& root, const fs::path& temp, const fs::path& target) {
  struct stat st {};
  // The rename puts a new file in place of the old one, so the old permission bits, such as an
  // executable's, are copied first. A new target keeps the mode of the temporary file.
  if (::stat(target.c_str(), &st) == 0) ::chmod(temp.c_str(), st.st_mode & 07777);
  // The engine does not flush what it wrote; renamed unflushed, a power cut
  // could leave an empty file under the user's name.
  if (auto synced = vcs::sync_file(temp); !synced)
    return std::unexpected(vcs::VcsError::io(synced.error(), "restore: flush " + temp.string()));
  if (::rename(temp.c_str(), target.c_str()) == 0) return {};
  // Taken at once, before building the message can change errno.
  const std::error_code ec(errno, std::system_category());
  std::string text = "restore: replace " + target.string() + ": " + ec.message();
  if (auto locked = vossel::classify_write_failure(root, target, text, ec, vcs::LockedFileKind::Unwritable))
    return std::unexpected(std::move(*locked));
  return std::unexpected(vcs::VcsError::internal(std::move(text)));
}

asio::awaitable<Done> refresh_after_restore(RestoreContext& c) {
  auto changes = co_await load_changes(c.service, c.loads, true);
  if (!changes) co_return changes;
  auto tree = co_await load_tree(c.service, c.loads);
  if (!tree) co_return tree;
  const std::uint8_t slices[] = {static_cast<std::uint8_t>(SliceKind::Changes), static_cast<std::uint8_t>(SliceKind::Tree)};
  // Published once both loads have succeeded, so listeners are not told of a half-refreshed state.
  c.service.state().publish_changes(slices);
  co_return Done{};
}

std::string forward(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

}  // namespace

asio::awaitable<std::expected<RestoreCounts, vcs::VcsError>> service_restore_action(RestoreContext c,
                                                                                    std::string revision,
                                                                                    std::string source,
                                                                                    std::string target, bool keep) {
  using Counted = std::expected<RestoreCounts, vcs::VcsError>;
  const fs::path root = c.service.root();
  if (auto inside = vcs::reject_vcs_data_folder_path(fs::path(target), vcs::VcsKind::Vossel); !inside)
    co_return std::unexpected(std::move(inside.error()));
  // Compared in normal form: "a/./b" and "a/b" are one file, which is then restored in place.
  if (fs::path(source).lexically_normal() == fs::path(target).lexically_normal()) {
    std::vector<std::string> one;  // no braced list in a coroutine frame (g++ 12)
    one.push_back(source);
    co_return co_await restore_commit_files(c, revision, std::move(one), keep);
  }
  fs::path chosen = root / target;
  if (keep && file_exists_no_follow(chosen)) chosen = vcs::free_restored_file_name(chosen);
  {
    auto guard = c.service.operation_guard();
    // Checked before the parent folders are made, so a refused target leaves nothing behind.
    if (auto valid = validate_target(root, chosen, chosen.string()); !valid)
      co_return std::unexpected(std::move(valid.error()));
    if (auto made = create_parents(chosen); !made) co_return std::unexpected(std::move(made.error()));
    // Rename needs write permission on the folder, not on the file, and would replace a read-only
    // file without an error.
    if (is_read_only_file(chosen))
      co_return std::unexpected(vossel::locked_file_failure(root, chosen, "restore: replace " + chosen.string() + ": read-only",
                                                            vcs::LockedFileKind::Unwritable));
    // Declared after the guard and so destroyed before it: the clean-up still runs under the
    // guard.
    RestoreTempFile temp{restore_temp_beside(chosen)};
    auto written = co_await c.restore.file_write(revision, source, temp.path);
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (auto renamed = rename_into_place(root, temp.path, chosen); !renamed)
      co_return std::unexpected(std::move(renamed.error()));
    temp.kept = true;
  }
  auto refreshed = co_await refresh_after_restore(c);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  co_return Counted(RestoreCounts{1, 0});
}

asio::awaitable<std::expected<RestoreCounts, vcs::VcsError>> restore_commit_files(RestoreContext c,
                                                                                  std::string revision,
                                                                                  std::vector<std::string> paths,
                                                                                  bool keep) {
  const fs::path root = c.service.root();
  vcs::try_send_progress(c.progress, vcs::progress_updates::Message{"Classifying files..."});
  auto restorable = co_await c.restore.restorable_paths(revision);
  if (!restorable) co_return std::unexpected(std::move(restorable.error()));
  // Every selected path is checked before anything is written.
  std::vector<std::string> selected;
  for (const std::string& p : paths) {
    // A cancelled keep-mode restore ends as cancelled, not as a restore that
    // found nothing to do.
    if (keep && c.cancel.is_cancelled()) co_return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
    // The revision's own spelling: a kept backslash would name another file.
    std::string slashed = forward(p);
    if (!restorable->contains(slashed)) continue;
    if (auto valid = validate_target(root, root / slashed, slashed); !valid)
      co_return std::unexpected(std::move(valid.error()));
    selected.push_back(std::move(slashed));
  }

  RestoreCounts counts;
  if (!keep) {
    if (!selected.empty()) {
      vcs::try_send_progress(c.progress, vcs::progress_updates::Message{"Restoring files..."});
      auto guard = c.service.operation_guard();
      auto reset = co_await c.restore.file_reset(revision, selected);
      if (!reset) co_return std::unexpected(std::move(reset.error()));
      // Counts what the engine says it reset, which may differ from what was selected.
      counts.restored = reset->size();
    }
  } else {
    bool announced = false;
    for (const std::string& p : selected) {
      if (c.cancel.is_cancelled()) co_return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
      const fs::path working = root / p;
      if (auto made = create_parents(working); !made) co_return std::unexpected(std::move(made.error()));
      // Taken anew for each file, so it is not held across the whole selection.
      auto guard = c.service.operation_guard();
      RestoreTempFile temp{restore_temp_beside(working)};
      auto written = co_await c.restore.file_write(revision, p, temp.path);
      if (!written) co_return std::unexpected(std::move(written.error()));
      // The unused copy is deleted here, as kept is still false.
      if (file_exists_no_follow(working) && same_content(temp.path, working)) continue;  // nothing to restore
      if (!announced) {
        vcs::try_send_progress(c.progress, vcs::progress_updates::Message{"Restoring files..."});
        announced = true;
      }
      const fs::path destination = file_exists_no_follow(working) ? vcs::free_restored_file_name(working) : working;
      if (auto renamed = rename_into_place(root, temp.path, destination); !renamed)
        co_return std::unexpected(std::move(renamed.error()));
      temp.kept = true;
      ++counts.restored;
    }
  }
  // Paths the revision lacks and unchanged files both count: 5 paths with one of each give 3
  // restored and 2 skipped. The comparison keeps the unsigned subtraction from wrapping.
  counts.skipped = paths.size() > counts.restored ? paths.size() - counts.restored : 0;
  if (counts.restored != 0) {
    // The cancel token is not looked at from here on.
    vcs::try_send_progress(c.progress, vcs::progress_updates::Cancelable{false});
    vcs::try_send_progress(c.progress, vcs::progress_updates::Message{"Updating workspace…"});
    auto refreshed = co_await refresh_after_restore(c);
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  }
  co_return counts;
}

}  // namespace tw2::vossel_service
