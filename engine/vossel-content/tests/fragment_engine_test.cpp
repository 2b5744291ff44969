/*
 * Runs the fragment writers against a recording target and checks what reached it: which puts were
 * made, in what order, and with which addresses, flags and sizes. Content of up to 262144 bytes
 * becomes one fragment. Longer content becomes chunks followed by a list of 40-byte entries, and a
 * list too long for one fragment becomes sublists under a parent list. A list needs the hashes of
 * everything below it, so it is the last put, and many tests read it with puts().back(). Failures
 * are injected through the target's fail_when and throw_when predicates, which some tests use only
 * to observe puts as they arrive.
 */
#include "vossel/content/fragment_engine.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <map>

#include "content_test_support.hpp"
#include "vossel/content/metadata_block.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::content {
namespace {

using test::noise;
using test::RecordedPut;
using test::RecordingTarget;
using test::share;
using vossel::testing::run_await;

// Each call creates its own budget, so two writes in one test never compete for permits unless the
// test shares a budget on purpose. The nonzero tail byte lets a test see that the tail from the
// options ends up in the resulting address.
FragmentStoreOptions options_for(std::shared_ptr<RecordingTarget> target) {
  FragmentStoreOptions o;
  o.target = std::move(target);
  o.tail[0] = 0x7e;
  o.budget = WriteMemoryBudget::create(8192);
  return o;
}

// The length has to be read before the content is moved, because the moved-from pointer is null
// afterwards. With fixed at 0 the cuts are left to the engine; any other value is the chunk size
// in bytes.
FragmentStoreRequest request_for(io::SharedBytes content, FragmentStoreOptions options, std::uint64_t fixed = 0) {
  FragmentStoreRequest r;
  r.length = content->size();
  r.content = std::move(content);
  r.fixed_chunk_size = fixed;
  r.options = std::move(options);
  return r;
}

// Decodes by whole entries: the division drops a trailing partial entry, so 80 bytes give 2
// entries and 85 bytes would give 2 as well. Empty input gives an empty vector.
std::vector<FragmentListEntry> entries_of(const io::Bytes& list) {
  std::vector<FragmentListEntry> out;
  for (std::size_t i = 0; i < list.size() / kFragmentListEntrySize; ++i) out.push_back(decode_list_entry(list, i));
  return out;
}

// The sizes sit on both sides of the limit: 262144 bytes still fit one fragment, and one byte more
// forces at least two chunks and a list. The size also seeds the noise, so each case has its own
// content.
TEST(FragmentEngineTest, ContentUpToOneFragmentIsStoredWholeAndLongerContentAsAList) {
  struct Case {
    std::size_t size;
    bool list;
  };
  for (const Case c : {Case{1, false}, Case{262144, false}, Case{262145, true}}) {
    auto target = std::make_shared<RecordingTarget>();
    const auto bytes = noise(c.size, c.size);
    auto result = run_await(put_content_fragments(request_for(share(bytes), options_for(target))));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    const auto puts = target->puts();
    EXPECT_EQ(result->address.tail, options_for(target).tail);
    // For a list this is the size of the content it describes, not of the list's own bytes, so the
    // same check holds for both shapes.
    EXPECT_EQ(result->header.size_content, c.size);
    if (!c.list) {
      ASSERT_EQ(puts.size(), 1u);
      // A fragment stored whole is addressed by the hash of the content itself. For longer content
      // the address is that of the list, as checked below.
      EXPECT_EQ(result->address.hash, storage::content_hash(bytes));
      EXPECT_EQ(result->header.flags, 0u);
      continue;
    }
    ASSERT_GE(puts.size(), 3u) << "at least two chunks and their list";
    // The list can only be built once every chunk hash is known, so it comes after all chunks
    // whatever order those finished in.
    const RecordedPut& root = puts.back();
    EXPECT_EQ(root.address, result->address);
    EXPECT_EQ(root.header.flags & 1u, 1u);
    EXPECT_TRUE(root.keep_local);
    const auto entries = entries_of(root.payload);
    // One entry per chunk: every put except the list itself.
    ASSERT_EQ(entries.size(), puts.size() - 1);
    std::uint64_t expected_offset = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].offset_content, expected_offset);
      // An entry stores only where its chunk starts. Its end is the next entry's offset, or the
      // content size for the last one.
      const std::uint64_t end = i + 1 < entries.size() ? entries[i + 1].offset_content : c.size;
      const std::span<const std::uint8_t> chunk(bytes.data() + expected_offset, end - expected_offset);
      EXPECT_EQ(entries[i].hash, storage::content_hash(chunk)) << "chunks are addressed by their uncompressed bytes";
      EXPECT_LE(end - expected_offset, 262144u);
      expected_offset = end;
    }
  }
}

// Writing is deterministic: the header is compared as well as the address, so flags and sizes must
// also repeat. The 700000 bytes need several chunks and a list, so hash-only has to build the list
// without storing anything and still reach the same root address.
TEST(FragmentEngineTest, SameContentSameAddressAndHashOnlyWritesNothing) {
  const auto bytes = share(noise(700000, 3));
  auto target = std::make_shared<RecordingTarget>();
  auto first = run_await(put_content_fragments(request_for(bytes, options_for(target))));
  auto second = run_await(put_content_fragments(request_for(bytes, options_for(target))));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->address, second->address);
  EXPECT_EQ(first->header, second->header);

  auto quiet = std::make_shared<RecordingTarget>();
  auto options = options_for(quiet);
  options.hash_only = true;
  options.budget = WriteMemoryBudget::create(8);  // hash-only takes no permits, so it cannot wait
  auto hashed = run_await(put_content_fragments(request_for(bytes, options)));
  ASSERT_TRUE(hashed.has_value());
  EXPECT_EQ(hashed->address, first->address);
  EXPECT_TRUE(quiet->puts().empty());
}

// Only the last chunk may be short: 200000 bytes cut at 65536 give three full chunks and one of
// 3392 bytes starting at 196608.
TEST(FragmentEngineTest, FixedChunkSizeGivesEvenOffsets) {
  const auto bytes = noise(200000, 4);
  std::vector<std::size_t> offsets;
  for (const auto& r : chunk_ranges(bytes, 65536)) offsets.push_back(r.offset);
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 65536, 131072, 196608}));

  // The same rule through a list: 600000 bytes in fixed chunks of 65536.
  auto target = std::make_shared<RecordingTarget>();
  auto result = run_await(put_content_fragments(request_for(share(noise(600000, 4)), options_for(target), 65536)));
  ASSERT_TRUE(result.has_value());
  const auto entries = entries_of(target->puts().back().payload);
  // Nine full chunks cover 589824 bytes, and the remaining 10176 make the tenth.
  ASSERT_EQ(entries.size(), 10u);
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].offset_content, i * 65536);
}

TEST(FragmentEngineTest, ListEntriesAreTheCutsOfChunkRanges) {
  // Chunks are cut one at a time while earlier ones are stored; the cuts must
  // stay those of cutting the whole content at once.
  for (const std::uint64_t fixed : {std::uint64_t{0}, std::uint64_t{100000}}) {
    // Large enough that many cuts happen while earlier chunks are still being stored. Fixed chunks
    // of 100000 give 30 entries, and with chunks of at most 262144 bytes the other mode needs at
    // least 12, so the check for more than 10 holds in both.
    const auto bytes = noise(3000000, 9);
    std::vector<std::uint64_t> expected;
    for (const auto& r : chunk_ranges(bytes, fixed)) expected.push_back(r.offset);
    auto target = std::make_shared<RecordingTarget>();
    auto result = run_await(put_content_fragments(request_for(share(bytes), options_for(target), fixed)));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    std::vector<std::uint64_t> offsets;
    for (const auto& e : entries_of(target->puts().back().payload)) offsets.push_back(e.offset_content);
    EXPECT_EQ(offsets, expected) << "fixed " << fixed;
    EXPECT_GT(expected.size(), 10u) << "fixed " << fixed;
  }
}

// A write of several fragments takes the target's hold once and keeps it for every put, list
// included, while a single fragment goes without. A refused hold ends the write before the first
// put, so no chunks are left behind without a list.
TEST(FragmentEngineTest, ChunkedWritesPutUnderOneHoldOfTheTarget) {
  struct Case {
    std::size_t size;
    bool fail_hold;
    int holds;         // taken by the write
    bool all_held;     // every put made under the hold
    bool succeeds;
  };
  const Case cases[] = {
      {1000, false, 0, false, true},     // one fragment, one put: nothing to share
      {900000, false, 1, true, true},    // chunks and their list
      {900000, true, 0, false, false},   // the hold fails: nothing is put
  };
  for (const Case& c : cases) {
    auto target = std::make_shared<RecordingTarget>();
    // Must be set before the write runs, as the hold is taken ahead of the puts.
    target->fail_hold = c.fail_hold;
    auto result = run_await(put_content_fragments(request_for(share(noise(c.size, 5)), options_for(target))));
    EXPECT_EQ(result.has_value(), c.succeeds) << c.size;
    EXPECT_EQ(target->holds_taken.load(), c.holds) << c.size;
    EXPECT_EQ(target->holds_active.load(), 0) << "released after the write, " << c.size;
    const auto puts = target->puts();
    if (!c.succeeds) {
      EXPECT_NE(result.error().display().find("lock refused"), std::string::npos) << result.error().display();
      EXPECT_TRUE(puts.empty());
      continue;
    }
    ASSERT_FALSE(puts.empty());
    for (const auto& put : puts) EXPECT_EQ(put.held, c.all_held) << c.size;
  }
}

// Each mark adds its own bit: writer_mark gives 0x20000, cache_marked gives 0x10000, and both give
// 0x30000. The option keep_local adds no header bit and shows only in the put's keep_local, which
// cache_marked turns on as well. The second case, with writer_mark alone, is the one whose chunks
// are not kept local.
TEST(FragmentEngineTest, OptionsAAndBSetChunkFlags) {
  struct Case {
    bool a, b, c;
    std::uint32_t flags;
    bool keep_local;
  };
  const Case cases[] = {{false, true, false, 0x10000, true},
                        {true, false, false, 0x20000, false},
                        {true, true, false, 0x30000, true},
                        {false, false, true, 0, true}};
  // More than 262144 bytes, so the content is split and the flags can be checked on chunks and on
  // the list.
  const auto bytes = share(noise(300000, 5));
  for (const auto& c : cases) {
    auto target = std::make_shared<RecordingTarget>();
    auto options = options_for(target);
    options.flags.writer_mark = c.a;
    options.flags.cache_marked = c.b;
    options.flags.keep_local = c.c;
    auto result = run_await(put_content_fragments(request_for(bytes, options)));
    ASSERT_TRUE(result.has_value());
    const auto puts = target->puts();
    // Stops one short of the end, since the last put is the list and carries the extra low bit
    // checked after the loop.
    for (std::size_t i = 0; i + 1 < puts.size(); ++i) {
      EXPECT_EQ(puts[i].header.flags, c.flags);  // noise does not compress
      EXPECT_EQ(puts[i].keep_local, c.keep_local);
    }
    EXPECT_EQ(puts.back().header.flags, c.flags | 1u);
    EXPECT_EQ(result->header.flags, c.flags | 1u);
  }
}

// The address comes from the uncompressed bytes, so it does not depend on whether or how a chunk
// was compressed. The header tells the two apart, with the Zstd flag set and a payload smaller
// than the content.
TEST(FragmentEngineTest, CompressibleChunksAreStoredCompressedUnderTheirPlainAddress) {
  io::Bytes bytes(400000, 0x41);
  auto target = std::make_shared<RecordingTarget>();
  auto result = run_await(put_content_fragments(request_for(share(bytes), options_for(target), 200000)));
  ASSERT_TRUE(result.has_value());
  const auto puts = target->puts();
  // Both chunks hold the same 200000 bytes and so share one address, yet each is put: two chunks
  // and a list make three. It also means puts[0] can be checked without knowing which chunk
  // finished first.
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].header.flags, storage::kFragmentFlagZstd);
  EXPECT_LT(puts[0].header.size_payload, 200000u);
  EXPECT_EQ(puts[0].address.hash, storage::content_hash(std::span(bytes.data(), 200000)));
  EXPECT_EQ(puts[2].header.flags, 1u) << "lists are never compressed";
}

// A put that returns an error and a put that throws must both come back as an error value with the
// same outer context. Other chunks may already be stored by then, so the test does not demand an
// empty target, only that no list was written.
TEST(FragmentEngineTest, OneFailingChunkFailsTheWholeWrite) {
  struct Case {
    bool throws;
    std::string message;
  };
  for (const Case& c : {Case{false, "disk full"}, Case{true, "task failure"}}) {
    auto target = std::make_shared<RecordingTarget>();
    // The second chunk (offset 65536 in fixed chunks) fails.
    auto second = [](const storage::Fragment& h, std::span<const std::uint8_t> p) {
      return h.size_content == 65536 && p[0] == 0xEE;
    };
    (c.throws ? target->throw_when : target->fail_when) = second;
    // The predicate sees only the header and payload, so the content is arranged to make one chunk
    // match. The second chunk starts with 0xEE and every other chunk with 0, as random noise could
    // otherwise start another chunk with 0xEE. Noise does not compress, so the first payload byte
    // is the chunk's first content byte.
    auto bytes = noise(400000, 6);
    bytes[65536] = 0xEE;
    bytes[0] = 0;
    for (std::size_t i = 131072; i < bytes.size(); i += 65536) bytes[i] = 0;
    auto result = run_await(put_content_fragments(request_for(share(bytes), options_for(target), 65536)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "writing immutable content: " + c.message);
    // The context is added last, on the way out of the write, and is therefore found on the last
    // frame.
    const auto& frames = result.error().trace().locations;
    ASSERT_TRUE(frames.back().context);
    EXPECT_EQ(*frames.back().context, "writing immutable content");
    for (const auto& put : target->puts()) EXPECT_EQ(put.header.flags & 1u, 0u) << "no list after a failure";
  }
}

// The peak must equal the limit exactly: a lower value would mean the tasks ran too far in
// sequence, a higher one that the bound leaks.
TEST(FragmentEngineTest, ChunkTasksInFlightAreBoundedAndEveryChunkIsStored) {
  auto target = std::make_shared<RecordingTarget>();
  target->put_delay = std::chrono::milliseconds(50);  // long enough for every task to start first
  // Over three times the limit, with 7 more so the count is not a multiple of it. With a limit of
  // 32 this would be 103 chunks, or 421888 bytes.
  const std::size_t chunks = chunk_tasks_in_flight() * 3 + 7;
  const auto bytes = noise(chunks * 4096, 9);
  auto result = run_await(put_content_fragments(request_for(share(bytes), options_for(target), 4096)));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(target->most_puts_waiting.load(), static_cast<int>(chunk_tasks_in_flight()));
  const auto puts = target->puts();
  ASSERT_EQ(puts.size(), chunks + 1) << "every chunk and the list";
  EXPECT_EQ(entries_of(puts.back().payload).size(), chunks);
}

// The high-water mark is compared with "at least", as earlier writes in the same process may have
// raised it further. The count in progress must be back at 0 once the write has returned.
TEST(FragmentEngineTest, GaugeCountsWritesInProgress) {
  auto target = std::make_shared<RecordingTarget>();
  auto result = run_await(put_content_fragments(request_for(share(noise(10, 1)), options_for(target))));
  ASSERT_TRUE(result.has_value());
  EXPECT_GE(fragment_writes_high_water(), 1u);
  EXPECT_EQ(fragment_writes_in_progress(), 0u);
}

// Memory handed in with the request pays for the chunks first, so the shared budget stays at its
// full 1024 while they are put. Once the write is over, both sources must have all their permits
// back.
TEST(FragmentEngineTest, AllowanceIsUsedBeforeTheBudget) {
  auto target = std::make_shared<RecordingTarget>();
  auto options = options_for(target);
  auto budget = WriteMemoryBudget::create(1024);
  options.budget = budget;
  // Observes the shared budget while each chunk is put.
  std::vector<std::size_t> seen;
  // The predicate may be called from concurrent puts, so the vector needs a lock. It is read
  // without one further down because the write has finished by then.
  std::mutex seen_lock;
  target->fail_when = [&](const storage::Fragment&, std::span<const std::uint8_t>) {
    std::lock_guard lk(seen_lock);
    seen.push_back(budget->available());
    return false;
  };
  auto allowance_source = WriteMemoryBudget::create(4096);
  // Four chunks of 65536 bytes and one of 37856. The allowance of 2 MiB is well above the 300000
  // bytes of content, so it is never exhausted midway.
  auto request = request_for(share(noise(300000, 8)), options, 65536);
  request.allowance = allowance_source->try_reserve(2048 * 1024);
  ASSERT_TRUE(request.allowance.has_value());
  auto result = run_await(put_content_fragments(std::move(request)));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(seen.size(), 6u);  // five chunks, then the list
  // Covers the five chunks only; what the budget shows during the sixth put, the list, is left
  // open.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(seen[i], 1024u) << "chunk " << i << " took budget permits";
  EXPECT_EQ(allowance_source->available(), 4096u);
  EXPECT_EQ(budget->available(), 1024u);
}

// A list of `entries` distinct entries, one every 10 content bytes.
std::shared_ptr<io::Bytes> spaced_list(std::size_t entries) {
  // The hashes are made up and name no stored content; building a list needs only the entries. The
  // leading 1 keeps every hash nonzero, including that of entry 0, and the index copied behind it
  // makes each one different. The literal 40 has to match kFragmentListEntrySize, because a
  // fixed-extent span must be given exactly its extent.
  auto list = std::make_shared<io::Bytes>(entries * kFragmentListEntrySize);
  for (std::size_t i = 0; i < entries; ++i) {
    FragmentListEntry e;
    e.hash[0] = 1;
    std::memcpy(e.hash.data() + 1, &i, sizeof i);
    e.offset_content = i * 10;
    encode_list_entry(e, std::span<std::uint8_t, kFragmentListEntrySize>(list->data() + i * 40, 40));
  }
  return list;
}

// Lists longer than one fragment become trees of sublists.
TEST(FragmentListTest, LongListsAreCutIntoSublists) {
  struct Case {
    std::size_t entries;
    std::vector<std::size_t> sublists;  // entries per sublist; empty: one fragment
  };
  // 6553 entries take 262120 bytes and fit in one fragment; 6554 would take 262160, which is 16
  // too many. That list is cut into 6552 and 2, not 6553 and 1, so the last sublist has two
  // entries. In the same way 13107 entries become 6553, 6552 and 2.
  const Case cases[] = {{6553, {}}, {6554, {6552, 2}}, {13107, {6553, 6552, 2}}};
  for (const auto& c : cases) {
    auto list = spaced_list(c.entries);
    const std::uint64_t total = c.entries * 10;
    auto target = std::make_shared<RecordingTarget>();
    auto result = run_await(build_fragment_list(options_for(target), list, total, std::nullopt));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    const auto puts = target->puts();
    if (c.sublists.empty()) {
      ASSERT_EQ(puts.size(), 1u);
      EXPECT_EQ(puts[0].header.size_payload, 262120u);
      EXPECT_EQ(puts[0].header.size_content, total);
      continue;
    }
    ASSERT_EQ(puts.size(), c.sublists.size() + 1);
    // Sublists may be recorded in any order, so they are looked up by the content offset of their
    // first entry. For 13107 entries the keys are 0, 65530 and 131050.
    std::map<std::uint64_t, RecordedPut> by_first_offset;
    for (std::size_t i = 0; i + 1 < puts.size(); ++i) {
      by_first_offset[decode_list_entry(puts[i].payload, 0).offset_content] = puts[i];
    }
    const auto parent = entries_of(puts.back().payload);
    ASSERT_EQ(parent.size(), c.sublists.size());
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < parent.size(); ++i) {
      EXPECT_EQ(parent[i].offset_content, start);
      const RecordedPut& sub = by_first_offset.at(start);
      EXPECT_EQ(sub.header.size_payload, c.sublists[i] * 40);
      // A sublist's content size is the range its entries cover, at 10 bytes each, so 6552 entries
      // cover 65520 bytes. These ranges add up to the parent's total.
      EXPECT_EQ(sub.header.size_content, c.sublists[i] * 10);
      EXPECT_EQ(sub.header.flags, 1u);
      EXPECT_EQ(parent[i].hash, storage::content_hash(sub.payload));
      start += c.sublists[i] * 10;
    }
    EXPECT_EQ(puts.back().header.size_content, total);

    auto hash_only = options_for(target);
    hash_only.hash_only = true;
    auto again = run_await(build_fragment_list(hash_only, list, total, std::nullopt));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->address, result->address);
    // Compares with the earlier snapshot: the hash-only run reaches the same root address without
    // adding a put.
    EXPECT_EQ(target->puts().size(), puts.size());
  }
}

// The first sublist fails before the second is even started: the second is
// still stored, the first failure is the result, and no parent list is built.
TEST(FragmentListTest, AFailingSublistLeavesItsSiblingsToStore) {
  struct Case {
    bool throws;
    std::string message;
  };
  for (const Case& c : {Case{false, "disk full"}, Case{true, "task failure"}}) {
    auto target = std::make_shared<RecordingTarget>();
    // 262080 is 6552 entries of 40 bytes, which only the first sublist has; the second has 80
    // bytes.
    auto first = [](const storage::Fragment& h, std::span<const std::uint8_t>) { return h.size_payload == 262080; };
    (c.throws ? target->throw_when : target->fail_when) = first;
    auto options = options_for(target);
    options.budget = WriteMemoryBudget::create(8);
    // The write budget is held until the first sublist has failed, so the
    // second one (2 entries) starts only after that failure; the first one
    // runs on the permit handed in, from a budget of its own.
    auto held_a = options.budget->try_reserve(1);
    auto held_b = options.budget->try_reserve(1);
    ASSERT_TRUE(held_a && held_b);
    auto pool = WriteMemoryBudget::create(8)->try_reserve(1);
    ASSERT_TRUE(pool);

    // The context is driven by hand instead of through run_await, because the test has to stop
    // halfway, release the budget and then continue.
    asio::io_context ctx;
    // The outer optional tells "not finished yet" from "finished with an error", which the two
    // checks below rely on.
    std::optional<std::expected<FragmentWriteResult, StoreError>> result;
    asio::co_spawn(ctx, build_fragment_list(options, spaced_list(6554), 65540, std::move(pool)),
                   [&](std::exception_ptr failure, std::expected<FragmentWriteResult, StoreError> r) {
                     ASSERT_FALSE(failure);
                     result = std::move(r);
                   });
    // Runs whatever is ready until nothing is left: the first sublist fails here and the second
    // comes to wait for permits.
    while (ctx.poll() > 0) {
    }
    ASSERT_FALSE(result.has_value()) << "the second sublist waits for the budget";
    held_a.reset();
    held_b.reset();
    // A poll that runs out of work leaves the context stopped, and run would then return at once
    // without resuming the waiting sublist.
    ctx.restart();
    ctx.run();

    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    // The bare message, with no "writing immutable content" in front: that context belongs to
    // put_content_fragments, which is not involved here.
    EXPECT_EQ(result->error().display(), c.message);
    const auto puts = target->puts();
    ASSERT_EQ(puts.size(), 1u) << "the second sublist and nothing else";
    EXPECT_EQ(puts[0].header.size_payload, 80u);
    EXPECT_EQ(decode_list_entry(puts[0].payload, 0).offset_content, 65520u);
  }
}

// A long list is large, so it must not stay in memory after its sublists are stored. The weak
// pointer shows whether the last owner has let go when the parent, 3 entries of 40 bytes, arrives.
TEST(FragmentListTest, TheListIsReleasedBeforeItsParentListIsStored) {
  auto target = std::make_shared<RecordingTarget>();
  auto list = spaced_list(13107);
  const std::weak_ptr<io::Bytes> watched = list;
  // Stays empty if no put of 120 bytes was seen, so a missing parent cannot pass for a released
  // list.
  std::optional<bool> released_at_parent;
  // Never fails: it only looks at each put as it arrives. The parent list has 3 entries.
  target->fail_when = [&](const storage::Fragment& h, std::span<const std::uint8_t>) {
    if (h.size_payload == 120) released_at_parent = watched.expired();
    return false;
  };
  // The list must be moved in: a copy left in the test would keep it alive and the weak pointer
  // would never expire.
  auto result = run_await(build_fragment_list(options_for(target), std::move(list), 131070, std::nullopt));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_TRUE(released_at_parent.has_value());
  EXPECT_TRUE(*released_at_parent);
}

// Offsets must start at 0, rise strictly and stay within the content size, and the byte count must
// be a multiple of 40. The cases are a repeated 10, an offset of 40 in 30 bytes of content, a
// start at 5, and one entry with a stray byte. The checks come before any put, so the target stays
// empty.
TEST(FragmentListTest, MalformedListsAreRefused) {
  auto target = std::make_shared<RecordingTarget>();
  auto make = [](std::vector<std::uint64_t> offsets) {
    auto list = std::make_shared<io::Bytes>(offsets.size() * 40, 1);
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      FragmentListEntry e;
      e.hash[0] = 9;
      e.offset_content = offsets[i];
      encode_list_entry(e, std::span<std::uint8_t, 40>(list->data() + i * 40, 40));
    }
    return list;
  };
  EXPECT_FALSE(run_await(build_fragment_list(options_for(target), make({0, 10, 10}), 30, std::nullopt)).has_value());
  EXPECT_FALSE(run_await(build_fragment_list(options_for(target), make({0, 10, 40}), 30, std::nullopt)).has_value());
  EXPECT_FALSE(run_await(build_fragment_list(options_for(target), make({5, 10}), 30, std::nullopt)).has_value());
  auto ragged = std::make_shared<io::Bytes>(41, 1);
  EXPECT_FALSE(run_await(build_fragment_list(options_for(target), ragged, 30, std::nullopt)).has_value());
  EXPECT_TRUE(target->puts().empty());
}

// Only the first kFileMetadataBlockSize bytes are stored and hashed; the 100 extra bytes show that
// the rest of the buffer is ignored. The cache mark appears although the options did not ask for
// it, and the item passes through unchanged.
TEST(MetadataBlockTest, StoresTheBlockWithOptionBAndReturnsTheItem) {
  auto target = std::make_shared<RecordingTarget>();
  auto block = GuardedBlock::create(noise(kFileMetadataBlockSize + 100, 9));
  auto result = run_await(store_file_metadata_block(block, options_for(target), std::string("item-7")));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->second, "item-7");
  EXPECT_EQ(result->first.header.size_content, kFileMetadataBlockSize);
  EXPECT_EQ(result->first.header.flags, storage::kFlagCacheMarked);
  ASSERT_EQ(target->puts().size(), 1u);
  EXPECT_EQ(result->first.address.hash,
            storage::content_hash(std::span(block->mutable_bytes().data(), kFileMetadataBlockSize)));
  EXPECT_TRUE(block->try_lock().has_value()) << "the shared hold ends with the store";
}

TEST(MetadataBlockTest, FailuresCarryTheBlockContext) {
  auto target = std::make_shared<RecordingTarget>();
  target->fail_when = [](const storage::Fragment&, std::span<const std::uint8_t>) { return true; };
  auto block = GuardedBlock::create(noise(kFileMetadataBlockSize, 10));
  auto failed = run_await(store_file_metadata_block(block, options_for(target), 1));
  ASSERT_FALSE(failed.has_value());
  const auto& frames = failed.error().trace().locations;
  // At least two frames: where the error arose, and the context added on the way out.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(*frames.back().context, "Failed to serialize file metadata block");
  EXPECT_EQ(failed.error().display(), "Failed to serialize file metadata block: disk full");

  auto short_block = GuardedBlock::create(io::Bytes(100));
  EXPECT_FALSE(run_await(store_file_metadata_block(short_block, options_for(target), 1)).has_value());
}

}  // namespace
}  // namespace vossel::content

namespace vossel::content {
namespace {

// Both refusals give the same message and happen before the target is called, so of the three
// cases only the last is recorded. The payload spans point into the local array `one`, which has
// to outlive the table.
TEST(FragmentStoreTest, EmptyPayloadsAndZeroHashesAreRefused) {
  test::RecordingTarget target;
  storage::Hash32 zero{};
  storage::Hash32 some{};
  some[5] = 1;
  const io::Bytes one{7};
  struct Case {
    const storage::Hash32* hash;
    std::span<const std::uint8_t> payload;
    storage::Fragment header;
    bool ok;
  };
  const Case cases[] = {{&zero, one, {0, 1, 1}, false},
                        {&some, {}, {0, 0, 0}, false},
                        {&some, one, {0, 1, 1}, true}};
  for (const auto& c : cases) {
    auto put = run_await(put_fragment_payload(target, *c.hash, {}, c.header, c.payload,
                                       storage::CompressionMode::NotSpecified, false));
    EXPECT_EQ(put.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(put.error().display(), kZeroSizeOrHash);
    }
  }
  EXPECT_EQ(target.puts().size(), 1u);
}

}  // namespace
}  // namespace vossel::content
