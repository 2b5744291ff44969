// EAGLE XML schematics read, laid out and drawn into an SVG writer.
#include <cstddef>
#include <cstdint>

#include "tw2/file_metadata/extractors/eagle/preview.hpp"
#include "tw2/file_metadata/extractors/kicad/svg_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw2::file_metadata::eagle;
  const std::span<const std::uint8_t> bytes(data, size);
  (void)sniff_eagle_xml(bytes);
  auto schematic = parse_eagle_schematic(bytes);
  // Layout and drawing need a parsed schematic, so rejected input ends here.
  if (!schematic) return 0;
  for (const auto& placed : layout_eagle_pages(*schematic, eagle_pages(*schematic))) {
    // Each placed page gets a fresh writer, so what one page draws can't use up or alter the
    // output of the next.
    tw2::file_metadata::kicad::SvgWriter writer(256);
    (void)draw_eagle_page(*schematic, placed.page, placed.dx, placed.dy, writer);
  }
  return 0;
}
