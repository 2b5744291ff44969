#pragma once
// The write path's process-wide permit pools: the compress-task limit and
// the file-limit permits (the session's counting semaphore).

#include <cstdint>

#include "vossel/session/counting_permits.hpp"

namespace vossel::write {

// The failure of every wait for a file-limit permit that ends without one.
inline constexpr const char* kFileLimitPermitFailed = "Failed to acquire file limit permit";

// How many working files the write path reads at once in this process (the
// file-limit permits below): four per processor, 16 to 256.
std::uint32_t file_read_limit_count();

// Lowers that count to at most `ceiling` (a call's file limit); fixed when
// the permits are first used, later calls are ignored. 0: no ceiling.
void set_file_read_limit_ceiling(std::uint32_t ceiling);

}  // namespace vossel::write

namespace vossel::write::detail {

using PermitPool = session::CountingPermits;

// The compress-task limit of this process, created on first use; null when
// the configured count is 0 (no limit).
PermitPool* compress_limit();

// The file-limit semaphore of this process: `file_read_limit_count()` permits,
// one per working file being read by a write or a comparison.
PermitPool& file_limit();

}  // namespace vossel::write::detail
