#pragma once
// Decoding and checking a fragment in a storage response: the 16-byte
// `Fragment` (flags, size_payload, size_content, little-endian) and its
// payload. Every length and flag combination is checked before the payload
// is handed on.

#include <cstddef>
#include <string>
#include <string_view>

#include "vossel/transport/storage_transport.hpp"

namespace vossel::quic {

// Reads the 16 bytes at `p`.
storage::Fragment read_fragment_header(const std::uint8_t* p);

// "Fragment { flags: 1, size_payload: 2, size_content: 3 }"
std::string fragment_debug(const storage::Fragment& f);

// The checks of a fragment response (header and payload from `offset` of
// `body`) under the operation's name; the payload is copied once out of
// `body` (a shared buffer cannot hand on a part of itself).
transport::TransportResult<transport::FragmentWithPayload> check_fragment_response(std::string_view op,
                                                                                   const transport::Payload& body,
                                                                                   std::size_t offset);

}  // namespace vossel::quic
