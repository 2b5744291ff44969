#pragma once
// Excellon drill and rout files: every hole a filled circle of its tool's
// diameter, every slot (G85) and routed path a stroke of that diameter, in
// millimetres. Lenient: unknown words become messages of the layer. At most
// 2,000,000 objects and 20,000,000 path points per file.

#include <cstdint>
#include <span>
#include <string_view>

#include "tw2/file_metadata/extractors/gerber/layer.hpp"

namespace tw2::file_metadata::gerber {

// Pure; never fails (the layer may be empty).
GerberLayer read_drill_file(std::span<const std::uint8_t> bytes);
inline GerberLayer read_drill_file(std::string_view text) {
  return read_drill_file(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace tw2::file_metadata::gerber
