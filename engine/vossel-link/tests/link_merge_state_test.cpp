/*
 * Checks the binary form of the link merge list and its storage behind an address kept in the
 * state. The codec tests fix the layout, an 8-byte header followed by 84-byte entries, and show
 * that damaged input yields whole entries instead of an error. The store tests then write and read
 * lists through a state, telling apart an address that was never set, a stored empty list and an
 * address whose blob is missing.
 */
#include "vossel/link/link_merge_state.hpp"

#include <gtest/gtest.h>

#include "link_fixture.hpp"

namespace vossel::link::test {
namespace {

// The ids, hashes and node numbers depend on `n`, so entries that are swapped or read at a wrong
// offset compare unequal. `reserved` stays 0 because decoding gives 0 there, whatever the bytes
// held.
LinkMergeStateEntry sample_entry(std::uint8_t n) {
  LinkMergeStateEntry e;
  e.node = 10u + n;
  e.entry.link_id = repo_id(n);
  e.entry.branch.fill(static_cast<std::uint8_t>(0x30 + n));
  e.entry.signature.fill(static_cast<std::uint8_t>(0x50 + n));
  e.entry.local_node = 10u + n;
  e.entry.flags = kAutoFollowDisabled;
  e.entry.reserved = 0;
  return e;
}

TEST(LinkMergeStateCodec, EmptyListIsTheEightByteHeader) {
  const auto bytes = encode_link_merge_state({});
  EXPECT_EQ(bytes, std::vector<std::uint8_t>(8, 0));
  EXPECT_TRUE(decode_link_merge_state(bytes).empty());
}

TEST(LinkMergeStateCodec, EntryKeepsAllItsBytesIncludingFlags) {
  const std::vector<LinkMergeStateEntry> entries{sample_entry(1), sample_entry(2)};
  const auto bytes = encode_link_merge_state(entries);
  // Two entries take 8 + 2 * 84 = 176 bytes. The count sits in bytes 0 to 3 with the lowest byte
  // first, and the header's reserved word in bytes 4 to 7.
  ASSERT_EQ(bytes.size(), 8u + 2 * 84);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[4] | bytes[5] | bytes[6] | bytes[7], 0);
  // The reserved word of each entry is written 0.
  EXPECT_EQ(bytes[8 + 4] | bytes[8 + 5] | bytes[8 + 6] | bytes[8 + 7], 0);
  EXPECT_EQ(decode_link_merge_state(bytes), entries);
}

TEST(LinkMergeStateCodec, ReservedWordIsIgnoredOnRead) {
  auto bytes = encode_link_merge_state(std::vector{sample_entry(3)});
  bytes[4] = 0xFF;   // header reserved word
  // The first entry starts at byte 8 and its reserved word covers bytes 12 to 15, so byte 13 lies
  // inside it.
  bytes[13] = 0xEE;  // entry reserved word
  const auto back = decode_link_merge_state(bytes);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], sample_entry(3));
}

struct DamagedCase {
  const char* name;
  std::size_t length;  // bytes kept of a five-entry blob
  std::uint32_t count;
  std::size_t expected;
};

TEST(LinkMergeStateCodec, DamagedInputReadsOnlyWholeEntries) {
  std::vector<LinkMergeStateEntry> five;
  for (std::uint8_t i = 0; i < 5; ++i) five.push_back(sample_entry(i));
  const auto full = encode_link_merge_state(five);
  // The expected number is the smaller of the count and the whole entries that fit. With 8 + 84 *
  // 3 + 50 = 310 bytes, 302 follow the header, which hold 3 entries and 50 spare bytes. The count
  // 0xFFFFFFFF shows that the data, not the count, sets the limit.
  const DamagedCase cases[] = {
      {"empty", 0, 5, 0},
      {"five bytes", 5, 5, 0},
      {"header only", 8, 5, 0},
      {"three entries and fifty bytes, count five", 8 + 84 * 3 + 50, 5, 3},
      {"count smaller than the data", 8 + 84 * 5, 2, 2},
      {"count zero with entries", 8 + 84 * 5, 0, 0},
      {"count far past the data", 8 + 84 * 4, 0xFFFFFFFFu, 4},
      {"one byte short of an entry", 8 + 83, 1, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.length));
    // The count is patched in with its lowest byte first, so 2 becomes 02 00 00 00. An input
    // shorter than 4 bytes has no room for it; the five-byte case gets its count but still lacks a
    // full header.
    if (bytes.size() >= 4)
      for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(c.count >> (8 * i));
    const auto back = decode_link_merge_state(bytes);
    ASSERT_EQ(back.size(), c.expected) << c.name;
    for (std::size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i], five[i]) << c.name;
  }
}

class LinkMergeStateStore : public LinkFixture {};

TEST_F(LinkMergeStateStore, ZeroAddressReadsEmptyWithoutTouchingTheStore) {
  auto state = fresh();
  // A repository access over a store that does not exist would fail any read.
  const auto empty = run_on_pool(read_link_merge_state(*state, *access_of(1)));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(LinkMergeStateStore, StoredListIsReadBackAndMarksTheHeader) {
  auto access = access_of(1);
  auto state = fresh();
  // Clears the flags so that the dirty flag seen further down must come from storing the list.
  state->update_header([](state::StateHeader& h) { h.flags = 0; });
  const std::vector<LinkMergeStateEntry> entries{sample_entry(4), sample_entry(5)};
  ASSERT_TRUE(run_on_pool(store_link_merge_state(*state, *access, entries)));
  EXPECT_FALSE(state::is_zero_hash(read_link_merge_state_address(*state)));
  EXPECT_NE(state->header().flags & state::kStateFlagDirty, 0u);
  const auto back = run_on_pool(read_link_merge_state(*state, *access));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, entries);
}

TEST_F(LinkMergeStateStore, EmptyListStoresAnAddressAndReadsEmpty) {
  auto access = access_of(1);
  auto state = fresh();
  ASSERT_TRUE(run_on_pool(store_link_merge_state(*state, *access, std::span<const LinkMergeStateEntry>{})));
  // A stored empty list still has a blob, the bare header, and so a nonzero address. That differs
  // from the zero address of a state that never stored a list, though both read as empty.
  EXPECT_FALSE(state::is_zero_hash(read_link_merge_state_address(*state)));
  const auto back = run_on_pool(read_link_merge_state(*state, *access));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST_F(LinkMergeStateStore, MissingBlobFailsWithItsContext) {
  auto state = fresh();
  state::Hash32 absent{};
  absent.fill(0x77);
  set_link_merge_state_address(*state, absent);
  const auto back = run_on_pool(read_link_merge_state(*state, *access_of(1)));
  ASSERT_FALSE(back);
  ASSERT_FALSE(back.error().trace().locations.empty());
  EXPECT_EQ(*back.error().trace().locations.back().context, "Failed to read link merge state");
}

}  // namespace
}  // namespace vossel::link::test
