/*
 * Checks the calls that settle, reopen or abort a conflict, one backend function per operation
 * kind and action. The first test pins the table of log names and service numbers; the others run
 * against a repository left in a conflicted merge by the fixture's conflicted_merge(). Those calls
 * take a root, an identity and a path list plus a log scope. Their outcome is read from the
 * returned value or error, from the files on disk, and from the fixture's records, which keep the
 * commands in the order they ran.
 */
#include "tw2/vossel/resolve_ops.hpp"

#include <gtest/gtest.h>

#include "resolve_fixture.hpp"

namespace tw2::vossel::resolve_test {
namespace {

using MemberKind = ConflictOperationKind;
using Action = ConflictAction;

// The numbers follow one pattern per kind: abort is the lowest, unresolve is one above it, and the
// three resolve actions are three, four and five above it. Merge gives 14, 15, then 17 to 19;
// cherry-pick starts at 94 and revert at 101.
TEST(ConflictCallSpec, EveryMemberHasItsLogNameAndNumber) {
  struct Case {
    MemberKind kind;
    Action action;
    const char* name;
    std::uint32_t number;
  };
  const Case cases[] = {
      {MemberKind::Revert, Action::Resolve, "revert-resolve", 104},
      {MemberKind::Revert, Action::ResolveMine, "revert-resolve-mine", 105},
      {MemberKind::Revert, Action::ResolveTheirs, "revert-resolve-theirs", 106},
      {MemberKind::CherryPick, Action::Resolve, "cherry-pick-resolve", 97},
      {MemberKind::CherryPick, Action::ResolveMine, "cherry-pick-resolve-mine", 98},
      {MemberKind::CherryPick, Action::ResolveTheirs, "cherry-pick-resolve-theirs", 99},
      {MemberKind::Merge, Action::Resolve, "merge-resolve", 17},
      {MemberKind::Merge, Action::ResolveMine, "merge-resolve-mine", 18},
      {MemberKind::Merge, Action::ResolveTheirs, "merge-resolve-theirs", 19},
      {MemberKind::Revert, Action::Unresolve, "revert-unresolve", 102},
      {MemberKind::CherryPick, Action::Unresolve, "cherry-pick-unresolve", 95},
      {MemberKind::Merge, Action::Unresolve, "merge-unresolve", 15},
      {MemberKind::Revert, Action::Abort, "revert-abort", 101},
      {MemberKind::CherryPick, Action::Abort, "cherry-pick-abort", 94},
      {MemberKind::Merge, Action::Abort, "merge-abort", 14},
  };
  for (const auto& c : cases) {
    const ConflictCallSpec spec = conflict_call_spec(c.kind, c.action);
    EXPECT_EQ(spec.log_name, c.name);
    EXPECT_EQ(spec.service_call_number, c.number) << c.name;
  }
}

using ConflictMembers = ConflictRepository;

TEST_F(ConflictMembers, MineKeepsTheLocalSideAndTheStoreIsFlushedAfter) {
  ASSERT_NO_FATAL_FAILURE(conflicted_merge());
  // A relative path is joined to the root.
  const auto resolved = backend_merge_resolve_mine({work, "tester", {"a.txt"}}, scope);
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(read("a.txt"), "one\nmain\nthree\n");
  // The whole list is compared, so order counts: the call is recorded first, and the store is
  // opened, flushed and closed after that.
  EXPECT_EQ(records->all(), (std::vector<std::string>{"merge-resolve-mine", "storage-open", "storage-flush",
                                                      "storage-close"}));
}

TEST_F(ConflictMembers, TheirsTakesTheIncomingSide) {
  ASSERT_NO_FATAL_FAILURE(conflicted_merge());
  const auto resolved = backend_merge_resolve_theirs({work, "tester", {(work / "a.txt").string()}}, scope);
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(read("a.txt"), "one\nfeature\nthree\n");
}

TEST_F(ConflictMembers, AMemberOfAnotherKindFailsWithInvalidMergeTypeAfterTheFlush) {
  ASSERT_NO_FATAL_FAILURE(conflicted_merge());
  const ConflictCallInputs inputs{work, "tester", {"a.txt"}};
  // The four functions share one signature, which lets the braced list hold them as plain function
  // pointers. None belongs to a merge, the operation in progress here.
  for (auto member : {&backend_cherry_pick_resolve_mine, &backend_revert_resolve_theirs, &backend_cherry_pick_abort,
                      &backend_revert_unresolve}) {
    // Without this the count of four below would include the commands of the functions tried
    // before.
    records->clear();
    const auto refused = member(inputs, scope);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("Invalid merge type"), std::string::npos) << refused.error().display();
    const auto commands = records->all();
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[1], "storage-open");
  }
  EXPECT_EQ(read("a.txt").find("<<<<<<<") != std::string::npos, true) << "the conflict is untouched";
}

TEST_F(ConflictMembers, AnEmptyPathListStillReachesTheEngine) {
  ASSERT_NO_FATAL_FAILURE(conflicted_merge());
  const auto unresolved = backend_merge_unresolve_paths({work, "tester", {}}, scope);
  (void)unresolved;  // what the engine makes of no paths is its own answer
  EXPECT_EQ(records->operations(), (std::vector<std::string>{"merge-unresolve"}));
}

TEST_F(ConflictMembers, MergeAbortRestoresTheWorkingCopy) {
  ASSERT_NO_FATAL_FAILURE(conflicted_merge());
  // Checked before the abort, since otherwise the later absence of b.txt would prove nothing.
  ASSERT_TRUE(fs::exists(work / "b.txt"));
  const auto aborted = backend_merge_abort_call({work, "tester", {}}, scope);
  ASSERT_TRUE(aborted) << aborted.error().display();
  EXPECT_EQ(read("a.txt"), "one\nmain\nthree\n");
  EXPECT_FALSE(fs::exists(work / "b.txt"));
  const auto again = backend_merge_abort_call({work, "tester", {}}, scope);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().display().find("No merge is in progress"), std::string::npos);
}

TEST_F(ConflictMembers, ACancelledScopeEndsCancelledAndStillFlushes) {
  ASSERT_NO_FATAL_FAILURE(conflicted_merge());
  // A separate scope is cancelled before the call starts, so the fixture's own scope is left
  // alone.
  LogScope cancelled;
  cancelled.cancel.cancel();
  const auto result = backend_merge_resolve_mine({work, "tester", {"a.txt"}}, cancelled);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<vcs::vcs_errors::Cancelled>()) << result.error().display();
  const auto commands = records->all();
  // front() on an empty vector is undefined, so emptiness has to stop the test first.
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.front(), "merge-resolve-mine");
  EXPECT_NE(std::find(commands.begin(), commands.end(), "storage-flush"), commands.end());
}

}  // namespace
}  // namespace tw2::vossel::resolve_test
