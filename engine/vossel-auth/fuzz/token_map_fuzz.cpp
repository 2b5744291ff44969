// libFuzzer: the token map file's reader; what it reads must write back and
// read again to the same map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vossel/auth/token_map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto map = vossel::auth::parse_token_map(text);
  if (!map) return 0;
  auto again = vossel::auth::parse_token_map(vossel::auth::serialize_token_map(*map));
  if (!again || *again != *map) std::abort();
  return 0;
}
