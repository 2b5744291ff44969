#pragma once
// Text and byte forms of the engine's names: 32-byte content hashes, 16-byte
// identifiers (repositories, branches, instances) and 48-byte addresses (a
// hash followed by an identifier). Text is lowercase hexadecimal when written
// and either case when read; an address is "<hash>-<identifier>" (97
// characters). Pure functions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/storage/store_records.hpp"

namespace vossel::interface {

using storage::Address;
using Hash32 = std::array<std::uint8_t, 32>;
using Id16 = std::array<std::uint8_t, 16>;

// Why a text is not hexadecimal of the expected size.
struct HexError {
  enum class Kind : std::uint8_t { InvalidCharacter, OddLength, InvalidStringLength };
  Kind kind = Kind::InvalidStringLength;
  char character = 0;     // InvalidCharacter: the character
  std::size_t index = 0;  // InvalidCharacter: its index in the text
  bool operator==(const HexError&) const = default;
  // "Invalid character 'g' at position 5", "Odd number of digits",
  // "Invalid string length".
  std::string display() const;
};

std::string fmt_hash32_hex(const Hash32& hash);
std::string fmt_hash32_hex(const Hash32* hash);
std::string fmt_hash32_hex_alt(const Hash32& hash);
std::string fmt_hash32_hex_alt(const Hash32* hash);
std::string fmt_id16_hex(const Id16& id);
std::string fmt_id16_hex(const Id16* id);
std::string fmt_address(const Address& address);
std::string fmt_address(const Address* address);

// Exactly 32 characters (else InvalidStringLength, before any character is
// looked at), decoded in pairs; any character outside 0-9, a-f, A-F is
// InvalidCharacter with that character and its index.
std::expected<Id16, HexError> parse_id16_hex(std::string_view text);
// The same with exactly 64 characters.
std::expected<Hash32, HexError> parse_hash32_hex(std::string_view text);

// Splits at every "-": one part is a hash with an all-zero identifier, two are
// hash and identifier, three or more are InvalidStringLength. The first
// failing part's error is returned.
std::expected<Address, HexError> parse_dash_separated_ids(std::string_view text);

// A received byte field: its first 32 (16) bytes when it holds at least that
// many, further bytes ignored; none when shorter. The buffer is taken and
// released either way.
std::optional<Hash32> bytes_into_hash32(std::vector<std::uint8_t>&& bytes);
std::optional<Id16> bytes_into_id16(std::vector<std::uint8_t>&& bytes);

// A new shared buffer holding a copy of the hash, for a message field.
std::shared_ptr<const std::vector<std::uint8_t>> hash32_to_bytes(const Hash32& hash);

}  // namespace vossel::interface
