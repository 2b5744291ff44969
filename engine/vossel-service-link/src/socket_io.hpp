#pragma once
// Whole-buffer reads and writes on a blocking stream socket.

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace vossel::service_link::detail {

// Writes every byte; interrupted writes are retried, a write that takes no
// byte fails. Never raises SIGPIPE.
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes);

struct ReadOutcome {
  std::size_t filled = 0;  // bytes read before the end or the error
  std::error_code error;   // empty when `filled` reached the request or the stream ended
};
// Reads until `buffer` is full or the stream ends.
ReadOutcome read_full(int fd, std::span<std::uint8_t> buffer);

}  // namespace vossel::service_link::detail
