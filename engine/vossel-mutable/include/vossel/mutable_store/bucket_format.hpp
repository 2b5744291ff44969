#pragma once
// The mutable store's on-disk names and its bucket file format.
//
//   <store root>/"mutable"/"version"              u32 store version
//   <store root>/"mutable"/"index"/XY/"index_"AB  bucket AB of group XY
//   ... "level", "level.pending", ".new", ".tmp"  as for the immutable index
//
// Bucket file, little-endian:
//   offset 0   u32 version (2 or 3 when written)
//   offset 4   u32 0
//   offset 8   u32 count
//   offset 12  u32 0
//   offset 16  count x u32 sorted index (positions ordered by key, partition)
//   then       count x 80-byte entries (partition 16, key 32, value 32)
//
// Pure functions; no locking.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "vossel/base/bucket_table.hpp"

namespace vossel::mutable_store {

enum class MutableStoreVersion : std::uint32_t { Initial = 1, TypedItems = 2, LazyFanOut = 3 };
std::string_view version_name(MutableStoreVersion version);

using Key32 = base::Key32;
using Value32 = base::BucketValue;
using Partition16 = base::Key16;

inline constexpr std::size_t kBucketHeaderSize = 16;
inline constexpr std::size_t kEntrySize = 80;
inline constexpr std::size_t kBytesPerEntry = 84;
// One first read of this size covers a bucket of up to 3,120 entries.
inline constexpr std::size_t kBucketReadWindow = 262144;

// The bucket of `key` in a group of `bucket_count` buckets (a power of two
// from 1 to 256): the top log2(count) bits of key byte 1; 0 below 2 buckets.
std::uint32_t bucket_index_for_key(const Key32& key, std::uint64_t bucket_count);

// mutable directory / "index" / group XY / "index_" AB.
std::filesystem::path mutable_group_directory(const std::filesystem::path& mutable_dir, std::uint8_t group);
std::filesystem::path mutable_bucket_path(const std::filesystem::path& mutable_dir, std::uint8_t group,
                                          std::uint32_t bucket);

std::array<std::uint8_t, kBucketHeaderSize> encode_bucket_header(std::uint32_t version, std::uint32_t count);

// Why a bucket file cannot be used. Incompatible (a version from 4 to 65534,
// written by a newer client) is an error that leaves the file alone; Corrupt
// files are reset or reported as the store's flag decides.
struct BucketFileProblem {
  enum class Kind : std::uint8_t { Incompatible, Corrupt };
  Kind kind = Kind::Corrupt;
  std::string message;
};

// What the header of a file of `file_size` bytes (of which `head` is the
// start) announces: the entry count to read, 0 for a file of 16 to 99 bytes
// (an empty bucket whose header is not examined).
std::expected<std::uint32_t, BucketFileProblem> check_bucket_header(std::span<const std::uint8_t> head,
                                                                    std::uint64_t file_size);

// Decodes a whole bucket file. Every length is checked before memory is
// touched, and the sorted index must be a permutation in key order of
// entries with non-zero values; trailing bytes short of one entry step are
// ignored.
std::expected<base::MutableBucketTable, BucketFileProblem> decode_bucket_file(std::span<const std::uint8_t> bytes);

// The whole file of `table` (header, sorted index, entries).
std::vector<std::uint8_t> encode_bucket_file(std::uint32_t version, const base::MutableBucketTable& table);

}  // namespace vossel::mutable_store
