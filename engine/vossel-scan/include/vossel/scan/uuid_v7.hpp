#pragma once
// Time-ordered identities (UUID version 7): 48 bits of Unix milliseconds,
// then random bits from the kernel (getrandom), with the version and variant
// fields set. New file nodes take one as their file identity.

#include <array>
#include <cstdint>

namespace vossel::scan {

using Uuid = std::array<std::uint8_t, 16>;

// A fresh identity for `unix_ms` (big-endian in bytes 0 to 5). Never fails:
// when the kernel gives no random bytes, a per-thread generator seeded from
// the clock and the thread fills them.
Uuid uuid_v7_at(std::uint64_t unix_ms);
// The same at the current time.
Uuid new_uuid_v7();

}  // namespace vossel::scan
