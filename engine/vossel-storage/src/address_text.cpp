/*
 * Turns hex text into fixed-size binary values and words the reasons for a refusal. The parsers
 * share one template that wants exactly two digits per byte, and the address parser adds an
 * optional second part after a dash. Errors are returned as values, and the first one found ends
 * the parse.
 */
#include "vossel/storage/address_text.hpp"

#include <array>

namespace vossel::storage {
namespace {

int either_case_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, HexError> decode_exact_hex(std::string_view text) {
  // Checked before any digit is read, so the indexing below stays in bounds. Odd-length text
  // therefore yields InvalidStringLength here, not OddLength.
  if (text.size() != 2 * N) return std::unexpected(HexError{HexError::Kind::InvalidStringLength});
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const int high = either_case_hex_digit(text[2 * i]);
    if (high < 0) return std::unexpected(HexError{HexError::Kind::InvalidCharacter, text[2 * i], 2 * i});
    const int low = either_case_hex_digit(text[2 * i + 1]);
    if (low < 0) return std::unexpected(HexError{HexError::Kind::InvalidCharacter, text[2 * i + 1], 2 * i + 1});
    // For "a7", high is 10 and low is 7, giving (10 << 4) | 7 = 167.
    out[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return out;
}

}  // namespace

std::string HexError::display() const {
  switch (kind) {
    case Kind::InvalidCharacter:
      return "Invalid character '" + std::string(1, character) + "' at position " + std::to_string(index);
    case Kind::OddLength:
      return "Odd number of digits";
    case Kind::InvalidStringLength:
      break;
  }
  return "Invalid string length";
}

std::expected<Id16, HexError> parse_id16_hex(std::string_view text) { return decode_exact_hex<16>(text); }

std::expected<Hash32, HexError> parse_hash32_hex(std::string_view text) { return decode_exact_hex<32>(text); }

std::expected<Address, HexError> parse_dash_separated_ids(std::string_view text) {
  const std::size_t dash = text.find('-');
  Address address{};
  // Without a dash the whole text must be the 64-digit hash, and the tail keeps its initial value.
  if (dash == std::string_view::npos) {
    auto hash = parse_hash32_hex(text);
    if (!hash) return std::unexpected(hash.error());
    address.hash = *hash;
    return address;
  }
  const std::string_view id_text = text.substr(dash + 1);
  if (id_text.find('-') != std::string_view::npos)
    return std::unexpected(HexError{HexError::Kind::InvalidStringLength});
  auto hash = parse_hash32_hex(text.substr(0, dash));
  if (!hash) return std::unexpected(hash.error());
  // An index in this error counts from the start of the id part, not of the whole text.
  auto id = parse_id16_hex(id_text);
  if (!id) return std::unexpected(id.error());
  address.hash = *hash;
  address.tail = *id;
  return address;
}

}  // namespace vossel::storage
