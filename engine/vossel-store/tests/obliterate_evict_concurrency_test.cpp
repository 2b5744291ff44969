// Obliteration and eviction running beside reads and writes on several
// threads never lose a live payload, and obliterated addresses stay absent
// after reopening the store.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "obliterate_test_support.hpp"
#include "vossel/store/evict_oldest.hpp"
#include "vossel/store/verify_store.hpp"

namespace vossel::store {
namespace {

using testing::run_await;
using namespace test;

// The payload stays beside its address so that a later read can be compared byte for byte.
struct ChurnItem {
  storage::Address address;
  std::vector<std::uint8_t> payload;
};

// Sizes run from 200 to 3199 bytes: serial 1 gives 200 + 37 = 237, serial 1000 gives 200 + 37000 %
// 3000 = 1200. Callers must keep their serial ranges apart, or two sets would share payloads and
// so addresses.
std::vector<ChurnItem> make_items(std::uint32_t seed, std::size_t count) {
  std::vector<ChurnItem> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto payload = payload_of(seed + i, 200 + (seed + i) * 37 % 3000);
    // Braced initializers are evaluated left to right, so the address is computed before the
    // payload is moved from.
    out.push_back({content_address(payload), std::move(payload)});
  }
  return out;
}

using Outcome = std::string;  // empty: fine

// Items are taken by value because the coroutine runs on a pool thread and its frame then owns
// them. A failure comes back as text for the test's own thread to report, and the first one ends
// the task.
asio::awaitable<Outcome> put_churn_items(LocalStoreRef store, storage::Partition partition, std::vector<ChurnItem> items,
                                   std::uint32_t flags) {
  for (auto& item : items) {
    auto header = plain_header(item.payload.size());
    header.flags |= flags;
    auto copy = item.payload;
    auto put = co_await store->put_fragment(partition, item.address, header, std::move(copy), false);
    if (!put) co_return "put failed: " + put.error().display();
  }
  co_return Outcome();
}

// Reads every item `rounds` times; `must_exist` items must always be there,
// the others may be absent but never wrong.
asio::awaitable<Outcome> read_items(LocalStoreRef store, storage::Partition partition, std::vector<ChurnItem> items,
                                    bool must_exist, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    for (const auto& item : items) {
      auto got = co_await store->get_fragment(partition, item.address);
      // With `must_exist` false any failed read counts as absence; bytes that do come back are
      // still compared.
      if (!got) {
        if (must_exist) co_return "live payload unreadable: " + got.error().display();
        continue;
      }
      if (got->payload != item.payload) co_return "payload differs for " + storage::address_text(item.address);
    }
  }
  co_return Outcome();
}

// Removes the items under the given partition only; the same addresses under another one must stay
// readable.
asio::awaitable<Outcome> obliterate_items(LocalStoreRef store, storage::Partition partition, std::vector<ChurnItem> items) {
  for (const auto& item : items) {
    auto done = co_await store->obliterate(partition, item.address, {});
    if (!done) co_return "obliterate failed: " + done.error().display();
  }
  co_return Outcome();
}

asio::awaitable<Outcome> evict_repeatedly(LocalStoreRef store, int passes) {
  for (int i = 0; i < passes; ++i) {
    // Passes 0, 2 and 4 run with the flag set and 1, 3 and 5 without it, so six passes cover each
    // setting three times. What eviction did is judged by the readers, not here.
    const bool now = i % 2 == 0;
    std::shared_ptr<EvictionProgress> none;
    co_await evict_oldest_entries(store, 0, now, std::move(none));
  }
  co_return Outcome();
}

// Names the first item that fails, or returns an empty string. Matching bytes are not enough: the
// store's own verification must also answer Verified.
std::string check_live(const LocalStoreRef& store, storage::Partition partition, const std::vector<ChurnItem>& items) {
  for (const auto& item : items) {
    if (read_back(store, partition, item.address) != item.payload)
      return "lost " + storage::address_text(item.address);
    auto verified = run_await(verify_fragment_outcome(store, partition, item.address));
    if (!verified || *verified != VerifyOutcome::Verified) return "does not verify " + storage::address_text(item.address);
  }
  return "";
}

// A metadata read that fails counts against the item too: absence has to be a successful answer of
// MatchNone.
std::string check_absent(const LocalStoreRef& store, storage::Partition partition, const std::vector<ChurnItem>& items) {
  for (const auto& item : items) {
    auto meta = run_await(store->read_metadata(partition, item.address));
    if (!meta || meta->level != storage::MatchLevel::MatchNone) return "back: " + storage::address_text(item.address);
  }
  return "";
}

// Five sets of items, each with its own rule, are used at once by seven tasks, then checked twice:
// in the running store, and after a reopen that has only the files to go by.
TEST(ObliterateEvictConcurrencyTest, LivePayloadsSurviveAndObliteratedStayAbsent) {
  testing::TempDir dir;
  const auto p1 = partition_of(1), p2 = partition_of(2);
  const auto local_only = make_items(1, 60);    // never evictable: the server lacks them
  const auto evictable = make_items(1000, 60);  // may go, never wrong
  const auto doomed = make_items(2000, 30);     // obliterated under p1
  // The first 15 of the 30 doomed items, with the same addresses and bytes, so obliterating them
  // under p1 puts a live p2 copy at risk.
  const std::vector<ChurnItem> kept_copies(doomed.begin(), doomed.begin() + 15);  // also under p2
  const auto written = make_items(3000, 60);    // written during the run
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    ASSERT_EQ(run_await(put_churn_items(store, p1, local_only, 0)), "");
    ASSERT_EQ(run_await(put_churn_items(store, p1, evictable, storage::kFlagEvictable)), "");
    ASSERT_EQ(run_await(put_churn_items(store, p1, doomed, 0)), "");
    ASSERT_EQ(run_await(put_churn_items(store, p2, kept_copies, 0)), "");
    // The first four sets are flushed before the tasks start; `written` is the one set put while
    // they run.
    ASSERT_TRUE(run_await(store->flush_store(0, 0)));

    asio::thread_pool pool(4);
    std::vector<std::future<Outcome>> tasks;
    tasks.push_back(asio::co_spawn(pool, put_churn_items(store, p1, written, 0), asio::use_future));
    tasks.push_back(asio::co_spawn(pool, read_items(store, p1, local_only, true, 8), asio::use_future));
    tasks.push_back(asio::co_spawn(pool, read_items(store, p2, kept_copies, true, 8), asio::use_future));
    tasks.push_back(asio::co_spawn(pool, read_items(store, p1, evictable, false, 8), asio::use_future));
    // Races the obliteration of the same items: a read may find the payload whole or not at all,
    // but never altered.
    tasks.push_back(asio::co_spawn(pool, read_items(store, p1, doomed, false, 8), asio::use_future));
    tasks.push_back(asio::co_spawn(pool, obliterate_items(store, p1, doomed), asio::use_future));
    tasks.push_back(asio::co_spawn(pool, evict_repeatedly(store, 6), asio::use_future));
    // get() waits for its task and rethrows an exception that escaped it, so the checks below
    // start once all seven are done.
    for (auto& t : tasks) EXPECT_EQ(t.get(), "");
    pool.join();

    EXPECT_EQ(check_live(store, p1, local_only), "");
    EXPECT_EQ(check_live(store, p1, written), "");
    EXPECT_EQ(check_live(store, p2, kept_copies), "");
    // Half of these addresses are still live under p2, yet p1 must answer MatchNone for them.
    EXPECT_EQ(check_absent(store, p1, doomed), "");
    EXPECT_EQ(run_await(read_items(store, p1, evictable, false, 1)), "");
    // Puts and obliterations made during the run must reach the files before the scope drops the
    // store, since the checks below read a new one.
    ASSERT_TRUE(run_await(store->flush_store(0, 0)));
  }
  auto reopened = open_store(dir.path());
  ASSERT_TRUE(reopened);
  ASSERT_TRUE(run_await(reopened->load_index()));
  // A capacity of 0 drops every evictable entry and nothing else.
  run_await(evict_oldest_entries(reopened, 0, true, nullptr));
  // Before the reopen these could be present or gone; after this pass they must all be gone, while
  // the sets put without the evictable flag still read back and verify.
  EXPECT_EQ(check_absent(reopened, p1, evictable), "");
  EXPECT_EQ(check_live(reopened, p1, local_only), "");
  EXPECT_EQ(check_live(reopened, p1, written), "");
  EXPECT_EQ(check_live(reopened, p2, kept_copies), "");
  EXPECT_EQ(check_absent(reopened, p1, doomed), "");
}

}  // namespace
}  // namespace vossel::store
