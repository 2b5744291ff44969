// The merge's verification over a real working folder: the local-edit check
// it runs for each change, and what a cherry-pick asks of it.

#include <gtest/gtest.h>

#include "change_list_fixture.hpp"
#include "vossel/merge_start/merge_verify.hpp"

namespace vossel::merge_start {
namespace {

using scan::test::put;
using scan::test::Spec;
namespace act = state::change_action;

class VerifyLocalEditsTest : public realize::test::ChangeListFixture {};

// An incoming move carries away a file the user edited. Where local edits
// are kept, a merge or a revert keeps the edit; a cherry-pick refuses.
TEST_F(VerifyLocalEditsTest, ACherryPickRefusesToCarryAwayAnEditedFile) {
  build_tree({{"f", "one"}, {"m", "move me"}});
  put(work / "m", "moved, edited");
  const auto current = open_base();
  const auto target = open(build({{"f", "one"}, {"n", "move me"}}, work, false));
  struct Case {
    merge::MergeKind kind;
    bool refused;
  };
  for (const Case c : {Case{merge::MergeKind::Merge, false}, Case{merge::MergeKind::CherryPick, true},
                       Case{merge::MergeKind::Revert, false}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto context = std::make_shared<realize::LocalEditContext>();
    context->operation = working_copy::FilesystemOperation::native(work.string());
    context->probe = probe;
    context->current = root_mapping(current);
    context->keep_local_edits = true;
    state::ChangeList list{change(act::Move, current, "m", target, "n")};
    std::vector<state::NodeChange*> first{&list.front()};
    auto checked = call.run(verify_filesystem_for_changes(first, {}, local_edit_verifier(context), c.kind));
    ASSERT_EQ(checked.has_value(), !c.refused) << (checked ? "" : checked.error().display());
    if (checked) {
      ASSERT_EQ(checked->changes.size(), 1u);
      EXPECT_EQ(checked->changes[0], realize::LocalEditDecision::LeaveLocal);
    } else {
      EXPECT_TRUE(checked.error().is<error_set::LocalModifications>()) << checked.error().display();
    }
    EXPECT_EQ(vossel::testing::read_file(work / "m"), "moved, edited");
  }
}

}  // namespace
}  // namespace vossel::merge_start
