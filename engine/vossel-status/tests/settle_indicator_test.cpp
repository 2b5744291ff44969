#include "vossel/status/status_deltas.hpp"

#include <gtest/gtest.h>

#include "linked_tree_fixture.hpp"

namespace vossel::status {
namespace settle_indicator_test {

namespace nf = state::node_flags;

struct SettleIndicator : test::LinkedStagedTree {
  // A link node "vendor" with `link_flags` and its list entry; returns its id.
  state::NodeId add_link(std::uint16_t link_flags) {
    const auto vendor = add("vendor", state::ROOT_NODE, static_cast<std::uint16_t>(nf::Link | link_flags), linked_address());
    state::StateLink link;
    link.link_id = linked;
    link.local_node = vendor;
    EXPECT_TRUE(call.run(state::add_state_link(*tree, *access, link)));
    return vendor;
  }
};

// What settling does with a touched linked state, by the marks of the link
// node and of the linked tree: a link node without its own change mark is
// left alone (the pair stays touched, the pin unchanged); otherwise the link
// is re-pinned, to the linked state's own address without storing it when
// its tree holds no mark (indicator 2), to the stored linked state when
// change-below or own marks are left (indicators 1 and 0).
TEST_F(SettleIndicator, TheLinkNodeAndTheLinkedTreesMarksDecideTheRepin) {
  struct Case {
    const char* name;
    std::uint16_t link_flags;
    std::uint16_t linked_mark;  // flags of one more file of the linked tree
    bool repinned;
    bool pinned_to_stored;
  };
  const Case cases[] = {
      {"link node without its mark", 0, nf::Dirty, false, false},
      {"no marks left: indicator 2", nf::Dirty, 0, true, false},
      {"change-below marks only: indicator 1", nf::Dirty, nf::Staged, true, true},
      {"own marks left: indicator 0", nf::Dirty, nf::Dirty, true, true},
  };
  for (const Case& c : cases) {
    tree = state::test::run_on_pool(state::open_state_header(*access, state::Hash32{})).value();
    const auto vendor = add_link(c.link_flags);
    auto opened = call.run(opener()(linked, state::Hash32{}));
    ASSERT_TRUE(opened) << c.name;
    state::test::add_test_node(*opened->state, *opened->access, "marked", state::ROOT_NODE,
                               static_cast<std::uint16_t>(nf::File | c.linked_mark));
    const state::Hash32 before = state::read_state_reference_hash(*opened->state);
    std::vector<TouchedPair> touched{{opened->access, opened->state}};
    auto settled = call.run(settle_links(access, tree, touched, 0, opener()));
    ASSERT_TRUE(settled) << c.name << ": " << settled.error().display();
    EXPECT_EQ(*settled, c.repinned) << c.name;
    EXPECT_EQ(touched.size(), c.repinned ? 0u : 1u) << c.name;
    auto links = call.run(state::get_state_data(*tree, *access));
    ASSERT_TRUE(links && links->size() == 1u) << c.name;
    const state::Hash32& pinned = links->front().signature;
    if (c.pinned_to_stored) {
      EXPECT_NE(pinned, before) << c.name;
      EXPECT_NE(pinned, state::Hash32{}) << c.name;
    } else {
      // Left alone, or pinned to the linked state's own (never stored) address.
      EXPECT_EQ(pinned, before) << c.name;
    }
    auto node = call.run(state::read_state_node(*tree, *access, vendor));
    ASSERT_TRUE(node) << c.name;
    EXPECT_EQ(node->flags & nf::Dirty, c.link_flags & nf::Dirty) << c.name;
  }
}

// In a chain of nine nested linked repositories, each touched and each
// linked on by a changed link node, settling goes eight levels deep: the
// first eight linked states are matched (and their links re-pinned), the
// ninth, behind the eighth level, is left touched.
TEST_F(SettleIndicator, ANineLevelChainSettlesEightLevels) {
  constexpr int kLevels = 9;
  auto repository = [](int level) { return state::RepositoryId{0x60, static_cast<std::uint8_t>(level)}; };
  std::vector<TouchedPair> chain;  // level 0 is the state being settled
  for (int level = 0; level <= kLevels; ++level) {
    auto at = level == 0 ? access : state::local_store_access(store, repository(level));
    chain.emplace_back(at, state::test::run_on_pool(state::open_state_header(*at, state::Hash32{})).value());
  }
  for (int level = 0; level < kLevels; ++level) {
    auto& [at, st] = chain[static_cast<std::size_t>(level)];
    state::NodeAddress to_next{};
    to_next[0] = 0x11;
    const auto next = repository(level + 1);
    std::copy(next.begin(), next.end(), to_next.begin() + 32);
    const auto node = state::test::add_test_node(*st, *at, "next", state::ROOT_NODE, nf::Link | nf::Dirty, to_next);
    state::StateLink link;
    link.link_id = next;
    link.local_node = node;
    ASSERT_TRUE(call.run(state::add_state_link(*st, *at, link))) << level;
  }
  std::vector<TouchedPair> touched(chain.begin() + 1, chain.end());
  const state::LinkOpener refuse = [](const state::RepositoryId&, const state::Hash32&)
      -> asio::awaitable<state::StateResult<state::OpenedLink>> {
    co_return std::unexpected(state::internal_error("no linked state is opened here"));
  };
  auto settled = call.run(settle_links(chain[0].first, chain[0].second, touched, 0, refuse));
  ASSERT_TRUE(settled) << settled.error().display();
  EXPECT_TRUE(*settled);
  ASSERT_EQ(touched.size(), 1u);
  EXPECT_EQ(touched[0].first->repository_id, repository(kLevels));
  auto deepest_link = call.run(state::get_state_data(*chain[kLevels - 1].second, *chain[kLevels - 1].first));
  ASSERT_TRUE(deepest_link && deepest_link->size() == 1u);
  EXPECT_EQ(deepest_link->front().signature, state::Hash32{}) << "the link behind the eighth level is not re-pinned";
  auto eighth_link = call.run(state::get_state_data(*chain[kLevels - 2].second, *chain[kLevels - 2].first));
  ASSERT_TRUE(eighth_link && eighth_link->size() == 1u);
  EXPECT_NE(eighth_link->front().signature, state::Hash32{}) << "the eighth level's link is re-pinned";
}

}  // namespace settle_indicator_test
}  // namespace vossel::status
