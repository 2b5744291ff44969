// Realizing the engine's diff between two random states over a working copy
// of the first must leave exactly the second on disk: every file's bytes and
// executable bit, every folder, nothing more.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "call_context.hpp"
#include "realize_test_trees.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::realize {
namespace {

using namespace state;
using test::Tree;
namespace fs = std::filesystem;

TEST(RealizePairs, RealizingTheDiffTurnsAWorkingCopyOfOneStateIntoTheOther) {
  constexpr int kPairs = 30;
  vossel::testing::TempDir dir;
  state::test::CallContext call;
  test::StateBuilder states(state::test::open_store(dir / "store"), test::kTreeRepository);
  const unsigned base_seed = std::random_device{}();
  std::map<std::uint16_t, int> seen;  // changes by action, over all pairs
  for (int pair = 0; pair < kPairs; ++pair) {
    const unsigned seed = base_seed + static_cast<unsigned>(pair);
    SCOPED_TRACE("seed " + std::to_string(seed));
    test::TreeMaker maker(seed, 3000);
    const Tree first = maker.base();
    Tree second = first;
    maker.mutate(second, 1 + static_cast<int>(maker.pick(12)));

    auto from = call.run(states.build(first));
    auto to = call.run(states.build(second));
    ASSERT_TRUE(from) << from.error().display();
    ASSERT_TRUE(to) << to.error().display();
    auto changes = call.run(states.diff(*from, *to));
    ASSERT_TRUE(changes) << changes.error().display();

    const fs::path work = dir / ("work" + std::to_string(pair));
    test::write_tree(first, work);
    ASSERT_EQ(test::disk_image(work), test::expected_image(first));
    for (const auto& c : *changes) ++seen[c.action];
    SCOPED_TRACE(test::describe_changes(*changes));
    auto shared = std::make_shared<const ChangeList>(std::move(*changes));
    const ChangesRealization run = test::realization_into(work, states);
    auto realized = call.run(realize_changes_to_disk(run, shared));
    ASSERT_TRUE(realized) << realized.error().display();
    ASSERT_EQ(test::disk_image(work), test::expected_image(second));
    fs::remove_all(work);
  }
  // The pairs did realize every kind of change.
  SCOPED_TRACE("seed " + std::to_string(base_seed));
  for (const auto action : {change_action::Keep, change_action::Add, change_action::Delete, change_action::Move})
    EXPECT_GT(seen[action], 0) << "action " << action;
}

}  // namespace
}  // namespace vossel::realize
