#pragma once
// Base64 in the two alphabets of RFC 4648: the standard one with "=" padding
// (sealed tokens, Basic credentials) and base64url without padding (JWS).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vossel::auth {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Accepts only canonical input: length a multiple of 4, padding only at the
// end, zero trailing bits. Nullopt otherwise.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Unpadded base64url; "=" and a length of 1 mod 4 are refused, and so are
// non-zero trailing bits.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vossel::auth
