#pragma once
// Where an address lives in the index and what its files are called.
//
//   store directory / "index" / <group, two lower-case hex digits> /
//       "index_" <bucket, two hex digits>      bucket file of the committed level
//       ... ".new"                             written by a fan-out, not yet moved
//       "level", "level.pending"              level markers
//       any of these + ".tmp"                  unfinished replace-by-rename
//
// Pure functions; no locking.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "vossel/storage/store_records.hpp"

namespace vossel::index {

// The bucket counts a group may have, smallest first.
inline constexpr std::array<std::uint64_t, 5> kBucketCounts{1, 32, 64, 128, 256};
inline constexpr std::size_t kGroupCount = 256;
inline constexpr std::size_t kMaxBuckets = 256;

// True for 1, 32, 64, 128 and 256.
bool is_bucket_count(std::uint64_t count);

// The bucket of `hash` in a group of `bucket_count` buckets (a power of two
// from 1 to 256): the top log2(count) bits of hash[1]; 0 for one bucket.
std::uint32_t bucket_of(const storage::Hash32& hash, std::uint64_t bucket_count);

// The group of `hash`: its first byte.
inline std::uint8_t group_of(const storage::Hash32& hash) { return hash[0]; }

// Two lower-case hex digits of `value`.
std::string hex_byte(std::uint8_t value);

std::filesystem::path index_directory(const std::filesystem::path& store_directory);
std::filesystem::path group_directory(const std::filesystem::path& store_directory, std::uint8_t group);
// "index_" + two hex digits.
std::string bucket_file_name(std::uint32_t bucket);
std::filesystem::path bucket_path(const std::filesystem::path& store_directory, std::uint8_t group,
                                  std::uint32_t bucket);
// The bucket file path followed by ".new".
std::filesystem::path new_bucket_path(const std::filesystem::path& group_dir, std::uint32_t bucket);

// The smallest of 1, 32, 64, 128, 256 that is at least
// ceil(current * largest / threshold) (the product saturating), else 256.
// `threshold` must be at least 1 (0 is taken as 1).
std::uint64_t next_bucket_count(std::uint64_t current, std::uint64_t largest, std::uint64_t threshold);

}  // namespace vossel::index
