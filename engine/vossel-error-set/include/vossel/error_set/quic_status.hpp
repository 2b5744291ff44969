#pragma once
// The QUIC storage transport's own failure status, a 32-bit discriminant with
// values 0 to 16 in declaration order. Its messages belong to the transport.

#include <cstdint>
#include <string>

namespace vossel::error_set {

enum class QuicStatusCode : std::uint32_t {
  StreamOpen = 0,
  ClientMessageTooBig,
  WriteChunks,
  ReadChunks,
  ServerError,
  Write,
  Read,
  CrytpoError,
  InvalidResponse,
  UnexpectedCommand,
  Terminated,
  Permit,
  SlowDown,
  NotAuthorized,
  NotFound,
  Oversized,
  StaleSession,
};

struct QuicStatus {
  QuicStatusCode code = QuicStatusCode::StreamOpen;
  // The value carried by `ServerError`, `InvalidResponse` and `UnexpectedCommand`.
  std::uint32_t value = 0;

  // The variant name, with the carried value in parentheses where there is one.
  std::string debug() const;
  bool operator==(const QuicStatus&) const = default;
};

}  // namespace vossel::error_set
