/*
 * Checks the metadata block byte for byte: an 8-byte header followed by entries, each made of a
 * 12-byte entry header, the key and the value. Expected and damaged inputs are assembled by
 * raw_block without going through the setters, so a layout mistake in the setters cannot cancel
 * itself out in the getters. The tests then run setters, getters and removal over those blocks and
 * compare either whole blocks or what is read back. Later tests cover the branch rules built on
 * the entries: parent stack, times, blank text, archiving and names. No state is shared between
 * tests, but within one test the steps build on each other.
 */
#include "vossel/branch/metadata_block.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace vossel::branch {
namespace {

// A block with the entries appended as they come, duplicates included.
MetadataBlock raw_block(std::initializer_list<std::tuple<std::string, std::string, std::uint32_t>> entries) {
  // The first four bytes are the magic, the next four the little-endian value 1. A call with no
  // entries therefore gives exactly these 8 bytes, which other tests use as the empty block.
  MetadataBlock block{0x61, 0x74, 0x65, 0x6D, 1, 0, 0, 0};
  auto le = [&](std::uint32_t v) {
    // Shifting writes the low byte first whatever the byte order of the host, so 12 becomes 0C 00
    // 00 00.
    for (int i = 0; i < 4; ++i) block.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (const auto& [key, value, type] : entries) {
    // Both lengths and the type come before the key bytes, so a reader knows the full entry size
    // after 12 bytes.
    le(static_cast<std::uint32_t>(key.size()));
    le(static_cast<std::uint32_t>(value.size()));
    le(type);
    block.insert(block.end(), key.begin(), key.end());
    block.insert(block.end(), value.begin(), value.end());
  }
  return block;
}

TEST(MetadataBlock, SetOnEmptyWritesHeaderAndReservesRoom) {
  MetadataBlock block;
  ASSERT_TRUE(set_metadata_text(block, "name", "main"));
  // Room is reserved well beyond the 28 bytes used, so small entries added later need no new
  // allocation.
  EXPECT_GE(block.capacity(), 4000u);
  ASSERT_EQ(block.size(), 8u + 12 + 4 + 4);
  EXPECT_EQ(block[0], 0x61);  // magic 0x6D657461, little-endian
  EXPECT_EQ(block[3], 0x6D);
  EXPECT_EQ(block[4], 1);
  EXPECT_EQ(get_metadata_text_value(block, "name").value(), "main");
}

TEST(MetadataBlock, EqualLengthChangesInPlaceLongerMovesToTheEnd) {
  MetadataBlock block;
  ASSERT_TRUE(set_metadata_text(block, "name", "main"));
  ASSERT_TRUE(set_metadata_text(block, "category", "team"));
  const std::size_t size = block.size();
  ASSERT_TRUE(set_metadata_text(block, "name", "dev1"));
  EXPECT_EQ(block.size(), size);
  // The first key starts at offset 20: 8 bytes of block header plus 12 of entry header.
  EXPECT_EQ(std::string(block.begin() + 20, block.begin() + 24), "name");  // still first
  EXPECT_EQ(get_metadata_text_value(block, "name").value(), "dev1");

  // Seven bytes do not fit where four were, so the old entry is taken out and category slides down
  // to offset 20.
  ASSERT_TRUE(set_metadata_text(block, "name", "feature"));
  EXPECT_EQ(std::string(block.begin() + 20, block.begin() + 28), "category");
  EXPECT_EQ(get_metadata_text_value(block, "name").value(), "feature");
  EXPECT_EQ(get_metadata_text_value(block, "category").value(), "team");
}

TEST(MetadataBlock, EntryLimitIsExact) {
  MetadataBlock block;
  ASSERT_TRUE(set_metadata_text(block, "name", "x"));
  const MetadataBlock before = block;
  // The limit counts the block header and this entry: 8 + 12 + 4 for the key + 1048552 = 1048576.
  // The 17 bytes of the name entry already present are not part of the sum.
  const std::vector<std::uint8_t> fits(1048552, 7);
  EXPECT_TRUE(set_metadata_entry(block, "blob", fits, kMetadataRaw));
  // Start again from the small block, so the comparison at the end shows that a refused set leaves
  // the bytes untouched.
  block = before;
  const std::vector<std::uint8_t> over(1048553, 7);
  auto refused = set_metadata_entry(block, "blob", over, kMetadataRaw);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<error_set::Oversized>());
  EXPECT_EQ(refused.error().display(),
            "Oversized: metadata entry needing 1048577 bytes exceeds the whole 1048576 byte metadata limit; store "
            "large values as separate blobs and reference them via hash");
  EXPECT_EQ(block, before);
}

// A getter accepts an entry whose value has the right length, or is valid UTF-8 for text, whatever
// type it was stored with. Callers cannot rely on a getter to reject an entry of another type.
TEST(MetadataBlock, GettersJudgeLengthNotType) {
  const std::string id(16, '\x05');
  const MetadataBlock block = raw_block({{"parent", id, kMetadataId16}, {"n", "12345678", kMetadataText}});
  EXPECT_EQ(find_metadata_value(block, "parent")->size(), 16u);
  EXPECT_EQ(get_metadata_id16_value(block, "parent")->at(0), 5);
  EXPECT_TRUE(get_metadata_text_value(block, "parent").has_value());  // 0x05 bytes are UTF-8
  // The text bytes 0x31 to 0x38 read as a little-endian number put the last character in the
  // highest byte.
  EXPECT_EQ(get_metadata_u64_value(block, "n").value(), 0x3837363534333231ull);

  // Sixteen bytes are not the eight a u64 needs. A wrong length gives a different error from a
  // missing key.
  auto wrong = get_metadata_u64_value(block, "parent");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "metadata type mismatch");
  auto missing = get_metadata_text_value(block, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "file not found: metadata key");
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it.
  auto bad_text = get_metadata_text_value(raw_block({{"t", "\xC3\x28", kMetadataText}}), "t");
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().display(), "metadata type mismatch");
}

TEST(MetadataBlock, DuplicateKeysFirstIsSeenAllAreRemoved) {
  MetadataBlock block = raw_block({{"k", "aa", kMetadataText}, {"other", "z", kMetadataText}, {"k", "bb", kMetadataText}});
  EXPECT_EQ(get_metadata_text_value(block, "k").value(), "aa");
  // The new value has the old length, so only the first k is overwritten in place and the later
  // duplicate keeps its bb.
  ASSERT_TRUE(set_metadata_text(block, "k", "cc"));
  EXPECT_EQ(block, raw_block({{"k", "cc", kMetadataText}, {"other", "z", kMetadataText}, {"k", "bb", kMetadataText}}));
  EXPECT_TRUE(remove_metadata_entries(block, "k"));
  EXPECT_EQ(block, raw_block({{"other", "z", kMetadataText}}));
  EXPECT_FALSE(remove_metadata_entries(block, "k"));
}

TEST(MetadataBlock, RemoveFromShortOrTruncatedBlocks) {
  MetadataBlock empty;
  EXPECT_FALSE(remove_metadata_entries(empty, "k"));
  EXPECT_TRUE(empty.empty());

  MetadataBlock short_block = raw_block({});
  // Seven bytes follow the header, too few for a 12-byte entry header. Removal cuts them off even
  // though it finds no key and returns false, so false does not mean the block is unchanged.
  short_block.resize(15, 0);
  EXPECT_FALSE(remove_metadata_entries(short_block, "k"));
  EXPECT_EQ(short_block.size(), 8u);

  MetadataBlock truncated = raw_block({{"a", "1", kMetadataText}, {"b", "2222", kMetadataText}});
  // Entry b now has two of its four value bytes. Removing a drops this unreadable rest as well,
  // leaving the bare header.
  truncated.resize(truncated.size() - 2);
  EXPECT_TRUE(remove_metadata_entries(truncated, "a"));
  EXPECT_EQ(truncated, raw_block({}));
}

// A damaged tail or a header cut short: the entry set is found afterwards
// and the readable entries before the damage stay.
TEST(MetadataBlock, SetOnADamagedBlockIsAlwaysReadBack) {
  struct Case {
    const char* name;
    MetadataBlock block;
    std::vector<std::string> kept;  // keys still readable afterwards
  };
  MetadataBlock cut_entry = raw_block({{"a", "1", kMetadataText}, {"b", "2222", kMetadataText}});
  cut_entry.resize(cut_entry.size() - 2);
  MetadataBlock cut_header = raw_block({{"a", "1", kMetadataText}});
  cut_header.resize(cut_header.size() + 5, 0xEE);  // part of an entry header
  MetadataBlock short_header{0x61, 0x74, 0x65};
  MetadataBlock oversized_length = raw_block({{"a", "1", kMetadataText}});
  // A complete entry header claiming a 2-byte key and a value of 0x7FFFFFFF bytes, with nothing
  // behind it. The length has to be checked against the bytes left before it is used.
  for (std::uint8_t b : {0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x06, 0x00, 0x00, 0x00}) oversized_length.push_back(b);
  const std::vector<Case> cases{
      {"an entry cut short", cut_entry, {"a"}},
      {"an entry header cut short", cut_header, {"a"}},
      {"a header cut short", short_header, {}},
      {"a length past the end", oversized_length, {"a"}},
      {"an older duplicate of the key", raw_block({{"name", "longer", kMetadataText}, {"name", "old", kMetadataText}}), {}},
  };
  // In the duplicate case neither old value has the length of main, so the new entry cannot go in
  // place. If the second name stayed ahead of it, the read would return old.
  for (const auto& c : cases) {
    MetadataBlock block = c.block;
    ASSERT_TRUE(set_metadata_text(block, "name", "main")) << c.name;
    auto back = get_metadata_text_value(block, "name");
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, "main") << c.name;
    for (const auto& key : c.kept) EXPECT_TRUE(get_metadata_text_value(block, key)) << c.name << ": " << key;
    // A second set with another key shows that the first one left a block that can be extended,
    // not just one where a single key happens to be found.
    ASSERT_TRUE(set_metadata_u64(block, "created", 7)) << c.name;
    EXPECT_EQ(get_metadata_u64_value(block, "created").value_or(0), 7u) << c.name;
    EXPECT_EQ(get_metadata_text_value(block, "name").value_or(""), "main") << c.name;
  }
}

// A stack entry decides alone when present, even an empty one. Without it, a parent of at least 16
// bytes that is not zero gives one branch point, using its first 16 bytes. The hash comes from the
// first 32 bytes of branch-point and stays zero when that entry is missing or shorter.
TEST(MetadataBlock, StackRule) {
  BranchPoint first{Hash32{1}, BranchId{2}};
  BranchPoint second{Hash32{3}, BranchId{4}};
  const std::vector<BranchPoint> two{first, second};
  // Each branch point takes 48 bytes, a 32-byte hash and a 16-byte id, so two give 96.
  std::vector<std::uint8_t> stack = encode_branch_stack(two);
  stack.resize(100, 9);  // a 4-byte tail is ignored
  const std::string parent(16, '\x07');
  const std::string point(32, '\x08');
  struct Case {
    const char* what;
    MetadataBlock block;
    std::vector<BranchPoint> expected;
  } cases[] = {
      {"stack of 100 bytes", raw_block({{"stack", std::string(stack.begin(), stack.end()), kMetadataRaw}}), two},
      {"empty stack, parent ignored",
       raw_block({{"stack", "", kMetadataRaw}, {"parent", parent, kMetadataId16}}),
       {}},
      {"parent without branch point",
       raw_block({{"parent", parent, kMetadataId16}}),
       {BranchPoint{Hash32{}, BranchId{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}}}},
      {"parent and branch point",
       raw_block({{"parent", parent, kMetadataId16}, {"branch-point", point, kMetadataHash32}}),
       {BranchPoint{[] { Hash32 h; h.fill(8); return h; }(), [] { BranchId b; b.fill(7); return b; }()}}},
      {"zero parent", raw_block({{"parent", std::string(16, '\0'), kMetadataId16}}), {}},
      {"longer parent and branch point cut",
       raw_block({{"parent", parent + "\x01\x02\x03\x04", kMetadataRaw},
                  {"branch-point", point + std::string(8, '\x09'), kMetadataRaw}}),
       {BranchPoint{[] { Hash32 h; h.fill(8); return h; }(), [] { BranchId b; b.fill(7); return b; }()}}},
      {"short parent", raw_block({{"parent", std::string(15, '\x07'), kMetadataRaw}}), {}},
      {"short branch point",
       raw_block({{"parent", parent, kMetadataId16}, {"branch-point", std::string(31, '\x08'), kMetadataRaw}}),
       {BranchPoint{Hash32{}, BranchId{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}}}},
      {"nothing", raw_block({}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_branch_parent_metadata(c.block), c.expected) << c.what;
}

// The stored time is the larger of the given time and the previous entry plus one, so two writes
// to one key keep their order even when the clock stands still or jumps back.
TEST(MetadataBlock, TimeNeverGoesBackwards) {
  MetadataBlock block;
  ASSERT_TRUE(set_metadata_time_at(block, "archived", 1000));
  EXPECT_EQ(get_metadata_u64_value(block, "archived").value(), 1000u);
  ASSERT_TRUE(set_metadata_time_at(block, "archived", 1000));  // same millisecond
  EXPECT_EQ(get_metadata_u64_value(block, "archived").value(), 1001u);
  ASSERT_TRUE(set_metadata_time_at(block, "archived", 5));  // a clock behind the entry
  EXPECT_EQ(get_metadata_u64_value(block, "archived").value(), 1002u);
  // At the largest value, adding one would wrap to 0, so the entry stays where it is.
  ASSERT_TRUE(set_metadata_u64(block, "archived", std::numeric_limits<std::uint64_t>::max()));
  ASSERT_TRUE(set_metadata_time(block, "archived"));
  EXPECT_EQ(get_metadata_u64_value(block, "archived").value(), std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(set_metadata_time(block, "restored"));
  // The bound tells milliseconds since the Unix epoch from seconds, which would be about a
  // thousand times smaller. It needs a machine with a sensibly set clock.
  EXPECT_GT(get_metadata_u64_value(block, "restored").value(), 1'600'000'000'000u);
}

// Blank means there is nothing to preserve: no entry, an unreadable block or an empty text. Bytes
// that fail to decode as UTF-8 still count as content, so a failed text read must not be taken for
// blank.
TEST(MetadataBlock, TextEntryBlank) {
  struct Case {
    const char* what;
    MetadataBlock block;
    bool blank;
  } cases[] = {
      {"no key", raw_block({}), true},
      {"unreadable", MetadataBlock{1, 2, 3}, true},
      {"raw bytes", raw_block({{"created-by", "x", kMetadataRaw}}), false},
      {"empty text", raw_block({{"created-by", "", kMetadataText}}), true},
      {"text", raw_block({{"created-by", "me", kMetadataText}}), false},
      {"bad utf-8", raw_block({{"created-by", "\xFF", kMetadataText}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(metadata_text_entry_blank(c.block, "created-by"), c.blank) << c.what;
}

TEST(MetadataBlock, LifecycleEntries) {
  MetadataBlock block = raw_block({{"name", "Feature", kMetadataText}});
  EXPECT_FALSE(is_branch_archived(block));
  // Names are compared without regard to letter case, so Feature also holds feature.
  EXPECT_TRUE(holds_branch_name(block, "feature"));
  ASSERT_TRUE(set_metadata_time(block, "archived"));
  EXPECT_TRUE(is_branch_archived(block));
  EXPECT_FALSE(holds_branch_name(block, "feature"));
  // An archived branch gives up its name entry but still holds the name in released.
  ASSERT_TRUE(set_metadata_text(block, "released", "old"));
  EXPECT_TRUE(holds_branch_name(block, "OLD"));
  EXPECT_FALSE(released_entry_differs(block, "old"));
  // Unlike the name lookup, this comparison is exact, so a change of letter case alone counts as a
  // difference.
  EXPECT_TRUE(released_entry_differs(block, "OLD"));
  EXPECT_EQ(read_released_entry(block).value(), "old");
  EXPECT_FALSE(read_restoring_entry(block).has_value());
  // Both times often fall in the same millisecond, so equal archived and restored times have to
  // count as restored.
  ASSERT_TRUE(set_metadata_time(block, "restored"));
  EXPECT_FALSE(is_branch_archived(block));

  auto name = read_branch_name(raw_block({}));
  ASSERT_FALSE(name);
  ASSERT_TRUE(name.error().is<error_set::FileNotFound>());
  EXPECT_EQ(name.error().display(), "file not found: metadata key");
  // The last trace location carries the context added by read_branch_name, while the displayed
  // error stays that of the lookup.
  EXPECT_EQ(*name.error().trace().locations.back().context, "reading branch name from metadata");
  // Three bytes are no u64 despite the stored type, and the failed read turns into 0 instead of an
  // error.
  EXPECT_EQ(read_branch_created_time(raw_block({{"created", "abc", kMetadataU64}})), 0u);
}

TEST(MetadataBlock, MoveBytesKeepsOrder) {
  MetadataBlock block{0, 1, 2, 3, 4, 5, 6, 7};
  // The arguments are source begin, source end and destination, and the result is the end of the
  // moved bytes: 0 + 4 = 4. Bytes past that end keep their old values.
  EXPECT_EQ(move_metadata_bytes(block, 2, 6, 0), 4u);
  EXPECT_EQ(block, (MetadataBlock{2, 3, 4, 5, 4, 5, 6, 7}));
  // The ranges overlap at index 3 with the destination higher. Copying from the front would
  // overwrite the 5 there before it was read, so the bytes have to be taken from the back.
  EXPECT_EQ(move_metadata_bytes(block, 0, 4, 3), 7u);
  EXPECT_EQ(block, (MetadataBlock{2, 3, 4, 2, 3, 4, 5, 7}));
  const MetadataBlock before = block;
  // An empty range returns its destination, and a range moved onto itself returns its own end.
  // Neither changes a byte.
  EXPECT_EQ(move_metadata_bytes(block, 3, 3, 1), 1u);
  EXPECT_EQ(move_metadata_bytes(block, 2, 5, 2), 5u);
  EXPECT_EQ(block, before);
}

}  // namespace
}  // namespace vossel::branch
