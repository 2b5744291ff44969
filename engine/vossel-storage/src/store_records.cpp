#include "vossel/storage/store_records.hpp"

namespace vossel::storage {
namespace {

void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* in) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}
std::uint64_t get_u64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

}  // namespace

void encode_entry(const ImmutableStoreEntry& entry, std::span<std::uint8_t, kImmutableStoreEntrySize> out) {
  std::uint8_t* p = out.data();
  std::memcpy(p, entry.address.hash.data(), 32);
  std::memcpy(p + 32, entry.address.tail.data(), 16);
  std::memcpy(p + 48, entry.partition.data(), 16);
  put_u32(p + 64, entry.data.flags);
  put_u32(p + 68, entry.data.size_payload);
  put_u64(p + 72, entry.data.size_content);
  put_u32(p + 80, entry.data.pack_offset);
  put_u32(p + 84, entry.data.pack_file);
  put_u64(p + 88, entry.data.last_access);
}

ImmutableStoreEntry decode_entry(std::span<const std::uint8_t, kImmutableStoreEntrySize> in) {
  const std::uint8_t* p = in.data();
  ImmutableStoreEntry entry;
  std::memcpy(entry.address.hash.data(), p, 32);
  std::memcpy(entry.address.tail.data(), p + 32, 16);
  std::memcpy(entry.partition.data(), p + 48, 16);
  entry.data.flags = get_u32(p + 64);
  entry.data.size_payload = get_u32(p + 68);
  entry.data.size_content = get_u64(p + 72);
  entry.data.pack_offset = get_u32(p + 80);
  entry.data.pack_file = get_u32(p + 84);
  entry.data.last_access = get_u64(p + 88);
  return entry;
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

std::string address_text(const Address& address) {
  return hex_text(address.hash) + "-" + hex_text(address.tail);
}

}  // namespace vossel::storage
