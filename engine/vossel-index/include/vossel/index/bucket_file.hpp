#pragma once
// The bucket file of the immutable index: decoding every readable version,
// the crash repair of entries whose payload lies past the end of a packfile,
// and the header of a file to write. Pure functions over bytes; no I/O.
//
// Layout (little-endian):
//   0   u32 version (1..5 readable; 4 or 5 written)
//   4   u32 pack-length word: bit 31 section present, bits 24-30 record count k,
//       bits 0-23 the first record's packfile id (0 when k = 0)
//   8   u32 entry count n
//   12  u32 the first record's packfile length (0 when k = 0)
//   16  n u32 positions in index order (hash, partition, tail)
//   ... n entries: 96 bytes each (versions 4, 5) or 88 bytes without
//       last_access (versions 1-3, followed by filler up to 100 or 96 bytes
//       per entry, which is not read)
//   16 + 100n  versions 4, 5: records 2..k, each u32 id + u32 length
// A record (id, length) is the length the packfile had when the bucket was
// written; only packfiles that were still writable are recorded.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/base/bucket_table.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::index {

inline constexpr std::size_t kBucketHeaderSize = 16;
inline constexpr std::uint32_t kMaxPackLengthRecords = 13;
inline constexpr std::uint32_t kPackSectionBit = 0x80000000u;

// What the index needs to know of one packfile of the group: its id
// (1-based), a length (the length when the store opened it, for loading; the
// current length, for writing) and whether it is sealed (no longer written).
struct PackfileLength {
  std::uint32_t id = 0;
  std::uint64_t length = 0;
  bool sealed = false;
};

struct PackLengthRecord {
  std::uint32_t id = 0;
  std::uint32_t length = 0;
  bool operator==(const PackLengthRecord&) const = default;
};

enum class PackSection : std::uint8_t {
  Absent,    // bit 31 clear: nothing to check
  Records,   // `records` holds the k records (none when k = 0: every payload was synced)
  Unusable,  // bit 31 set but the trailing bytes do not match k: repair every entry
};

struct DecodedBucket {
  std::uint32_t version = 0;
  base::ImmutableBucketTable table;
  PackSection section = PackSection::Absent;
  std::vector<PackLengthRecord> records;
};

enum class BucketFileProblem : std::uint8_t {
  Corrupt,       // the bucket is damaged: set it aside and go on with an empty one
  Incompatible,  // written by a newer format: refuse, leave the file alone
};

struct BucketFileError {
  BucketFileProblem problem = BucketFileProblem::Corrupt;
  std::string message;
};

// Bytes per entry that the count check of `version` (1..5) uses: 100 for
// versions 1, 4 and 5, 96 for 2 and 3.
std::uint32_t bucket_entry_stride(std::uint32_t version);

// Decodes a whole bucket file. `path_text` only goes into messages. Every
// length is checked before it is used; the positions must be a permutation of
// 0..n-1 listing the entries in index order, or the file is Corrupt.
std::expected<DecodedBucket, BucketFileError> decode_bucket_file(std::span<const std::uint8_t> bytes,
                                                                 std::string_view path_text);

// Clears the payload location (pack_offset, pack_file, flag bit 20) of every
// entry that ends past the open length of its packfile (0 for an id the group
// does not have), when the recorded lengths show a packfile shorter than when
// the bucket was written or the section is unusable. Returns the number of
// entries cleared.
std::uint64_t repair_bucket(DecodedBucket& bucket, std::span<const PackfileLength> open_lengths);

// The header and trailing records of a bucket file of `count` entries that
// records the unsealed packfiles of `packfiles` (taken in id order). nullopt
// when they cannot be recorded (more than 13, or a first id of 2^24 or more):
// the writer must then make every packfile durable and use synced_bucket_header.
struct BucketHeaderPlan {
  std::array<std::uint8_t, kBucketHeaderSize> header{};
  std::vector<std::uint8_t> trailing;
};
std::optional<BucketHeaderPlan> plan_bucket_header(std::uint32_t version, std::uint32_t count,
                                                   std::span<const PackfileLength> packfiles);
// Section present with k = 0: every payload the entries name is on disk.
BucketHeaderPlan synced_bucket_header(std::uint32_t version, std::uint32_t count);

// Entry <-> table item (the same 96 bytes).
base::ImmutableItem item_from_entry(const storage::ImmutableStoreEntry& entry);
storage::ImmutableStoreEntry entry_from_item(const base::ImmutableItem& item);

}  // namespace vossel::index
