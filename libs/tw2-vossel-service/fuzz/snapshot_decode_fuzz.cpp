// libFuzzer target: the Vossel state snapshot decoder on any bytes. A decoded
// snapshot must encode again and decode to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tw2/vossel_service/vossel_snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = tw2::vossel_service::decode_vossel_state_snapshot(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  auto encoded = tw2::vossel_service::encode_vossel_state_snapshot(*decoded);
  if (!encoded) return 0;  // a path that is not UTF-8 cannot be written back
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(encoded->data());
  auto again = tw2::vossel_service::decode_vossel_state_snapshot(std::span<const std::uint8_t>(bytes, encoded->size()));
  if (!again) std::abort();
  auto twice = tw2::vossel_service::encode_vossel_state_snapshot(*again);
  if (!twice || *twice != *encoded) std::abort();
  return 0;
}

// GCC also reports floating-point comparisons, which libFuzzer does not take.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

// The tree records' file also names thumbnails of Git objects, whose file is
// not linked here; the decoder never asks for one.
namespace tw2::git {
std::optional<std::string> version_thumbnail_key(std::string_view, std::string_view) { std::abort(); }
}  // namespace tw2::git
