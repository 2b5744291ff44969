/*
 * Builds version 7 UUIDs: the low 48 bits of the millisecond time fill bytes 0 to 5, high byte
 * first, so later milliseconds sort higher bytewise; random bits fill the rest.
 */
#include "vossel/scan/uuid_v7.hpp"

#include <chrono>
#include <cstring>
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/random_bytes.hpp"

namespace vossel::scan {

Uuid uuid_v7_at(std::uint64_t unix_ms) {
  Uuid out{};
  std::uint8_t random[10];
  base::fill_random(random);
  for (int i = 0; i < 6; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(unix_ms >> (8 * (5 - i)));
  std::memcpy(out.data() + 6, random, sizeof random);
  // Done after the copy, as both lines keep the low random bits.
  out[6] = static_cast<std::uint8_t>(0x70 | (out[6] & 0x0F));
  out[8] = static_cast<std::uint8_t>(0x80 | (out[8] & 0x3F));
  return out;
}

Uuid new_uuid_v7() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return uuid_v7_at(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
}

}  // namespace vossel::scan
