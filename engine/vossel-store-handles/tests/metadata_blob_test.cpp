/*
 * Exercises the metadata blob from its byte layout up to storage: appending, removing, stripping,
 * typed lookups, event decoding, validation and writing to an immutable store. A blob is an 8 byte
 * header followed by entries, each a 12 byte head of key length, value length and type tag, then
 * the key and value bytes. Well-formed blobs are built through the real writer, while damaged ones
 * are put together byte by byte, because the writer refuses or avoids such input.
 */
#include "vossel/store_handles/metadata_blob.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vossel/state/metadata_addresses.hpp"
#include "vossel/storage/event_channel.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/store_handles/handles.hpp"
#include "vossel/store_handles/metadata_entries.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::store_handles {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::run_await;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Starts from an empty buffer and lets the first append add the header, so an empty entry list
// gives zero bytes, not a bare header. One type applies to the whole list.
Bytes blob_of(std::initializer_list<std::pair<std::string, Bytes>> entries, MetadataValueType type) {
  Bytes block;
  for (const auto& [key, value] : entries) EXPECT_TRUE(append_metadata_entry(block, key, value, type));
  return block;
}

// Hand-made entry bytes, for tags and lengths the writer never produces.
void raw_entry(Bytes& block, std::string_view key, const Bytes& value, std::uint32_t tag) {
  // Writes a 32-bit number with its lowest byte first, so 6 becomes 06 00 00 00. Three of these
  // form the 12 byte head. No header is added here, so the caller's block must already start with
  // one.
  const auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) block.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(static_cast<std::uint32_t>(key.size()));
  put(static_cast<std::uint32_t>(value.size()));
  put(tag);
  block.insert(block.end(), key.begin(), key.end());
  block.insert(block.end(), value.begin(), value.end());
}

// Lists keys in stored order. Entries that do not decode are left out, so a missing key here may
// mean a bad entry and not an absent one.
std::vector<std::string> keys_of(const Bytes& blob) {
  std::vector<std::string> keys;
  for (const auto& entry : decodable_metadata_entries(blob)) keys.push_back(entry.key);
  return keys;
}

TEST(MetadataBlob, AppendingAKeyAgainLeavesOneEntry) {
  Bytes block;
  ASSERT_TRUE(append_metadata_entry(block, "message", text_bytes("ab"), MetadataValueType::Text));
  ASSERT_TRUE(append_metadata_entry(block, "message", text_bytes("cd"), MetadataValueType::Text));
  EXPECT_EQ(block, blob_of({{"message", text_bytes("cd")}}, MetadataValueType::Text));
}

TEST(MetadataBlob, AppendKeepsPositionForTheSameLengthAndMovesOtherwise) {
  Bytes block = blob_of({{"message", text_bytes("one")}, {"created-by", text_bytes("me")}}, MetadataValueType::Text);
  // The two entries take 54 bytes (8 + 22 + 24), so the capacity shows that the writer reserves
  // far ahead. Returning the local vector from blob_of moves or elides it, which keeps that
  // capacity; a copy need not.
  EXPECT_GE(block.capacity(), 4'000u);
  // "two" is as long as "one", so the value is overwritten where it stands. "longer" below does
  // not fit the old place, so the entry is dropped and written again at the end.
  ASSERT_TRUE(append_metadata_entry(block, "message", text_bytes("two"), MetadataValueType::Text));
  EXPECT_EQ(keys_of(block), (std::vector<std::string>{"message", "created-by"}));
  EXPECT_EQ(*read_metadata_text(block, "message"), "two");
  ASSERT_TRUE(append_metadata_entry(block, "message", text_bytes("longer"), MetadataValueType::Text));
  EXPECT_EQ(keys_of(block), (std::vector<std::string>{"created-by", "message"}));
  EXPECT_EQ(*read_metadata_text(block, "message"), "longer");
  EXPECT_TRUE(state::validate_metadata_blob(block));
}

TEST(MetadataBlob, LimitTextsNameTheSizes) {
  Bytes block;
  // The size counted is key + value + 20, where 20 is the 8 byte header plus the 12 byte head.
  // With a 1 byte key and 1048556 value bytes that gives 1048577, one over the limit.
  auto refused = append_metadata_entry(block, "k", Bytes(kMetadataEntryLimit - 20, 0), MetadataValueType::Bytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Oversized: metadata entry needing 1048577 bytes exceeds the whole 1048576 byte metadata limit; store "
            "large values as separate blobs and reference them via hash");
  // The refusal comes before anything is written: not even the header is left behind.
  EXPECT_TRUE(block.empty());
}

TEST(MetadataBlob, RemovingAndStripping) {
  Bytes block = blob_of({{"message", text_bytes("m")}, {"keep", text_bytes("k")}}, MetadataValueType::Text);
  EXPECT_TRUE(remove_metadata_key(block, "message"));
  // A second removal of the same key reports false, so the result tells whether an entry was
  // there.
  EXPECT_FALSE(remove_metadata_key(block, "message"));
  EXPECT_TRUE(remove_metadata_key(block, "keep"));
  EXPECT_EQ(block.size(), 8u);  // the header stays
  EXPECT_TRUE(state::validate_metadata_blob(block));

  const Bytes full = blob_of({{"message", text_bytes("m")},
                              {"timestamp", text_bytes("t")},
                              {"branch", text_bytes("b")},
                              {"committed-by", text_bytes("c")},
                              {"merged-by", text_bytes("d")},
                              {"cherry-picked-from", text_bytes("e")},
                              {"reverted-from", text_bytes("f")},
                              {"restored-from", text_bytes("g")},
                              {"fast-forward-merge", text_bytes("h")},
                              {"created-by", text_bytes("i")},
                              {"custom", text_bytes("j")}},
                             MetadataValueType::Text);
  // Stripping edits the buffer in place, so each variant works on its own copy of the eleven
  // entries.
  Bytes all_others = full;
  // Nine keys count as commit metadata, from "message" to "fast-forward-merge" in the list above.
  // "created-by" is not among them and stays, like the custom key.
  EXPECT_EQ(strip_commit_metadata(all_others, KeepAllOtherKeys{}), 9u);
  EXPECT_EQ(keys_of(all_others), (std::vector<std::string>{"created-by", "custom"}));
  Bytes listed = full;
  // With an explicit list, a key must be named to stay, so "created-by" now goes too: 11 entries
  // less 1 kept makes 10.
  EXPECT_EQ(strip_commit_metadata(listed, std::vector<std::string>{"custom"}), 10u);
  EXPECT_EQ(keys_of(listed), (std::vector<std::string>{"custom"}));
  Bytes emptied = full;
  EXPECT_EQ(strip_commit_metadata(emptied, std::vector<std::string>{}), 11u);
  // Stripping the last entry clears the header as well, unlike remove_metadata_key, which leaves
  // its 8 bytes.
  EXPECT_TRUE(emptied.empty());
  Bytes bad_key = blob_of({{"fine", text_bytes("x")}}, MetadataValueType::Text);
  // The byte 0xff is not valid UTF-8. One entry is stripped even though neither key is commit
  // metadata and all other keys are to be kept.
  raw_entry(bad_key, "\xff", text_bytes("y"), 6);
  EXPECT_EQ(strip_commit_metadata(bad_key, KeepAllOtherKeys{}), 1u);
}

TEST(MetadataBlob, LookupsCheckTagsAndLengths) {
  Bytes block = blob_of({{"n", Bytes{1, 0, 0, 0, 0, 0, 0, 0}}}, MetadataValueType::U64);
  raw_entry(block, "odd", Bytes{1}, 7);
  raw_entry(block, "flag", Bytes{1, 1}, 2);
  EXPECT_EQ(*get_metadata_u64_value(block, "n"), 1u);
  // The key is found, but its tag 7 is not a known type, and that is reported differently from a
  // missing key. An empty blob and a blob without the key give the same "not found" error.
  EXPECT_EQ(find_metadata_entry(block, "odd").error().display(), "unknown metadata value type");
  EXPECT_EQ(find_metadata_entry(Bytes{}, "n").error().display(), "file not found: metadata key");
  EXPECT_EQ(find_metadata_entry(block, "none").error().display(), "file not found: metadata key");
  EXPECT_EQ(get_metadata_hash_value(block, "n").error().display(), "metadata type mismatch");
  EXPECT_FALSE(get_metadata_address_value(block, "n"));
}

TEST(MetadataBlob, DecodingRefusesMismatchesAndEventsSkipThem) {
  struct Case {
    std::uint32_t tag;
    Bytes value;
    const char* refusal;  // null: accepted
  };
  // Sizes are checked per tag: tag 2 takes one byte and tag 3 refuses 15. For tag 6 the bytes c3
  // 28 are not UTF-8, since c3 must be followed by a continuation byte. Four of the eight cases
  // are accepted.
  const Case cases[] = {
      {2, Bytes{0, 0}, "metadata type mismatch"},        {3, Bytes(15, 1), "metadata type mismatch"},
      {6, Bytes{0xc3, 0x28}, "metadata type mismatch"},  {7, Bytes{1}, "unknown metadata value type"},
      {1, Bytes(48, 2), nullptr},                        {2, Bytes{5}, nullptr},
      {255, Bytes{}, nullptr},                           {4, Bytes(32, 3), nullptr},
  };
  Bytes blob = blob_of({}, MetadataValueType::Bytes);
  // No entries means no header, so the 8 header bytes are written by hand before the raw entries
  // are added.
  blob = {0x61, 0x74, 0x65, 0x6d, 1, 0, 0, 0};
  std::size_t accepted = 0;
  for (const Case& c : cases) {
    // Both tag 2 cases share the key "k2". The blob therefore holds that key twice, with one value
    // that decodes and one that does not.
    const Bytes key = text_bytes("k" + std::to_string(c.tag));
    auto decoded = decode_metadata_value(key, c.value, c.tag);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().display(), c.refusal);
    } else {
      ASSERT_TRUE(decoded) << decoded.error().display();
      ++accepted;
    }
    raw_entry(blob, std::string(key.begin(), key.end()), c.value, c.tag);
  }
  // The value is fine for tag 2 here; the key is what fails, because it must be UTF-8 too.
  EXPECT_EQ(decode_metadata_value(Bytes{0xff}, Bytes{1}, 2).error().display(), "metadata type mismatch");

  auto context = std::make_shared<storage::ExecutionContext>();
  storage::EventChannel channel = storage::make_event_channel();
  context->event_sender = channel.handle();
  {
    // The collector finds its event sender through the current execution context, so the scope has
    // to be open during the call. The events wait in the channel and are drained afterwards.
    storage::ExecutionContextScope scope(context);
    collect_metadata_entries(blob);
  }
  std::size_t events = 0;
  while (auto message = channel.receiver.try_receive()) {
    EXPECT_EQ(message->event.kind, kMetadataEntryEventKind);
    ASSERT_NE(message->event.payload_as<MetadataEntry>(), nullptr);
    ++events;
  }
  // Refused entries send no event and do not stop the walk: the accepted entries behind them still
  // arrive, four in all.
  EXPECT_EQ(events, accepted);
  // 19 bytes is one short of a header plus an entry head.
  EXPECT_TRUE(decodable_metadata_entries(Bytes(19, 0)).empty());
}

TEST(MetadataBlob, ValidationRefusesDamagedBlobs) {
  const Bytes header{0x61, 0x74, 0x65, 0x6d, 1, 0, 0, 0};
  // The whole entry blob is 28 bytes: 8 header, 12 head, 3 key and 5 value. Cutting one byte off
  // leaves a readable head whose lengths reach past the end.
  Bytes entry = header;
  raw_entry(entry, "key", text_bytes("value"), 6);
  struct Case {
    const char* name;
    Bytes blob;
    const char* refusal;
  };
  std::vector<Case> cases = {
      {"empty", Bytes{}, nullptr},
      {"header only", header, nullptr},
      {"seven bytes", Bytes(header.begin(), header.begin() + 7), "bad metadata header"},
      {"wrong magic", Bytes{0x61, 0x74, 0x65, 0x6e, 1, 0, 0, 0}, "bad metadata header"},
      {"version 2", Bytes{0x61, 0x74, 0x65, 0x6d, 2, 0, 0, 0}, "bad metadata header"},
      {"whole entry", entry, nullptr},
      {"lengths past the end", Bytes(entry.begin(), entry.end() - 1), "metadata entry overruns the buffer"},
  };
  // Key and value lengths whose 32-bit sum wraps to a small number.
  Bytes wrapping = header;
  // 0xffffffff + 2 is 1 in 32 bits, and exactly one byte follows the head. A check that added the
  // lengths in 32 bits would accept this entry, so the sum needs a wider type.
  wrapping.insert(wrapping.end(), {0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 6, 0, 0, 0, 'k'});
  cases.push_back({"lengths that wrap in 32 bits", wrapping, "metadata entry overruns the buffer"});
  // One to eleven bytes of a second entry are less than a full 12 byte head, so the lengths cannot
  // all be read and the error differs from an overrun.
  for (std::size_t cut = 1; cut <= 11; ++cut) {
    Bytes torn = entry;
    torn.insert(torn.end(), entry.begin() + 8, entry.begin() + 8 + static_cast<std::ptrdiff_t>(cut));
    cases.push_back({"torn head", torn, "truncated metadata entry"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lookups and the event decoding stay inside a damaged blob too.
    (void)find_metadata_entry(c.blob, "key");
    // None of these blobs contains more than one whole entry, so a second result would have to
    // come from bytes beyond it.
    EXPECT_LE(decodable_metadata_entries(c.blob).size(), 1u);
    auto valid = state::validate_metadata_blob(c.blob);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(valid);
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().display(), c.refusal);
    }
  }
}

TEST(MetadataBlob, WritingStoresUpToTheLimit) {
  testing::TempDir dir;
  auto stores = run_await(open_repository_stores(dir / "store"));
  ASSERT_TRUE(stores) << stores.error().display();
  auto access = state::local_store_access(stores->immutable, state::RepositoryId{1});
  auto none = run_await(poll_write_metadata(*access, Bytes{}));
  ASSERT_TRUE(none);
  // An empty blob succeeds with an all-zero address and is not an error.
  EXPECT_EQ(*none, (std::array<std::uint8_t, 32>{}));
  // This limit applies to the size of the whole blob, where the append limit above applies to a
  // single entry.
  auto too_big = run_await(poll_write_metadata(*access, Bytes(kMetadataEntryLimit + 1, 0)));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().display(),
            "Oversized: metadata size 1048577 exceeds 1048576 byte limit; store large values as separate blobs and "
            "reference them via hash");
  Bytes blob = blob_of({{"message", text_bytes("hello")}}, MetadataValueType::Text);
  blob.resize(kMetadataEntryLimit, 0);  // padding after the entry: the store takes exactly the limit
  auto stored = run_await(poll_write_metadata(*access, blob));
  ASSERT_TRUE(stored) << stored.error().display();
  // The comparison covers the zero padding too, so the blob must be stored byte for byte and not
  // trimmed to its entries.
  auto back = run_await(state::poll_read_immutable_data(*access, *stored, std::nullopt));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, blob);
}

}  // namespace
}  // namespace vossel::store_handles
