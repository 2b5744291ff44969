/*
 * Translates the storage socket's handshake messages and command headers to and from bytes and
 * puts its errors into words. The client sends a 16-byte hello and gets a 24-byte welcome, which
 * is parsed first and judged afterwards by `check_uds_welcome`, so that a refusal can name what
 * was wrong. Handshake integers are little-endian on any host, while command headers go through
 * the QUIC codec. Nothing here keeps state between calls.
 */
#include "vossel/service_link/uds_frame.hpp"

#include "vossel/quic/command_header.hpp"

#include <algorithm>
#include <cstring>

namespace vossel::service_link {

namespace {

// Writes the lowest byte first whatever the host's byte order, so 0x0102 becomes 02 01. The caller
// provides sizeof(T) writable bytes.
template <class T>
void uds_put(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <class T>
T uds_get(const std::uint8_t* p) {
  T v = 0;
  // The shift promotes a 16-bit value to int, so the result is cast back to T. Bytes 02 01 give
  // 0x0002 | 0x0100 = 0x0102.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

}  // namespace

std::array<std::uint8_t, 16> uds_hello_bytes() {
  // Zero-filled, so bytes 10 to 15, which nothing below writes, go out as zeros.
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), kUdsMagic.data(), 8);
  uds_put<std::uint16_t>(out.data() + 8, kUdsVersion);
  return out;
}

// The offsets must mirror `uds_welcome_bytes`. Nothing is judged here: a wrong magic parses as
// well as a right one.
UdsWelcome parse_uds_welcome(std::span<const std::uint8_t, 24> bytes) {
  UdsWelcome w;
  std::copy_n(bytes.begin(), 8, w.magic.begin());
  w.version = uds_get<std::uint16_t>(bytes.data() + 8);
  w.interval_secs = uds_get<std::uint16_t>(bytes.data() + 10);
  w.max_message_bytes = uds_get<std::uint32_t>(bytes.data() + 12);
  w.credits = uds_get<std::uint32_t>(bytes.data() + 16);
  w.reserved = uds_get<std::uint32_t>(bytes.data() + 20);
  return w;
}

std::array<std::uint8_t, 24> uds_welcome_bytes(const UdsWelcome& w) {
  std::array<std::uint8_t, 24> out{};
  std::copy(w.magic.begin(), w.magic.end(), out.begin());
  // The width written follows from the field's type, so changing a type in `UdsWelcome` changes
  // how many bytes land at its offset.
  uds_put(out.data() + 8, w.version);
  uds_put(out.data() + 10, w.interval_secs);
  uds_put(out.data() + 12, w.max_message_bytes);
  uds_put(out.data() + 16, w.credits);
  uds_put(out.data() + 20, w.reserved);
  return out;
}

std::optional<std::string> check_uds_welcome(const UdsWelcome& w, std::string_view path) {
  // Magic comes first, then version, because the later fields have no agreed meaning until both
  // match. Credits are not judged: 0 passes and `uds_slot_count` makes one slot of it.
  if (std::string_view(reinterpret_cast<const char*>(w.magic.data()), 8) != kUdsMagic)
    return std::string(path) + " is not a Vossel storage socket";
  if (w.version != kUdsVersion)
    return std::string(path) + " speaks storage socket version " + std::to_string(w.version) + ", not " +
           std::to_string(kUdsVersion);
  if (w.max_message_bytes > kUdsMaxMessageBytes)
    return std::string(path) + " states messages of " + std::to_string(w.max_message_bytes) + " bytes, more than " +
           std::to_string(kUdsMaxMessageBytes);
  return std::nullopt;
}

// A slot index has only the low 16 bits of a request id, hence the ceiling. 0 gives 1 and 70,000
// gives 65,535.
std::uint32_t uds_slot_count(std::uint32_t credits) { return std::clamp<std::uint32_t>(credits, 1, 65'535); }

// Twice the interval with a floor of 120: 30 gives 120, 90 gives 180.
std::uint32_t uds_silence_limit(std::uint16_t interval_secs) {
  return std::max<std::uint32_t>(2u * interval_secs, 120u);
}

// 0xFFFFFFFE is the connection half of the client's `kNeverIssued`, so no connection may have it
// as its id.
std::uint32_t uds_connection_id(std::uint32_t counter) {
  if (counter == 0xFFFF'FFFEu) return 0;
  if (counter == 0xFFFF'FFFFu) return 1;
  return counter;
}

// The local socket frames its commands as the QUIC storage protocol does
// (the 12-byte form): one codec for both.
std::array<std::uint8_t, kUdsHeaderBytes> encode_uds_header(const UdsFrameHeader& h) {
  static_assert(kUdsHeaderBytes == quic::kLongHeaderSize);
  return quic::encode_command_header(
      quic::CommandHeader{h.size_or_status, h.command_id, h.session_id, h.cmd, h.error, true});
}

UdsFrameHeader parse_uds_header(std::span<const std::uint8_t, kUdsHeaderBytes> b) {
  const quic::CommandHeader c = quic::parse_command_header(b, quic::kLongHeaderSize);
  UdsFrameHeader h;
  h.cmd = c.cmd;
  h.size_or_status = c.size_or_status;
  h.error = c.error;
  h.command_id = c.command_id;
  h.session_id = c.session_id;
  return h;
}

error_set::QuicStatus uds_status_error(std::uint32_t status) {
  // The number is kept for ServerError, whose text prints it; other kinds carry 0.
  const quic::QuicError error = quic::error_from_status(status);
  return {error.kind, error.kind == error_set::QuicStatusCode::ServerError ? error.status : 0};
}

std::string quic_status_display(const error_set::QuicStatus& s) {
  using error_set::QuicStatusCode;
  switch (s.code) {
    case QuicStatusCode::StreamOpen: return "Failed to open bidirectional stream";
    case QuicStatusCode::ClientMessageTooBig:
      return "The client did not send the message because it is larger than the agreed chunk size";
    case QuicStatusCode::WriteChunks: return "Failed to write chunks to stream";
    case QuicStatusCode::ReadChunks: return "Failed to read chunks from stream";
    case QuicStatusCode::ServerError: return "Server returned error code " + std::to_string(s.value);
    case QuicStatusCode::Write: return "Failed writing command to stream";
    case QuicStatusCode::Read: return "Failed reading response from stream";
    case QuicStatusCode::CrytpoError: return "A cryptography error has occurred that cannot be retried";
    case QuicStatusCode::InvalidResponse: return "Server sent an invalid response: " + s.debug();
    case QuicStatusCode::UnexpectedCommand: return "Server sent an unexpected response, command not pending: " + s.debug();
    case QuicStatusCode::Terminated: return "Connection terminated";
    case QuicStatusCode::Permit: return "Failed to acquire command permit";
    case QuicStatusCode::SlowDown: return "Slow down";
    case QuicStatusCode::NotAuthorized: return "Not authorized";
    case QuicStatusCode::NotFound: return "Not found";
    case QuicStatusCode::Oversized: return "Oversized fragment rejected by server";
    case QuicStatusCode::StaleSession: return "Session not issued on this connection";
  }
  // Reached by a code without a case above, so that it still yields a text.
  return s.debug();
}

std::string_view storage_command_name(std::uint8_t cmd) { return quic::command_name(cmd); }

}  // namespace vossel::service_link
