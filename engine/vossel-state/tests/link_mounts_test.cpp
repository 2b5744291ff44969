/*
 * Checks how the nodes of a state's links are turned into the paths where the links are mounted.
 * Each test builds a small tree in an empty state, attaches links by node id and asks for the
 * paths below a stop node, joined onto a base path. Further tests merge the mounts of several
 * states into one list without duplicates. A link whose node does not resolve is left out, whereas
 * a link list that cannot be read makes the whole call fail.
 */
#include "vossel/state/link_mounts.hpp"

#include <gtest/gtest.h>

#include "tree_builder.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/scoped_working_tree_diff.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state::link_mounts_test {
namespace {

using state::node_flags::Link;
using state::test::add_test_node;
using state::test::kRepository;
using state::test::run_on_pool;

// Sets the id and the node alone, as nothing else about a link has a bearing on its path.
state::StateLink link_to(std::uint8_t repository, state::NodeId node) {
  state::StateLink l;
  l.link_id[0] = repository;
  l.local_node = node;
  return l;
}

// Gives the display form, which keeps the case, so the expected texts are in mixed case.
std::vector<std::string> texts(const std::vector<PathValue>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.emplace_back(path::path_ref_as_str(p));
  return out;
}

class LinkMounts : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  // Wraps the real store and counts its reads, so a test can show that none took place.
  std::shared_ptr<state::test::CountingStorage> counted =
      std::make_shared<state::test::CountingStorage>(state::test::open_store(dir / "store"));
  std::shared_ptr<const state::StoreAccess> access = state::local_store_access(counted, kRepository);

  state::SharedState fresh() { return std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false); }
};

TEST_F(LinkMounts, AStateWithoutLinksReadsNothing) {
  auto state = fresh();
  // Taken just before the call, so reads made while setting up do not count.
  const auto before = counted->gets.load();
  auto paths = run_on_pool(collect_link_mount_paths(*state, *access, PathValue{}, state::ROOT_NODE));
  ASSERT_TRUE(paths);
  EXPECT_TRUE(paths->empty());
  EXPECT_EQ(counted->gets.load(), before);
}

TEST_F(LinkMounts, PathsBelowTheStopNodeJoinedOntoTheBase) {
  auto state = fresh();
  // The tree is Art, Art/Lib and tools. Art carries no Link flag, yet a link names it and its path
  // is reported, so the list of links decides and not the flag on the node.
  const auto art = add_test_node(*state, *access, "Art", state::ROOT_NODE, 0);
  const auto lib = add_test_node(*state, *access, "Lib", art, Link);
  const auto tools = add_test_node(*state, *access, "tools", state::ROOT_NODE, Link);
  for (const auto& l : {link_to(1, lib), link_to(2, tools), link_to(3, art), link_to(4, 4000)})
    ASSERT_TRUE(run_on_pool(state::add_state_link(*state, *access, l)));
  // Stored and opened again, so that the paths are worked out from what the store holds and not
  // from nodes still in memory.
  const auto stored = run_on_pool(state::store_state(*state, *access)).value();
  auto reopened = run_on_pool(state::open_state_header(*access, stored)).value();

  const auto base = PathValue::from_display("Game/Sub");
  // Below the root: every mount but the dangling node 4000.
  auto all = run_on_pool(collect_link_mount_paths(*reopened, *access, base, state::ROOT_NODE));
  ASSERT_TRUE(all) << all.error().display();
  // The paths come in the order in which the links were added, not in tree order: Art is last
  // although it is the parent of Art/Lib.
  EXPECT_EQ(texts(*all), (std::vector<std::string>{"Game/Sub/Art/Lib", "Game/Sub/tools", "Game/Sub/Art"}));

  // Below "Art": the link node equal to the stop node has the empty path and
  // "tools" lies outside.
  auto below = run_on_pool(collect_link_mount_paths(*reopened, *access, PathValue{}, art));
  ASSERT_TRUE(below);
  EXPECT_EQ(texts(*below), std::vector<std::string>{"Lib"});

  // Walks from the node up to the stop node. The same value has two forms: one for display, and
  // one folded to lower case for use as a key.
  auto node_path = run_on_pool(get_state_node_path_value(*reopened, *access, lib, state::ROOT_NODE)).value();
  ASSERT_TRUE(node_path);
  EXPECT_EQ(path::path_ref_as_str(*node_path), "Art/Lib");
  EXPECT_EQ(path::path_entry_as_str(*node_path), "art/lib");
  // A node that does not lie below the stop node is no failure: the call succeeds and holds no
  // path.
  EXPECT_FALSE(run_on_pool(get_state_node_path_value(*reopened, *access, tools, art)).value());
}

TEST_F(LinkMounts, DistinctPathsOverSeveralStates) {
  auto first = fresh();
  auto second = fresh();
  const auto a = add_test_node(*first, *access, "shared", state::ROOT_NODE, Link);
  const auto b = add_test_node(*second, *access, "other", state::ROOT_NODE, Link);
  const auto c = add_test_node(*second, *access, "shared", state::ROOT_NODE, Link);
  ASSERT_TRUE(run_on_pool(state::add_state_link(*first, *access, link_to(1, a))));
  ASSERT_TRUE(run_on_pool(state::add_state_link(*second, *access, link_to(2, b))));
  ASSERT_TRUE(run_on_pool(state::add_state_link(*second, *access, link_to(3, c))));
  // The order of the sources sets the order of the result. "shared" comes from the first state,
  // the second adds "other", and its own "shared" is dropped as already seen.
  const std::vector<LinkMountSource> sources{{first, access, state::ROOT_NODE}, {second, access, state::ROOT_NODE}};
  auto paths = run_on_pool(collect_distinct_link_mount_paths(sources, PathValue{}));
  ASSERT_TRUE(paths);
  EXPECT_EQ(texts(*paths), (std::vector<std::string>{"shared", "other"}));
}

// The working-tree diff gathers the mounts of both states below their roots;
// a link whose node cannot be read is left out and logged at information level.
TEST_F(LinkMounts, TheScopedDiffsMountsAreTheDistinctOnesOfItsStates) {
  auto first = fresh();
  auto second = fresh();
  const auto art = add_test_node(*first, *access, "Art", state::ROOT_NODE, Link);
  const auto again = add_test_node(*second, *access, "Art", state::ROOT_NODE, Link);
  ASSERT_TRUE(run_on_pool(state::add_state_link(*first, *access, link_to(1, art))));
  ASSERT_TRUE(run_on_pool(state::add_state_link(*second, *access, link_to(2, 4000))));
  ASSERT_TRUE(run_on_pool(state::add_state_link(*second, *access, link_to(3, again))));
  // Put in place before the call, and limited to the state's log target, so that exactly one line
  // can be expected.
  vossel::testing::LogCapture log(base::kLogInfo, kStateLogTarget);
  // The middle side has no state at all and must be passed over without an error.
  const ScopedDiffSide sides[] = {{first, access}, {nullptr, access}, {second, access}};
  auto paths = run_on_pool(collect_link_mount_paths(std::span<const ScopedDiffSide>(sides)));
  ASSERT_TRUE(paths) << paths.error().display();
  EXPECT_EQ(texts(*paths), std::vector<std::string>{"Art"});
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, base::kLogInfo);
  // The id is printed as 32 hex digits: link_to(2, ...) sets the first byte to 02 and the other
  // fifteen stay zero.
  EXPECT_TRUE(log.lines()[0].message.starts_with("Link 02000000000000000000000000000000 node 4000 resolves no mount path: "))
      << log.lines()[0].message;
}

TEST_F(LinkMounts, AnUnreadableLinkListFails) {
  auto state = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
  // Points the header at an address under which nothing was stored, so the list itself is lost and
  // there are no links to skip one by one.
  state->update_header([](state::StateHeader& h) { h.link_list[0] = 0xAB; });
  auto paths = run_on_pool(collect_link_mount_paths(*state, *access, PathValue{}, state::ROOT_NODE));
  ASSERT_FALSE(paths);
  EXPECT_TRUE(vossel::testing::has_context(paths.error(), "Failed to read state data"));
}

}  // namespace
}  // namespace vossel::state::link_mounts_test
