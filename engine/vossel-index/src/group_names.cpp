/*
 * Turns a hash into a bucket number and a group or bucket into its path, and picks the bucket
 * count a group grows to. The path helpers build on one another, from store directory to "index",
 * then two hex digits for the group, then the bucket file. Nothing here touches the disk.
 */
#include "vossel/index/group_names.hpp"

#include <bit>
#include <limits>

namespace vossel::index {

bool is_bucket_count(std::uint64_t count) {
  for (auto c : kBucketCounts)
    if (c == count) return true;
  return false;
}

// Takes the top bits of hash[1], so with 16 buckets 0xB7 >> 4 gives bucket 11. The count must be a
// power of two no larger than 256, or the shift is wrong or negative. Doubling the count splits
// bucket b into 2b and 2b + 1.
std::uint32_t bucket_of(const storage::Hash32& hash, std::uint64_t bucket_count) {
  if (bucket_count < 2) return 0;
  const int bits = std::countr_zero(bucket_count);  // log2 of a power of two
  return static_cast<std::uint32_t>(hash[1]) >> (8 - bits);
}

std::string hex_byte(std::uint8_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string{kDigits[value >> 4], kDigits[value & 0xF]};
}

std::filesystem::path index_directory(const std::filesystem::path& store_directory) {
  return store_directory / "index";
}

std::filesystem::path group_directory(const std::filesystem::path& store_directory, std::uint8_t group) {
  // Built as one text: a store opens 256 of these per call, and each `/`
  // of a path parses its components again.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = store_directory.native();
  if (!text.empty() && text.back() != '/') text.push_back('/');
  text += "index/";
  text.push_back(kDigits[group >> 4]);
  text.push_back(kDigits[group & 0xF]);
  return std::filesystem::path(std::move(text));
}

std::string bucket_file_name(std::uint32_t bucket) {
  // The mask keeps the name at two digits, so bucket 256 would share the file of bucket 0.
  return "index_" + hex_byte(static_cast<std::uint8_t>(bucket & 0xFF));
}

std::filesystem::path bucket_path(const std::filesystem::path& store_directory, std::uint8_t group,
                                  std::uint32_t bucket) {
  return group_directory(store_directory, group) / bucket_file_name(bucket);
}

std::filesystem::path new_bucket_path(const std::filesystem::path& group_dir, std::uint32_t bucket) {
  return group_dir / (bucket_file_name(bucket) + ".new");
}

// Rounds current * largest / threshold up, then takes the first listed count that reaches it: 4
// buckets, largest 300, threshold 100 want at least 12.
std::uint64_t next_bucket_count(std::uint64_t current, std::uint64_t largest, std::uint64_t threshold) {
  if (threshold == 0) threshold = 1;
  std::uint64_t product = 0;
  // Saturates, since a wrapped product could ask for too few buckets.
  if (__builtin_mul_overflow(current, largest, &product)) product = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t wanted = product / threshold + (product % threshold != 0 ? 1 : 0);
  for (auto c : kBucketCounts)
    if (c >= wanted) return c;
  return 256;
}

}  // namespace vossel::index
