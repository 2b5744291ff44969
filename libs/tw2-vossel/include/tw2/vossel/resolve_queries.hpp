#pragma once
// The back-end queries of other modules that the merge, conflict and file
// flows start from: the scanning status query and the "HEAD" resolution of
// the local history. The flows take them as a record of functions, which
// the service integration fills with the back end's own operations; a
// flow never reaches the engine's status or history through another road.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/read_status.hpp"

namespace tw2::vossel {

// One changed path of the status as the flows read it: its path, its four
// flags (the first is the staged flag) and its state code (0 unchanged,
// 1 to 6 changes, 8 conflicted and not yet settled). A conflict the user
// settled carries its change's code and `conflict_settled`.
struct ScannedStatusEntry {
  std::string path;
  std::array<bool, 4> flags{};
  std::uint8_t state = 0;
  bool conflict_settled = false;
};
inline constexpr std::uint8_t kConflictedState = 8;

struct ScannedStatus {
  bool merge_in_progress = false;
  std::vector<ScannedStatusEntry> entries;
  // A merge in progress whose merged revision is the current one: the
  // working copy stands on the incoming side (a synchronisation merges the
  // local line into the server's), so "mine" is the merge's "theirs".
  bool sides_exchanged = false;
};

struct BackendQueries {
  // The status query with a full working-copy scan, for the root and the
  // engine identity.
  std::function<std::expected<ScannedStatus, vcs::VcsError>(const std::filesystem::path& root,
                                                            const std::string& identity, const LogScope& log_scope)>
      status_scanned;
  // "HEAD" (exactly) → the newest local revision; any other text unchanged
  // without an engine call.
  std::function<std::expected<std::string, vcs::VcsError>(const std::filesystem::path& root,
                                                          const std::string& identity, const std::string& revision,
                                                          const LogScope& log_scope)>
      local_head;
};

// The back end's status as the flows read it: flags staged, merge,
// unresolved, dirty; the sides exchanged when the merged revision is the
// current one.
ScannedStatus scanned_status_of(const BackendStatus& status);

// Whether a merge is in progress by the scanning status query, and whether
// its sides are exchanged.
struct MergeProbe {
  bool in_progress = false;
  bool sides_exchanged = false;
};
std::expected<MergeProbe, vcs::VcsError> probe_merge_in_progress(const BackendQueries& queries,
                                                           const std::filesystem::path& root,
                                                           const std::string& identity, const LogScope& log_scope);

}  // namespace tw2::vossel
