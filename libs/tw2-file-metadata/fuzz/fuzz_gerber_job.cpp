// Job-file parsing on arbitrary bytes (the files it names are not read).
#include <cstddef>
#include <cstdint>

#include "tw2/file_metadata/extractors/gerber/board_job.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tw2::file_metadata::gerber::parse_gerber_job(std::span<const std::uint8_t>(data, size));
  return 0;
}
