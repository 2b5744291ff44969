#pragma once
// The records every part of the immutable store shares: the 48-byte content
// address, the 16-byte partition, the 32-byte index data of a stored payload
// and the 96-byte index entry, with their fixed little-endian forms.
//
// Byte strings compare as unsigned bytes; entries order by hash, then
// partition, then tail. Plain values, no locking.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/storage/fragment_header.hpp"

namespace vossel::storage {

// What the local stores return on failure.
using StoreError = error_set::DataStoreError;

using Hash32 = std::array<std::uint8_t, 32>;
using Id16 = std::array<std::uint8_t, 16>;

// A partition of the index, chosen by the caller.
using Partition = Id16;

// BLAKE3 hash of the payload followed by a 16-byte tail chosen by the writer
// (the same for every fragment of one content tree).
struct Address {
  Hash32 hash{};
  Id16 tail{};

  auto operator<=>(const Address&) const = default;
  bool operator==(const Address&) const = default;
};
inline constexpr std::size_t kAddressSize = 48;

// The all-zero hash names no content (an empty file's address uses it); no
// fragment is ever stored under it.
inline bool is_zero_hash(const Hash32& hash) {
  for (const std::uint8_t b : hash)
    if (b != 0) return false;
  return true;
}
inline constexpr const char* kZeroSizeOrHash = "zero size or zero hash buffers can not be stored";

// Flag bits of `Fragment::flags` and `ImmutableData::flags` beyond the
// compression bits of fragment_header.hpp.
inline constexpr std::uint32_t kFlagObliterated = 0x100;      // tombstone: lookups see nothing
inline constexpr std::uint32_t kFlagServerManaged = 0x200;    // refused on ingress
inline constexpr std::uint32_t kFlagCacheMarked = 0x10000;    // readers in cache-marked-only mode cache it
inline constexpr std::uint32_t kFlagWriterMark = 0x20000;     // set by the writer, carried unchanged
inline constexpr std::uint32_t kFlagWriterBits = kFlagCacheMarked | kFlagWriterMark;
inline constexpr std::uint32_t kFlagEvictable = 0x40000;
inline constexpr std::uint32_t kFlagEvictableCarry = 0x80000;
inline constexpr std::uint32_t kFlagPresent = 0x100000;       // set exactly when pack_file != 0
inline constexpr std::uint32_t kFlagServerManagedB = 0x200000;

// What one write asks of every fragment it stores.
struct FragmentWriteFlags {
  bool writer_mark = false;   // sets kFlagWriterMark
  bool cache_marked = false;  // sets kFlagCacheMarked, and keeps payloads in the local store
  bool keep_local = false;    // keeps payloads in the local store without marking them

  std::uint32_t fragment_flags() const {
    return (writer_mark ? kFlagWriterMark : 0u) | (cache_marked ? kFlagCacheMarked : 0u);
  }
  bool keep_payload_locally() const { return cache_marked || keep_local; }
};

// Index data of a stored payload: the fragment header plus where the payload
// lies. pack_file numbers the group's packfiles from 1; 0 means the payload is
// not stored locally. last_access is in whole seconds since the Unix epoch.
struct ImmutableData {
  std::uint32_t flags = 0;
  std::uint32_t size_payload = 0;
  std::uint64_t size_content = 0;
  std::uint32_t pack_offset = 0;
  std::uint32_t pack_file = 0;
  std::uint64_t last_access = 0;

  Fragment header() const { return Fragment{flags, size_payload, size_content}; }
  bool operator==(const ImmutableData&) const = default;
};
inline constexpr std::size_t kImmutableDataSize = 32;

// One index entry: 48-byte address, 16-byte partition, 32-byte data.
struct ImmutableStoreEntry {
  Address address;
  Partition partition{};
  ImmutableData data;

  bool operator==(const ImmutableStoreEntry&) const = default;
};
inline constexpr std::size_t kImmutableStoreEntrySize = 96;

// How far a lookup key matched the index.
enum class MatchLevel : std::uint8_t { MatchNone = 0, MatchHash = 1, MatchPartition = 2, MatchFull = 3 };

// Index order: hash, then partition, then tail, bytewise.
inline std::strong_ordering compare_index_key(const Hash32& hash_a, const Partition& part_a, const Id16& tail_a,
                                              const Hash32& hash_b, const Partition& part_b, const Id16& tail_b) {
  if (auto c = hash_a <=> hash_b; c != 0) return c;
  if (auto c = part_a <=> part_b; c != 0) return c;
  return tail_a <=> tail_b;
}
inline std::strong_ordering compare_index_key(const ImmutableStoreEntry& a, const ImmutableStoreEntry& b) {
  return compare_index_key(a.address.hash, a.partition, a.address.tail, b.address.hash, b.partition,
                           b.address.tail);
}

// The 96-byte little-endian form: hash, tail, partition, flags, size_payload,
// size_content, pack_offset, pack_file, last_access.
void encode_entry(const ImmutableStoreEntry& entry, std::span<std::uint8_t, kImmutableStoreEntrySize> out);
// Reads exactly 96 bytes; every field is taken as stored (range checks are
// the reader's business).
ImmutableStoreEntry decode_entry(std::span<const std::uint8_t, kImmutableStoreEntrySize> in);

// Lower-case hex of the hash, "-", lower-case hex of the tail (97 chars).
std::string address_text(const Address& address);
// Lower-case hex of any byte string.
std::string hex_text(std::span<const std::uint8_t> bytes);

}  // namespace vossel::storage
