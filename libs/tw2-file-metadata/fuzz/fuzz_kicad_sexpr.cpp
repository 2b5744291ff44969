// The KiCad s-expression reader and its look-ups on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "tw2/file_metadata/extractors/kicad/sexpr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw2::file_metadata::kicad;
  if (auto root = parse_kicad_sexpr(std::span<const std::uint8_t>(data, size)))
    if (const SexprNode* at = find_child(*root, "paper")) (void)nth_number(*at, 0);
  return 0;
}
