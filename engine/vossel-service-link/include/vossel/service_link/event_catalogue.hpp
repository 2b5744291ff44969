#pragma once
// The catalogue of the engine's event kinds 0 to 245: each kind's name and the
// layout of its payload record, fields in wire order (which is also their
// order in the decoded record). Every kind carries at least one field.

#include <cstdint>
#include <string_view>

#include "vossel/service_link/wire_value.hpp"

namespace vossel::service_link {

inline constexpr std::uint32_t kEventKindCount = 246;

// Kinds the client builds itself or looks for.
inline constexpr std::uint32_t kErrorMessageKind = 1;
inline constexpr std::uint32_t kCallFinishedKind = 2;
inline constexpr std::uint32_t kLogMessageKind = 4;
inline constexpr std::uint32_t kEventBlobViewKinds[] = {197, 236};

// "LogMessage" for 4, "Event0" for 0; empty beyond 245.
std::string_view event_kind_name(std::uint32_t kind);
// The layout notation of the kind (wire_value.hpp's parse_field_list).
std::string_view event_kind_notation(std::uint32_t kind);
// The parsed layout; empty beyond 245.
const FieldList& event_kind_fields(std::uint32_t kind);

}  // namespace vossel::service_link
