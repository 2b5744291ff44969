#pragma once
// Reading content hashes, identifiers and addresses from hexadecimal text,
// either case. Here rather than in the interface records so the engine's own
// operations read address texts by the same rules the interface does.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vossel/storage/store_records.hpp"

namespace vossel::storage {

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

}  // namespace vossel::storage
