#pragma once
// Read-only descriptions of one revision: its parents and number
// ("revision-info"), every node of a state ("dump", "dump-at-rev") and the
// paths that differ between two revisions ("diff"). Each blocks the calling
// thread and runs in the back-end frame with the context's path and identity.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/read_context.hpp"
#include "tw2/vossel/shared.hpp"
#include "vossel/client/call.hpp"

namespace tw2::vossel {

inline constexpr std::uint32_t kRevisionInfoKind = 162;
inline constexpr std::uint32_t kRevisionDiffKind = 164;

struct RevisionInfo {
  std::string parent;        // 64 hex digits; all "0" for a first revision
  std::string merge_parent;  // 64 hex digits; all "0" when there is none (never empty)
  std::uint64_t number = 0;

  bool operator==(const RevisionInfo&) const = default;
};

struct ChangedPath {
  std::string path;
  std::optional<std::string> new_address;  // the target side's content
  std::optional<std::string> old_address;  // the source side's content
  std::optional<std::string> old_path;     // the former path of a moved file
  std::uint8_t status = 0;                 // 0 added, 1 modified, 2 deleted

  bool operator==(const ChangedPath&) const = default;
};

inline constexpr std::uint32_t kFileHashKind = 82;

// Operation "hash" (read-only): the content hash of each file of
// `absolute_paths` as 64 lowercase hex digits, in event order. A number of
// hashes other than the number of paths fails with the internal error
// "hash: {reported} of {requested} files reported".
std::expected<std::vector<std::string>, vcs::VcsError> backend_hash(const BackendReadContext& context,
                                                                    const std::vector<std::string>& absolute_paths);

inline constexpr std::string_view kRevisionInfoWithoutEvent = "revision info emitted no revision event";

// Each kind 164 event with a file side: change kind 1 gives status 0 and the
// new address only, 2 gives status 2 and the old address only, any other
// status 1 and both; the former path when not empty. Other events skipped.
std::vector<ChangedPath> change_entries_from_events(std::span<const VosselEvent> events);
// Each dump entry with an address gives one `ChangedPath` of `status`: the
// address as the new one for status 0, as the old one otherwise.
std::vector<ChangedPath> change_entries_from_dump(std::span<const DumpEntry> entries, std::uint8_t status);

// Log name "revision-info". The first kind 162 event gives `parent` and
// `number`; none: `Internal` "revision info emitted no revision event" (after
// an "ok" end record). That event names no second parent, so a revision with
// a parent is also walked for one entry (log name "ancestors-from"), whose
// merge parent becomes `merge_parent`; the walk's failure is the result.
std::expected<RevisionInfo, vcs::VcsError> backend_revision_info(const BackendReadContext& context,
                                                                 std::string_view revision);
// The events of one "revision-info" call (also its metadata entries, which
// the branch list reload reads); `metadata` is passed to the engine.
std::expected<std::vector<VosselEvent>, vcs::VcsError> backend_revision_info_events(
    const BackendReadContext& context, std::string_view revision, bool metadata);

// Log name "dump": the working copy's current state, whole.
std::expected<std::vector<DumpEntry>, vcs::VcsError> backend_dump(const BackendReadContext& context);
// Log name "dump-at-rev", after "HEAD" was resolved by "local-head".
std::expected<std::vector<DumpEntry>, vcs::VcsError> backend_dump_at_rev(const BackendReadContext& context,
                                                                         std::string_view revision);

// Log name "diff". Both sides the all-zero revision: empty, no call, no
// log. Target all-zero: every file of the source as deleted; source
// all-zero: every file of the target as added (both through "dump-at-rev").
// Otherwise the engine's diff. Order: that of the events or dump entries.
std::expected<std::vector<ChangedPath>, vcs::VcsError> backend_diff(const BackendReadContext& context,
                                                                    std::string_view source,
                                                                    std::string_view target);

}  // namespace tw2::vossel
