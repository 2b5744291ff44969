#pragma once
// The engine's progress event kinds that the back end turns into progress
// texts, and the payload records they carry (the engine's own, through the
// client interface).

#include <cstdint>

#include "vossel/client/events.hpp"

namespace tw2::vossel {

inline constexpr std::uint32_t kFragmentTransferProgressKind = 37;  // FragmentProgressEvent
inline constexpr std::uint32_t kFragmentUploadProgressKind = 69;    // FragmentUploadProgressEvent
inline constexpr std::uint32_t kRevertProgressKind = 99;            // ResetCounts: files reset + deleted
inline constexpr std::uint32_t kStageProgressKind = 104;            // StageTallyEvent: the sum, counts[8]
inline constexpr std::uint32_t kUnstageProgressKind = 109;          // UnstageCountersEvent: the sum, counts[4]
inline constexpr std::uint32_t kDownloadProgressKind = 135;         // CloneProgressCounters
inline constexpr std::uint32_t kCommitProcessProgressKind = 159;    // CommitProgressEvent
inline constexpr std::uint32_t kRestoreProgressKind = 172;          // FragmentProgressEvent
inline constexpr std::uint32_t kRealizeProgressKind = 180;          // RealizeProgressEvent

using ::vossel::client::CloneProgressCounters;
using ::vossel::client::CommitProgressEvent;
using ::vossel::client::FragmentProgressEvent;
using ::vossel::client::FragmentUploadProgressEvent;
using ::vossel::client::RealizeProgressEvent;
using ::vossel::client::ResetCounts;
using ::vossel::client::StageTallyEvent;
using ::vossel::client::UnstageCountersEvent;

}  // namespace tw2::vossel
