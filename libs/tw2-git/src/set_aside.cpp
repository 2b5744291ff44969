#include "tw2/git/set_aside.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {

// Renames `from` to `to` unless something is at `to`, in one step, so a file
// made there after the caller looked is not replaced: 0, or the errno (EEXIST
// when `to` is taken). A file system without the no-replace form gets the
// plain rename, with the look beforehand as its only guard.
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#elif defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return 0;
  if (errno != EINVAL && errno != ENOTSUP) return errno;
#endif
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  return ec.value();
}

std::expected<void, std::error_code> restore_set_aside_tree(const std::filesystem::path& source,
                                                            const std::filesystem::path& destination,
                                                            std::vector<std::filesystem::path>* taken) {
  std::error_code ec;
  std::filesystem::directory_iterator it(source, ec);
  if (ec) return std::unexpected(ec);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const std::filesystem::path entry = it->path();
    const std::filesystem::path target = destination / entry.filename();
    struct stat target_stat {};
    if (::lstat(target.c_str(), &target_stat) != 0) {
      std::filesystem::create_directories(target.parent_path(), ec);
      if (ec) return std::unexpected(ec);
      const int moved = rename_without_replacing(entry, target);
      if (moved == 0) continue;
      // Made there since the look: taken, the same as if it had been seen.
      if (moved != EEXIST) return std::unexpected(std::error_code(moved, std::generic_category()));
    }
    struct stat entry_stat {};
    if (::lstat(entry.c_str(), &entry_stat) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    // Not followed: a link the checkout wrote there is a taken path, and
    // merging through it would move the files wherever it points.
    struct stat target_now {};
    const bool target_is_dir = ::lstat(target.c_str(), &target_now) == 0 && S_ISDIR(target_now.st_mode);
    if (S_ISDIR(entry_stat.st_mode) && target_is_dir) {
      if (auto r = restore_set_aside_tree(entry, target, taken); !r) return r;
      ::rmdir(entry.c_str());  // only an emptied folder goes
      continue;
    }
    logging::log(logging::Level::Warn, "app", "a set-aside ignored file stays set aside: the path is taken",
                 {{"path", path_to_text(target)}});
    if (taken != nullptr) taken->push_back(target);
  }
  // A failed step of the listing also ends the iterator, so the loop alone would take it for the end.
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace tw2::git
