// One file-kind extractor over arbitrary file bytes. The build names the
// extractor (FM_FUZZ_HEADER, FM_FUZZ_MAKE); the first input byte picks one of
// its extensions, the rest is the file. Any answer is fine; a crash, a hang
// or memory over the limit is a finding.
#include <cstddef>
#include <cstdint>
#include <span>

#include FM_FUZZ_HEADER

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw2::file_metadata;
  static const auto extractor = FM_FUZZ_MAKE;
  static const auto extensions = extractor->extensions();
  if (size == 0 || extensions.empty()) return 0;
  const auto& extension = extensions[data[0] % extensions.size()];
  (void)extractor->extract(std::span<const std::uint8_t>(data + 1, size - 1), 256, extension, std::nullopt);
  return 0;
}
