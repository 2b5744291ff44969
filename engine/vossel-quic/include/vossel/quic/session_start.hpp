#pragma once
// The start of a storage session on the wire, shared by every client that
// speaks the storage protocol (over QUIC and over the local storage socket):
// the body of the "authorize" command that starts a session and the reading
// of its answer.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vossel/transport/storage_transport.hpp"

namespace vossel::quic {

inline constexpr std::size_t kMaxSessionKey = 255;
inline constexpr std::size_t kMaxSessionToken = 65'535;

// The body: operation 0, the context, the key with its one-byte length and
// the token with its two-byte little-endian length. The caller keeps the key
// within 255 and the token within 65,535 bytes.
std::vector<std::uint8_t> encode_session_start(const storage::Id16& context, std::string_view key,
                                               std::string_view token);

// A key that fits the one-byte length field; a longer one is refused, since
// cutting it would start a session for another key.
transport::TransportResult<void> check_session_key(std::string_view key);

// The body after the length checks (key first, then token).
transport::TransportResult<std::vector<std::uint8_t>> build_session_start(const storage::Id16& context,
                                                                          std::string_view key,
                                                                          std::string_view token);

// The server's session id from the start's answer, which is exactly 4 bytes
// (unsigned, little-endian).
transport::TransportResult<std::uint32_t> read_session_start_answer(std::span<const std::uint8_t> answer);

}  // namespace vossel::quic
