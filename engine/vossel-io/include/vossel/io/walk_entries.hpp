#pragma once
// Listing one directory of a walk: every entry is classified, offered to the
// caller's filter and, when admitted, handed to the caller's action together
// with the open directory handle for calls relative to it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/io/walk.hpp"
#include "vossel/io/walk_error.hpp"

namespace vossel::io {

enum class EntryKind : std::uint8_t { Directory = 0, File = 1, Symlink = 2, Other = 3 };

// One listed entry.
struct EntryRecord {
  std::string_view name;
  EntryKind kind = EntryKind::Other;
};

// Where a listed entry lives. Valid only during the action call.
struct SourceLocation {
  std::string_view source_path;  // the entry's full source path
  std::string_view name;         // the entry's name; NUL-terminated (name.data()[name.size()] == 0)
  int directory_fd = -1;         // the listed directory, for calls relative to it
};

// Decision codes of a filter: 0 leaves the entry out; any other value hands
// it to the action (clone walks read 1 on a directory as "clone it whole if
// possible" and 2 as "descend into it").
inline constexpr int kWalkSkip = 0;
inline constexpr int kWalkWhole = 1;
inline constexpr int kWalkDescend = 2;

// filter(entry source path, entry relative path, kind) -> decision code.
// Called concurrently from every walk thread.
using WalkFilter = std::function<int(std::string_view source_path, std::string_view relative_path, EntryKind kind)>;

// action(entry, location, entry relative path, decision) -> success or error.
using WalkAction = std::function<WalkResult<void>(const EntryRecord& entry, const SourceLocation& location,
                                                  std::string_view relative_path, int decision)>;

enum class ListOutcome : std::uint8_t {
  Completed,  // the listing reached its end
  Skipped,    // the directory vanished or was replaced (never at the root)
};

// Lists the directory at `source_path` whose walk-relative path is
// `relative_path` (empty exactly for the root). With `expected` set the final
// component is not followed and a directory whose device or inode differs is
// skipped (an error "no longer a directory" at the root). Fifos, sockets and
// devices are neither filtered nor acted on. Both buffers hold the entry's
// path while filter and action run and are restored afterwards. An action
// error ends the listing and is returned unchanged; other errors carry the
// directory's path as prefix.
WalkResult<ListOutcome> clone_directory_entries(std::string& source_path, std::string& relative_path,
                                                std::optional<DirectoryIdentity> expected, const WalkFilter& filter,
                                                const WalkAction& action);

// Queues the directory at `location` for listing: reads its status relative
// to the directory handle without following links and appends an item with
// its identity and `relative_path`. A vanished entry or one that is no longer
// a directory is left alone; another error is returned with the entry's path.
WalkResult<void> queue_walk_subdirectory(const SourceLocation& location, std::string_view relative_path,
                                         std::vector<WalkItem>& batch);

}  // namespace vossel::io
