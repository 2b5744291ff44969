/*
 * Converts command headers between their struct and wire bytes, and turns command ids, server
 * statuses and errors into names and text. Encoding and parsing work byte by byte with shifts, so
 * the result does not depend on the host's byte order or alignment; the two must change together,
 * since each mirrors the other's layout. The functions share no mutable state.
 */
#include "vossel/quic/command_header.hpp"

#include <array>

namespace vossel::quic {

namespace {

// Lowest byte first: 0x01020304 is written as 04 03 02 01.
void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Each byte is widened to unsigned before the shift; a plain uint8_t would promote to signed int,
// and a top byte of 0x80 or more shifted by 24 would reach the sign bit.
std::uint32_t get_u32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

}  // namespace

std::string CommandHeader::debug() const {
  return "CommandHeader { cmd: " + std::to_string(cmd) + ", error: " + (error ? "true" : "false") +
         ", size_or_status: " + std::to_string(size_or_status) + ", command_id: " + std::to_string(command_id) +
         ", session_id: " + std::to_string(session_id) + ", v4: " + (v4 ? "true" : "false") + " }";
}

std::array<std::uint8_t, kLongHeaderSize> encode_command_header(const CommandHeader& header) {
  std::array<std::uint8_t, kLongHeaderSize> out{};
  // Cuts the value to 23 bits so that it cannot spill into the error flag; kMaxPayload fits well
  // within them.
  const std::uint32_t size = header.size_or_status & kSizeOrStatusMask;
  out[0] = header.cmd;
  out[1] = static_cast<std::uint8_t>(size);
  out[2] = static_cast<std::uint8_t>(size >> 8);
  // The size's top seven bits share this byte with the flag. A size of 262,224 (0x040050) gives
  // bytes 50 00 04; status 5 with the error flag gives 05 00 80.
  out[3] = static_cast<std::uint8_t>((size >> 16) & 0x7f) | (header.error ? 0x80 : 0);
  put_u32(out.data() + 4, header.command_id);
  put_u32(out.data() + 8, header.session_id);
  return out;
}

CommandHeader parse_command_header(std::span<const std::uint8_t> bytes, std::size_t header_length) {
  CommandHeader h;
  h.cmd = bytes[0];
  h.size_or_status = static_cast<std::uint32_t>(bytes[1]) | static_cast<std::uint32_t>(bytes[2]) << 8 |
                     static_cast<std::uint32_t>(bytes[3] & 0x7f) << 16;
  h.error = (bytes[3] & 0x80) != 0;
  h.command_id = get_u32(bytes.data() + 4);
  // With the 8-byte form session_id stays 0 and v4 false, and bytes past the eighth are not read.
  if (header_length >= kLongHeaderSize) {
    h.session_id = get_u32(bytes.data() + 8);
    h.v4 = true;
  }
  return h;
}

std::string_view command_name(std::uint8_t cmd) {
  // The position is the command id, so the two empty entries hold places 4 and 5 and keep "verify"
  // at 6. A new command must go at the index of its Command value.
  static constexpr std::array<std::string_view, 15> names = {
      "authorize",     "get",          "put",           "query",      "",
      "",              "verify",       "copy",          "mutable_load", "mutable_store",
      "mutable_cas",   "get_metadata", "get_resolved", "put_resolved", "client_identify"};
  // An id can be as high as 255, so the bound is tested before indexing.
  return cmd < names.size() ? names[cmd] : std::string_view();
}

std::string QuicError::display() const {
  switch (kind) {
    case QuicErrorKind::StreamOpen: return "Failed to open bidirectional stream";
    case QuicErrorKind::ClientMessageTooBig:
      return "The client did not send the message because it is larger than the agreed chunk size";
    case QuicErrorKind::WriteChunks: return "Failed to write chunks to stream";
    case QuicErrorKind::ReadChunks: return "Failed to read chunks from stream";
    case QuicErrorKind::ServerError: return "Server returned error code " + std::to_string(status);
    case QuicErrorKind::Write: return "Failed writing command to stream";
    case QuicErrorKind::Read: return "Failed reading response from stream";
    case QuicErrorKind::CrytpoError: return "A cryptography error has occurred that cannot be retried";
    case QuicErrorKind::InvalidResponse: return "Server sent an invalid response: " + header.debug();
    case QuicErrorKind::UnexpectedCommand:
      return "Server sent an unexpected response, command not pending: " + header.debug();
    case QuicErrorKind::Terminated: return "Connection terminated";
    case QuicErrorKind::Permit: return "Failed to acquire command permit";
    case QuicErrorKind::SlowDown: return "Slow down";
    case QuicErrorKind::NotAuthorized: return "Not authorized";
    case QuicErrorKind::NotFound: return "Not found";
    case QuicErrorKind::Oversized: return "Oversized fragment rejected by server";
    case QuicErrorKind::StaleSession: return "Session not issued on this connection";
  }
  // Reached only by a value that matches no enumerator above.
  return "unknown QUIC error";
}

// The number is kept only for the default case: 7 displays as "Server returned error code 7",
// while 100 becomes SlowDown with status 0.
QuicError error_from_status(std::uint32_t status) {
  switch (status) {
    case 2: return {QuicErrorKind::NotAuthorized};
    case 4: return {QuicErrorKind::NotFound};
    case 5: return {QuicErrorKind::Oversized};
    case 100: return {QuicErrorKind::SlowDown};
    default: return {QuicErrorKind::ServerError, status};
  }
}

}  // namespace vossel::quic
