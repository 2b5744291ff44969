// The preview picture embedded in a DWG file, from arbitrary file bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tw2/file_metadata/extractors/dwg_preview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tw2::file_metadata::extract_dwg_preview(std::span<const std::uint8_t>(data, size));
  return 0;
}
