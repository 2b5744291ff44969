#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

// A branch that git would read as an option or as a forcing, deleting or
// renaming refspec is refused before any operation, and the remote keeps
// its branches as they were.
TEST_F(VcsCommandTest, PushRefusesBranchNamesThatAreNoPlainBranch) {
  clones.commit(clones.mine, {{"a.txt", "a\n"}}, "local");
  const std::string before = git_line(clones.origin, {"for-each-ref", "--format=%(refname) %(objectname)"});
  for (std::string bad : {"--mirror", "-f", "+main", ":main", "main:other", ""}) {
    const std::string text = h.error("push", git_args({{"branch", bad}}));
    EXPECT_EQ(text, "invalid branch name: " + bad) << bad;
  }
  EXPECT_EQ(count_events("op:started"), 0u);
  EXPECT_EQ(git_line(clones.origin, {"for-each-ref", "--format=%(refname) %(objectname)"}), before);
  EXPECT_EQ(h.ok("push", git_args({{"branch", "main"}})), json(nullptr)) << "a plain name still pushes";
}

}  // namespace
}  // namespace tw2::commands::vcs::test
