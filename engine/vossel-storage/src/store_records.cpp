/*
 * Turns a store entry into its fixed-size byte record and back, and writes hashes and addresses as
 * hex text. The record holds no field names or tags, so encoding and decoding must go through the
 * fields in the same order with the same widths.
 */
#include "vossel/storage/store_records.hpp"

#include "vossel/base/byte_codec.hpp"

namespace vossel::storage {
void encode_entry(const ImmutableStoreEntry& entry, std::span<std::uint8_t, kImmutableStoreEntrySize> out) {
  base::FixedByteWriter w(out);
  w.bytes(entry.address.hash);
  w.bytes(entry.address.tail);
  w.bytes(entry.partition);
  w.u32(entry.data.flags);
  w.u32(entry.data.size_payload);
  w.u64(entry.data.size_content);
  w.u32(entry.data.pack_offset);
  w.u32(entry.data.pack_file);
  w.u64(entry.data.last_access);
}

// The reads take 32 + 16 + 16 + 4 + 4 + 8 + 4 + 4 + 8 = 96 bytes.
ImmutableStoreEntry decode_entry(std::span<const std::uint8_t, kImmutableStoreEntrySize> in) {
  base::ByteReader r(in);
  ImmutableStoreEntry entry;
  entry.address.hash = r.array<32>();
  entry.address.tail = r.array<16>();
  entry.partition = r.array<16>();
  entry.data.flags = r.u32();
  entry.data.size_payload = r.u32();
  entry.data.size_content = r.u64();
  entry.data.pack_offset = r.u32();
  entry.data.pack_file = r.u32();
  entry.data.last_access = r.u64();
  return entry;
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xAF gives "af".
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

std::string address_text(const Address& address) {
  return hex_text(address.hash) + "-" + hex_text(address.tail);
}

}  // namespace vossel::storage
