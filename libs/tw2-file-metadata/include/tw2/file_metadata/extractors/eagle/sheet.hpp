#pragma once
// One page of an EAGLE schematic drawn through a DrawingSink: plain drawing
// and frames, placed symbols with pins and attribute texts, module blocks,
// busses, nets, junctions and labels. Page coordinates (y up) are moved by
// the page offset and handed to the sink with y down. The model is only read.

#include <cstddef>

#include "tw2/file_metadata/extractors/eagle/schematic.hpp"
#include "tw2/file_metadata/extractors/kicad/drawing_sink.hpp"

namespace tw2::file_metadata::eagle {

struct EaglePage {
  std::uint8_t scope = 0;  // 0 the schematic, 1 a module
  std::size_t module = 0;
  std::size_t sheet = 0;
  bool operator==(const EaglePage&) const = default;
};

// Draws the page; gives what the drawing left out ("layer:undefined",
// "instance:unresolved", "moduleinst:unresolved", "placeholder:unknown").
// Stops at the next element once the sink's budget has overflowed.
SkippedItems draw_eagle_page(const EagleSchematic& schematic, const EaglePage& page, double dx, double dy,
                             kicad::DrawingSink& sink);

// Row labels: A .. Z, AA, AB, ... (bijective base 26, from 1).
std::string eagle_row_label(std::size_t n);

}  // namespace tw2::file_metadata::eagle
