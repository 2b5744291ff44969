#pragma once
// The status of a Vossel working copy as one record: where it stands, how
// it relates to the server, whether a merge is in progress, and one entry
// per changed path. Log name "status"; blocks the calling thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/read_context.hpp"
#include "tw2/vossel/read_revision.hpp"
#include "tw2/vossel/shared.hpp"
#include "vossel/client/repository.hpp"

namespace tw2::vossel {

inline constexpr std::uint32_t kStatusRevisionKind = 153;
inline constexpr std::uint32_t kStatusPathKind = 154;

// One changed path. State codes: 8 conflicted and not yet settled; else
// from the engine's change kind: 1 (0), 2 staged or 6 not staged (1), 3 (2),
// 4 (3), 5 (any other). A conflict settled by a side or marked resolved is
// reported by its change kind, with `conflict_settled` set.
// Kind byte: 1 a folder, 0 a file, 3 a link.
struct BackendStatusEntry {
  std::string path;
  std::optional<std::string> second_path;
  bool staged = false;       // first flag
  bool merge = false;        // second flag
  bool unresolved = false;   // third flag
  bool dirty = false;        // fourth flag; set on entries added by the folder expansion
  std::uint8_t kind = 0;
  std::uint8_t state = 0;
  bool conflict_settled = false;  // a conflict of the merge that the user settled

  bool operator==(const BackendStatusEntry&) const = default;
};

enum class SyncRelation : std::int32_t {
  Synchronized = 0,
  RemoteAhead = 1,
  LocalAhead = 2,
  Divergent = 3,
  NoRemote = 4,
};

struct BackendStatus {
  std::string branch_name;
  std::string branch;             // 32 hex digits
  std::string revision;           // 64 hex digits
  std::uint64_t revision_number = 0;
  std::string local_revision;
  std::string staged_revision;
  std::string merged_revision;
  std::uint64_t remote_revision_number = 0;
  SyncRelation sync_relation = SyncRelation::NoRemote;
  std::uint32_t distance = 0;     // for remote ahead and local ahead; else 0
  bool heads_differ = false;      // the local latest is set and is not the current revision
  bool merge_in_progress = false;
  std::vector<BackendStatusEntry> entries;
  // The server answered the status's question about the branch (its head,
  // or that it has none), and the head it named (64 hex digits, all "0" for
  // none). The relation says neither side is ahead when it could not tell:
  // the server refused or failed the question, or named a head whose state
  // the copy does not hold yet.
  bool remote_answered = false;
  std::string remote_revision;

  bool operator==(const BackendStatus&) const = default;
};

inline constexpr std::string_view kStatusWithoutRevisionEvent = "status emitted no revision event";

// Each kind 154 event as an entry, in order; others skipped.
std::vector<BackendStatusEntry> status_entries_from_events(std::span<const VosselEvent> events);
// (path, staged flag) of each entry with kind byte 1 and state 3.
std::vector<std::pair<std::string, bool>> conflict_paths_from_status(std::span<const BackendStatusEntry> entries);

// The relation and distance of the table: no remote information (4)
// whatever the ahead flags; 1 and 2 with the number difference (0 when
// negative, its low 32 bits otherwise).
std::pair<SyncRelation, std::uint32_t> sync_relation_of(bool remote_available, bool local_ahead, bool remote_ahead,
                                                        std::uint64_t local_number, std::uint64_t remote_number);

// Entries of deleted folders completed from the current revision's dump:
// each file under the first such folder that is not already reported gets
// an entry (no second path, the folder's staged flag, fourth flag set, kind
// 0, state 3), appended in dump order.
void expand_deleted_folders(std::vector<BackendStatusEntry>& entries,
                            const std::vector<std::pair<std::string, bool>>& folders,
                            std::span<const DumpEntry> dump);

// The status arguments: staged, the caller's scan and scopes, nothing else.
::vossel::client::repository::VosselRepositoryStatusArgs status_arguments(bool scan,
                                                                          std::vector<std::string> scopes = {});

// Runs the status call; the first kind 153 event gives the record (none:
// `Internal` "status emitted no revision event"); folders reported deleted
// as a whole are expanded from a dump of the current revision (its failure
// is returned). No flush, no retry. Cancelled: `Cancelled` at once, except
// that a scanning status, which may write, is first awaited.
// `scopes`: paths relative to the working-copy root (files or folders) that
// the status is limited to; entries outside them are not reported. Empty:
// the whole working copy.
std::expected<BackendStatus, vcs::VcsError> backend_status(const BackendReadContext& context, bool scan,
                                                           std::vector<std::string> scopes = {});

// The revision-info query, its result unchanged.
std::expected<RevisionInfo, vcs::VcsError> query_revision_info(const BackendReadContext& context,
                                                               std::string_view revision);

}  // namespace tw2::vossel
