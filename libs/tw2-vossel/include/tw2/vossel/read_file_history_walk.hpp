#pragma once
// The versions of one file, newest first, across renames: pages of the
// engine's file history under the file's current name, and, when that
// history begins with the file being added, the name it had before (found
// by a diff of that revision) and its history there. Blocks the caller.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/read_context.hpp"
#include "tw2/vossel/read_revision.hpp"
#include "tw2/vossel/shared.hpp"

namespace tw2::vossel {

inline constexpr std::uint32_t kFileHistoryPageLength = 10000;
inline constexpr std::uint32_t kFileHistoryDepth = 100;
inline constexpr int kFileHistoryMaxPasses = 32;
inline constexpr std::int32_t kFileNotFoundStatus = 82;

inline constexpr std::string_view kFileHistoryForeign = "vossel: file history ran into another file's versions";
inline constexpr std::string_view kFileHistoryStoppedEarly = "vossel: file history stopped early";
inline constexpr std::string_view kRenameLookupFailed = "vossel: rename lookup failed";

struct FileHistoryWalk {
  std::vector<FileHistoryEntry> entries;
  bool complete = false;       // the file has no older versions
  bool stopped_early = false;  // an error cut the walk short
};

// One page: "file-history" for `path` (relative to the root) from `start`;
// when `start` lacks the path, the engine searches `depth` revisions back
// along each parent line. A cancelled call is an error; any other failure
// is a page carrying it, with the versions the call delivered before failing.
struct FileHistoryPage {
  std::vector<FileHistoryEntry> entries;
  std::optional<vcs::VcsError> error;
};
std::expected<FileHistoryPage, vcs::VcsError> backend_file_history_page(const BackendReadContext& context,
                                                                        std::string_view path,
                                                                        std::optional<std::string> start,
                                                                        std::uint32_t length,
                                                                        std::uint32_t depth = kFileHistoryDepth);

// The old name of a file added in a revision: the one deleted path of the
// diff whose old content is `content_hash`; several: the one with the same
// last component as `current_path`, when exactly one has it; else none.
std::optional<std::string> pick_renamed_from(const std::vector<ChangedPath>& changes, std::string_view content_hash,
                                             std::string_view current_path);

// At most 32 passes. Cancellation of either call is returned; other
// failures end the walk with what it has (warnings "vossel: file history
// stopped early", "vossel: rename lookup failed"); a first page failing with
// status 82 is an empty, complete history.
std::expected<FileHistoryWalk, vcs::VcsError> walk_file_history(const BackendReadContext& context,
                                                                std::string_view path,
                                                                std::optional<std::string> start_revision,
                                                                std::uint32_t page_length = kFileHistoryPageLength);

}  // namespace tw2::vossel
