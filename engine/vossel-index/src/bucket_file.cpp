/*
 * Converts between the bytes of a bucket file and its in-memory order and items, without doing any
 * file work. Decoding validates the header, reads the order and then the items, and for versions 4
 * and 5 also the packfile lengths noted when the file was written. repair_bucket compares those
 * lengths with the present ones and clears payload locations that now lie past the end. The header
 * planners produce the records that a later decode reads back, so both sides must keep the same
 * layout.
 */
#include "vossel/index/bucket_file.hpp"

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "vossel/base/byte_codec.hpp"

namespace vossel::index {

namespace {

// Callers checked the length of the area they read from; a short area reads 0.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return base::load_le<std::uint32_t>(bytes, offset).value_or(0);
}

// Offsets inside the 32 data bytes of an item (bytes 64-95 of an entry).
constexpr std::size_t kFlagsAt = 0;
constexpr std::size_t kSizePayloadAt = 4;
constexpr std::size_t kPackOffsetAt = 16;
constexpr std::size_t kPackFileAt = 20;
constexpr std::uint32_t kPresentBit = storage::kFlagPresent;
// The part of an item before its 8-byte last_access word, which legacy records do not carry.
constexpr std::size_t kLegacyEntrySize = 88;

BucketFileError corrupt(std::string message) { return BucketFileError{BucketFileProblem::Corrupt, std::move(message)}; }

// An id that is not listed has length 0, so every non-empty payload placed in it counts as lost.
// The cap matches the 32-bit lengths that plan_bucket_header records.
std::uint64_t open_length_of(std::span<const PackfileLength> packfiles, std::uint32_t id) {
  if (id == 0) return 0;
  for (const auto& p : packfiles)
    if (p.id == id) return std::min<std::uint64_t>(p.length, 0xFFFFFFFFu);
  return 0;
}

std::expected<base::ImmutableBucketTable, BucketFileError> read_legacy_entries(std::span<const std::uint8_t> rest,
                                                                               std::uint64_t n) {
  // Each fill takes its bytes off the front of `rest`, so the order has to be read before the
  // records.
  auto order = base::ImmutableOrder::fill_from_bytes(rest, n);
  if (!order) return std::unexpected(corrupt("read bucket data: failed to fill whole buffer"));
  auto records = base::BucketRecords88::fill_from_bytes(rest, n);
  if (!records) return std::unexpected(corrupt("read bucket data: failed to fill whole buffer"));
  base::ImmutableBucketTable table;
  table.order = std::move(*order);
  for (const auto& record : *records) {
    base::ImmutableItem item{};  // last_access stays 0
    std::memcpy(static_cast<void*>(&item), record.bytes.data(), kLegacyEntrySize);
    table.items.push(item);
  }
  return table;
}

}  // namespace

std::uint32_t bucket_entry_stride(std::uint32_t version) { return (version == 2 || version == 3) ? 96 : 100; }

std::expected<DecodedBucket, BucketFileError> decode_bucket_file(std::span<const std::uint8_t> bytes,
                                                                 std::string_view path_text) {
  char text[256];
  if (bytes.size() < kBucketHeaderSize) {
    std::snprintf(text, sizeof text, "file size %zu smaller than header size %zu", bytes.size(), kBucketHeaderSize);
    return std::unexpected(corrupt(text));
  }
  DecodedBucket out;
  out.version = u32_at(bytes, 0);
  // Kept apart from corruption because load_bucket moves corrupt files aside, while a file with
  // one of these version numbers must stay where it is.
  if (out.version >= 6 && out.version < 65535) {
    std::snprintf(text, sizeof text,
                  "Incompatible store version %u encountered, please update your client to the latest version",
                  out.version);
    return std::unexpected(BucketFileError{BucketFileProblem::Incompatible, text});
  }
  if (out.version == 0 || out.version >= 65535) {
    std::snprintf(text, sizeof text, "invalid store version %u", out.version);
    return std::unexpected(corrupt(text));
  }
  const std::uint64_t stride = bucket_entry_stride(out.version);
  const std::uint64_t body = bytes.size() - kBucketHeaderSize;
  // Too short for one entry: empty, whatever the count field says.
  if (body < stride) return out;
  // The division drops the trailing length records: a body of 216 bytes at stride 100 is 2 entries
  // plus 16 bytes, room for two records. This holds only while those records take less than one
  // stride in total.
  const std::uint64_t expected = body / stride;
  const std::uint32_t count = u32_at(bytes, 8);
  if (count != expected) {
    return std::unexpected(corrupt("bad index file, unexpected count " + std::to_string(count) + " when expecting " +
                                   std::to_string(expected) + " for index file " + std::string(path_text)));
  }
  std::span<const std::uint8_t> rest = bytes.subspan(kBucketHeaderSize);
  if (out.version <= 3) {
    auto table = read_legacy_entries(rest, count);
    if (!table) return std::unexpected(std::move(table.error()));
    out.table = std::move(*table);
  } else {
    auto order = base::ImmutableOrder::fill_from_bytes(rest, count);
    auto items = base::ImmutableItems::fill_from_bytes(rest, count);
    if (!order || !items) return std::unexpected(corrupt("read bucket data: failed to fill whole buffer"));
    out.table.order = std::move(*order);
    out.table.items = std::move(*items);
    // `rest` now holds exactly the trailing pack-length records.
    const std::uint32_t word = u32_at(bytes, 4);
    // The low 24 bits hold the first packfile id and the 7 bits above them the number of records
    // k. The first record's length sits at header offset 12 and the others follow the items, so k
    // = 3 requires exactly 16 trailing bytes.
    if ((word & kPackSectionBit) != 0) {
      const std::uint32_t k = (word >> 24) & 0x7F;
      const std::uint64_t want = k == 0 ? 0 : 8ull * (k - 1);
      if (rest.size() != want) {
        // Not an error: the entries themselves are still usable, and this value makes
        // repair_bucket check every payload location.
        out.section = PackSection::Unusable;
      } else {
        out.section = PackSection::Records;
        if (k >= 1) out.records.push_back(PackLengthRecord{word & 0xFFFFFF, u32_at(bytes, 12)});
        for (std::uint32_t i = 1; i < k; ++i) {
          const std::size_t at = 8 * (i - 1);
          out.records.push_back(PackLengthRecord{u32_at(rest, at), u32_at(rest, at + 4)});
        }
      }
    }
  }
  // Positions index memory: they must name every entry exactly once, in order.
  if (auto ok = base::check_immutable_bucket(out.table); !ok) return std::unexpected(corrupt(ok.error().display()));
  return out;
}

// Returns how many entries lost their payload location. Such an entry stays in the table under its
// key, so order and item count do not change and the positions checked by the decode remain valid.
std::uint64_t repair_bucket(DecodedBucket& bucket, std::span<const PackfileLength> open_lengths) {
  bool needed = bucket.section == PackSection::Unusable;
  if (bucket.section == PackSection::Records) {
    for (const auto& r : bucket.records)
      if (open_length_of(open_lengths, r.id) < r.length) needed = true;
  }
  // If no recorded packfile is shorter now than when the bucket was written, the scan over all
  // items is skipped. An empty record list, as synced_bucket_header produces, also ends here.
  if (!needed) return 0;
  std::uint64_t cleared = 0;
  const std::uint64_t n = bucket.table.items.length();
  for (std::uint64_t i = 0; i < n; ++i) {
    auto& rest = bucket.table.items.get_mut(i).rest;
    const std::uint32_t pack_file = u32_at(rest, kPackFileAt);
    if (pack_file == 0) continue;
    const std::uint64_t end =
        static_cast<std::uint64_t>(u32_at(rest, kPackOffsetAt)) + u32_at(rest, kSizePayloadAt);
    // The sum is 64-bit, so it cannot wrap. With offset 4096 and payload size 1000 the end is
    // 5096: a packfile of 5096 bytes keeps the location, one of 5000 loses it.
    if (end <= open_length_of(open_lengths, pack_file)) continue;
    base::store_le<std::uint32_t>(rest, kPackOffsetAt, 0);
    base::store_le<std::uint32_t>(rest, kPackFileAt, 0);
    // Only the present bit goes; the other flags of the entry survive.
    base::store_le<std::uint32_t>(rest, kFlagsAt, u32_at(rest, kFlagsAt) & ~kPresentBit);
    ++cleared;
  }
  return cleared;
}

// Notes the length of each unsealed packfile so that a later load can tell whether payload bytes
// went missing. Returns nullopt when the list does not fit the header layout; the caller must then
// make the payloads durable and use synced_bucket_header.
std::optional<BucketHeaderPlan> plan_bucket_header(std::uint32_t version, std::uint32_t count,
                                                   std::span<const PackfileLength> packfiles) {
  std::vector<PackfileLength> open;
  for (const auto& p : packfiles)
    if (!p.sealed) open.push_back(p);
  std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  if (open.size() > kMaxPackLengthRecords) return std::nullopt;
  // After the sort the smallest id is in front, and only that one has to fit in 24 bits, since
  // trailing ids are full 32-bit words. Ids 5 and 0x1000000 together are fine, but 0x1000000 alone
  // is refused.
  if (!open.empty() && open.front().id >= (1u << 24)) return std::nullopt;
  BucketHeaderPlan plan;
  const auto k = static_cast<std::uint32_t>(open.size());
  // Same limit as in open_length_of, so a packfile beyond 32 bits compares as equal on load
  // instead of looking shortened.
  auto capped = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu)); };
  base::FixedByteWriter header(plan.header);
  header.u32(version);
  header.u32(kPackSectionBit | k << 24 | (k >= 1 ? open.front().id : 0));
  header.u32(count);
  header.u32(k >= 1 ? capped(open.front().length) : 0);
  base::ByteWriter trailing(8 * (k >= 1 ? k - 1 : 0));
  for (std::uint32_t i = 1; i < k; ++i) {
    trailing.u32(open[i].id);
    trailing.u32(capped(open[i].length));
  }
  plan.trailing = trailing.take();
  return plan;
}

// Writes the section bit with zero records, which decodes as "nothing to check". Use it only once
// the payloads the bucket refers to are durable, because repair_bucket will then skip its scan.
BucketHeaderPlan synced_bucket_header(std::uint32_t version, std::uint32_t count) {
  BucketHeaderPlan plan;
  base::FixedByteWriter header(plan.header);
  header.u32(version);
  header.u32(kPackSectionBit);
  header.u32(count);
  return plan;
}

// The encoded entry is copied over the item byte for byte, so both must keep the same size and
// field layout; entry_from_item asserts the size.
base::ImmutableItem item_from_entry(const storage::ImmutableStoreEntry& entry) {
  std::array<std::uint8_t, storage::kImmutableStoreEntrySize> bytes{};
  storage::encode_entry(entry, bytes);
  base::ImmutableItem item;
  std::memcpy(static_cast<void*>(&item), bytes.data(), bytes.size());
  return item;
}

storage::ImmutableStoreEntry entry_from_item(const base::ImmutableItem& item) {
  static_assert(storage::kImmutableStoreEntrySize == sizeof(base::ImmutableItem));
  std::array<std::uint8_t, storage::kImmutableStoreEntrySize> bytes{};
  // last_access (the final 8 bytes) is swapped atomically by readers that
  // share the bucket lock, so it is loaded the same way, never copied torn.
  constexpr std::size_t kLastAccessAt = 88;
  std::memcpy(bytes.data(), &item, kLastAccessAt);
  // `rest` starts at byte 64 of the item, so the word is at offset 88 - 64 = 24 within it.
  const auto* word = reinterpret_cast<const std::uint64_t*>(item.rest.data() + (kLastAccessAt - 64));
  const std::uint64_t last_access = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  std::memcpy(bytes.data() + kLastAccessAt, &last_access, sizeof last_access);
  return storage::decode_entry(bytes);
}

}  // namespace vossel::index
