#include "vossel/interface/ids_text.hpp"

#include <span>

namespace vossel::interface {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string lower_hex_of(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, HexError> decode_exact_hex(std::string_view text) {
  if (text.size() != 2 * N) return std::unexpected(HexError{HexError::Kind::InvalidStringLength});
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const int high = hex_digit_value(text[2 * i]);
    if (high < 0) return std::unexpected(HexError{HexError::Kind::InvalidCharacter, text[2 * i], 2 * i});
    const int low = hex_digit_value(text[2 * i + 1]);
    if (low < 0) return std::unexpected(HexError{HexError::Kind::InvalidCharacter, text[2 * i + 1], 2 * i + 1});
    out[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return out;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> first_bytes_of(std::vector<std::uint8_t>&& bytes) {
  std::vector<std::uint8_t> taken = std::move(bytes);
  if (taken.size() < N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy_n(taken.begin(), N, out.begin());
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

std::string fmt_hash32_hex(const Hash32& hash) { return lower_hex_of(hash); }
std::string fmt_hash32_hex(const Hash32* hash) { return lower_hex_of(*hash); }
std::string fmt_hash32_hex_alt(const Hash32& hash) { return lower_hex_of(hash); }
std::string fmt_hash32_hex_alt(const Hash32* hash) { return lower_hex_of(*hash); }
std::string fmt_id16_hex(const Id16& id) { return lower_hex_of(id); }
std::string fmt_id16_hex(const Id16* id) { return lower_hex_of(*id); }
std::string fmt_address(const Address& address) { return lower_hex_of(address.hash) + "-" + lower_hex_of(address.tail); }
std::string fmt_address(const Address* address) { return fmt_address(*address); }

std::expected<Id16, HexError> parse_id16_hex(std::string_view text) { return decode_exact_hex<16>(text); }

std::expected<Hash32, HexError> parse_hash32_hex(std::string_view text) { return decode_exact_hex<32>(text); }

std::expected<Address, HexError> parse_dash_separated_ids(std::string_view text) {
  const std::size_t dash = text.find('-');
  Address address{};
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
  auto id = parse_id16_hex(id_text);
  if (!id) return std::unexpected(id.error());
  address.hash = *hash;
  address.tail = *id;
  return address;
}

std::optional<Hash32> bytes_into_hash32(std::vector<std::uint8_t>&& bytes) {
  return first_bytes_of<32>(std::move(bytes));
}

std::optional<Id16> bytes_into_id16(std::vector<std::uint8_t>&& bytes) { return first_bytes_of<16>(std::move(bytes)); }

std::shared_ptr<const std::vector<std::uint8_t>> hash32_to_bytes(const Hash32& hash) {
  return std::make_shared<const std::vector<std::uint8_t>>(hash.begin(), hash.end());
}

}  // namespace vossel::interface
