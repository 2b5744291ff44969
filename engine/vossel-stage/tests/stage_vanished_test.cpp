// Staging a vanished subtree on a real staged state built on a stored base,
// with a real repository filter.

#include "vossel/stage/stage_vanished.hpp"

#include <gtest/gtest.h>

#include "edit_fixture.hpp"
#include "vossel/filter/filter_eval.hpp"
#include "vossel/filter/filter_rule_set.hpp"

namespace vossel::stage {
namespace {

using namespace state;
using state::test::EditFixture;
using T = StagingTally;

class StageVanishedTest : public EditFixture {
 protected:
  // Base: v/{x, old.tmp, lib (link), sub/{y}}. Added since: v/hidden/ and
  // v/e/ (staged, empty; hidden is outside the view), and, never staged as
  // ignored paths are not, v/new.tmp and v/skip/ (empty).
  void SetUp() override {
    v = add(ROOT_NODE, "v", false);
    x = add(v, "x");
    old_tmp = add(v, "old.tmp");
    lib = add(v, "lib", false, node_flags::Link, identity(3));
    sub = add(v, "sub", false);
    y = add(sub, "y");
    const Hash32 base = store();
    state = run(open_state_header(*access, base)).value();
    state->update_header([&](StateHeader& h) { h.base_state = base; });
    new_tmp = add(v, "new.tmp");
    hidden = add(v, "hidden", false, node_flags::StagedAdd);
    e = add(v, "e", false, node_flags::StagedAdd);
    skip = add(v, "skip", false);

    filter.ignore = filter::parse_path_filter("*.tmp\nskip\n", "ignore").value();
    filter.view = filter::parse_path_filter("v/hidden\n", "view").value();
  }

  StageResult<bool> vanish(NodeId node, const std::string& text, bool view_only = false) {
    const PathValue path = PathValue::from_display(text);
    const VanishedContext context{*state, *access, base, filter, tally, &touched, view_only};
    return run(stage_vanished_subtree_delete(context, node, this->node(node).flags, 0, path,
                                             filter::filter_match_path(filter, path)));
  }
  bool deleted(NodeId n) { return (node(n).flags & node_flags::StagedDelete) == node_flags::StagedDelete; }

  ReferenceStateCache base;
  filter::RepositoryFilter filter;
  T tally;
  TouchedSet touched;
  NodeId v = 0, x = 0, old_tmp = 0, lib = 0, sub = 0, y = 0, new_tmp = 0, hidden = 0, e = 0, skip = 0;
};

TEST_F(StageVanishedTest, KeptChildrenKeepTheirDirectory) {
  auto kept = vanish(v, "v");
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_TRUE(*kept);

  struct Expect {
    NodeId node;
    bool deleted;
  };
  const Expect expected[] = {
      {x, true},        {sub, true},     {y, true},   {e, true},      // plain vanished paths
      {old_tmp, true},                                                 // ignored but tracked
      {lib, false},     {new_tmp, false}, {hidden, false}, {skip, false},  // link, ignored, outside view
      {v, false},                                                      // holds kept children
  };
  for (const Expect& ex : expected) EXPECT_EQ(deleted(ex.node), ex.deleted) << path(ex.node);
  EXPECT_EQ(tally.get(T::FilesDeleted), 3u);        // x, y, old.tmp
  EXPECT_EQ(tally.get(T::DirectoriesDeleted), 2u);  // sub, e
  EXPECT_TRUE(touched.any_touched());
}

TEST_F(StageVanishedTest, ADirectoryWithNothingKeptIsDeletedWhole) {
  auto kept = vanish(sub, "v/sub");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_TRUE(deleted(sub));
  EXPECT_TRUE(deleted(y));

  // Already deleted: nothing more happens.
  const auto before = tally.snapshot();
  ASSERT_TRUE(vanish(sub, "v/sub"));
  EXPECT_EQ(tally.snapshot(), before);
}

TEST_F(StageVanishedTest, ViewOnlyLetsIgnoredChildrenGo) {
  auto kept = vanish(v, "v", true);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept);  // the link and the folder outside the view stay
  EXPECT_TRUE(deleted(new_tmp));
  EXPECT_TRUE(deleted(skip));
  EXPECT_FALSE(deleted(hidden));
  EXPECT_FALSE(deleted(lib));
}

}  // namespace
}  // namespace vossel::stage
