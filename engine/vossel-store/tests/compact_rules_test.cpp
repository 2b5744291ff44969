// The pure rules of compaction: which packfiles are worth compacting, how
// live bytes and eviction candidates are counted, where size eviction cuts
// off, and how the writable packfile list is edited.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "vossel/index/bucket_io.hpp"
#include "vossel/store/compact_group.hpp"
#include "vossel/store/compact_packstore.hpp"
#include "vossel/store/compact_size_eviction.hpp"
#include "vossel/store/compact_step.hpp"

namespace vossel::store {
namespace {

// The cases below fill this by position: {hash, partition, flags, pack_file, pack_offset, size,
// last_access}. Fields left off the end stay zero, so a pack_file of 0 stands for an entry without
// a local copy.
struct EntrySpec {
  std::uint8_t hash = 0;
  std::uint8_t partition = 0;
  std::uint32_t flags = 0;
  std::uint32_t pack_file = 0;
  std::uint32_t pack_offset = 0;
  std::uint32_t size = 0;
  std::uint64_t last_access = 0;
};

// Builds a loaded bucket from the specs. Every entry gets its own tail, counted up from 1, so two
// specs with equal hash and partition still become two entries. The present flag follows from a
// non-zero pack_file and need not be given in `flags`.
index::Bucket bucket_of(const std::vector<EntrySpec>& specs) {
  index::Bucket bucket;
  bucket.loaded = true;
  std::uint8_t tail = 0;
  for (const auto& s : specs) {
    storage::ImmutableStoreEntry e;
    e.address.hash[0] = 7;
    e.address.hash[31] = s.hash;
    e.address.tail[0] = ++tail;
    e.partition[0] = s.partition;
    e.data.flags = s.flags | (s.pack_file != 0 ? storage::kFlagPresent : 0);
    e.data.pack_file = s.pack_file;
    e.data.pack_offset = s.pack_offset;
    e.data.size_payload = s.size;
    e.data.size_content = s.size;
    e.data.last_access = s.last_access;
    // Looked up anew for each entry, because earlier inserts move the position where the next one
    // belongs.
    const auto at = index::find_in_bucket(bucket, e.address, e.partition, storage::MatchLevel::MatchFull);
    index::insert_into_bucket(bucket, at.insert_at, e);
  }
  return bucket;
}

TEST(CompactRules, CandidatesNeedTenPercentDeadBytes) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint64_t> live;
    std::vector<std::uint32_t> candidates;
    bool worthwhile;
  };
  // Packfile ids are list positions plus one. In the first case 200 of 2000 bytes are dead,
  // exactly ten percent, and packfile 2 holds them. In the second 999 of 10000 are dead: packfile
  // 1 is still listed as a candidate, but the choice is not worthwhile. Packfiles without any
  // bytes must not count as dead.
  const Case cases[] = {
      {"exactly ten percent", {1000, 1000}, {1000, 800}, {2}, true},
      {"just under ten percent", {10000}, {9001}, {1}, false},
      {"nothing dead", {500, 700}, {500, 700}, {}, false},
      {"empty packfiles", {0, 0}, {0, 0}, {}, false},
      {"several candidates ascending", {100, 100, 100}, {0, 100, 50}, {1, 3}, true},
  };
  for (const auto& c : cases) {
    const auto choice = choose_compaction_candidates(c.sizes, c.live);
    EXPECT_EQ(choice.candidates, c.candidates) << c.name;
    EXPECT_EQ(choice.worthwhile, c.worthwhile) << c.name;
  }
}

TEST(CompactRules, LiveBytesCountOneCopyPerLocation) {
  struct Case {
    const char* name;
    std::vector<EntrySpec> entries;
    std::vector<std::uint64_t> live;
  };
  // `live` has two slots, for packfiles 1 and 2, so packfile 9 falls outside and must be skipped.
  // A copy is told apart by hash and location together: two hashes at offset 0 of packfile 1 give
  // 50 + 50 = 100, one hash there twice gives 50.
  const Case cases[] = {
      {"same hash, same location counts once", {{1, 1, 0, 1, 0, 50}, {1, 2, 0, 1, 0, 50}}, {50, 0}},
      {"same hash at two locations counts both", {{1, 1, 0, 1, 0, 50}, {1, 2, 0, 2, 10, 50}}, {50, 50}},
      {"different hashes at one offset count both", {{1, 1, 0, 1, 0, 50}, {2, 1, 0, 1, 0, 50}}, {100, 0}},
      {"no packfile and unknown packfile are ignored", {{1, 1, 0, 0, 0, 50}, {2, 1, 0, 9, 0, 50}}, {0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> live(2, 0);
    add_live_bytes(bucket_of(c.entries), live);
    EXPECT_EQ(live, c.live) << c.name;
  }
}

TEST(CompactRules, EvictionCandidatesMergeSharedCopies) {
  const auto evictable = storage::kFlagEvictable;
  // Two partitions share one copy: one candidate with the later access.
  auto merged = bucket_eviction_candidates(bucket_of({{1, 1, evictable, 1, 0, 40, 100}, {1, 2, evictable, 1, 0, 40, 300}}));
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].last_access, 300u);
  EXPECT_EQ(merged[0].size, 40u);
  EXPECT_TRUE(merged[0].evictable);

  // A copy shared with an entry that may not be evicted is not evictable at all.
  auto guarded = bucket_eviction_candidates(bucket_of({{1, 1, evictable, 1, 0, 40, 100}, {1, 2, 0, 1, 0, 40, 100}}));
  ASSERT_EQ(guarded.size(), 1u);
  EXPECT_FALSE(guarded[0].evictable);

  // Entries without a local copy are no candidates; a tombstone is never evictable.
  auto none = bucket_eviction_candidates(bucket_of({{1, 1, evictable, 0, 0, 40, 1}, {2, 1, 0, 1, 0, 10, 1}}));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_FALSE(none[0].evictable);
  storage::ImmutableData tombstone;
  tombstone.flags = storage::kFlagObliterated | storage::kFlagEvictable;
  EXPECT_FALSE(entry_evictable(tombstone));
}

TEST(CompactRules, EvictionCutoffWalksOldestFirst) {
  constexpr auto kAll = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<AgedCopy> copies;
    std::uint64_t stored;
    std::uint64_t target;
    std::uint64_t cutoff;
  };
  // Copies are {size, last access}. In the second case the oldest go first: 100 - 30 = 70, then 70
  // - 30 = 40, which is below 50, so the cutoff is that copy's access time, 4. In the third, 50 is
  // not below 50 and the copy from time 2 must go too. When 80 bytes would remain, the cutoff is
  // the largest value.
  const Case cases[] = {
      {"first copy is enough", {{60, 5}, {40, 9}}, 100, 50, 5},
      {"needs the two oldest", {{30, 9}, {30, 2}, {30, 4}}, 100, 50, 4},
      {"landing exactly on the target is not below it", {{50, 1}, {10, 2}}, 100, 50, 2},
      {"evicting everything is not enough", {{10, 1}, {10, 2}}, 100, 50, kAll},
  };
  for (const auto& c : cases) EXPECT_EQ(eviction_cutoff(c.copies, c.stored, c.target), c.cutoff) << c.name;
}

TEST(CompactRules, WritableListEdits) {
  // Inserting keeps the list ascending and ignores 5, which is already there. Withdrawing takes
  // ids in any order and ignores 42, which is not listed.
  std::vector<std::uint32_t> writable{2, 5, 9};
  insert_writable_packfile(writable, 7);
  insert_writable_packfile(writable, 5);
  insert_writable_packfile(writable, 1);
  EXPECT_EQ(writable, (std::vector<std::uint32_t>{1, 2, 5, 7, 9}));
  withdraw_writable_packfiles(writable, {5, 1, 42});
  EXPECT_EQ(writable, (std::vector<std::uint32_t>{2, 7, 9}));
}

TEST(CompactRules, TargetsTruncate) {
  struct Case {
    std::uint64_t threshold, percent, target, group_target;
  };
  // Both divisions round down: 999 * 70 / 100 gives 699, and 699 / 256 groups gives 2. A tiny
  // threshold such as 3 ends with a group target of 0.
  const Case cases[] = {{1000, 70, 700, 2}, {999, 70, 699, 2}, {1 << 20, 100, 1 << 20, 4096}, {3, 50, 1, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(compaction_target(c.threshold, c.percent), c.target);
    EXPECT_EQ(compaction_group_target(compaction_target(c.threshold, c.percent)), c.group_target);
  }
}

}  // namespace
}  // namespace vossel::store
