#pragma once
// The frame header of the QUIC storage protocol, its command identifiers, the
// server's status codes and the protocol layer's error kinds.
//
// Wire form, little-endian: byte 0 `cmd`; bytes 1..3 bits 0..22 of
// `size_or_status` with bit 7 of byte 3 the `error` flag; bytes 4..7
// `command_id`; in the 12-byte form bytes 8..11 `session_id`. Both peers of a
// connection use one form for every frame; the storage client uses 12 bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vossel/error_set/quic_status.hpp"

namespace vossel::quic {

inline constexpr std::size_t kShortHeaderSize = 8;
inline constexpr std::size_t kLongHeaderSize = 12;
inline constexpr std::uint32_t kSizeOrStatusMask = 0x7fffff;
// The largest payload either side sends or accepts: 256 KiB plus 80.
inline constexpr std::uint32_t kMaxPayload = 262'224;

struct CommandHeader {
  std::uint32_t size_or_status = 0;  // payload length, or the status when `error`
  std::uint32_t command_id = 0;
  std::uint32_t session_id = 0;
  std::uint8_t cmd = 0;
  bool error = false;
  bool v4 = false;  // parsed from the 12-byte form

  bool operator==(const CommandHeader&) const = default;
  // "CommandHeader { cmd: 1, error: false, size_or_status: 48, command_id: 3,
  // session_id: 7, v4: true }"
  std::string debug() const;
};

// All 12 bytes; a short-form sender transmits the first 8. Only bits 0..22 of
// `size_or_status` are encoded.
std::array<std::uint8_t, kLongHeaderSize> encode_command_header(const CommandHeader& header);

// Reads a header from `bytes`, which holds at least `header_length` (8 or 12)
// bytes; with 12 it reads `session_id` and sets `v4`.
CommandHeader parse_command_header(std::span<const std::uint8_t> bytes, std::size_t header_length);

enum class Command : std::uint8_t {
  Authorize = 0,
  Get = 1,
  Put = 2,
  Query = 3,
  Verify = 6,
  Copy = 7,
  MutableLoad = 8,
  MutableStore = 9,
  MutableCas = 10,
  GetMetadata = 11,
  GetResolved = 12,
  PutResolved = 13,
  ClientIdentify = 14,
};

// "authorize", "get", ... "client_identify"; empty for 4, 5 and unknown ids.
std::string_view command_name(std::uint8_t cmd);

// The error kinds of the protocol layer, in their fixed order (the shared
// status enumeration of the engine's error sets).
using QuicErrorKind = error_set::QuicStatusCode;

struct QuicError {
  QuicError() = default;
  QuicError(QuicErrorKind k, std::uint32_t s = 0, CommandHeader h = {})  // NOLINT: a kind is an error
      : kind(k), status(s), header(h) {}

  QuicErrorKind kind = QuicErrorKind::StreamOpen;
  std::uint32_t status = 0;  // ServerError
  CommandHeader header;      // InvalidResponse, UnexpectedCommand

  // The kind's display text ("Server returned error code 7", ...).
  std::string display() const;
  bool operator==(const QuicError&) const = default;
};

// The kind a command receives for a response with `error` set: 2 NotAuthorized,
// 4 NotFound, 5 Oversized, 100 SlowDown, anything else ServerError(status).
QuicError error_from_status(std::uint32_t status);

}  // namespace vossel::quic
