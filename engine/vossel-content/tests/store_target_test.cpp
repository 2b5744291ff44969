// The store target over an in-memory ImmutableStorage: what reaches
// put_fragment, and the stored trees read back whole by the reader that runs.

#include "vossel/content/store_target.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "content_test_support.hpp"
#include "memory_storage.hpp"
#include "vossel/content/fragment_engine.hpp"
#include "vossel/defrag/buffer_read.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::content {
namespace {

using test::MemoryStorage;
using test::noise;
using test::share;
using vossel::testing::run_await;

// Differs from the value-initialized partition that the read-back test uses as the one that must
// not find the content.
constexpr storage::Partition kTargetPartition{0xa1, 0xa2, 0xa3};

// Bytes that compress well but not to nothing: words drawn from noise.
io::Bytes wordy(std::size_t size, std::uint64_t seed) {
  // The shortest word has 5 characters, so the loop ends long before `i` could run past the `size`
  // picks.
  static const char* words[] = {"store ", "fragment ", "list ", "chunk ", "hash ", "pack ", "bucket ", "group "};
  const auto pick = noise(size, seed);
  io::Bytes out;
  // The last word starts at size - 1 at the latest and has up to 9 characters, so the overshoot is
  // at most 8 bytes and the 16 spare ones keep the buffer from being reallocated.
  out.reserve(size + 16);
  for (std::size_t i = 0; out.size() < size; ++i) {
    const char* w = words[pick[i] % 8];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(size);
  return out;
}

// The tail and the cache mark set here must show up again in the recorded puts. The budget is the
// call's own, so a store does not compete for permits with anything else in the process.
FragmentStoreOptions target_options_for(std::shared_ptr<store::ImmutableStorage> storage) {
  FragmentStoreOptions o;
  o.target = std::make_shared<ImmutableStoreTarget>(std::move(storage), kTargetPartition);
  o.tail[0] = 0x5c;
  o.flags.cache_marked = true;
  o.budget = WriteMemoryBudget::create(8192);
  return o;
}

// A failed store is recorded without ending the test and gives a default result, so callers still
// have to check what arrived. `storage` stays shared with the caller, who inspects its puts
// afterwards.
FragmentWriteResult store(std::shared_ptr<MemoryStorage> storage, const io::Bytes& bytes) {
  FragmentStoreRequest r;
  r.length = bytes.size();
  r.content = share(bytes);
  r.options = target_options_for(storage);
  auto result = run_await(put_content_fragments(std::move(r)));
  EXPECT_TRUE(result.has_value()) << result.error().display();
  return result.value_or(FragmentWriteResult{});
}

TEST(StoreTargetTest, ContentsGoIntoThePartitionWithPayloadAndReadBackWhole) {
  struct Case {
    const char* name;
    io::Bytes bytes;
  };
  const Case cases[] = {
      {"one byte", noise(1, 1)},
      {"one compressible fragment", wordy(262144, 2)},
      {"a list of mixed chunks", [] {
         // 1 MiB of noise goes into 2 MiB of words at byte 100000, so the 3 MiB hold stretches
         // that compress and one that does not, and the content needs a list.
         auto b = wordy(1 << 21, 3);
         const auto n = noise(1 << 20, 4);
         b.insert(b.begin() + 100000, n.begin(), n.end());
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so the puts looked at below belong to this content alone.
    auto storage = std::make_shared<MemoryStorage>();
    const auto result = store(storage, c.bytes);
    const auto puts = storage->puts();
    // Without a put the loop below would check nothing and pass.
    ASSERT_FALSE(puts.empty());
    bool compressed = false;
    for (const auto& p : puts) {
      EXPECT_EQ(p.partition, kTargetPartition);
      EXPECT_EQ(p.address.tail, result.address.tail);
      EXPECT_TRUE(p.had_payload);
      EXPECT_FALSE(p.force);
      EXPECT_EQ(p.header.flags & storage::kFlagCacheMarked, storage::kFlagCacheMarked);
      // One compressed put is enough; noise chunks in the mixed case may stay as they are.
      compressed = compressed || storage::is_compressed(p.header);
    }
    EXPECT_EQ(compressed, c.bytes.size() > 1) << "compressible chunks are stored compressed";
    read::ReadContext context;
    context.store = storage;
    context.partition = kTargetPartition;
    auto back = run_await(defrag::read_whole_content(context, result.address));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE(std::ranges::equal(*back, c.bytes));
    // Another partition holds nothing of it.
    read::ReadContext other;
    other.store = storage;
    // Same storage and same address, so only the partition can make this read fail.
    other.partition = {};
    EXPECT_FALSE(run_await(defrag::read_whole_content(other, result.address)).has_value());
  }
}

// The all-zero address is the empty content: read without any store lookup,
// from a store that holds nothing.
TEST(StoreTargetTest, TheAllZeroAddressReadsBackAsEmptyContent) {
  auto storage = std::make_shared<MemoryStorage>();
  read::ReadContext context;
  context.store = storage;
  context.partition = kTargetPartition;
  auto back = run_await(defrag::read_whole_content(context, storage::Address{}));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_TRUE(back->empty());
}

TEST(StoreTargetTest, LocalPutClearsFlagsThatOnlyAServerCopyJustifies) {
  auto storage = std::make_shared<MemoryStorage>();
  ImmutableStoreTarget target(storage, kTargetPartition);
  const io::Bytes payload = noise(64, 9);
  // The address is the hash of the very bytes that are put, with a value-initialized tail.
  const storage::Address address{storage::content_hash(payload), {}};
  for (const bool keep_local : {false, true}) {
    const storage::Fragment header{0x00FCFC00u | storage::kFlagWriterMark | storage::kFlagEvictable, 64, 64};
    ASSERT_TRUE(run_await(target.put_payload(address, header, payload, keep_local)).has_value());
    // Both rounds put the same address, so the last record is the one this round made.
    const auto put = storage->puts().back();
    // The first check holds the flags to the local mask; the second makes sure that kFlagEvictable
    // in particular is gone, whatever the mask contains.
    EXPECT_EQ(put.header.flags, (0x00FCFC00u | storage::kFlagWriterMark) & kLocalPutFlagMask);
    EXPECT_EQ(put.header.flags & storage::kFlagEvictable, 0u);
    EXPECT_TRUE(put.had_payload) << "a local-only store always takes the bytes";
  }
}

// Stores `content` as leaves of `leaf` bytes under a parent list of
// sublists of `per_sublist` entries, the way a very large content is laid
// out (absolute offsets at every level). Returns the root address.
storage::Address store_tree(MemoryStorage& storage, const io::Bytes& content, std::size_t leaf,
                            std::size_t per_sublist) {
  // Leaves, sublists and the root share one tail, because a list entry carries only a hash and the
  // reader completes a child's address with the tail of its parent.
  const storage::Id16 tail{7};
  // Stores one uncompressed fragment and returns its hash for the entry in the list above.
  // `size_content` is the length of content the fragment stands for: equal to the payload size for
  // a leaf, but for a list the span of all its children.
  auto put = [&](std::span<const std::uint8_t> bytes, std::uint32_t flags, std::uint64_t size_content) {
    const auto hash = storage::content_hash(bytes);
    storage.set(kTargetPartition, {hash, tail},
                store::StoredFragment{{flags, static_cast<std::uint32_t>(bytes.size()), size_content},
                                      {bytes.begin(), bytes.end()}});
    return hash;
  };
  io::Bytes parent;
  // Each round builds one sublist. With 10000 bytes, leaves of 100 and 7 entries per sublist, `s`
  // moves in steps of 700: 14 full sublists cover 9800 bytes and a 15th holds the last 200 in two
  // leaves.
  for (std::size_t s = 0; s < content.size(); s += leaf * per_sublist) {
    io::Bytes sub;
    const std::size_t sub_end = std::min(content.size(), s + leaf * per_sublist);
    for (std::size_t o = s; o < sub_end; o += leaf) {
      // The offset `o` counts from the start of the whole content, not of the sublist: the first
      // leaf of the second sublist is entered at 700, not at 0. The second `min` keeps a short
      // last leaf from reading past the content.
      std::array<std::uint8_t, kFragmentListEntrySize> e{};
      encode_list_entry({put({content.data() + o, std::min(leaf, sub_end - o)}, 0, std::min(leaf, sub_end - o)), o},
                        e);
      sub.insert(sub.end(), e.begin(), e.end());
    }
    std::array<std::uint8_t, kFragmentListEntrySize> e{};
    // Flag 1 marks the payload as a list, where leaves have 0. A sublist can only be put once all
    // its entries are there, since its hash covers them, and the parent then needs that hash.
    encode_list_entry({put(sub, 1, sub_end - s), s}, e);
    parent.insert(parent.end(), e.begin(), e.end());
  }
  // The root's content size is the length of the whole content, which is what the reader sizes its
  // buffer by.
  return {put(parent, 1, content.size()), tail};
}

TEST(StoreTargetTest, ATreeOfSublistsReadsBackWhole) {
  auto storage = std::make_shared<MemoryStorage>();
  const auto content = noise(10000, 5);
  // Gives a root of 15 entries, so the read has to descend two levels and also meet a last sublist
  // that is shorter than the others.
  const auto root = store_tree(*storage, content, 100, 7);
  read::ReadContext context;
  context.store = storage;
  context.partition = kTargetPartition;
  auto back = run_await(defrag::read_whole_content(context, root));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_TRUE(std::ranges::equal(*back, content));
}

}  // namespace
}  // namespace vossel::content
