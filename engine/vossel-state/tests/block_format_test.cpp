/*
 * Pins the byte layout of node blocks and name tables, the conversion of two older layouts, and
 * the walks over names and free slots. Helpers write raw records at literal offsets, so the
 * expected positions do not come from the code under test. Many cases use damaged input, which
 * must end in an error, an empty name or a bounded walk.
 */
#include "vossel/state/block_format.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vossel/base/allocator.hpp"
#include "vossel/base/byte_codec.hpp"
#include "vossel/state/node_name.hpp"

namespace vossel::state {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

Node named(std::uint32_t offset, std::uint32_t length, std::uint16_t flags = node_flags::File) {
  Node n;
  n.flags = flags;
  n.name_offset = offset;
  n.name_length = length;
  return n;
}

TEST(BlockImage, EmptyBlocksAndHeaderFields) {
  const auto zero = BlockImage::empty(0);
  // Block 0 starts with one slot already counted as handed out; other blocks start with none.
  EXPECT_EQ(zero.high_water(), 1u);
  EXPECT_EQ(zero.next_free_block(), kNoNextFreeBlock);
  EXPECT_EQ(zero.format_version(), 1u);
  const auto other = BlockImage::empty(5);
  EXPECT_EQ(other.high_water(), 0u);
  // A block is a 128-byte header and 512 records of 96 bytes: 128 + 49,152 = 49,280. The oldest
  // layout has 32 + 511 * 128 = 65,440 bytes, the intermediate one 128 + 512 * 88 = 45,184.
  EXPECT_EQ(kNodeBlockSize, 49'280u);
  EXPECT_EQ(kFileMetadataBlockSize, 65'568u);
  EXPECT_EQ(kOldestBlockSize, 65'440u);
  EXPECT_EQ(kIntermediateBlockSize, 45'184u);
  EXPECT_FALSE(BlockImage::from_bytes(std::vector<std::uint8_t>(kNodeBlockSize - 1)));
  auto image = BlockImage::empty(1);
  Node n = named(3, 4);
  n.size = 99;
  image.set_node(511, n);
  EXPECT_EQ(image.node(511), n);
  // Reads the size field of the last slot straight from the bytes, at 128 + 49,056 + 40 = 49,224,
  // so a shifted field fails even if node() and set_node() agree with each other.
  EXPECT_EQ(base::load_le<std::uint64_t>(image.bytes(), 128 + 511 * 96 + 40), 99u);
}

// The "node blocks {} MiB allocated" figure of the memory report, or -1.
long node_block_mib_in_report() {
  const std::string report = base::format_memory_statistics();
  const std::string marker = "node blocks ";
  const auto at = report.find(marker);
  if (at == std::string::npos) return -1;
  // std::stol stops at the first character that is no digit, so the unit after the figure does no
  // harm.
  return std::stol(report.substr(at + marker.size()));
}

// Node blocks are held by the node-block heap, so the memory report can say
// how much the state trees hold.
TEST(BlockImage, BlocksComeFromTheNodeBlockHeapAndShowInTheMemoryReport) {
  // With another allocator in place the blocks would not come from this heap, and the figures
  // below would not move.
  ASSERT_EQ(base::node_block_allocator(), &base::node_block_heap()) << "runs with the default allocator";
  base::HeapAllocator& heap = base::node_block_heap();
  const std::uint64_t before = heap.allocated_bytes();
  // 64 * 49,280 = 3,153,920 bytes, just above 3 MiB (3,145,728), so the report must show at least
  // 3 even if the heap was empty before.
  constexpr std::size_t kBlocks = 64;  // about 3 MiB
  std::vector<BlockImage> blocks;
  for (std::size_t i = 0; i < kBlocks / 2; ++i) blocks.push_back(BlockImage::empty(1));
  for (std::size_t i = 0; i < kBlocks / 2; ++i) blocks.push_back(blocks[i]);  // copies take their own block
  const std::uint64_t held = heap.allocated_bytes();
  EXPECT_GE(held - before, kBlocks * kNodeBlockSize);
  EXPECT_EQ(node_block_mib_in_report(), static_cast<long>(held >> 20));
  EXPECT_GE(node_block_mib_in_report(), 3);
  blocks.clear();
  // Exact equality holds only while nothing else takes or returns node blocks during the test.
  EXPECT_EQ(heap.allocated_bytes(), before) << "every block went back to the heap";
}

TEST(NameTable, ResolveChecksBoundsAndUtf8) {
  // Fifteen bytes: "alphabeta" at 0 to 8, two bytes that are never valid UTF-8 at 9 and 10, a
  // two-byte character at 11, "t" at 13 and a lone lead byte at 14.
  const auto table = bytes_of("alphabeta\xff\xfe\xc3\xa9t\xc3");
  EXPECT_EQ(resolve_node_name(table, 5, 4).value(), "beta");
  // Multi-byte sequences are decoded; a cut one is refused.
  EXPECT_EQ(resolve_node_name(table, 11, 3).value(), "\xc3\xa9t");
  // Offset 12 starts in the middle of the two-byte character; the next case ends on the lone lead
  // byte at 14.
  EXPECT_FALSE(resolve_node_name(table, 12, 3));
  EXPECT_FALSE(resolve_node_name(table, 11, 4));
  // An empty name may start right at the end of the table, since 15 + 0 does not exceed 15.
  EXPECT_EQ(resolve_node_name(table, 15, 0).value(), "");
  // Within bounds, as 9 + 3 = 12; it fails on its bytes, not on its range.
  auto past = resolve_node_name(table, 9, 3);
  ASSERT_FALSE(past);
  auto past_end = resolve_node_name(table, 14, 2);
  ASSERT_FALSE(past_end);
  EXPECT_NE(past_end.error().display().find("node name offset 14 + length 2 exceeds name table size 15"),
            std::string::npos);
  auto huge = resolve_node_name(table, 0xFFFFFFFF, 0xFFFFFFFF);
  ASSERT_FALSE(huge);
  auto not_utf8 = resolve_node_name(table, 9, 2);
  ASSERT_FALSE(not_utf8);
  EXPECT_NE(not_utf8.error().display().find("Node name"), std::string::npos);
}

TEST(NameTable, CompactionKeepsUsedNamesInSlotOrder) {
  // Slots 1..4 handed out; 2 is free; 3 refers outside the table.
  auto image = BlockImage::empty(0);
  image.set_high_water(5);
  image.set_free_count(1);
  image.set_free_head(2);
  image.set_flags_word(0xFFFFFFFF);
  // "one" starts at 7, "two" at 10, "three" at 13 and "four" at 18.
  const auto table = bytes_of("garbageonetwothreefour");
  image.set_node(1, named(18, 4));  // "four"
  Node free_slot = named(10, 3, node_flags::Discarded);
  free_slot.sibling = 0xFFFFFFFF;
  image.set_node(2, free_slot);
  image.set_node(3, named(100, 5));
  image.set_node(4, named(7, 3));  // "one"
  const auto fresh = compact_name_table(image, table);
  // Names follow slot order, not their old order in the table: slot 1 gives "four" and slot 4
  // "one". The free slot's "two" and the bytes no slot refers to are gone.
  EXPECT_EQ(std::string(fresh.begin(), fresh.end()), "fourone");
  EXPECT_EQ(image.node(1).name_offset, 0u);
  EXPECT_EQ(image.node(4).name_offset, 4u);
  // A name outside the table cannot be copied, so its record keeps the old offset.
  EXPECT_EQ(image.node(3).name_offset, 100u);
  EXPECT_EQ(image.flags_word(), kBlockFlagsInMemory);
}

TEST(NameTable, CompactionWalksOnlyTheFreeCountAndStopsAtLiveSlots) {
  auto image = BlockImage::empty(1);
  image.set_high_water(3);
  image.set_free_count(1);  // the list is longer than the count
  image.set_free_head(0);
  Node first = named(0, 1, node_flags::Discarded);
  first.sibling = 1;
  image.set_node(0, first);
  Node second = named(1, 1, node_flags::Discarded);
  second.sibling = 2;
  image.set_node(1, second);
  image.set_node(2, named(2, 1));
  auto fresh = compact_name_table(image, bytes_of("abc"));
  // The count of 1 frees slot 0 alone. Slot 1 keeps its "b" although it is linked and Discarded,
  // because the walk has already ended.
  EXPECT_EQ(std::string(fresh.begin(), fresh.end()), "bc");

  // A free-list entry without Discarded ends the walk: its name stays.
  image.set_free_count(2);
  image.set_node(0, named(0, 1, node_flags::File));
  image.set_node(0, [&] {
    Node live = named(0, 1);
    live.sibling = 1;
    return live;
  }());
  fresh = compact_name_table(image, bytes_of("abc"));
  // Only the size is checked: the first compaction moved slots 1 and 2 to offsets 0 and 1, so
  // against "abc" the three names now spell "aab". Slot 1 counts as used because the walk stopped
  // at slot 0.
  EXPECT_EQ(fresh.size(), 3u);
}

std::vector<std::uint8_t> oldest_block() {
  std::vector<std::uint8_t> bytes(kOldestBlockSize, 0);
  base::store_le<std::uint32_t>(bytes, 0, 0x5);   // flags word
  base::store_le<std::uint32_t>(bytes, 4, 3);     // high-water mark
  base::store_le<std::uint32_t>(bytes, 16, 9);    // next free block
  base::store_le<std::uint32_t>(bytes, 20, 0xAB);  // not read
  return bytes;
}

// Records are 128 bytes each after a 32-byte header. An inline name takes bytes 20 to 62 with its
// length in byte 63, so `name` must not exceed 43 bytes. With ExternalNameDeprecated set, `name`
// is ignored and two keys are stored at 20 and 64 instead.
void put_oldest_record(std::vector<std::uint8_t>& bytes, std::size_t slot, std::uint16_t flags, std::string_view name,
                       std::uint64_t key_a = 0, std::uint64_t key_b = 0) {
  const std::size_t at = 32 + slot * 128;
  base::store_le<std::uint16_t>(bytes, at, flags);
  base::store_le<std::uint16_t>(bytes, at + 2, 1);
  base::store_le<std::uint32_t>(bytes, at + 8, 70);
  base::store_le<std::uint32_t>(bytes, at + 12, 0);
  base::store_le<std::uint32_t>(bytes, at + 16, 2);
  if (flags & node_flags::ExternalNameDeprecated) {
    base::store_le<std::uint64_t>(bytes, at + 20, key_a);
    base::store_le<std::uint64_t>(bytes, at + 64, key_b);
  } else {
    std::copy(name.begin(), name.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 20));
    bytes[at + 63] = static_cast<std::uint8_t>(name.size());
  }
  base::store_le<std::uint64_t>(bytes, at + 72, 1234);
  // First and last byte of the 48-byte address, so that a copy that is shifted or cut short shows.
  bytes[at + 80] = 0xEE;
  bytes[at + 127] = 0x11;
}

OldNameTable table_with(std::uint64_t key, std::string_view name, std::size_t entries = 3'943) {
  std::vector<std::uint8_t> data(8, 0);  // the name at offset 8
  base::ByteWriter w;
  w.bytes(data);
  w.u32(static_cast<std::uint32_t>(name.size()));
  w.text(name);
  std::vector<std::uint8_t> entry_bytes(entries * 16, 0);
  // An entry is 16 bytes, the key and then the data offset, placed at the key modulo the entry
  // count. Key 778 in 3,943 entries lands in entry 778, at byte 12,448.
  base::store_le<std::uint64_t>(entry_bytes, (key % entries) * 16, key);
  base::store_le<std::uint64_t>(entry_bytes, (key % entries) * 16 + 8, 8);
  return make_old_name_table(std::move(entry_bytes), w.take());
}

TEST(OldestLayout, ConvertsRecordsAndBuildsNames) {
  auto bytes = oldest_block();
  put_oldest_record(bytes, 1, node_flags::File, std::string(43, 'n'));
  // The table below knows 778 but not 777, so the name is found only if the second key is tried
  // too.
  put_oldest_record(bytes, 2, node_flags::File | node_flags::ExternalNameDeprecated, "", 777, 778);
  // Slot 510 is the last of this layout's 511 records.
  put_oldest_record(bytes, 510, node_flags::File | node_flags::ExternalNameDeprecated, "", 1, 2);
  ASSERT_TRUE(oldest_layout_uses_old_names(bytes));
  auto converted = convert_oldest_layout(bytes, table_with(778, "external.txt"));
  ASSERT_TRUE(converted) << converted.error().display();
  const auto& image = converted->image;
  EXPECT_EQ(image.flags_word(), 0x5u);
  EXPECT_EQ(image.high_water(), 3u);
  EXPECT_EQ(image.next_free_block(), 9u);
  EXPECT_EQ(image.format_version(), 1u);
  const Node one = image.node(1);
  EXPECT_EQ(one.mode, 1);
  EXPECT_EQ(one.child, 70u);
  EXPECT_EQ(one.sibling, 2u);
  EXPECT_EQ(one.size, 1234u);
  EXPECT_EQ(one.address[0], 0xEE);
  EXPECT_EQ(one.address[47], 0x11);
  EXPECT_EQ(one.name_length, 43u);
  EXPECT_EQ(one.name_hash, hash_node_name(std::string(43, 'n')));
  const Node two = image.node(2);
  EXPECT_TRUE(two.flags & node_flags::ExternalNameDeprecated);
  const std::string_view names(reinterpret_cast<const char*>(converted->names.data()), converted->names.size());
  EXPECT_EQ(names.substr(two.name_offset, two.name_length), "external.txt");
  EXPECT_EQ(image.node(510).name_length, 0u);  // both keys missing: empty name
  // The new layout has one slot more than the old one; it stays a default node.
  EXPECT_EQ(image.node(511), Node{});
  EXPECT_TRUE(converted->names_loaded);
}

TEST(OldestLayout, DamagedRecords) {
  auto long_name = oldest_block();
  // Slot 4 lies past the high-water mark of 3 that oldest_block() sets, so damage is reported
  // there as well.
  put_oldest_record(long_name, 4, node_flags::File, "x");
  // One more than the 43 bytes that fit inline.
  long_name[32 + 4 * 128 + 63] = 44;
  auto bad_utf8 = oldest_block();
  // The first byte announces a two-byte character, but 0x28 is no continuation byte.
  put_oldest_record(bad_utf8, 4, node_flags::File, "\xc3\x28");
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;
  } cases[] = {
      {long_name, "v0 inline name length"},
      {bad_utf8, "Invalid UTF-8 string"},
      {std::vector<std::uint8_t>(kOldestBlockSize - 1), "v0 block size"},
  };
  for (const auto& c : cases) {
    auto converted = convert_oldest_layout(c.bytes, OldNameTable{});
    ASSERT_FALSE(converted) << c.error;
    EXPECT_EQ(converted.error().display(), c.error);
  }
}

TEST(IntermediateLayout, ConvertsFlagsModeAndChild) {
  std::vector<std::uint8_t> bytes(kIntermediateBlockSize, 0);
  base::store_le<std::uint32_t>(bytes, 4, 2);
  bytes[32] = 0x42;  // name table address
  const std::size_t file_at = 128 + 1 * 88;
  // Old bits: 0 (file), 2 (dropped), 4 (mode), 8 (discarded), 15 and 26.
  base::store_le<std::uint32_t>(bytes, file_at, 0x1 | 0x4 | 0x10 | 0x100 | 0x8000 | 0x4000000);
  base::store_le<std::uint32_t>(bytes, file_at + 4, 55);
  base::store_le<std::uint32_t>(bytes, file_at + 8, 0);
  base::store_le<std::uint32_t>(bytes, file_at + 16, 12);
  base::store_le<std::uint32_t>(bytes, file_at + 20, 3);
  base::store_le<std::uint64_t>(bytes, file_at + 24, 0xCAFE);
  base::store_le<std::uint64_t>(bytes, file_at + 32, 4096);
  bytes[file_at + 87] = 0x77;
  const std::size_t dir_at = 128 + 2 * 88;
  base::store_le<std::uint32_t>(bytes, dir_at + 4, 66);
  auto converted = convert_intermediate_layout(bytes);
  ASSERT_TRUE(converted) << converted.error().display();
  const Node file = converted->image.node(1);
  // The 32-bit flags shrink to 16 bits: bits 15 and 26 end up in 0x8 and 0x4000, bit 2 disappears
  // and bit 4 shows up as the mode.
  EXPECT_EQ(file.flags, node_flags::File | node_flags::Discarded | 0x8 | 0x4000);
  EXPECT_EQ(file.mode, 1);
  // The 55 at record offset 4 does not become a file's child, while the 66 at the same offset of
  // the folder in slot 2 does.
  EXPECT_EQ(file.child, 0u);
  EXPECT_EQ(file.name_offset, 12u);
  EXPECT_EQ(file.name_length, 3u);
  EXPECT_EQ(file.name_hash, 0xCAFEu);
  EXPECT_EQ(file.size, 4096u);
  EXPECT_EQ(file.address[47], 0x77);
  EXPECT_EQ(converted->image.node(2).child, 66u);
  EXPECT_EQ(converted->image.name_table_address()[0], 0x42);
  EXPECT_EQ(converted->image.high_water(), 2u);
  // This layout carries only the address of its name table, so the names still have to be loaded;
  // the oldest layout yields them during conversion.
  EXPECT_FALSE(converted->names_loaded);
  EXPECT_FALSE(convert_intermediate_layout(std::span(bytes).first(45'183)));
}

TEST(OldNameTable, ExtendsToTheNextTableSize) {
  // 3,000 entries probe modulo 3,943; the key sits where modulo 3,943 puts it.
  std::vector<std::uint8_t> entries(3'000 * 16, 0);
  // The key is 7,891: modulo 3,943 it gives entry 5, modulo 3,000 it would give 1,891, where
  // nothing is stored. The lookup works only if the table has been extended.
  const std::uint64_t key = 3'943 * 2 + 5;
  base::store_le<std::uint64_t>(entries, 5 * 16, key);
  base::store_le<std::uint64_t>(entries, 5 * 16 + 8, 0);
  base::ByteWriter data;
  data.u32(3);
  data.text("abc");
  auto table = make_old_name_table(entries, data.take());
  EXPECT_EQ(table.entries.size(), 3'943u * 16);
  EXPECT_EQ(lookup_old_name(table, key), "abc");
  EXPECT_EQ(lookup_old_name(table, key + 1), "");
  // Exactly a table size: unchanged.
  auto exact = make_old_name_table(std::vector<std::uint8_t>(33'211 * 16, 0), {});
  EXPECT_EQ(exact.entries.size(), 33'211u * 16);
}

TEST(OldNameTable, DamagedEntriesGiveTheEmptyName) {
  const std::uint64_t key = 17;
  auto table = table_with(key, "ok");
  EXPECT_EQ(lookup_old_name(table, key), "ok");
  struct Case {
    std::uint64_t offset;
    std::uint32_t length;
  } cases[] = {{1'000, 1}, {~std::uint64_t{0}, 1}, {8, 0xFFFFFFFF}};
  // The offsets point past the data, or so high that adding to them would wrap; the last case has
  // a good offset but a length far beyond the data.
  for (const auto& c : cases) {
    auto damaged = table;
    base::store_le<std::uint64_t>(damaged.entries, key * 16 + 8, c.offset);
    base::store_le<std::uint32_t>(damaged.data, 8, c.length);
    EXPECT_EQ(lookup_old_name(damaged, key), "");
  }
  EXPECT_EQ(lookup_old_name(OldNameTable{}, key), "");
  // Key 0 marks empty entries; it never names the name at data offset 0.
  auto at_zero = table_with(key, "zero");
  // Empty entries hold key 0 and offset 0, so a lookup of 0 that compared keys alone would return
  // "zero".
  base::store_le<std::uint64_t>(at_zero.entries, key * 16 + 8, 0);
  at_zero.data = {4, 0, 0, 0, 'z', 'e', 'r', 'o'};
  EXPECT_EQ(lookup_old_name(at_zero, key), "zero");
  EXPECT_EQ(lookup_old_name(at_zero, 0), "");
  // A full table without the key ends after one round.
  std::vector<std::uint8_t> full(4 * 16, 0xFF);
  EXPECT_EQ(lookup_old_name(OldNameTable{full, {}}, key), "");
}

TEST(BlockList, PadsShortListsAndKeepsLongOnes) {
  std::vector<Hash32> list(2);
  list[1][0] = 9;
  const auto bytes = encode_block_list(list);
  EXPECT_EQ(bytes.size(), 64u);
  auto padded = decode_block_list(bytes, 4);
  ASSERT_EQ(padded.size(), 4u);
  EXPECT_EQ(padded[1][0], 9);
  EXPECT_TRUE(is_zero_hash(padded[3]));
  // The second argument is a minimum, so asking for 1 does not cut a list of 2.
  EXPECT_EQ(decode_block_list(bytes, 1).size(), 2u);
  // 40 bytes hold one whole 32-byte hash; the 8 left over are dropped.
  EXPECT_EQ(decode_block_list(std::span(bytes).first(40), 0).size(), 1u);
}

TEST(SlotUse, FreeListWalk) {
  auto image = BlockImage::empty(1);
  image.set_high_water(4);
  image.set_free_count(2);
  image.set_free_head(3);
  Node three;
  // 513 modulo 512 is 1, so the free list runs from 3 to 1 and ends there by its count of 2.
  three.sibling = 512 + 1;  // links are taken by their low nine bits
  image.set_node(3, three);
  Node one;
  one.sibling = 0xFFFFFFFF;
  image.set_node(1, one);
  EXPECT_TRUE(is_slot_in_use(image, 0));
  EXPECT_FALSE(is_slot_in_use(image, 1));
  EXPECT_TRUE(is_slot_in_use(image, 2));
  EXPECT_FALSE(is_slot_in_use(image, 3));
  // Slot 4 is on no free list but has not been handed out, as the high-water mark is 4.
  EXPECT_FALSE(is_slot_in_use(image, 4));
  image.set_free_head(0xFFFFFFFF);
  // A head of 0xFFFFFFFF means an empty list, even though the count still says 2.
  EXPECT_TRUE(is_slot_in_use(image, 3));
}

// A damaged block: a count far beyond its slots and a free list that loops
// back on itself. The walk ends after the block's slots, with the answer the
// loop's members give.
TEST(SlotUse, DamagedFreeListEndsWithinTheBlock) {
  auto image = BlockImage::empty(1);
  image.set_high_water(kSlotsPerBlock);
  image.set_free_count(0x7FFFFFFF);
  image.set_free_head(5);
  Node five;
  five.sibling = 7;
  image.set_node(5, five);
  Node seven;
  seven.sibling = 5;
  image.set_node(7, seven);
  // If the count alone ended the walk, a query for a slot outside the loop would take about 2.1
  // billion steps.
  for (std::uint32_t slot = 0; slot < kSlotsPerBlock; ++slot)
    EXPECT_EQ(is_slot_in_use(image, slot), slot != 5 && slot != 7) << slot;
}

}  // namespace
}  // namespace vossel::state
