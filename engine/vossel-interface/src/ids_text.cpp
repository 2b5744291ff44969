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

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> first_bytes_of(std::vector<std::uint8_t>&& bytes) {
  std::vector<std::uint8_t> taken = std::move(bytes);
  if (taken.size() < N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy_n(taken.begin(), N, out.begin());
  return out;
}

}  // namespace

std::string fmt_hash32_hex(const Hash32& hash) { return lower_hex_of(hash); }
std::string fmt_hash32_hex(const Hash32* hash) { return lower_hex_of(*hash); }
std::string fmt_hash32_hex_alt(const Hash32& hash) { return lower_hex_of(hash); }
std::string fmt_hash32_hex_alt(const Hash32* hash) { return lower_hex_of(*hash); }
std::string fmt_id16_hex(const Id16& id) { return lower_hex_of(id); }
std::string fmt_id16_hex(const Id16* id) { return lower_hex_of(*id); }
std::string fmt_address(const Address& address) { return lower_hex_of(address.hash) + "-" + lower_hex_of(address.tail); }
std::string fmt_address(const Address* address) { return fmt_address(*address); }

std::optional<Hash32> bytes_into_hash32(std::vector<std::uint8_t>&& bytes) {
  return first_bytes_of<32>(std::move(bytes));
}

std::optional<Id16> bytes_into_id16(std::vector<std::uint8_t>&& bytes) { return first_bytes_of<16>(std::move(bytes)); }

std::shared_ptr<const std::vector<std::uint8_t>> hash32_to_bytes(const Hash32& hash) {
  return std::make_shared<const std::vector<std::uint8_t>>(hash.begin(), hash.end());
}

}  // namespace vossel::interface
