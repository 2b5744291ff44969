#pragma once
#include <cstdint>

namespace tw2::thumb_worker {

// The process's own memory in bytes: private resident pages (anonymous and
// shared-memory) plus what is swapped out, from /proc/self/status. Mapped
// library code is left out because it is shared and clean. 0 when the figure
// cannot be read.
std::uint64_t memory_footprint();

}  // namespace tw2::thumb_worker
