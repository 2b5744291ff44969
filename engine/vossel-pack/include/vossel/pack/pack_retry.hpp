#pragma once
// Which packfile I/O failures are worth another attempt, and how long to wait.

#include "vossel/base/backoff.hpp"
#include "vossel/io/io_error.hpp"

namespace vossel::pack {

// True exactly for would-block, timed-out and interrupted failures.
bool is_retryable_io_error(const io::IoError& error);

// A fresh retry record for packfile reads and writes: 10 ms doubling up to
// 10 s, jitter of half the delay (at most 100 ms), at most 100 retries.
base::RetryState packfile_retry_state();

}  // namespace vossel::pack
