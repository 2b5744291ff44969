#include "vossel/working_copy/fs/os/rename.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "vossel/base/log_sink.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/path/working_copy_fs.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::working_copy {

namespace {

constexpr std::string_view kLogTarget = "vossel_revision::fs::os";

void log_info(const std::string& message) { VOSSEL_LOG(base::kLogInfo, kLogTarget, message); }

std::string child_of(const std::string& folder, const std::string& name) { return folder + "/" + name; }

bool lies_below(const std::string& folder, const std::string& path) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// A name for the copy beside `to` that no other move uses at the same time.
// Not made from `to`'s name: a long but legal name plus the suffix would pass
// the file system's name limit.
std::string temporary_beside(const std::string& to) {
  static std::atomic<std::uint64_t> counter{0};
  const std::size_t slash = to.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : to.substr(0, slash + 1);
  return folder + ".move-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".~vosseltemp";
}

io::IoError mismatch_error() { return io::IoError::fixed(io::IoErrorKind::InvalidInput, std::string(kRenameMismatchMessage)); }

// Names of the folder's entries, read before anything in it moves.
asio::awaitable<io::IoResult<std::vector<io::DirectoryEntry>>> read_entries(const std::string& folder) {
  auto stream = co_await io::io_driver_read_dir(io::default_io_driver(), folder);
  if (!stream) co_return std::unexpected(stream.error());
  std::vector<io::DirectoryEntry> entries;
  for (;;) {
    auto item = co_await stream->next_entry();
    if (!item) break;
    if (!*item) co_return std::unexpected(item->error());
    entries.push_back(std::move(**item));
  }
  co_return entries;
}

asio::awaitable<io::IoResult<void>> collect_conflicts(const std::string& from, const std::string& to,
                                                      const std::string& prefix, std::vector<std::string>& out) {
  auto entries = co_await read_entries(from);
  if (!entries) co_return std::unexpected(entries.error());
  const io::IoDriver driver = io::default_io_driver();
  for (const io::DirectoryEntry& entry : *entries) {
    const std::string target = child_of(to, entry.name);
    auto there = co_await io::io_driver_symlink_stat(driver, target);
    if (!there) {
      if (there.error().is_not_found()) continue;
      co_return std::unexpected(there.error());
    }
    auto here = co_await io::io_driver_symlink_stat(driver, child_of(from, entry.name));
    if (!here) co_return std::unexpected(here.error());
    const std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (here->kind == io::FileKind::Directory && there->kind == io::FileKind::Directory) {
      auto deeper = co_await collect_conflicts(child_of(from, entry.name), target, relative, out);
      if (!deeper) co_return deeper;
      continue;
    }
    out.push_back(relative);
  }
  co_return io::IoResult<void>();
}

// When `to` holds `from`, the entry of `from` named as the first step from
// `to` down to `from`: merged, it would land in `from`'s own ancestry, and
// what reached `from` would be removed with it. Empty otherwise.
std::string entry_into_own_ancestry(const std::string& from, const std::string& to,
                                    const std::vector<io::DirectoryEntry>& entries) {
  if (!lies_below(to, from)) return {};
  const std::size_t start = to.size() + 1;
  const std::string step = from.substr(start, from.find('/', start) - start);
  for (const io::DirectoryEntry& entry : entries)
    if (entry.name == step) return step;
  return {};
}

io::IoError merge_refused(const std::string& from, const std::string& to, const std::string& names) {
  return io::IoError::fixed(io::IoErrorKind::InvalidInput,
                            "Unable to merge " + from + " into " + to + ", the target already holds: " + names);
}

asio::awaitable<io::IoResult<void>> merge_folder(const std::string& from, const std::string& to) {
  const io::IoDriver driver = io::default_io_driver();
  auto entries = co_await read_entries(from);
  if (!entries) co_return std::unexpected(entries.error());
  if (const std::string step = entry_into_own_ancestry(from, to, *entries); !step.empty())
    co_return std::unexpected(merge_refused(from, to, step));
  // Moving entries first and discovering a clash half-way would leave both
  // folders half merged; refuse before anything moves.
  auto conflicts = co_await find_folder_merge_conflicts(from, to);
  if (!conflicts) co_return std::unexpected(conflicts.error());
  if (!conflicts->empty()) {
    std::string names;
    for (const std::string& name : *conflicts) names += (names.empty() ? "" : ", ") + name;
    co_return std::unexpected(merge_refused(from, to, names));
  }
  for (const io::DirectoryEntry& entry : *entries) {
    auto moved = co_await os_try_rename(child_of(from, entry.name), child_of(to, entry.name));
    if (!moved) co_return moved;
  }
  co_return co_await io::io_driver_remove_tree(driver, from);
}

}  // namespace

asio::awaitable<io::IoResult<void>> os_try_rename(std::string from, std::string to) {
  log_info("Try rename " + from + " -> " + to);
  auto renamed = co_await io::io_driver_rename(io::default_io_driver(), from, to);
  if (renamed) {
    log_info("Renamed " + from + " -> " + to);
    co_return renamed;
  }
  co_return co_await os_rename_path(std::move(from), std::move(to), renamed.error());
}

asio::awaitable<io::IoResult<void>> os_rename_path(std::string from, std::string to, io::IoError first_error) {
  const io::IoDriver driver = io::default_io_driver();
  auto source = co_await io::io_driver_symlink_stat(driver, from);
  if (!source) co_return std::unexpected(source.error());
  auto target = co_await io::io_driver_symlink_stat(driver, to);
  if (!target && !target.error().is_not_found()) co_return std::unexpected(target.error());
  const bool target_exists = target.has_value();
  const bool source_is_dir = source->kind == io::FileKind::Directory;
  if (target_exists) {
    const bool target_is_dir = target->kind == io::FileKind::Directory;
    if (source_is_dir != target_is_dir) co_return std::unexpected(mismatch_error());
    // Two names of one file (a case change on a case-insensitive volume):
    // any fallback would destroy the only copy.
    auto same = co_await io::io_driver_path_identity(driver, from, to);
    if (!same || *same == io::PathIdentity::Same) co_return std::unexpected(first_error);
  }
  if (source->kind == io::FileKind::File) {
    auto moved = co_await os_move_file_by_copy(from, to);
    if (!moved) co_return moved;
  } else if (source_is_dir) {
    // Moving a folder's entries into its own subfolder would chase them down
    // an ever deeper chain of new folders until the names grow too long.
    if (lies_below(from, to)) co_return std::unexpected(io::IoError::from_errno(EINVAL));
    if (!target_exists) {
      auto created = co_await io::io_driver_create_dir_all(driver, to);
      if (!created) co_return created;
    }
    auto merged = co_await merge_folder(from, to);
    if (!merged) co_return merged;
  } else {
    // A link or special file cannot be copied as content; the rename's own
    // failure says why it did not move.
    co_return std::unexpected(first_error);
  }
  log_info("Renamed " + from + " -> " + to);
  co_return io::IoResult<void>();
}

asio::awaitable<io::IoResult<void>> os_move_file_by_copy(std::string from, std::string to) {
  const io::IoDriver driver = io::default_io_driver();
  log_info("Copying " + from + " -> " + to + ", no rename carries it");
  const std::string temporary = temporary_beside(to);
  auto fail = [&](io::IoError error) -> asio::awaitable<io::IoResult<void>> {
    (void)co_await path::remove_path_from_disk(driver, temporary, path::DirRemovalMode::EmptyOnly);
    co_return std::unexpected(std::move(error));
  };
  auto copied = co_await io::io_driver_copy(driver, from, temporary);
  if (!copied) co_return co_await fail(copied.error());
  auto opened = co_await io::io_driver_open(driver, temporary, io::FileOpenOptions::read_write());
  if (!opened) co_return co_await fail(opened.error());
  auto synced = co_await opened->sync();
  if (!synced) co_return co_await fail(synced.error());
  auto placed = co_await io::io_driver_rename(driver, temporary, to);
  if (!placed) co_return co_await fail(placed.error());
  co_return co_await io::io_driver_remove_file(driver, from);
}

asio::awaitable<io::IoResult<std::vector<std::string>>> find_folder_merge_conflicts(std::string from,
                                                                                   std::string to) {
  std::vector<std::string> conflicts;
  auto searched = co_await collect_conflicts(from, to, "", conflicts);
  if (!searched) co_return std::unexpected(searched.error());
  co_return conflicts;
}

}  // namespace vossel::working_copy
