// The link helpers of a merge resolution on real states over a real store.

#include "vossel/merge_resolve/merge_links.hpp"

#include <gtest/gtest.h>

#include "staging_disk_fixture.hpp"

namespace vossel::merge_resolve {
namespace {

namespace nf = state::node_flags;
using state::test::run_on_pool;

// Each test attaches nodes directly under the root of one fresh in-memory state, then runs the
// coroutine helpers to completion on them and checks either the value or the error. GoogleTest
// builds a new fixture object per test, so nodes and links added by one test never reach the next.
class MergeLinksTest : public stage::test::StagingDiskFixture {
 protected:
  state::SharedState fresh = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);

  state::NodeId attach(const std::string& name, std::uint16_t flags) {
    state::Node record;
    record.flags = flags;
    record.name_hash = state::hash_node_name(name);
    auto id = run_on_pool(state::attach_child_node(*fresh, *access, state::ROOT_NODE, record, name));
    EXPECT_TRUE(id);
    return id.value_or(state::INVALID_NODE);
  }
};

TEST_F(MergeLinksTest, OnlyAnUnresolvedConflictOfTheMountRefusesTheResolution) {
  struct Case {
    const char* name;
    std::uint16_t flags;
    bool refused;
  };
  // The second row is the telling one: a plain mask test for the conflict bits would match it as
  // well, so the helper has to tell resolved from conflicted to pass.
  const Case cases[] = {
      {"conflicted", nf::Link | nf::StagedMergeConflict, true},
      {"resolved", nf::Link | nf::StagedMergeResolved, false},  // holds the conflict bits too
      {"merged", nf::Link | nf::StagedMerge, false},
      {"plain", nf::Link, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const state::NodeId id = attach(c.name, c.flags);
    // The result has two layers: the outer one fails only when the node can't be read, the inner
    // optional holds the refusal text. A refused link is therefore still a successful call.
    auto text = run_on_pool(check_link_mount_conflict(*fresh, *access, "libs/ui", id, "vossel merge --abort"));
    ASSERT_TRUE(text) << text.error().display();
    if (c.refused)
      EXPECT_EQ(text->value_or(""), "resolving a link mount type change at libs/ui - abort with `vossel merge --abort`");
    else
      EXPECT_FALSE(text->has_value());
  }
  // No node was attached under this id, so the read itself fails and the outer result carries the
  // error instead of an empty text.
  auto missing = run_on_pool(check_link_mount_conflict(*fresh, *access, "x", 0x7FFFF, "abort"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("Failed to read the link node"), std::string::npos)
      << missing.error().display();
}

TEST_F(MergeLinksTest, TheMergesLinksAreReadInStoredOrderAndTagged) {
  // A state without links gives an empty list, not an error.
  auto none = run_on_pool(read_merge_links(*fresh, *access));
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->empty());

  state::StateLink first, second;
  first.link_id[0] = 1;
  first.local_node = attach("one", nf::Link);
  second.link_id[0] = 2;
  second.local_node = attach("two", nf::Link);
  ASSERT_TRUE(run_on_pool(state::add_state_link(*fresh, *access, first)));
  ASSERT_TRUE(run_on_pool(state::add_state_link(*fresh, *access, second)));
  auto links = run_on_pool(read_merge_links(*fresh, *access));
  ASSERT_TRUE(links) << links.error().display();
  // Comparing whole vectors pins the order too: second before first would fail.
  ASSERT_EQ(*links, (std::vector<state::StateLink>{first, second}));

  // The 7 passed in lands in the second field of both records, while the first field is 1 for each
  // and the link follows unchanged.
  const auto tagged = tag_link_records(*links, 7);
  EXPECT_EQ(tagged, (std::vector<TaggedLink>{{1, 7, first}, {1, 7, second}}));
  EXPECT_TRUE(tag_link_records({}, 7).empty());
}

TEST_F(MergeLinksTest, NotSupportedCarriesItsText) {
  const auto error = make_not_supported_error("resolving a link mount type change at a");
  EXPECT_TRUE(error.is<error_set::NotSupported>());
  EXPECT_NE(error.display().find("Operation not supported: resolving a link mount type change at a"),
            std::string::npos)
      << error.display();
}

}  // namespace
}  // namespace vossel::merge_resolve
