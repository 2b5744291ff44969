// KiCad schematics and boards read and drawn into an SVG writer (no
// rasterising), from arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "tw2/file_metadata/extractors/kicad/board_drawing.hpp"
#include "tw2/file_metadata/extractors/kicad/schematic_drawing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw2::file_metadata::kicad;
  auto root = parse_kicad_sexpr(std::span<const std::uint8_t>(data, size));
  if (!root) return 0;
  SvgWriter writer(kSchematicLayers);
  TextMeasurer measurer;
  if (head_is(*root, "kicad_sch"))
    (void)draw_kicad_schematic(*root, writer);
  else
    (void)draw_kicad_document(*root, writer, measurer);
  return 0;
}
