// State header: a header that decodes encodes to bytes that decode to the
// same header; anything else is refused with an error, never a crash.

#include "fuzz_input.hpp"
#include "vossel/state/headers.hpp"

using namespace vossel::state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto decoded = decode_state_header(input);
  if (!decoded) {
    if (decoded.error().display().empty()) fuzz::broken("refusal without a message");
    return 0;
  }
  if (size != kStateHeaderSize) fuzz::broken("a header of another length decoded");
  const auto encoded = encode_state_header(*decoded);
  auto again = decode_state_header(encoded);
  if (!again) fuzz::broken("an encoded header does not decode");
  StateHeader expected = *decoded;
  expected.version = kStateHeaderVersion;
  if (*again != expected) fuzz::broken("state header round trip");
  return 0;
}
