/*
 * Converts a bucket between its table in memory and the bytes of its file: a header with version
 * and count, the sorted index, then the entries. The header check serves both the decoder here and
 * the file reader, which passes just the start of the file together with the full size. A count
 * that passes it matches the whole entries in the file, and the arrays are sized by it.
 */
#include "vossel/mutable_store/bucket_format.hpp"

#include <cstring>

#include "vossel/base/byte_codec.hpp"
#include "vossel/index/group_names.hpp"

namespace vossel::mutable_store {

namespace {

BucketFileProblem corrupt(std::string message) {
  return BucketFileProblem{BucketFileProblem::Kind::Corrupt, std::move(message)};
}

}  // namespace

std::string_view version_name(MutableStoreVersion version) {
  switch (version) {
    case MutableStoreVersion::Initial:
      return "Initial";
    case MutableStoreVersion::TypedItems:
      return "TypedItems";
    case MutableStoreVersion::LazyFanOut:
      return "LazyFanOut";
  }
  return "Initial";
}

// The result holds for this bucket_count alone; after a fan-out the same key can belong to another
// bucket.
std::uint32_t bucket_index_for_key(const Key32& key, std::uint64_t bucket_count) {
  storage::Hash32 hash;
  std::memcpy(hash.data(), key.data(), hash.size());
  return index::bucket_of(hash, bucket_count);
}

std::filesystem::path mutable_group_directory(const std::filesystem::path& mutable_dir, std::uint8_t group) {
  return index::group_directory(mutable_dir, group);
}

std::filesystem::path mutable_bucket_path(const std::filesystem::path& mutable_dir, std::uint8_t group,
                                          std::uint32_t bucket) {
  return index::bucket_path(mutable_dir, group, bucket);
}

// Bytes outside the two fields stay zero. Version 3 with 5 entries gives 3 at byte 0 and 5 at byte
// 8, both little-endian.
std::array<std::uint8_t, kBucketHeaderSize> encode_bucket_header(std::uint32_t version, std::uint32_t count) {
  std::array<std::uint8_t, kBucketHeaderSize> out{};
  base::store_le(std::span(out), 0, version);
  base::store_le(std::span(out), 8, count);
  return out;
}

std::expected<std::uint32_t, BucketFileProblem> check_bucket_header(std::span<const std::uint8_t> head,
                                                                    std::uint64_t file_size) {
  if (head.size() < kBucketHeaderSize || file_size < kBucketHeaderSize)
    return std::unexpected(corrupt("file size " + std::to_string(std::min<std::uint64_t>(file_size, head.size())) +
                                   " smaller than header size " + std::to_string(kBucketHeaderSize)));
  // Comes before version and count are looked at, so a file without one whole entry is an empty
  // bucket whatever its header says.
  if (file_size - kBucketHeaderSize < kBytesPerEntry) return 0u;
  const std::uint32_t version = base::load_le<std::uint32_t>(head, 0).value_or(0);
  // Versions 4 to 65534 are refused; 0 to 3 and values from 65535 up go on to the count check.
  if (version > 3 && version < 0xFFFF)
    return std::unexpected(BucketFileProblem{
        BucketFileProblem::Kind::Incompatible,
        "Incompatible store version encountered, please update your client to the latest version"});
  // The division drops a partial entry at the end: a body of two and a half entries gives 2, and
  // the header must then say 2 as well.
  const auto expected = static_cast<std::uint32_t>((file_size - kBucketHeaderSize) / kBytesPerEntry);
  const std::uint32_t count = base::load_le<std::uint32_t>(head, 8).value_or(0);
  if (count != expected)
    return std::unexpected(corrupt("mutable store bucket header has invalid count " + std::to_string(count) +
                                   " when expecting " + std::to_string(expected)));
  return count;
}

std::expected<base::MutableBucketTable, BucketFileProblem> decode_bucket_file(std::span<const std::uint8_t> bytes) {
  auto count = check_bucket_header(bytes, bytes.size());
  if (!count) return std::unexpected(std::move(count.error()));
  std::span<const std::uint8_t> rest = bytes.subspan(kBucketHeaderSize);
  // The sorted index lies before the entries in the file, so it has to be filled first.
  auto order = base::MutableOrder::fill_from_bytes(rest, *count);
  if (!order) return std::unexpected(corrupt("read sorted index: failed to fill whole buffer"));
  auto items = base::MutableItems::fill_from_bytes(rest, *count);
  if (!items) return std::unexpected(corrupt("read entries: failed to fill whole buffer"));
  base::MutableBucketTable table{std::move(*items), std::move(*order)};
  if (auto ok = base::check_mutable_bucket(table); !ok) return std::unexpected(corrupt(ok.error().display()));
  return table;
}

std::vector<std::uint8_t> encode_bucket_file(std::uint32_t version, const base::MutableBucketTable& table) {
  const auto header = encode_bucket_header(version, static_cast<std::uint32_t>(table.items.length()));
  std::vector<std::uint8_t> out(header.begin(), header.end());
  const auto raw = base::serialise_mutable_bucket(table);
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

}  // namespace vossel::mutable_store
