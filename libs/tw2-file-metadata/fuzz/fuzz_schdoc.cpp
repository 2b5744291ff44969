// Altium schematic records and their SVG document, from arbitrary stream
// bytes; the compound-file layer is libgsf's.
#include <cstddef>
#include <cstdint>

#include "tw2/file_metadata/extractors/schdoc/schdoc_preview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw2::file_metadata::schdoc;
  const auto records = read_schdoc_records(std::span<const std::uint8_t>(data, size));
  (void)draw_schdoc(records, 256);
  return 0;
}
