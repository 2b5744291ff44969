#pragma once
// The engine events of a staging run, sent through the calling engine call's
// event channel (`emit_engine_event`: never fails, never waits; dropped
// outside an engine call or when the call's filter refuses the kind). Merge
// resolution sends the same kinds with the same payloads.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/event_payloads.hpp"

namespace vossel::stage {

inline constexpr storage::EngineEventKind kStageRequestCountEvent = storage::EngineEventKind::StageRequestCount;
inline constexpr storage::EngineEventKind kStageProgressEvent = storage::EngineEventKind::StageProgress;
inline constexpr storage::EngineEventKind kStageTallyEvent = storage::EngineEventKind::StageTally;
inline constexpr storage::EngineEventKind kStagedStateStoredEvent = storage::EngineEventKind::StagedStateStored;
inline constexpr storage::EngineEventKind kPathStagedEvent = storage::EngineEventKind::PathStaged;

using StageRequestCountEvent = storage::StageRequestCountEvent;

using StageTallyEvent = storage::StageTallyEvent;

using StagedStateStoredEvent = storage::StagedStateStoredEvent;

using PathStagedEvent = storage::PathStagedEvent;

void emit_stage_request_count(std::uint64_t paths);
void emit_stage_tally(storage::EngineEventKind kind, const std::array<std::uint64_t, 9>& counts);
void emit_staged_state_stored(const std::array<std::uint8_t, 16>& repository,
                              const std::array<std::uint8_t, 32>& staged_state);
// `change` outside 0..3 is sent as 4 (other).
void emit_path_staged(std::optional<std::string_view> from, std::string_view path, std::int32_t change);

}  // namespace vossel::stage
