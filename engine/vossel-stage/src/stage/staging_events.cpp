/*
 * Packs staging counts, identifiers and paths into typed payloads and hands each to the engine's
 * event emitter, keeping no state of its own.
 */
#include "vossel/stage/staging_events.hpp"

namespace vossel::stage {

void emit_stage_request_count(std::uint64_t paths) {
  storage::emit_engine_event(storage::make_engine_event(kStageRequestCountEvent, StageRequestCountEvent{paths}));
}

void emit_stage_tally(storage::EngineEventKind kind, const std::array<std::uint64_t, 9>& counts) {
  storage::emit_engine_event(storage::make_engine_event(kind, StageTallyEvent{counts}));
}

void emit_staged_state_stored(const std::array<std::uint8_t, 16>& repository,
                              const std::array<std::uint8_t, 32>& staged_state) {
  storage::emit_engine_event(
      storage::make_engine_event(kStagedStateStoredEvent, StagedStateStoredEvent{repository, staged_state}));
}

// Without `from`, the event keeps its default-constructed source text.
void emit_path_staged(std::optional<std::string_view> from, std::string_view path, std::int32_t change) {
  PathStagedEvent event;
  if (from) event.from = storage::EventText::copy(*from);
  event.path = storage::EventText::copy(path);
  // The range is checked before narrowing, so 256 cannot wrap round to 0. Codes 0 to 3 pass
  // unchanged; anything else, such as -1 or 7, is sent as 4.
  event.change = change >= 0 && change <= 3 ? static_cast<std::uint8_t>(change) : std::uint8_t{4};
  storage::emit_engine_event(storage::make_engine_event(kPathStagedEvent, std::move(event)));
}

}  // namespace vossel::stage
