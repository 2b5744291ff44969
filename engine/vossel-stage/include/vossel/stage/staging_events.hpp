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

namespace vossel::stage {

inline constexpr storage::EngineEventKind kStageRequestCountEvent = storage::EngineEventKind::StageRequestCount;
inline constexpr storage::EngineEventKind kStageProgressEvent = storage::EngineEventKind::StageProgress;
inline constexpr storage::EngineEventKind kStageTallyEvent = storage::EngineEventKind::StageTally;
inline constexpr storage::EngineEventKind kStagedStateStoredEvent = storage::EngineEventKind::StagedStateStored;
inline constexpr storage::EngineEventKind kPathStagedEvent = storage::EngineEventKind::PathStaged;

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
  std::array<std::uint8_t, 16> repository{};
  std::array<std::uint8_t, 32> staged_state{};
};

// Kind 107: one path staged. `from` is the previous path of a move, empty
// otherwise; `change` is the change code (0 modified, 1 added, 2 deleted,
// 3 moved, 4 any other change).
struct PathStagedEvent {
  storage::EventText from;
  storage::EventText path;
  std::uint8_t change = 0;
};

void emit_stage_request_count(std::uint64_t paths);
void emit_stage_tally(storage::EngineEventKind kind, const std::array<std::uint64_t, 9>& counts);
void emit_staged_state_stored(const std::array<std::uint8_t, 16>& repository,
                              const std::array<std::uint8_t, 32>& staged_state);
// `change` outside 0..3 is sent as 4 (other).
void emit_path_staged(std::optional<std::string_view> from, std::string_view path, std::int32_t change);

}  // namespace vossel::stage
