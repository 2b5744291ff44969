/*
 * Checks the bucket file format by building files byte by byte and passing them through
 * decode_bucket_file. The decoded result is then compared with the source entries, or handed to
 * repair_bucket with a list of pack lengths to see which locations are cleared. The last test goes
 * the other way: it plans a header, assembles a file around it and decodes that. The offsets poked
 * here follow one layout: a 16-byte header, one 32-bit position per entry, the entries, then any
 * trailing pack records.
 */
#include <gtest/gtest.h>

#include "index_test_support.hpp"
#include "vossel/index/bucket_file.hpp"

namespace vossel::index {
namespace {

using namespace test;

// The second argument rises with i, which keeps the entries in the order the decoder demands. It
// is cast to a byte, so it wraps once n exceeds 256. Entry i covers bytes i * 100 to i * 100 + 100
// of its pack.
std::vector<storage::ImmutableStoreEntry> sorted_entries(std::uint32_t n, std::uint32_t pack_file = 1) {
  std::vector<storage::ImmutableStoreEntry> out;
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(make_entry(0x10, static_cast<std::uint8_t>(i), i, pack_file, i * 100, 100));
  return out;
}

TEST(BucketFileDecode, RefusesOrRejectsDamagedFiles) {
  const auto two = sorted_entries(2);
  auto miscounted = bucket_bytes(5, 0, 0, two);
  // Byte 8 is the low byte of the entry count, which now claims 3 while the file holds 2.
  miscounted[8] = 3;
  auto repeated = bucket_bytes(5, 0, 0, two);
  // Positions start at byte 16 with four bytes each, so byte 20 is the low byte of the second one.
  repeated[20] = 0;  // positions 0, 0
  auto unordered = bucket_bytes(5, 0, 0, {two[1], two[0]});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    BucketFileProblem problem;
    std::string message;  // empty: only the problem is checked
  };
  // Versions 0 and 65535 count as damage, while 6 and 65534 count as files from a newer client;
  // the two problems must stay distinct.
  const Case cases[] = {
      {"short", std::vector<std::uint8_t>(10, 0), BucketFileProblem::Corrupt, "file size 10 smaller than header size 16"},
      {"version 0", bucket_bytes(0, 0, 0, {}), BucketFileProblem::Corrupt, "invalid store version 0"},
      {"version 65535", bucket_bytes(65535, 0, 0, {}), BucketFileProblem::Corrupt, "invalid store version 65535"},
      {"version 6", bucket_bytes(6, 0, 0, two), BucketFileProblem::Incompatible,
       "Incompatible store version 6 encountered, please update your client to the latest version"},
      {"version 65534", bucket_bytes(65534, 0, 0, {}), BucketFileProblem::Incompatible, ""},
      {"count", miscounted, BucketFileProblem::Corrupt,
       "bad index file, unexpected count 3 when expecting 2 for index file P"},
      {"not a permutation", repeated, BucketFileProblem::Corrupt, ""},
      {"out of order", unordered, BucketFileProblem::Corrupt, ""},
  };
  for (const auto& c : cases) {
    auto r = decode_bucket_file(c.bytes, "P");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().problem, c.problem) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
  }
}

TEST(BucketFileDecode, ShortFilesAreEmptyWhateverTheirCount) {
  for (std::size_t size : {16u, 60u, 115u}) {
    std::vector<std::uint8_t> bytes;
    put_u32(bytes, 5);
    put_u32(bytes, 0);
    put_u32(bytes, 9);  // a count the file cannot hold
    put_u32(bytes, 0);
    // Pads with junk up to the tested size; at 16 nothing is added and the file is the bare
    // header.
    bytes.resize(size, 0xAB);
    auto r = decode_bucket_file(bytes, "P");
    ASSERT_TRUE(r.has_value()) << size;
    EXPECT_EQ(r->table.items.length(), 0u);
  }
}

TEST(BucketFileDecode, ReadsEveryVersion) {
  const auto entries = sorted_entries(3);
  for (std::uint32_t version = 1; version <= 5; ++version) {
    auto r = decode_bucket_file(bucket_bytes(version, 0, 0, entries), "P");
    ASSERT_TRUE(r.has_value()) << version << " " << r.error().message;
    ASSERT_EQ(r->table.items.length(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
      auto want = entries[i];
      // Versions 4 and 5 must return last_access unchanged; for 1 to 3 the expected value is
      // zeroed before comparing.
      if (version <= 3) want.data.last_access = 0;  // older layouts did not store it
      EXPECT_EQ(entry_from_item(r->table.items.get(i)), want) << version;
    }
    EXPECT_EQ(r->section, PackSection::Absent);
  }
}

TEST(BucketFileDecode, PackLengthSection) {
  const auto entries = sorted_entries(2);
  // k = 3: first record in the header, two after the entries.
  std::vector<std::uint8_t> trailing;
  put_u32(trailing, 4);
  put_u32(trailing, 4000);
  put_u32(trailing, 9);
  put_u32(trailing, 9000);
  // The header word packs three things: the section bit, k in the bits from 24 up, and the first
  // pack's id in the low 24 bits. Here that is k = 3 and pack 2, whose length 2000 fills the last
  // header word.
  auto r = decode_bucket_file(bucket_bytes(5, kPackSectionBit | 3u << 24 | 2, 2000, entries, trailing), "P");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->section, PackSection::Records);
  EXPECT_EQ(r->records, (std::vector<PackLengthRecord>{{2, 2000}, {4, 4000}, {9, 9000}}));
  // k = 0: every payload was synced.
  r = decode_bucket_file(bucket_bytes(4, kPackSectionBit, 0, entries), "P");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->section, PackSection::Records);
  EXPECT_TRUE(r->records.empty());
  // Trailing bytes that do not match k.
  r = decode_bucket_file(bucket_bytes(5, kPackSectionBit | 2u << 24 | 2, 2000, entries), "P");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->section, PackSection::Unusable);
}

TEST(BucketRepair, ClearsLocationsPastTheEndOfTruncatedPackfiles) {
  // Entries of pack 3 end at 100, 200, ..., 500; pack 1's end at 100.
  std::vector<storage::ImmutableStoreEntry> entries;
  // Pack 3 comes first and the second arguments keep rising through 0x80 and 0x90, because an
  // unsorted file would be refused before any repair.
  for (std::uint32_t i = 0; i < 5; ++i) entries.push_back(make_entry(0x10, static_cast<std::uint8_t>(i), i, 3, i * 100, 100));
  entries.push_back(make_entry(0x10, 0x80, 9, 1, 0, 100));
  entries.push_back(make_entry(0x10, 0x90, 10, 0, 0, 100));  // no location at all
  // One record, k = 1, says pack 3 was 500 bytes long when the file was written, exactly where its
  // last entry ends.
  auto bytes = bucket_bytes(5, kPackSectionBit | 1u << 24 | 3, 500, entries);
  struct Case {
    const char* name;
    std::vector<PackfileLength> open;
    std::uint64_t cleared;
  };
  // A cut to 250 loses the entries ending at 300, 400 and 500, hence 3; a missing pack loses all
  // five. An entry ending exactly at the pack's length is kept, as the intact case shows.
  const Case cases[] = {
      {"intact", {{1, 100, false}, {2, 0, true}, {3, 500, false}}, 0},
      {"pack 3 cut to 250", {{1, 100, false}, {3, 250, false}}, 3},
      {"pack 3 gone", {{1, 100, false}}, 5},
  };
  for (const auto& c : cases) {
    // Decoded afresh for each case, since repair_bucket changes the table in place.
    auto r = decode_bucket_file(bytes, "P");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(repair_bucket(*r, c.open), c.cleared) << c.name;
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
      const auto got = entry_from_item(r->table.items.get(i));
      const auto& was = entries[i];
      // Recovers the length of pack 3 from the expected count: 1000 stands for no cut, 250 for the
      // shortened pack and 0 for the missing one.
      const std::uint64_t limit = c.cleared == 0 ? 1000 : (c.cleared == 3 ? 250 : 0);
      const bool cut = was.data.pack_file == 3 && was.data.pack_offset + was.data.size_payload > limit;
      EXPECT_EQ(got.data.pack_file, cut ? 0u : was.data.pack_file) << c.name << " " << i;
      EXPECT_EQ(got.data.pack_offset, cut ? 0u : was.data.pack_offset) << c.name << " " << i;
      EXPECT_EQ(got.data.flags & storage::kFlagPresent, cut ? 0u : was.data.flags & storage::kFlagPresent);
      // Repair drops the location and the present flag but keeps the entry and its payload size.
      EXPECT_EQ(got.data.size_payload, was.data.size_payload);
    }
  }
  // Without a section, or with every payload synced, nothing is checked.
  for (std::uint32_t word : {0u, kPackSectionBit}) {
    auto r = decode_bucket_file(bucket_bytes(5, word, 0, entries), "P");
    ASSERT_TRUE(r.has_value());
    // The open list is empty although entries name packs 1 and 3, so any check at all would clear
    // something.
    EXPECT_EQ(repair_bucket(*r, {}), 0u);
  }
  // An unusable section repairs every entry against the open lengths.
  auto r = decode_bucket_file(bucket_bytes(5, kPackSectionBit | 5u << 24 | 3, 500, entries), "P");
  ASSERT_TRUE(r.has_value());
  // k = 5 without trailing records makes the section unusable. Pack 3 now has 300 bytes, so the
  // entries ending at 400 and 500 are cleared, while pack 1 still fits.
  EXPECT_EQ(repair_bucket(*r, std::vector<PackfileLength>{{1, 100, false}, {3, 300, false}}), 2u);
}

TEST(BucketHeaderPlan, RecordsUnsealedPackfilesOrAsksForASync) {
  std::vector<PackfileLength> packs;
  for (std::uint32_t id = 1; id <= 16; ++id) packs.push_back({id, id * 1000ull, id <= 3});  // 13 unsealed
  // 1 << 33 does not fit the 32-bit length field, so the record must read back as 0xFFFFFFFF
  // instead of a truncated value.
  packs.back().length = 1ull << 33;  // capped on disk
  auto plan = plan_bucket_header(5, 1, packs);
  ASSERT_TRUE(plan.has_value());
  auto bytes = std::vector<std::uint8_t>(plan->header.begin(), plan->header.end());
  // This is the position array for the single entry, placed between the header and the entry
  // bytes.
  put_u32(bytes, 0);
  const auto entry = entry_bytes(make_entry(1, 2, 3));
  bytes.insert(bytes.end(), entry.begin(), entry.end());
  bytes.insert(bytes.end(), plan->trailing.begin(), plan->trailing.end());
  auto r = decode_bucket_file(bytes, "P");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->records.size(), 13u);
  // Packs 1 to 3 are sealed and leave no record, so the list starts at pack 4.
  EXPECT_EQ(r->records.front(), (PackLengthRecord{4, 4000}));
  EXPECT_EQ(r->records.back(), (PackLengthRecord{16, 0xFFFFFFFF}));

  // Index 2 is pack 3. Thirteen records were accepted above, and one more must yield no plan.
  packs[2].sealed = false;  // 14 unsealed
  EXPECT_FALSE(plan_bucket_header(5, 0, packs).has_value());
  // The id 1 << 24 needs a 25th bit and would spill into the bits that hold k.
  EXPECT_FALSE(plan_bucket_header(5, 0, std::vector<PackfileLength>{{1u << 24, 10, false}}).has_value());
  const auto synced = synced_bucket_header(4, 7);
  // Byte 7 is the top byte of the little-endian section word, so 0x80 means the section bit is set
  // with k = 0.
  EXPECT_EQ(synced.header[7], 0x80);
  EXPECT_EQ(synced.header[8], 7);
  EXPECT_TRUE(synced.trailing.empty());
}

}  // namespace
}  // namespace vossel::index
