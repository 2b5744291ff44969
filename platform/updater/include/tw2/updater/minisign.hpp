#pragma once
// minisign signatures (Ed25519), as the release manifest carries them: the
// public key is the base64 text of the two-line public-key file, a signature
// the base64 text of the four-line signature file. Both "Ed" (plain) and
// "ED" (BLAKE2b-512 prehashed) signatures are accepted; the trusted comment
// is checked by the global signature. Plain functions; any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tw2::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file);

// Ok when `signature` (base64 of the signature file) is the key's signature of `data`.
std::expected<void, std::string> verify_minisign(const PublicKey& key, std::string_view base64_signature,
                                                 std::string_view data);

// Helpers shared with the tests' signer.
std::expected<std::string, std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace tw2::updater
