#pragma once
// Payloads of the engine events that callers outside the engine read (the
// application's back end through the client interface among them). The
// engine emits exactly these types, so `EngineEvent::payload_as<T>()` finds
// them on either side. Plain records: no engine types, no asio.
//
// Kinds, for the reader: 3 MetadataEntry; 14 BranchListStartEvent, 15
// BranchListEntry, 16 BranchListPassEvent; 77 and 78 BranchSwitchEvent; 83 FileHistoryEntryEvent, 84 FileWrittenEvent;
// 80 FileInfoEvent, 82 FileHashEvent; 99 and 100 ResetCounts, 101
// ResetPathEvent; 103 StageRequestCountEvent, 104 and 105 StageTallyEvent,
// 106 StagedStateStoredEvent, 107 PathStagedEvent; 109 and 110
// UnstageCountersEvent; 135 CloneProgressCounters; 153
// VosselRepositoryStatusRevisionEventData, 154 ...PathEventData, 155
// ...SizeEventData, 156 ...SummaryEventData; 159 and 160
// CommitProgressEvent; 161 RevisionCommittedEvent and 180
// RealizeProgressEvent (engine_events.hpp); 162 RevisionIdentityEvent, 163
// RevisionChangedFileEvent; 164 RevisionDiffEvent; 166 HistoryStartEvent,
// 167 HistoryRevisionEvent; 178 SyncTargetEvent; 37 and 172
// FragmentProgressEvent, 68 FragmentUploadStartEvent, 69
// FragmentUploadProgressEvent, 70 FragmentUploadEndEvent; 74
// RenumberedRevisionEvent, 75 PushedRevisionEvent; 232 PushStatisticsEvent.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vossel/storage/engine_events.hpp"

namespace vossel::storage {

using Id48 = std::array<std::uint8_t, 48>;
using Id32 = std::array<std::uint8_t, 32>;
using Id16 = std::array<std::uint8_t, 16>;

// The value type codes of metadata entries.
enum class MetadataValueType : std::uint32_t {
  Address = 1,  // 48 bytes: content hash and tail
  Bool = 2,     // 1 byte, non-zero is true
  Id = 3,       // 16 bytes
  Hash = 4,     // 32 bytes
  U64 = 5,      // 8 bytes
  Text = 6,     // UTF-8
  Bytes = 255,
};

// A decoded entry as callers get it (event kind 3's payload).
struct MetadataEntry {
  std::string key;
  MetadataValueType type = MetadataValueType::Bytes;
  Id48 fixed{};  // Address: 48, Id: 16, Hash: 32 bytes from the start
  bool flag = false;                     // Bool
  std::uint64_t number = 0;              // U64
  std::vector<std::uint8_t> bytes;       // Text and Bytes
  bool operator==(const MetadataEntry&) const = default;
};

// One parent in a listing: the branch first, then where it started.
struct BranchListStackItem {
  Id16 branch{};
  Id32 branch_point{};
  bool operator==(const BranchListStackItem&) const = default;
};

// Event 15.
struct BranchListEntry {
  bool remote = false;  // false: listed from the local store
  Id16 id{};
  std::string name;
  std::string category;  // empty when the blob has none
  Id32 head{};         // zero when it could not be loaded, and for archived entries
  std::vector<BranchListStackItem> stack;
  std::string creator;
  std::uint64_t created = 0;
  bool is_current = false;
  bool archived = false;
};

struct BranchListStartEvent {
  bool remote = false;
};

// Event 16: the pass has ended after `entries` kind-15 entries.
struct BranchListPassEvent {
  bool remote = false;
  std::uint64_t entries = 0;
};

struct ResetCounts {
  std::uint64_t directories_reset = 0;
  std::uint64_t directories_deleted = 0;
  std::uint64_t files_reset = 0;
  std::uint64_t files_deleted = 0;
  bool operator==(const ResetCounts&) const = default;
};

// States of the path event: 0 a file's content is restored, 2 an entry is
// removed, 3 a file is renamed to its stored name (`previous` is then set).
struct ResetPathEvent {
  EventText path;
  std::uint8_t state = 0;
  EventText previous;
};

// Kind 103: how many paths the call asked to stage.
struct StageRequestCountEvent {
  std::uint64_t paths = 0;
};

// Kinds 104 (during the run) and 105 (after it): directories modified, added,
// deleted, moved, files modified, added, deleted, moved, then their sum.
struct StageTallyEvent {
  std::array<std::uint64_t, 9> counts{};
};

// Kind 106: a staged state was stored for a repository or layer.
struct StagedStateStoredEvent {
  Id16 repository{};
  Id32 staged_state{};
};

// Kind 107: one path staged. `from` is the previous path of a move, empty
// otherwise; `change` is the change code (0 modified, 1 added, 2 deleted,
// 3 moved, 4 any other change).
struct PathStagedEvent {
  EventText from;
  EventText path;
  std::uint8_t change = 0;
};

// Kinds 109 and 110.
struct UnstageCountersEvent {
  std::array<std::uint64_t, 5> counts{};
};

// Event 135's payload and the tail of event 136: eight counters and the
// done switch, in this order.
struct CloneProgressCounters {
  std::uint64_t files_done = 0;
  std::uint64_t files_unchanged = 0;
  std::uint64_t files_replaced = 0;
  std::uint64_t files_queued = 0;
  std::uint64_t files_in_flight = 0;
  std::uint64_t content_reads_in_flight = 0;  // process-wide, at the moment of the report
  std::uint64_t bytes_written = 0;
  std::uint64_t bytes_queued = 0;
  std::uint8_t done = 0;
  bool operator==(const CloneProgressCounters&) const = default;
};

// What events 159 and 160 carry. Readers find files done and files at the
// third and fourth places and the bytes done and to do at the eighth and
// ninth, so the order is part of the wire layout.
struct CommitProgressEvent {
  std::uint64_t committed_files = 0;  // files whose node changed
  std::uint64_t deleted_non_files = 0;
  std::uint64_t finished_files = 0;  // file tasks ended
  std::uint64_t files = 0;           // files to commit: sent for fragmenting or deleted
  std::uint64_t freed_file_nodes = 0;
  std::uint64_t freed_other_nodes = 0;
  std::uint64_t committed_links = 0;
  std::uint64_t written_bytes = 0;
  std::uint64_t queued_bytes = 0;
  bool finished = false;  // the walk, fragmenting and deletions have ended

  bool operator==(const CommitProgressEvent&) const = default;
};

// Event 153's payload. Revisions are 32-byte identifiers, zero for none.
struct VosselRepositoryStatusRevisionEventData {
  Id16 repository{};
  Id16 branch{};
  EventText branch_name;
  Id32 revision{};
  std::uint64_t revision_number = 0;
  Id32 revision_staged{};
  Id32 revision_merged{};
  Id32 revision_merged_parent_branch{};
  Id32 revision_local{};
  std::uint64_t revision_local_number = 0;
  Id32 revision_remote{};
  std::uint64_t revision_remote_number = 0;
  bool is_local_ahead = false;
  bool is_remote_ahead = false;
  bool remote_available = false;
  bool remote_authorized = false;
  bool remote_branch_exist = false;

};

// Event 154's payload.
struct VosselRepositoryStatusPathEventData {
  EventText path;  // no buffer for the empty path
  std::uint64_t size = 0;
  std::uint32_t change_kind = 0;  // 1 added, 2 deleted, 3 moved, 4 copied, else 0
  std::uint32_t node_kind = 0;    // 1 file, 2 link, 0 directory
  bool staged = false;
  bool merge = false;
  bool conflict = false;
  bool unresolved_conflict = false;
  bool automerged = false;
  bool resolved_mine = false;
  bool resolved_theirs = false;
  bool dirty = false;
  EventText old_path;  // moves only
};

// Event 156's payload: the counters, read once.
struct VosselRepositoryStatusSummaryEventData {
  std::uint64_t added = 0, deleted = 0, modified = 0, moved = 0, copied = 0, hash_checks = 0, mtime_matches = 0;
  bool operator==(const VosselRepositoryStatusSummaryEventData&) const = default;
};

// Event 155's payload.
struct VosselRepositoryStatusSizeEventData {
  std::uint64_t directories = 0;
  std::uint64_t files = 0;
  bool operator==(const VosselRepositoryStatusSizeEventData&) const = default;
};

// Event 162.
struct RevisionIdentityEvent {
  Id16 repository{};
  Id32 revision{};
  std::uint64_t number = 0;
  Id32 parent{};
  Id32 record{};  // the revision metadata's address
};

// Event 163.
struct RevisionChangedFileEvent {
  EventText path;
  std::uint64_t size = 0;   // 0 for a deletion
  std::uint32_t kind = 0;   // the entry's change kind when 1 to 4, else 0
  bool flag_first = false;  // bit 0 of the entry's flags
  bool flag_second = false; // bit 1 of the entry's flags
  bool is_file = false;     // bit 0 of the node's flags
  EventText old_path;  // empty: none
};

// Event 178.
struct SyncTargetEvent {
  EventText remote;  // the connection as shown; empty without one
  Id16 repository{};
  Id16 branch{};  // the sync branch
  EventText branch_name;
  Id32 current{};
  std::uint64_t current_number = 0;
  Id32 target{};
  std::uint64_t target_number = 0;
  bool target_is_remote_latest = false;
  bool target_not_from_remote = false;  // the inverse of the target kind
  bool remote_contacted = false;
  bool remote_branch_known = false;
};

// The payload of event 164.
struct RevisionDiffEvent {
  // The change's current path (the from path of a Delete, else the to
  // path); a link pin's node path. Empty is sent as no text.
  EventText path;
  // Add, Delete, Move or Copy as their action values; 0 for every other
  // action and for link pins.
  std::uint32_t action = 0;
  std::uint8_t from_is_file = 0;  // the from node holds File; 0 without one and for pins
  std::uint8_t to_is_file = 0;
  // Files: the side's content address. Link pins: the pinned revision, then
  // the linked repository's identifier.
  Id48 from_address{};
  Id48 to_address{};
  // The from path of a Move whose from path is not empty; else no text.
  EventText previous_path;
};

// Kind 166.
struct HistoryStartEvent {
  Id16 repository{};
  Id16 branch{};  // zero when no branch is recorded
  bool operator==(const HistoryStartEvent&) const = default;
};

// Kind 167.
struct HistoryRevisionEvent {
  Id32 revision{};  // the state's reference hash
  std::uint64_t number = 0;
  Id32 parent{};        // zero for a line's first revision
  Id32 merge_parent{};  // zero unless a merge
  bool operator==(const HistoryRevisionEvent&) const = default;
};

struct FileInfoEvent {
  EventText path;  // the node's path as stored (no buffer for the root), else the requested text
  Id16 address_tail{};  // a file node's file id
  Id32 address{};                      // the node's content address (a link: the linked state)
  bool is_file = false;
  bool is_directory = false;  // a directory or link node; on disk, a directory
  bool modified = false;      // the local file differs from its node
  bool missing = false;       // the node's path is absent from the disk
  std::uint16_t untracked = 0;
  std::uint16_t mode = 0;
  std::uint64_t size = 0;  // the node's size; the root's from the tree header
  std::uint64_t local_size = 0;
  Id32 local_address{};  // the local file's content address, when known
  std::uint64_t filtered_size = 0;
};

// One hashed file: the caller's text unchanged, the size from the file's
// metadata and the 32-byte content hash.
struct FileHashEvent {
  EventText path;
  std::uint64_t size = 0;
  Id32 address{};
};

struct FileHistoryEntryEvent {
  EventText path;  // the file's path in that revision; none without a node
  Id16 repository{};
  Id32 revision{};
  std::uint64_t revision_number = 0;
  Id32 parent{};
  Id32 second_parent{};
  Id48 address{};
  std::uint64_t size = 0;
  std::uint32_t change = 0;          // the change code when it is 1 to 4, else 0
  EventText previous_path;  // a move's path before it
};

// Sent once the file is written (or would have been, in a dry run).
struct FileWrittenEvent {
  EventText output;  // the output text as given
};


// Kinds 37 (fragments transferred) and 172 (fragments restored).
struct FragmentProgressEvent {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// Kind 69: one revision's upload so far. `bytes_total` counts the bytes read
// for upload until now, so it grows with the fragments picked up.
struct FragmentUploadProgressEvent {
  Id16 repository{};
  Id16 branch{};
  std::uint64_t fragments_done = 0;
  std::uint64_t fragments_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};

// Kind 68: an upload starts: the fragments to upload or associate and those
// the server already holds.
struct FragmentUploadStartEvent {
  Id16 repository{};
  Id16 branch{};
  std::uint64_t fragments_total = 0;
  std::uint64_t fragments_held = 0;
};

// Kind 70: an upload ended: the fragments and the bytes uploaded.
struct FragmentUploadEndEvent {
  Id16 repository{};
  Id16 branch{};
  std::uint64_t fragments_done = 0;
  std::uint64_t bytes_done = 0;
};

// Kind 74: the server took a pushed revision under an id of its own.
struct RenumberedRevisionEvent {
  Id16 repository{};
  Id16 branch{};
  Id32 revision{};  // the server's id
  Id32 pushed{};    // the local revision that was pushed
  std::uint64_t revision_number = 0;
};

// Kind 75: the branch's latest on the server after a push of `pushed`;
// `server_merged` when the server merged it, making `revision` a new one.
struct PushedRevisionEvent {
  Id16 repository{};
  Id16 branch{};
  Id32 revision{};
  Id32 pushed{};
  std::uint64_t revision_number = 0;
  EventText message;
  std::uint8_t server_merged = 0;
};

// Kind 232: a push's statistics, sent once per push.
struct PushStatisticsEvent {
  std::uint64_t fragments_already_stored = 0;
  std::uint64_t fragments_copied = 0;
  std::uint64_t fragments_put = 0;
  bool operator==(const PushStatisticsEvent&) const = default;
};

// Kinds 77 (the switch's target) and 78 (the branch switched to).
struct BranchSwitchEvent {
  Id16 branch{};
  EventText branch_name;  // empty when the name is
  Id32 new_local_latest{};
  Id32 remote_latest{};
  Id32 target{};
  bool remote_sync = false;  // the switch follows the server's line
};

}  // namespace vossel::storage
