// Reads against a real local immutable store: the peer's fragment is cached
// there and the next read is served locally.
#include <gtest/gtest.h>

#include "read_fakes.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/store/open_store.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::read {
namespace {

TEST(LocalStoreRead, FetchedFragmentIsCachedAndServedLocally) {
  // Declared first and so destroyed last, after the store pointers held by the other locals.
  testing::TempDir dir;
  auto opened = testing::run_await(store::open_local_immutable_store(store::StoreOptions{dir.path(), store::kDefaultTuning, {}}));
  ASSERT_TRUE(opened) << opened.error().display();
  std::shared_ptr<store::ImmutableStorage> local = opened->store;
  opened->claim.reset();

  auto transport = std::make_shared<test::FakeTransport>();
  const auto content = test::bytes_of("kept after the first read");
  const auto a = test::address_for(content);
  transport->serve(a, session::RemoteFragment{test::plain_header(content.size()), content});

  ReadContext ctx;
  ctx.store = local;
  ctx.partition.fill(3);
  ctx.peer = std::make_shared<test::FakeSession>(transport);
  auto first = testing::run_await(load_fragment(ctx, a));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->payload, content);
  EXPECT_EQ(transport->gets(), 1);

  // Asks the store itself rather than load_fragment, which proves that the entry is there and not
  // merely that a second read works. The partition has to be the one the read used.
  auto stored = testing::run_await(local->get_fragment(ctx.partition, a));
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(stored->payload, content);
  // The peer's header had no flags set, so the flag was added when the fragment was cached.
  EXPECT_NE(stored->header.flags & storage::kFlagEvictable, 0u);

  auto second = testing::run_await(load_fragment(ctx, a));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, content);
  // Still one get after two reads: the second was answered by the local store.
  EXPECT_EQ(transport->gets(), 1);
}

}  // namespace
}  // namespace vossel::read
