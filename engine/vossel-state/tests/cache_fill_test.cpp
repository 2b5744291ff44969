/*
 * Exercises the filling of a local store from a remote one, and the parsing and keeping of the cap
 * on concurrent cache gets. The fixture puts content straight into the remote's backing store,
 * runs a fill to completion on a pool, then checks the summary, the log and what the local store
 * can give on its own. Failures come from contexts without a usable connection, from fragments the
 * remote withholds, and from a wrapper that makes chosen local operations fail. The last two tests
 * need no stores and look only at the cap.
 */
#include "vossel/state/cache_fill.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "vossel/testing/test_support.hpp"

#include "fragment_test_support.hpp"
#include "state_test_support.hpp"
#include "vossel/state/cache_settings.hpp"
#include "vossel/storage/content_hash.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::FakeRemote;
using test::kRepository;
using test::run_on_pool;
using vossel::testing::noise;

// Two separate stores stand for the two sides of a connection. Member order matters: the remote,
// both accesses and the repository are built from stores declared above them.
class CacheFillTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<store::ImmutableStorage> local = test::open_store(dir / "local");
  std::shared_ptr<store::ImmutableStorage> remote_store = test::open_store(dir / "remote");
  std::shared_ptr<FakeRemote> remote = std::make_shared<FakeRemote>(remote_store);
  std::shared_ptr<const StoreAccess> remote_side = local_store_access(remote_store, kRepository);
  // Has no remote to fall back on, so a read that succeeds through it proves the bytes are in the
  // local store.
  std::shared_ptr<const StoreAccess> local_only = local_store_access(local, kRepository);
  // The lambda captures the fixture and reads `remote` when a connection is asked for, so the
  // context must not outlive the test.
  RepositoryContext repository{local, [this]() -> asio::awaitable<SessionResult> {
                                 co_return std::shared_ptr<session::StorageSession>(remote);
                               }};

  // Writes through the backing store rather than through `remote`, so setting up content does not
  // go through the connection whose gets the tests count.
  storage::Address put_remote(const std::vector<std::uint8_t>& bytes) {
    auto stored = run_on_pool(store_state_record(*remote_side, bytes));
    EXPECT_TRUE(stored) << stored.error().display();
    // EXPECT does not stop the test, so a failed put carries on with an all-zero hash, which a
    // fill skips.
    return storage::Address{stored.value_or(Hash32{}), {}};
  }
  // Blocks until the fill is done, so passing the context by pointer is enough. A null `where`
  // means the fixture's own repository.
  StateResult<CacheFillSummary> fill(std::vector<storage::Address> addresses, bool follow,
                                     RepositoryContext* where = nullptr) {
    return run_on_pool(read_immutable_through_cache(std::move(addresses), where ? *where : repository, kRepository, follow));
  }
};

TEST_F(CacheFillTest, FragmentListsAreFollowedLevelByLevelIntoTheLocalStore) {
  const auto bytes = noise(700'000, 3);  // three leaves under one list
  const storage::Address root = put_remote(bytes);
  vossel::testing::LogCapture log(base::kLogDebug, kImmutableLogTarget);
  auto summary = fill({root, root}, true);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->fetched, 4u);  // the root once, though named twice, and its leaves
  EXPECT_EQ(summary->already_held, 0u);
  // Only a lower bound: the bytes counted need not equal the content's 700,000.
  EXPECT_GT(summary->fetched_bytes, 700'000u / 2);
  EXPECT_EQ(summary->examined, 1u + 3u);
  EXPECT_TRUE(log.contains(base::kLogDebug, "Fetched 4 / 4 immutable fragments in "));
  auto read = run_on_pool(poll_read_immutable_data(*local_only, root.hash, std::nullopt));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, bytes);

  // The counter is sampled between the two fills. The second one must answer from the local store
  // alone, so the count may not move at all, even though it still follows the list.
  const long gets = remote->gets.load();
  auto again = fill({root}, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fetched, 0u);
  EXPECT_EQ(remote->gets.load(), gets);
}

TEST_F(CacheFillTest, WithoutFollowingOneRoundFetchesTheNamedFragmentsOnly) {
  const storage::Address root = put_remote(noise(700'000, 4));
  auto summary = fill({root}, false);
  ASSERT_TRUE(summary) << summary.error().display();
  // The root is a list with leaves below it, so a count of one shows that they were left alone.
  EXPECT_EQ(summary->fetched, 1u);
  EXPECT_EQ(summary->examined, 1u);
  EXPECT_TRUE(run_on_pool(poll_immutable_lookup(*local, kRepository, root)));
}

TEST_F(CacheFillTest, EdgeCasesOfTheList) {
  auto zero_only = fill({storage::Address{}}, true);
  ASSERT_TRUE(zero_only);
  EXPECT_EQ(*zero_only, CacheFillSummary{});
  // The all-zero hash names no content whatever identifier follows it.
  const storage::Address held = put_remote(noise(1'000, 7));
  // The tails make these differ from each other and from the default address, so removing
  // duplicates alone would not drop them; the hash itself has to be checked.
  storage::Address zero_a, zero_b;
  zero_a.tail[0] = 1;
  zero_b.tail[15] = 2;
  auto zeros = fill({zero_b, held, zero_a, storage::Address{}}, false);
  ASSERT_TRUE(zeros) << zeros.error().display();
  // Four addresses go in and three have a zero hash, which leaves just `held` to be examined and
  // fetched.
  EXPECT_EQ(zeros->examined, 1u);
  EXPECT_EQ(zeros->fetched, 1u);
  auto empty = fill({}, false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, CacheFillSummary{});
}

TEST_F(CacheFillTest, RefusalsAndTheFirstError) {
  RepositoryContext no_remote{local, {}};
  // The list is empty here and in the next two refusals, yet each one fails: the context is
  // checked and the connection made before an empty list can count as success.
  auto none = fill({}, false, &no_remote);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "No remote configured");

  RepositoryContext remote_alone{local, [this]() -> asio::awaitable<SessionResult> {
                                   co_return std::shared_ptr<session::StorageSession>(remote);
                                 },
                                 RepositoryAccessSettings{1}};
  auto refused = fill({}, false, &remote_alone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Operation not supported: caching on a context that reads from the remote alone");

  RepositoryContext failing{local, []() -> asio::awaitable<SessionResult> {
                              co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
                            }};
  auto unreachable = fill({}, false, &failing);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().is<error_set::Disconnected>());
  EXPECT_EQ(*unreachable.error().trace().locations.back().context, "connecting to remote for cache");

  const storage::Address kept = put_remote(noise(1'000, 5));
  const storage::Address withheld = put_remote(noise(1'000, 6));
  remote->withhold(withheld.hash);
  // One failed fetch fails the whole call, so the caller gets an error and no summary, even though
  // part of the work was done.
  auto partial = fill({kept, withheld}, false);
  ASSERT_FALSE(partial);
  EXPECT_EQ(*partial.error().trace().locations.back().context, "fetching fragment to cache");
  EXPECT_TRUE(run_on_pool(poll_immutable_lookup(*local, kRepository, kept)));  // the other fetch still ran
}

TEST_F(CacheFillTest, AStoreAccessFillsThroughTheConnectionItHolds) {
  const storage::Address root = put_remote(noise(700'000, 7));
  const auto connected = test::remote_store_access(local, remote);
  auto summary = run_on_pool(read_immutable_through_cache({root}, *connected, true));
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->fetched, 4u);
  EXPECT_TRUE(run_on_pool(poll_read_immutable_data(*local_only, root.hash, std::nullopt)));

  // A copy, so that changing the read options leaves `connected` as it was.
  auto remote_alone = std::make_shared<StoreAccess>(*connected);
  remote_alone->read_options = make_store_read_options(RepositoryAccessSettings{1});
  auto failed_connection = std::make_shared<StoreAccess>(*local_only);
  // Without this line the access would report that no remote is configured, as `local_only` does.
  // A recorded connection error takes precedence over that answer.
  failed_connection->connection_error = error_set::TransportError::make(error_set::Disconnected{});
  struct Case {
    const char* name;
    // Not owning: the shared pointers above keep each access alive through the loop.
    const StoreAccess* access;
    std::string display;
    // When set, the loop checks the error's type and its last context, and `display` is not
    // compared.
    std::optional<std::string> context;
  };
  const Case cases[] = {
      {"no remote", local_only.get(), "No remote configured", std::nullopt},
      {"remote alone", remote_alone.get(),
       "Operation not supported: caching on a context that reads from the remote alone", std::nullopt},
      {"failed connection", failed_connection.get(), "", "connecting to remote for cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = run_on_pool(read_immutable_through_cache({root}, *c.access, false));
    ASSERT_FALSE(refused);
    if (c.context) {
      EXPECT_TRUE(refused.error().is<error_set::Disconnected>());
      EXPECT_EQ(*refused.error().trace().locations.back().context, *c.context);
    } else {
      EXPECT_EQ(refused.error().display(), c.display);
    }
  }
}

// A local store that cannot read one fragment's bytes, or answers no
// resolve at all, and notes the puts that rewrite a held address.
class FaultyLocal final : public vossel::testing::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  // Compared by hash alone, whatever the partition or the rest of the address. While unset, all
  // reads pass through.
  std::optional<storage::Hash32> unreadable;
  bool resolves_fail = false;
  // Atomic because the puts run on pool threads while the test reads the count from its own.
  std::atomic<int> forced_puts{0};
  F<store::StoredFragment> get_fragment(storage::Partition p, storage::Address a) override {
    if (unreadable && a.hash == *unreadable) return fail<store::StoredFragment>("payload unreadable");
    return inner_->get_fragment(p, a);
  }
  F<std::vector<store::ResolvedAddress>> resolve_addresses(storage::Partition p,
                                                           std::vector<storage::Address> a) override {
    if (resolves_fail) return fail<std::vector<store::ResolvedAddress>>("index unreadable");
    return inner_->resolve_addresses(p, std::move(a));
  }
  F<void> put_fragment(storage::Partition p, storage::Address a, storage::Fragment h,
                       std::optional<std::vector<std::uint8_t>> payload, bool force) override {
    // Counted before the put is forwarded, so a forced put that then fails is counted too.
    if (force) ++forced_puts;
    return inner_->put_fragment(p, a, h, std::move(payload), force);
  }

 private:
  // Takes the text by value so that it lives in the coroutine's frame; a reference could dangle by
  // the time the awaitable is run.
  template <class T>
  static F<T> fail(std::string text) {
    co_return std::unexpected(storage::StoreError::internal(std::move(text)));
  }
};

TEST_F(CacheFillTest, AHeldListThatCannotBeReadIsFetchedAndStoredAgain) {
  const storage::Address root = put_remote(noise(700'000, 8));
  // Fills the real store first. The wrapper then resolves the root as held but cannot read it,
  // which is the state under test.
  ASSERT_TRUE(fill({root}, true));
  auto faulty = std::make_shared<FaultyLocal>(local);
  faulty->unreadable = root.hash;
  RepositoryContext through{faulty, [this]() -> asio::awaitable<SessionResult> {
                              co_return std::shared_ptr<session::StorageSession>(remote);
                            }};
  auto summary = fill({root}, true, &through);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->fetched, 1u);       // the list alone: its leaves are held
  EXPECT_EQ(summary->examined, 1u + 3u);  // the refetched list still names them
  // The root's address is already held, so storing it again takes a forced put. The leaves need
  // none.
  EXPECT_EQ(faulty->forced_puts.load(), 1);
}

TEST_F(CacheFillTest, FailedQueriesKeepTheFirstErrorAndStillLogTheSummary) {
  auto faulty = std::make_shared<FaultyLocal>(local);
  faulty->resolves_fail = true;
  RepositoryContext through{faulty, [this]() -> asio::awaitable<SessionResult> {
                              co_return std::shared_ptr<session::StorageSession>(remote);
                            }};
  std::vector<storage::Address> addresses(150);  // two query batches
  // Gives 150 distinct hashes, 1 to 150 in the first byte, none of them zero. Duplicates or a zero
  // hash would be dropped and the total of 150 in the log would not hold.
  for (std::size_t i = 0; i < addresses.size(); ++i) addresses[i].hash[0] = static_cast<std::uint8_t>(i + 1);
  vossel::testing::LogCapture log(base::kLogDebug, kImmutableLogTarget);
  auto failed = fill(addresses, false, &through);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("index unreadable"), std::string::npos) << failed.error().display();
  EXPECT_EQ(*failed.error().trace().locations.back().context, "querying fragments to cache");
  EXPECT_TRUE(log.contains(base::kLogDebug, "Fetched 0 / 150 immutable fragments in "));
  // A fragment whose query failed is not fetched on the chance that it is missing.
  EXPECT_EQ(remote->gets.load(), 0);
}

// A chain of `lists` one-entry fragment lists over one leaf, in the remote
// store; gives the top list's address.
storage::Address put_list_chain(store::ImmutableStorage& remote_store, const storage::Hash32& leaf, int lists) {
  storage::Hash32 child = leaf;
  for (int level = 0; level < lists; ++level) {
    std::vector<std::uint8_t> entry(40, 0);
    // The child's hash opens the entry and the bytes after it stay zero.
    std::copy(child.begin(), child.end(), entry.begin());
    storage::Fragment header{};
    header.flags = storage::kFragmentFlagFragmented;
    header.size_payload = 40;
    // Matches the 100 bytes of the leaf the caller stores, and is the same at each level because
    // each list covers just that leaf.
    header.size_content = 100;
    // The list is addressed by the hash of its own bytes, and that address becomes the child of
    // the next level up.
    child = storage::content_hash(std::span<const std::uint8_t>(entry));
    auto put = run_on_pool(remote_store.put_fragment(kRepository, storage::Address{child, {}}, header, entry, false));
    EXPECT_TRUE(put) << put.error().display();
  }
  return storage::Address{child, {}};
}

TEST_F(CacheFillTest, FragmentListsDeeperThanTheRoundLimitFail) {
  const storage::Address leaf = put_remote(noise(100, 9));
  struct Case {
    int lists;  // the leaf is one level below them
    bool fills;
  };
  // Each round goes one level down. 19 lists and the leaf make 20 levels, which just fit; 20 lists
  // make 21, so the leaf is still unfetched when the rounds run out.
  for (const Case c : {Case{19, true}, Case{20, false}}) {
    SCOPED_TRACE(c.lists);
    const storage::Address top = put_list_chain(*remote_store, leaf.hash, c.lists);
    // A new local store for each case: fragments held from the first chain would lower the second
    // one's fetched count.
    vossel::testing::TempDir fresh;
    RepositoryContext empty_local{test::open_store(fresh / "local"), [this]() -> asio::awaitable<SessionResult> {
                                    co_return std::shared_ptr<session::StorageSession>(remote);
                                  }};
    vossel::testing::LogCapture log(base::kLogDebug, kImmutableLogTarget);
    auto filled = fill({top}, true, &empty_local);
    // 19 lists give 20 and 20 lists give 21, cut to 20. The failing case therefore logs the same
    // counts as the one that succeeds.
    const std::string counts = std::to_string(std::min(c.lists + 1, 20));
    EXPECT_TRUE(log.contains(base::kLogDebug, "Fetched " + counts + " / " + counts + " immutable fragments in "));
    if (c.fills) {
      ASSERT_TRUE(filled) << filled.error().display();
      EXPECT_EQ(filled->examined, 20u);
    } else {
      ASSERT_FALSE(filled);
      EXPECT_EQ(filled.error().display(), "fragment tree deeper than 20 cache rounds reach");
    }
  }
}

TEST(CacheGetsCap, ValuesFromTheEnvironment) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint64_t cap;
    bool warns;
  };
  // An unset variable takes the default silently, while text that is no count takes it with a
  // warning. The longest two values sit on either side of the 64-bit limit: the largest that fits
  // is kept, and one more is refused rather than wrapped.
  const Case cases[] = {
      {std::nullopt, 512, false}, {" 64 ", 64, false}, {"+8", 8, false}, {"0", 0, false},
      {"-1", 512, true},          {"12x", 512, true},  {"", 512, true},  {"18446744073709551616", 512, true},
      {"18446744073709551615", UINT64_MAX, false},
      {"\u00a016\u3000", 16, false},  // non-ASCII white space around the number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("<unset>")));
    vossel::testing::LogCapture log(base::kLogDebug, kImmutableLogTarget);
    EXPECT_EQ(cache_gets_cap_from(c.value), c.cap);
    // Compares with `warns` rather than expecting true, so a warning on a good value fails as
    // well.
    EXPECT_EQ(log.contains(base::kLogWarn, "is not a count; cache gets take the default cap of 512"), c.warns);
    if (c.cap == 0) {
      EXPECT_TRUE(log.contains(base::kLogDebug, "Cache gets are not capped"));
    } else {
      EXPECT_TRUE(log.contains(base::kLogDebug, "Cache gets are capped at " + std::to_string(c.cap) + " per connection"));
    }
  }
}

TEST(CacheGetsCap, TheConnectionKeepsItsFirstLimiter) {
  auto remote = std::make_shared<FakeRemote>(nullptr);
  // The largest cap is cut down to 2^61 - 1 permits.
  EXPECT_EQ(remote->cache_gets_limiter(UINT64_MAX)->available(), (std::uint64_t{1} << 61) - 1);
  // The cap of 3 has no effect, because the limiter made by the first call is returned again.
  EXPECT_EQ(remote->cache_gets_limiter(3)->available(), (std::uint64_t{1} << 61) - 1);
  // Needs a connection of its own, since the one above already holds a limiter. A cap of zero
  // yields a null limiter, which callers must allow for.
  auto uncapped = std::make_shared<FakeRemote>(nullptr);
  EXPECT_EQ(uncapped->cache_gets_limiter(0), nullptr);
}

}  // namespace
}  // namespace vossel::state
