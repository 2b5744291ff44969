/*
 * Runs expand_fragment_addresses against real stores and in-process remotes, and checks which
 * addresses come back, which errors surface and what the counters show. The fixture pairs a local
 * store with a fake remote over a second store, so a test decides what is known where by choosing
 * the store it writes to. Results are sorted before comparison, because the tests do not rely on
 * the order in which the expansion finds addresses. The last test replaces the fixture's remote
 * and thread pool with a remote that sleeps and a hand-driven event loop, which makes cancellation
 * observable.
 */
#include "vossel/state/fragment_expansion.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "vossel/storage/content_hash.hpp"
#include "vossel/storage/wake_all_notification.hpp"

#include "fragment_test_support.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
using test::run_on_pool;
using Mode = FragmentCollectionMode;

// GoogleTest builds a new fixture for each test, so stores and counters start fresh. Declaration
// order matters: dir comes first and is destroyed last, the remote needs remote_store, and access
// needs both local and remote.
class FragmentExpansionTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<store::ImmutableStorage> local = test::open_store(dir / "store");
  std::shared_ptr<store::ImmutableStorage> remote_store = test::open_store(dir / "remote");
  std::shared_ptr<test::FakeRemote> remote = std::make_shared<test::FakeRemote>(remote_store);
  std::shared_ptr<const StoreAccess> access = test::remote_store_access(local, remote);
  FragmentCollectionCounters counters;

  // Sorts a successful result and passes an error through untouched. The counters are not reset
  // between calls, so within one test they add up over every expansion.
  StateResult<std::vector<FragmentAddress>> expand(std::vector<FragmentAddress> addresses, Mode mode) {
    auto out = run_on_pool(expand_fragment_addresses(*access, std::move(addresses), mode, counters));
    if (out) sort_unique_addresses(*out);
    return out;
  }
  // The root and the three chunks of a 600,000-byte content stored in `store`.
  std::vector<FragmentAddress> tree(const std::shared_ptr<store::ImmutableStorage>& store, std::uint32_t seed) {
    const auto bytes = test::pattern_bytes(600'000, seed);
    // The same tail goes to the root and to the chunks below, because the children of a list take
    // the tail of that list.
    std::vector<FragmentAddress> out{test::store_content(store, bytes, test::identity(7))};
    // Storing each window separately yields the addresses the root's list should name. The last
    // chunk is shorter, so its end is clamped to the content size.
    for (std::size_t at = 0; at < bytes.size(); at += kStateFragmentWindow) {
      std::vector<std::uint8_t> chunk(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + kStateFragmentWindow, bytes.size())));
      out.push_back(test::store_content(store, chunk, test::identity(7)));
    }
    // Uses the same ordering as expand, so the two vectors can be compared directly.
    sort_unique_addresses(out);
    return out;
  }
};

// The second address has a zero hash but a non-zero tail and is dropped as well, so the hash alone
// decides. No lookup is started for either.
TEST_F(FragmentExpansionTest, ZeroHashesSpawnNothing) {
  EXPECT_TRUE(expand({FragmentAddress{}, FragmentAddress{{}, test::identity(1)}}, Mode::AskRemote).value().empty());
  EXPECT_EQ(counters.resolution.started.load(), 0u);
}

TEST_F(FragmentExpansionTest, ListsAreFollowedAndMarkedEntriesLeftOutByMode) {
  const auto all = tree(local, 1);
  ASSERT_EQ(all.size(), 4u);
  // Storing identical bytes under the same tail gives the root address again. It is needed
  // separately because the position of the root in the sorted vector is not known.
  const FragmentAddress root = test::store_content(local, test::pattern_bytes(600'000, 1), test::identity(7));
  EXPECT_EQ(expand({root}, Mode::KeepAll).value(), all);
  EXPECT_GE(counters.resolution.started.load(), 5u);
  // Nothing may still be counted as running once the expansion has returned. The peak below only
  // has a lower bound, since scheduling on the pool decides how many tasks overlap.
  EXPECT_EQ(counters.resolution.running.load(), 0u);
  EXPECT_GE(counters.resolution.most_running.load(), 1u);

  // Only the root is marked, its chunks are not. The expected results below show that a marked
  // list is left out itself but still followed, so its three chunks remain.
  test::mark_remote_present(local, root);
  auto without_root = all;
  std::erase(without_root, root);
  EXPECT_EQ(expand({root}, Mode::KeepAll).value(), all);
  EXPECT_EQ(expand({root}, Mode::SkipRemoteMarked).value(), without_root);
  EXPECT_EQ(expand({root}, Mode::AskRemote).value(), without_root);
}

TEST_F(FragmentExpansionTest, UnknownAddressesAreKeptAndAskedOfTheRemoteInOneMode) {
  const auto all = tree(remote_store, 2);
  const FragmentAddress root = test::store_content(remote_store, test::pattern_bytes(600'000, 2), test::identity(7));
  // The local store has never seen this root, so these two modes return it as it is and cannot
  // tell that it is a list.
  EXPECT_EQ(expand({root}, Mode::KeepAll).value(), std::vector<FragmentAddress>{root});
  EXPECT_EQ(expand({root}, Mode::SkipRemoteMarked).value(), std::vector<FragmentAddress>{root});
  // Has to be checked before the AskRemote expansion, because the call count is cumulative.
  EXPECT_EQ(remote->metadata_calls.load(), 0);
  EXPECT_EQ(expand({root}, Mode::AskRemote).value(), all);
  EXPECT_GE(remote->metadata_calls.load(), 1);

  // An address the remote does not hold either: kept, not followed.
  FragmentAddress nowhere{};
  nowhere.hash[0] = 0x77;
  remote->withhold(nowhere.hash);
  EXPECT_EQ(expand({nowhere}, Mode::AskRemote).value(), std::vector<FragmentAddress>{nowhere});
}

TEST_F(FragmentExpansionTest, WithoutARemoteAnUnknownAddressCountsOnlyItsLocalLookup) {
  // The connection stays unset, so AskRemote has nobody to ask and the unknown address is simply
  // kept.
  StoreAccess local_only;
  local_only.store = local;
  local_only.repository_id = kRepository;
  local_only.read_options = make_store_read_options({});
  FragmentAddress unknown{};
  unknown.hash[0] = 0x41;
  auto out = run_on_pool(expand_fragment_addresses(local_only, {unknown}, Mode::AskRemote, counters));
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(*out, std::vector<FragmentAddress>{unknown});
  EXPECT_EQ(counters.resolution.started.load(), 1u);
  EXPECT_EQ(counters.resolution.running.load(), 0u);
}

TEST_F(FragmentExpansionTest, ChildrenTakeTheirListsTailAndUnknownOnesAreKept) {
  // The store refuses lists that are not whole entries, so only whole ones occur.
  std::vector<std::uint8_t> payload(80, 0);
  // Each list entry takes 40 bytes and begins with a 32-byte hash, so 80 bytes hold two entries,
  // with hashes starting at offsets 0 and 40.
  payload[0] = 0xA1;
  payload[40] = 0xA2;
  FragmentAddress list{};
  list.hash = storage::content_hash(payload);  // reads check a list's bytes against its address
  list.tail = test::identity(3);
  auto put = vossel::testing::run_await(local->put_fragment(
      kRepository, list, storage::Fragment{storage::kFragmentFlagFragmented, 80, 1'000'000}, payload, false));
  ASSERT_TRUE(put) << put.error().display();
  FragmentAddress first{}, second{};
  first.hash[0] = 0xA1;
  second.hash[0] = 0xA2;
  // Neither child is stored anywhere. Their expected tail comes from the list address, as the
  // payload holds nothing but the two hash bytes set above.
  first.tail = second.tail = list.tail;
  auto expected = std::vector<FragmentAddress>{list, first, second};
  sort_unique_addresses(expected);
  EXPECT_EQ(expand({list}, Mode::KeepAll).value(), expected);
}

TEST_F(FragmentExpansionTest, FailuresToLearnOrReadAListFailTheExpansion) {
  // The remote cannot be asked whether an unknown address is a list.
  FragmentAddress unknown{};
  unknown.hash[0] = 0x31;
  // The failure is armed for one call, which the first expansion uses up, so it does not disturb
  // the second half of the test.
  remote->fail_next(error_set::TransportError::make(error_set::Disconnected{}), 1);
  auto asked = expand({unknown}, Mode::AskRemote);
  ASSERT_FALSE(asked);
  EXPECT_TRUE(asked.error().is<error_set::Disconnected>()) << asked.error().debug();

  // A list known locally without its payload, which the remote withholds.
  const auto all = tree(remote_store, 3);
  const FragmentAddress root = test::store_content(remote_store, test::pattern_bytes(600'000, 3), test::identity(7));
  auto header = vossel::testing::run_await(remote_store->read_metadata(kRepository, root)).value().header;
  // Drops the flag bits above the low byte before the header is written to the local store without
  // a payload.
  header.flags &= 0xFF;
  ASSERT_TRUE(vossel::testing::run_await(local->put_fragment(kRepository, root, header, std::nullopt, false)));
  remote->withhold(root.hash);
  // Even the modes that never ask the remote about unknown addresses fail here: the entry is known
  // to be a list, so its payload has to be read.
  for (Mode mode : {Mode::KeepAll, Mode::SkipRemoteMarked, Mode::AskRemote}) {
    auto unread = expand({root}, mode);
    ASSERT_FALSE(unread) << static_cast<int>(mode);
    EXPECT_NE(unread.error().debug().find("loading fragment"), std::string::npos) << unread.error().debug();
  }
}

// A remote whose metadata query for `waiting` sleeps until it is cancelled
// and whose query for any other address fails once `waiting`'s is asleep.
class StuckRemote final : public testing::ReadOnlyRemote {
 public:
  // Must be set before an expansion starts, since get_metadata compares every queried address with
  // it.
  FragmentAddress waiting{};
  std::atomic<bool> asleep{false};
  std::atomic<bool> cancelled{false};

  asio::awaitable<session::TransportResult<session::RemoteFragment>> get(std::uint32_t,
                                                                        storage::Address address) override {
    co_return std::unexpected(error_set::TransportError::make(error_set::AddressNotFound{{address.hash, address.tail}}));
  }
  asio::awaitable<session::TransportResult<std::array<std::byte, 16>>> get_metadata(storage::Address address) override {
    if (address == waiting) {
      // Registers before announcing the sleep, so a release that follows the announcement cannot
      // be missed.
      auto never = never_.register_waiter();
      asleep = true;
      asleep_.notify_waiters();
      // A false result from the wait means it ended without a wake-up, which is recorded as a
      // cancellation.
      cancelled = !co_await never_.wait(never);
      co_return std::unexpected(error_set::TransportError::make(error_set::NotSupported{"woken"}));
    }
    // Registering before testing the flag closes the gap in which the other query could fall
    // asleep and notify between the test and the wait.
    auto registration = asleep_.register_waiter();
    if (!asleep) co_await asleep_.wait(registration);
    co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
  }
  // Ends a sleep that no cancellation ended.
  void release() { never_.notify_waiters(); }

 private:
  storage::WakeAllNotification asleep_;
  storage::WakeAllNotification never_;  // nobody wakes it
};

// Fills out only when the expansion has ended, so an empty optional means it is still waiting. The
// pointers must stay valid until then, while the addresses are owned by the coroutine frame.
asio::awaitable<void> expand_into(const StoreAccess* access, std::vector<FragmentAddress> addresses,
                                  FragmentCollectionCounters* counters,
                                  std::optional<StateResult<std::vector<FragmentAddress>>>* out) {
  out->emplace(co_await expand_fragment_addresses(*access, std::move(addresses), Mode::AskRemote, *counters));
}

// One address fails: the expansion returns that error at once and cancels
// the query still waiting for another address, nested ones included. All
// of it runs on one loop over a memory store, so once the loop has nothing
// ready to run the expansion has ended or is stuck.
TEST_F(FragmentExpansionTest, AFailureCancelsTheTasksStillRunning) {
  auto stuck = std::make_shared<StuckRemote>();
  auto memory = vossel::testing::run_await(store::open_local_immutable_store(store::StoreOptions{}));
  ASSERT_TRUE(memory) << memory.error().display();
  std::shared_ptr<store::ImmutableStorage> local = memory->store;
  StoreAccess stuck_access;
  stuck_access.store = local;
  stuck_access.repository_id = kRepository;
  stuck_access.connection = stuck;
  stuck_access.read_options = make_store_read_options({});
  FragmentAddress failing{};
  failing.hash[0] = 0x61;
  stuck->waiting.hash[0] = 0x62;
  for (bool nested : {false, true}) {
    SCOPED_TRACE(nested);
    // Both rounds share one remote, so the flags of the first must not leak into the second.
    stuck->asleep = stuck->cancelled = false;
    // The failing query waits until the other is asleep, so this input also needs both queries to
    // be in progress together. Handling them one after the other would never finish.
    std::vector<FragmentAddress> input{failing, stuck->waiting};
    if (nested) {
      // `waiting` is a fragment of a list the local store holds.
      std::vector<std::uint8_t> payload(40, 0);
      std::copy(stuck->waiting.hash.begin(), stuck->waiting.hash.end(), payload.begin());
      // The list has a zero tail, so its child gets one too and equals waiting, whose tail is also
      // zero.
      FragmentAddress list{storage::content_hash(payload), {}};
      ASSERT_TRUE(vossel::testing::run_await(local->put_fragment(
          kRepository, list, storage::Fragment{storage::kFragmentFlagFragmented, 40, 1'000'000}, payload, false)));
      input = {list, failing};
    }
    asio::io_context loop;
    std::optional<StateResult<std::vector<FragmentAddress>>> result;
    asio::co_spawn(loop, expand_into(&stuck_access, input, &counters, &result), asio::detached);
    // poll runs what is ready without blocking and returns 0 when nothing is left to run.
    while (loop.poll() != 0) {
    }
    const bool ended = result.has_value();
    // Wakes the sleeper and drains the loop before the assertion below can leave the function,
    // because the coroutine still points at result. The restart is needed since run returns at
    // once on a stopped loop.
    if (!ended) {
      stuck->release();
      loop.restart();
      loop.run();
    }
    ASSERT_TRUE(ended) << "the expansion is still waiting";
    ASSERT_FALSE(*result);
    EXPECT_TRUE(result->error().is<error_set::Disconnected>()) << result->error().debug();
    EXPECT_TRUE(stuck->cancelled);
    EXPECT_EQ(counters.resolution.running.load(), 0u);
  }
}

}  // namespace
}  // namespace vossel::state
