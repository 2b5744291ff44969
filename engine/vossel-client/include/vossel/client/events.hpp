#pragma once
// The payloads of the engine events a caller of this interface reads, and
// their kinds. `event.payload_as<T>()` gives the record for an event of T's
// kind and null for any other. Every other kind's payload is the engine's
// own business.

#include <cstdint>

#include "vossel/storage/call_statistics.hpp"
#include "vossel/storage/event_payloads.hpp"

namespace vossel::client {

using storage::BranchListEntry;
using storage::BranchListPassEvent;
using storage::BranchListStackItem;
using storage::CallStatisticsEvent;
using storage::CloneProgressCounters;
using storage::CommitProgressEvent;
using storage::FileHashEvent;
using storage::FragmentProgressEvent;
using storage::FragmentUploadProgressEvent;
using storage::FileHistoryEntryEvent;
using storage::FileInfoEvent;
using storage::FileWrittenEvent;
using storage::HistoryRevisionEvent;
using storage::HistoryStartEvent;
using storage::MetadataEntry;
using storage::MetadataValueType;
using storage::PathStagedEvent;
using storage::RealizeProgressEvent;
using storage::ResetCounts;
using storage::ResetPathEvent;
using storage::RevisionChangedFileEvent;
using storage::RevisionCommittedEvent;
using storage::RevisionDiffEvent;
using storage::RevisionIdentityEvent;
using storage::StagedStateStoredEvent;
using storage::StageRequestCountEvent;
using storage::StageTallyEvent;
using storage::StateDumpNodeEvent;
using storage::SyncTargetEvent;
using storage::UnstageCountersEvent;
using storage::VosselRepositoryStatusPathEventData;
using storage::VosselRepositoryStatusRevisionEventData;
using storage::VosselRepositoryStatusSizeEventData;
using storage::VosselRepositoryStatusSummaryEventData;

namespace event_kind {
inline constexpr std::uint32_t kMetadataEntry = 3;
inline constexpr std::uint32_t kFragmentTransferProgress = 37;
inline constexpr std::uint32_t kFragmentUploadProgress = 69;
inline constexpr std::uint32_t kBranchListStart = 14;
inline constexpr std::uint32_t kBranchListEntry = 15;
inline constexpr std::uint32_t kBranchListEnd = 16;
inline constexpr std::uint32_t kFileInfo = 80;
inline constexpr std::uint32_t kFileHash = 82;
inline constexpr std::uint32_t kFileHistoryEntry = 83;
inline constexpr std::uint32_t kFileWritten = 84;
inline constexpr std::uint32_t kResetProgress = 99;
inline constexpr std::uint32_t kResetFinished = 100;
inline constexpr std::uint32_t kResetPath = 101;
inline constexpr std::uint32_t kStageRequestCount = 103;
inline constexpr std::uint32_t kStageProgress = 104;
inline constexpr std::uint32_t kStageTally = 105;
inline constexpr std::uint32_t kStagedStateStored = 106;
inline constexpr std::uint32_t kPathStaged = 107;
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
inline constexpr std::uint32_t kSyncTarget = 178;
inline constexpr std::uint32_t kRealizeProgress = 180;
inline constexpr std::uint32_t kCallStatistics = 231;
}  // namespace event_kind

}  // namespace vossel::client
