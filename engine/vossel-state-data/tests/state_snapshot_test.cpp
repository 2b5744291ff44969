/*
 * Checks when a snapshot, made of a node id, a repository id and a state address, counts as stale
 * against a pair of open handles, and what handles come back when it is refreshed or resolved. The
 * fixture writes small one-folder states into a store under a temporary directory, then reopens
 * them by address, so every test works on states that went through storage. Asynchronous calls are
 * driven to their result by run_on_pool before anything is asserted.
 */
#include "vossel/state_data/state_snapshot.hpp"

#include <gtest/gtest.h>

#include "tree_builder.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state_data {
namespace {

using state::test::kRepository;
using state::test::run_on_pool;

class Snapshots : public ::testing::Test {
 protected:
  // Declaration order matters: each later member is built from an earlier one, and destruction
  // runs in reverse, so the fixture drops its store handles before dir goes away.
  vossel::testing::TempDir dir;
  std::shared_ptr<store::ImmutableStorage> store = state::test::open_store(dir / "store");
  state::RepositoryContext repository{store, {}};
  std::shared_ptr<const state::StoreAccess> access = state::local_store_access(store, kRepository);

  // A stored state holding one folder named `name`, and that folder's id.
  std::pair<state::Hash32, state::NodeId> stored_with(const std::string& name) {
    auto state = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
    const auto id = state::test::add_test_node(*state, *access, name, state::ROOT_NODE, 0);
    return {run_on_pool(state::store_state(*state, *access)).value(), id};
  }
  state::SharedState open(const state::Hash32& address) {
    return run_on_pool(state::open_state_header(*access, address)).value();
  }
};

TEST_F(Snapshots, StalenessTable) {
  const auto [first, node] = stored_with("a");
  const auto [second, unused] = stored_with("b");
  auto first_state = open(first);
  state::RepositoryId other_repository = kRepository;
  // This id has to differ from kRepository, or the third case would compare equal. Both accesses
  // share one store, so the repository id is what sets them apart.
  other_repository[15] = 1;
  auto other_access = state::local_store_access(store, other_repository);

  // Every case is judged against first_state. The last one mismatches in both repository and state
  // yet expects false, so an INVALID_NODE must outweigh those mismatches.
  struct Case {
    const char* name;
    StateSnapshot snapshot;
    const state::StoreAccess* access;
    bool stale;
  } cases[] = {
      {"matching handles", {node, kRepository, first}, access.get(), false},
      {"another state of the repository", {node, kRepository, second}, access.get(), true},
      {"another repository", {node, kRepository, first}, other_access.get(), true},
      {"names nothing", {state::INVALID_NODE, other_repository, second}, access.get(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(state_snapshot_is_stale(c.snapshot, *c.access, *first_state), c.stale) << c.name;
}

TEST_F(Snapshots, RefreshKeepsMatchingHandlesAndReopensStaleOnes) {
  const auto [first, node] = stored_with("a");
  const auto [second, other_node] = stored_with("b");
  auto first_state = open(first);

  auto kept = run_on_pool(refresh_state_snapshot({node, kRepository, first}, {access, first_state}, repository));
  ASSERT_TRUE(kept);
  // Pointer equality, not equal content: matching handles must be handed back as they are, without
  // a second open.
  EXPECT_EQ(kept->state, first_state);
  EXPECT_EQ(kept->access, access);

  auto resolved =
      run_on_pool(resolve_state_snapshot({access, first_state}, {other_node, kRepository, second}, repository));
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_NE(resolved->state, first_state);
  EXPECT_EQ(current_state_id(*resolved->state), second);
  EXPECT_EQ(resolved->access->repository_id, kRepository);
  EXPECT_EQ(resolved->node, other_node);
}

TEST_F(Snapshots, AStateThatCannotBeOpenedFails) {
  // No state is stored under this address, so the refresh must report failure rather than fall
  // back to the valid handles passed beside it.
  state::Hash32 missing{};
  missing[0] = 0x5A;
  auto failed = run_on_pool(refresh_state_snapshot({1, kRepository, missing}, {access, open(stored_with("a").first)},
                                                   repository));
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace vossel::state_data
