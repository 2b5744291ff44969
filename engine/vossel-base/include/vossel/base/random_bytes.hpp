#pragma once
// Random bytes from the kernel for identities (node ids, UUIDs), drawn from a
// small per-thread pool so that making many of them costs one system call
// per few hundred instead of one (or a trapping CPU probe) each.

#include <cstdint>
#include <span>

namespace vossel::base {

// Fills `out` with random bytes. Should the kernel refuse (no entropy yet,
// or no getrandom), a generator seeded from the clock and the thread takes
// over: identities must stay distinct, they need not be secret.
void fill_random(std::span<std::uint8_t> out);

}  // namespace vossel::base
