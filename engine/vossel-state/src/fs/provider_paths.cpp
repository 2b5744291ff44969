/*
 * Turns repository paths into paths on disk, reads what stands there, and creates or removes
 * folders. provider_join_path picks the mount path or the base path and runs the name check, and
 * the functions that touch the disk start from it. Reading goes from there straight to a stat,
 * while creating and removing pass through place_for_change, which also refuses a route through a
 * link. provider_remove_directory sits above that and decides whether the disk is touched at all.
 * Separately, next_direct_child_entry walks a list of entries in memory and needs it sorted by
 * path.
 */
#include "vossel/state/provider_paths.hpp"

#include <cerrno>

#include "vossel/io/io_driver.hpp"
#include "vossel/working_copy/fs/link_containment.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/state/modified_time_records.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

// The default argument is evaluated where the call is written, so the error carries the caller's
// location and not this line. place_for_change hands on its own caller's location for the same
// reason.
StateErrorSet io_to_state(const io::IoError& error, std::source_location loc = std::source_location::current()) {
  return StateErrorSet(working_copy::make_provider_error_from_display(error, loc));
}

// ENOTDIR counts as missing because it arises when a parent of the path is a file: with a file at
// "a", nothing can exist at "a/b".
bool means_missing(const io::IoError& error) { return error.is_os(ENOENT) || error.is_os(ENOTDIR); }

// Has to pick the same base as provider_join_path, since the link check in place_for_change is
// given both this root and a path joined by that function.
const std::string& provider_root(const FilesystemOperation& operation) {
  if (const auto* mounted = std::get_if<working_copy::VirtualRoot>(&operation.root)) return mounted->mount_path;
  return operation.base_path();
}

// The placed path of a change. A link standing in for a folder on the way
// would carry the change to wherever it leads, so that fails (not a
// directory) as the working copy's own changes do.
asio::awaitable<StateResult<std::filesystem::path>> place_for_change(
    const FilesystemOperation& operation, const PathValue& path, bool with_last,
    std::source_location loc = std::source_location::current()) {
  auto placed = provider_join_path(operation, path);
  if (!placed) co_return std::unexpected(std::move(placed).error());
  auto beyond = co_await working_copy::lies_beyond_a_link(provider_root(operation), *placed, with_last);
  if (!beyond) co_return std::unexpected(io_to_state(beyond.error(), loc));
  if (*beyond) co_return std::unexpected(io_to_state(io::IoError::from_errno(ENOTDIR), loc));
  co_return std::move(*placed);
}

}  // namespace

// The root may be a mount path or a base path; the caller chooses. Nothing here looks at the disk,
// so success says nothing about whether the path exists.
StateResult<std::filesystem::path> join_onto_provider_root(const std::filesystem::path& root, const PathValue& path) {
  // The full repository-path check: a name the working copy could not hold
  // (or the engine folder) is refused before anything touches the disk.
  auto joined = working_copy::join_path_for_change(path, root.string());
  if (!joined) return std::unexpected(StateErrorSet(std::move(joined).error()));
  return *joined;
}

StateResult<std::filesystem::path> provider_join_path(const FilesystemOperation& operation, const PathValue& path) {
  // A mounted working copy is seen at its mount path; the write path only
  // backs the mount.
  if (const auto* mounted = std::get_if<working_copy::VirtualRoot>(&operation.root))
    return join_onto_provider_root(mounted->mount_path, path);
  return join_onto_provider_root(operation.base_path(), path);
}

// The path is taken by value so the coroutine frame owns it while the stat is pending. The stat
// does not follow a link in the last place, so a link is reported as itself and not as its target.
asio::awaitable<io::IoResult<io::FileStatus>> io_driver_path_metadata(std::filesystem::path path) {
  co_return co_await io::io_driver_symlink_stat(io::default_io_driver(), std::move(path));
}

// A missing path is a successful result holding a default ObservedEntry; an error means the path
// was refused or the stat failed for another reason. Callers must look at the entry's kind to tell
// the cases apart.
asio::awaitable<StateResult<ObservedEntry>> os_path_metadata(const FilesystemOperation& operation, const PathValue& path) {
  auto placed = provider_join_path(operation, path);
  if (!placed) co_return std::unexpected(std::move(placed).error());
  auto status = co_await io_driver_path_metadata(*placed);
  if (!status) {
    if (means_missing(status.error())) co_return ObservedEntry{};
    co_return std::unexpected(io_to_state(status.error()));
  }
  ObservedEntry entry;
  switch (status->kind) {
    case io::FileKind::File: {
      entry.kind = ObservedEntry::Kind::File;
      entry.size = status->size;
      if (status->modified)
        entry.mtime = system_time_to_unix_millis(status->modified->seconds, status->modified->nanoseconds);
      // The mask drops the file type bits and keeps the permission bits. Mode 0100644 gives 0644
      // and executable 0, 0100755 gives 0755 and executable 1, and a mode with no permission bits
      // gives 2, a third answer kept apart from "not executable". The owner's execute bit alone
      // decides, so 0011 gives 0.
      const std::uint16_t permissions = status->mode & 07777;
      entry.executable = permissions == 0 ? 2 : ((permissions & 0100) ? 1 : 0);
      break;
    }
    case io::FileKind::Directory:
      entry.kind = ObservedEntry::Kind::Directory;
      break;
    // Other kinds, links among them, keep the default entry and so read the same as a missing
    // path.
    default:
      break;
  }
  co_return entry;
}

asio::awaitable<StateResult<ObservedEntry>> os_check_directory(const FilesystemOperation& operation,
                                                               const PathValue& path) {
  co_return co_await os_path_metadata(operation, path);
}

asio::awaitable<StateResult<void>> os_create_directory(const FilesystemOperation& operation, const PathValue& path) {
  // The last name is included in the link check, so a link standing where the folder should be is
  // refused too.
  auto placed = co_await place_for_change(operation, path, true);
  if (!placed) co_return std::unexpected(std::move(placed).error());
  auto created = co_await io::io_driver_create_dir_all(io::default_io_driver(), *placed);
  if (!created) co_return std::unexpected(io_to_state(created.error()));
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<void>> os_remove_directory(const FilesystemOperation& operation, const PathValue& path) {
  // The last name is left out of the link check here: it is the thing to remove, not a folder on
  // the way to it.
  auto placed = co_await place_for_change(operation, path, false);
  if (!placed) co_return std::unexpected(std::move(placed).error());
  auto removed = co_await io::io_driver_remove_dir(io::default_io_driver(), *placed);
  if (!removed) co_return std::unexpected(io_to_state(removed.error()));
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<void>> provider_remove_directory(FilesystemOperation& operation, const PathValue& path) {
  // A dry run leaves before the path is checked or recorded, so it reports success even for a path
  // a real run would refuse.
  if (operation.dry_run) co_return StateResult<void>{};
  // The mount acts on the touched paths, so a path that could not be placed
  // below it is refused rather than recorded.
  if (operation.is_virtual()) {
    if (auto placed = provider_join_path(operation, path); !placed) co_return std::unexpected(std::move(placed).error());
  }
  // Comes before the removal on disk, so the change has been announced even when that removal then
  // fails.
  working_copy::begin_changing_path_operation(operation, path);
  if (operation.is_virtual()) co_return StateResult<void>{};
  co_return co_await os_remove_directory(operation, path);
}

// Returns the next selected entry directly inside the directory and resumes from position on the
// next call. The directory needs its trailing slash: with "src/", "src/a" yields "a" and "src/b/c"
// is passed over as deeper. The first path without the prefix ends the walk, so position must
// start inside the directory's run of entries. The returned name is a view into the entry's path.
std::optional<DirectChild> next_direct_child_entry(std::span<const ProviderEntry> entries, std::size_t& position,
                                                   std::string_view directory) {
  while (position < entries.size()) {
    // Position moves on before the prefix test, so the entry that ends the run has been consumed
    // as well.
    const std::size_t index = position++;
    std::string_view path = entries[index].path;
    if (path.substr(0, directory.size()) != directory) return std::nullopt;
    std::string_view rest = path.substr(directory.size());
    if (rest.find('/') != std::string_view::npos) continue;
    if (!entries[index].selected) continue;
    return DirectChild{index, rest};
  }
  return std::nullopt;
}

}  // namespace vossel::state
