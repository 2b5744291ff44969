#include "vossel/state/fragment_expansion.hpp"

#include <gtest/gtest.h>

#include "vossel/storage/content_hash.hpp"

#include "fragment_test_support.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
using test::run_on_pool;
using Mode = FragmentCollectionMode;

class FragmentExpansionTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<store::ImmutableStorage> local = test::open_store(dir / "store");
  std::shared_ptr<store::ImmutableStorage> remote_store = test::open_store(dir / "remote");
  std::shared_ptr<test::FakeRemote> remote = std::make_shared<test::FakeRemote>(remote_store);
  std::shared_ptr<const StoreAccess> access = test::remote_store_access(local, remote);
  FragmentCollectionCounters counters;

  StateResult<std::vector<FragmentAddress>> expand(std::vector<FragmentAddress> addresses, Mode mode) {
    auto out = run_on_pool(expand_fragment_addresses(*access, std::move(addresses), mode, counters));
    if (out) sort_unique_addresses(*out);
    return out;
  }
  // The root and the three chunks of a 600,000-byte content stored in `store`.
  std::vector<FragmentAddress> tree(const std::shared_ptr<store::ImmutableStorage>& store, std::uint32_t seed) {
    const auto bytes = test::pattern_bytes(600'000, seed);
    std::vector<FragmentAddress> out{test::store_content(store, bytes, test::identity(7))};
    for (std::size_t at = 0; at < bytes.size(); at += kStateFragmentWindow) {
      std::vector<std::uint8_t> chunk(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + kStateFragmentWindow, bytes.size())));
      out.push_back(test::store_content(store, chunk, test::identity(7)));
    }
    sort_unique_addresses(out);
    return out;
  }
};

TEST_F(FragmentExpansionTest, ZeroHashesSpawnNothing) {
  EXPECT_TRUE(expand({FragmentAddress{}, FragmentAddress{{}, test::identity(1)}}, Mode::AskRemote).value().empty());
  EXPECT_EQ(counters.resolution.started.load(), 0u);
}

TEST_F(FragmentExpansionTest, ListsAreFollowedAndMarkedEntriesLeftOutByMode) {
  const auto all = tree(local, 1);
  ASSERT_EQ(all.size(), 4u);
  const FragmentAddress root = test::store_content(local, test::pattern_bytes(600'000, 1), test::identity(7));
  EXPECT_EQ(expand({root}, Mode::KeepAll).value(), all);
  EXPECT_GE(counters.resolution.started.load(), 5u);
  EXPECT_EQ(counters.resolution.running.load(), 0u);
  EXPECT_GE(counters.resolution.most_running.load(), 1u);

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
  EXPECT_EQ(expand({root}, Mode::KeepAll).value(), std::vector<FragmentAddress>{root});
  EXPECT_EQ(expand({root}, Mode::SkipRemoteMarked).value(), std::vector<FragmentAddress>{root});
  EXPECT_EQ(remote->metadata_calls.load(), 0);
  EXPECT_EQ(expand({root}, Mode::AskRemote).value(), all);
  EXPECT_GE(remote->metadata_calls.load(), 1);

  // An address the remote does not hold either: kept, not followed.
  FragmentAddress nowhere{};
  nowhere.hash[0] = 0x77;
  remote->withhold(nowhere.hash);
  EXPECT_EQ(expand({nowhere}, Mode::AskRemote).value(), std::vector<FragmentAddress>{nowhere});
}

TEST_F(FragmentExpansionTest, ChildrenTakeTheirListsTailAndUnknownOnesAreKept) {
  // The store refuses lists that are not whole entries, so only whole ones occur.
  std::vector<std::uint8_t> payload(80, 0);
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
  first.tail = second.tail = list.tail;
  auto expected = std::vector<FragmentAddress>{list, first, second};
  sort_unique_addresses(expected);
  EXPECT_EQ(expand({list}, Mode::KeepAll).value(), expected);
}

TEST_F(FragmentExpansionTest, FailuresToLearnOrReadAListFailTheExpansion) {
  // The remote cannot be asked whether an unknown address is a list.
  FragmentAddress unknown{};
  unknown.hash[0] = 0x31;
  remote->fail_next(error_set::TransportError::make(error_set::Disconnected{}), 1);
  auto asked = expand({unknown}, Mode::AskRemote);
  ASSERT_FALSE(asked);
  EXPECT_TRUE(asked.error().is<error_set::Disconnected>()) << asked.error().debug();

  // A list known locally without its payload, which the remote withholds.
  const auto all = tree(remote_store, 3);
  const FragmentAddress root = test::store_content(remote_store, test::pattern_bytes(600'000, 3), test::identity(7));
  auto header = vossel::testing::run_await(remote_store->read_metadata(kRepository, root)).value().header;
  header.flags &= 0xFF;
  ASSERT_TRUE(vossel::testing::run_await(local->put_fragment(kRepository, root, header, std::nullopt, false)));
  remote->withhold(root.hash);
  for (Mode mode : {Mode::KeepAll, Mode::SkipRemoteMarked, Mode::AskRemote}) {
    auto unread = expand({root}, mode);
    ASSERT_FALSE(unread) << static_cast<int>(mode);
    EXPECT_NE(unread.error().debug().find("loading fragment"), std::string::npos) << unread.error().debug();
  }
}

}  // namespace
}  // namespace vossel::state
