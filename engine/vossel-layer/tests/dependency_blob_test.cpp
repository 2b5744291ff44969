/*
 * Checks how dependency blobs are decoded, first as raw bytes and then through the metadata of a
 * file node. The blob function writes the layout by hand, a 16-byte header and then 8 bytes plus
 * tags per entry, so that damaged inputs can be cut at known offsets. The fixture stores a
 * metadata record, puts its hash in the node's file metadata and reads the dependencies back
 * through the state. Failures are matched by their error text, so a change to the wording breaks
 * these tests.
 */
#include "vossel/layer/dependency_blob.hpp"
#include "vossel/layer/dependency_metadata.hpp"

#include <gtest/gtest.h>

#include "find_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/base/byte_codec.hpp"
#include "vossel/state/node_block.hpp"
#include "vossel/store_handles/metadata_entries.hpp"

namespace vossel::layer {
namespace {

struct Tag {
  std::string text;
  bool pad = true;
};

// A blob with the given header values and entries, written field by field.
std::vector<std::uint8_t> blob(std::uint32_t count, const std::vector<std::pair<std::uint32_t, std::vector<std::string>>>& entries,
                               std::uint32_t magic = kDependencyBlobMagic, std::uint32_t version = 1) {
  base::ByteWriter w;
  w.u32(magic);
  w.u32(version);
  w.u32(count);
  // The well-formed cases must parse with this word set, and with the 0xffff in each entry, so a
  // parser that began to check either one would fail them.
  w.u32(0xdeadbeef);
  for (const auto& [node, tags] : entries) {
    w.u32(node);
    w.u16(static_cast<std::uint16_t>(tags.size()));
    w.u16(0xffff);
    for (const auto& t : tags) {
      w.u16(static_cast<std::uint16_t>(t.size()));
      w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
      // A text of odd length gets one pad byte, which keeps the next field at an even offset:
      // "tex" takes 2 + 3 + 1 = 6 bytes, "ui" takes 2 + 2 = 4.
      if (t.size() % 2) w.u8(0xaa);
    }
  }
  return w.take();
}

TEST(DependencyBlob, WellFormedBlobsParseInOrder) {
  const auto bytes = blob(2, {{7, {"tex", "ui"}}, {9, {}}});
  auto parsed = parse_dependency_blob(bytes);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0], (DependencyEntry{7, {"tex", "ui"}}));
  EXPECT_EQ((*parsed)[1], (DependencyEntry{9, {}}));
  // The entry count ends the parse, not the end of the buffer, so three bytes after the last entry
  // change nothing.
  auto trailing = bytes;
  trailing.insert(trailing.end(), {1, 2, 3});
  EXPECT_EQ(parse_dependency_blob(trailing).value(), *parsed);
  EXPECT_TRUE(parse_dependency_blob(blob(0, {})).value().empty());
  EXPECT_EQ(parse_dependency_blob(blob(1, {{3, {}}})).value(), (std::vector<DependencyEntry>{{3, {}}}));
}

struct Damaged {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* error;
};

TEST(DependencyBlob, DamagedBlobsFailWithTheirFirstFault) {
  // n must not exceed the blob's size, because resize would then append zeros instead of cutting.
  auto cut = [](std::vector<std::uint8_t> b, std::size_t n) {
    b.resize(n);
    return b;
  };
  // Overwrites the tag count of the first entry, low byte first. It sits at offset 20, after the
  // 16-byte header and the 4-byte node, so the blob needs at least one entry.
  auto tag_count = [](std::vector<std::uint8_t> b, std::uint16_t t) {
    b[20] = static_cast<std::uint8_t>(t);
    b[21] = static_cast<std::uint8_t>(t >> 8);
    return b;
  };
  const auto with_tag = blob(1, {{1, {"abc"}}});  // 16 + 8 + 2 + 3 + 1
  auto bad_utf8 = with_tag;
  // Offset 26 is 16 + 8 + 2, the first letter of "abc". The byte 0xff occurs nowhere in valid
  // UTF-8.
  bad_utf8[26] = 0xff;
  // Sizes are chosen so that the checks before the named one pass. In "second entry cut", 36 bytes
  // have room for two bare entries (16 + 2 * 8 = 32), but the first entry's tag takes 8 bytes and
  // leaves 4 of the 8 the second needs. Five tags need at least 10 bytes for their lengths alone
  // and find 9.
  const Damaged cases[] = {
      {"15 bytes", std::vector<std::uint8_t>(15, 0), "dependency blob too short"},
      {"bad magic", blob(0, {}, 0x12345678), "dependency blob bad magic"},
      {"version 2", blob(0, {}, kDependencyBlobMagic, 2), "dependency blob unsupported version"},
      {"count 1 in 16 bytes", blob(1, {}), "dependency blob entry_count exceeds what buffer can hold"},
      {"second entry cut", cut(blob(2, {{1, {"abcdef"}}, {2, {}}}), 16 + 8 + 8 + 4), "dependency blob truncated entry"},
      {"five tags in nine bytes", cut(tag_count(blob(1, {{1, {"abcdefg"}}}), 5), 16 + 8 + 9),
       "dependency blob tag_count exceeds remaining buffer"},
      {"tag length cut", cut(tag_count(blob(1, {{1, {"ab", "c"}}}), 2), 16 + 8 + 4 + 1),
       "dependency blob truncated tag"},
      {"tag text cut", cut(with_tag, 16 + 8 + 2 + 2), "dependency blob truncated tag data"},
      {"tag not UTF-8", bad_utf8, "dependency blob invalid UTF-8 in tag"},
      {"pad missing", cut(with_tag, 16 + 8 + 2 + 3), "dependency blob truncated tag padding"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_dependency_blob(c.bytes);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error(), c.error) << c.name;
  }
}

class DependencyMetadata : public ::testing::Test {
 protected:
  // Members are built in declaration order. The node is added through both the repository and the
  // state, so it has to stay last.
  find::test::Repo repo{false};
  state::SharedState state = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
  const state::NodeId node =
      state::test::add_test_node(*state, *repo.handle.access, "model.fbx", state::ROOT_NODE, state::node_flags::File);

  // Stores the bytes as a record and writes its hash into the node's slot of block 0, which the
  // node must belong to. The slot gets a fresh record on each call, so a second call replaces the
  // earlier metadata instead of adding to it.
  void attach(std::vector<std::uint8_t> metadata_blob) {
    const auto hash = find::test::run(state::store_state_record(*repo.handle.access, metadata_blob)).value();
    auto block = find::test::run(state::get_file_metadata_block(*state, *repo.handle.access, 0)).value();
    state::NodeFileMetadata record;
    record.metadata = hash;
    {
      // The record, the dirty flag and the counter change under one hold of the block's lock,
      // which the scope releases before the block is queued.
      std::unique_lock lock(block->lock);
      block->image.set_record(node % state::kSlotsPerBlock, record);
      block->dirty = true;
      ++block->change_counter;
    }
    state::queue_dirty_file_metadata_block(*state, block, 0);
  }
  std::vector<std::uint8_t> metadata_with(std::span<const std::uint8_t> value, store_handles::MetadataValueType type,
                                          std::string_view key = kDependenciesKey) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(store_handles::append_metadata_entry(out, key, value, type));
    return out;
  }
  LayerResult<std::vector<DependencyEntry>> read() {
    return find::test::run(parse_dependency_metadata(*state, *repo.handle.access, node, kDependenciesKey));
  }
};

TEST_F(DependencyMetadata, NoMetadataOrNoKeyMeansNoDependencies) {
  auto none = read();
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->empty());
  // Metadata that exists but lacks the dependency key has to read the same as no metadata: success
  // with an empty list.
  const std::vector<std::uint8_t> other{1, 2};
  attach(metadata_with(other, store_handles::MetadataValueType::Bytes, "other"));
  EXPECT_TRUE(read().value().empty());
}

TEST_F(DependencyMetadata, InlineAndAddressedBlobsAreParsed) {
  const auto inline_blob = blob(1, {{11, {"lod"}}});
  attach(metadata_with(inline_blob, store_handles::MetadataValueType::Bytes));
  EXPECT_EQ(read().value(), (std::vector<DependencyEntry>{{11, {"lod"}}}));

  const auto stored_blob = blob(1, {{12, {"x"}}});
  const auto hash = find::test::run(state::store_state_record(*repo.handle.access, stored_blob)).value();
  // An address value is 48 bytes with the record's hash at the front; the rest stays zero here.
  // The reader has to follow it to the stored blob.
  std::vector<std::uint8_t> address(48, 0);
  std::copy(hash.begin(), hash.end(), address.begin());
  attach(metadata_with(address, store_handles::MetadataValueType::Address));
  EXPECT_EQ(read().value(), (std::vector<DependencyEntry>{{12, {"x"}}}));
}

TEST_F(DependencyMetadata, WrongTypesAndBadBlobsFail) {
  using store_handles::MetadataValueType;
  struct Case {
    std::vector<std::uint8_t> value;
    MetadataValueType type;
    const char* error;
    const char* context;  // or none
  };
  // The 47-byte address is one byte short of the length used above, and the 15-byte blob is one
  // short of a header. The first case fails on its type alone, before its value matters.
  const Case cases[] = {
      {{'a'}, MetadataValueType::Text, "unexpected metadata type for dependency key", nullptr},
      {std::vector<std::uint8_t>(47, 1), MetadataValueType::Address, "metadata type mismatch",
       "parsing dependency address"},
      {std::vector<std::uint8_t>(15, 0), MetadataValueType::Bytes, "dependency blob too short", nullptr},
      // A tag no writer uses is damage in the blob, not a value of another type.
      {blob(0, {}), static_cast<MetadataValueType>(7), "unknown metadata value type", "reading dependency metadata key"},
  };
  for (const auto& c : cases) {
    attach(metadata_with(c.value, c.type));
    auto failed = read();
    ASSERT_FALSE(failed) << c.error;
    EXPECT_NE(failed.error().display().find(c.error), std::string::npos) << failed.error().display();
    if (c.context) {
      EXPECT_TRUE(vossel::testing::has_context(failed.error(), c.context)) << c.error;
    }
  }
}

}  // namespace
}  // namespace vossel::layer
