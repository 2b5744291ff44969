/*
 * Brings the payload records that callers read into the client namespace and names the kind
 * numbers to test an event against. The using declarations make aliases, not new types, so a
 * record named through either namespace is the same type and needs no conversion. The constants
 * stand apart from the records: nothing here ties a number to its type, so a change to either has
 * to keep both in step with what the engine sends. The kinds 1, 13 and 19 are declared in
 * branch.hpp and the completion kind 2 in call.hpp.
 */
#pragma once
// The payloads of the engine events a caller of this interface reads, and
// their kinds. `event.payload_as<T>()` gives the record for an event of T's
// kind and null for any other. Every other kind's payload is the engine's
// own business.

#include <cstdint>

#include "vossel/storage/call_statistics.hpp"
#include "vossel/storage/event_payloads.hpp"

namespace vossel::client {

using ::vossel::storage::BranchListEntry;
using ::vossel::storage::BranchListPassEvent;
using ::vossel::storage::BranchListStackItem;
using ::vossel::storage::BranchListStartEvent;
using ::vossel::storage::BranchSwitchEvent;
using ::vossel::storage::CallStatisticsEvent;
using ::vossel::storage::CloneProgressCounters;
using ::vossel::storage::CommitProgressEvent;
using ::vossel::storage::FileHashEvent;
using ::vossel::storage::FragmentProgressEvent;
using ::vossel::storage::FragmentUploadEndEvent;
using ::vossel::storage::FragmentUploadProgressEvent;
using ::vossel::storage::FragmentUploadStartEvent;
using ::vossel::storage::FileHistoryEntryEvent;
using ::vossel::storage::FileInfoEvent;
using ::vossel::storage::FileWrittenEvent;
using ::vossel::storage::HistoryRevisionEvent;
using ::vossel::storage::HistoryStartEvent;
using ::vossel::storage::MetadataEntry;
using ::vossel::storage::MetadataValueType;
using ::vossel::storage::PathStagedEvent;
using ::vossel::storage::PushedRevisionEvent;
using ::vossel::storage::RenumberedRevisionEvent;
using ::vossel::storage::RealizeProgressEvent;
using ::vossel::storage::ResetCounts;
using ::vossel::storage::ResetPathEvent;
using ::vossel::storage::RevisionChangedFileEvent;
using ::vossel::storage::RevisionCommittedEvent;
using ::vossel::storage::RevisionDiffEvent;
using ::vossel::storage::RevisionIdentityEvent;
using ::vossel::storage::StagedStateStoredEvent;
using ::vossel::storage::StageRequestCountEvent;
using ::vossel::storage::StageTallyEvent;
using ::vossel::storage::StateDumpNodeEvent;
using ::vossel::storage::SyncTargetEvent;
using ::vossel::storage::UnstageCountersEvent;
using ::vossel::storage::VosselRepositoryStatusPathEventData;
using ::vossel::storage::VosselRepositoryStatusRevisionEventData;
using ::vossel::storage::VosselRepositoryStatusSizeEventData;
using ::vossel::storage::VosselRepositoryStatusSummaryEventData;

namespace event_kind {
// Has no path or revision context by kind alone: in a file history or info call an entry belongs
// to the version event before it. In the sequence 83, 3, 3, 83, 3 the first two entries describe
// the first version and the last one the second.
inline constexpr std::uint32_t kMetadataEntry = 3;
inline constexpr std::uint32_t kFragmentTransferProgress = 37;
inline constexpr std::uint32_t kFragmentUploadProgress = 69;
inline constexpr std::uint32_t kPushedRevisionKnown = 74;
inline constexpr std::uint32_t kPushedRevision = 75;
// The list is not sorted by value (14 follows 75 here, and 172 stands between 159 and 160), so
// search the whole block for a number before adding one.
inline constexpr std::uint32_t kBranchListStart = 14;
inline constexpr std::uint32_t kBranchListEntry = 15;
// Arrives with a BranchListPassEvent, despite the different wording of the constant.
inline constexpr std::uint32_t kBranchListEnd = 16;
inline constexpr std::uint32_t kFileInfo = 80;
// Hashing three files gives three of these in the order of the request's paths, so results can be
// matched by position.
inline constexpr std::uint32_t kFileHash = 82;
inline constexpr std::uint32_t kFileHistoryEntry = 83;
inline constexpr std::uint32_t kFileWritten = 84;
inline constexpr std::uint32_t kResetProgress = 99;
inline constexpr std::uint32_t kResetFinished = 100;
// Sent per path removed or renamed, so its count is not the number of paths requested.
inline constexpr std::uint32_t kResetPath = 101;
inline constexpr std::uint32_t kStageRequestCount = 103;
inline constexpr std::uint32_t kStageProgress = 104;
inline constexpr std::uint32_t kStageTally = 105;
inline constexpr std::uint32_t kStagedStateStored = 106;
inline constexpr std::uint32_t kPathStaged = 107;
// Unstaging sends kinds 108 to 111; only 109 and 110 have names here.
inline constexpr std::uint32_t kUnstageProgress = 109;
inline constexpr std::uint32_t kUnstageFinished = 110;
inline constexpr std::uint32_t kCloneProgress = 135;
inline constexpr std::uint32_t kStateDumpNode = 152;
inline constexpr std::uint32_t kStatusRevision = 153;
inline constexpr std::uint32_t kStatusPath = 154;
inline constexpr std::uint32_t kStatusSize = 155;
inline constexpr std::uint32_t kStatusSummary = 156;
inline constexpr std::uint32_t kCommitProgress = 159;
inline constexpr std::uint32_t kRestoreProgress = 172;
inline constexpr std::uint32_t kCommitProgressEnd = 160;
inline constexpr std::uint32_t kRevisionCommitted = 161;
inline constexpr std::uint32_t kRevisionIdentity = 162;
inline constexpr std::uint32_t kRevisionChangedFile = 163;
inline constexpr std::uint32_t kRevisionDiff = 164;
inline constexpr std::uint32_t kHistoryStart = 166;
inline constexpr std::uint32_t kHistoryRevision = 167;
// A branch switch sends this and 180 too, so neither kind alone tells which operation is running.
inline constexpr std::uint32_t kSyncTarget = 178;
inline constexpr std::uint32_t kRealizeProgress = 180;
inline constexpr std::uint32_t kCallStatistics = 231;
}  // namespace event_kind

}  // namespace vossel::client
