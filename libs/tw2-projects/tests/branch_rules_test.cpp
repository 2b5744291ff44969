/*
 * Checks the rules behind branch and repository operations on plain values: how typed branch names
 * are cleaned and refused, which sides of a branch a deletion covers, and how paths, repository
 * ids and changed submodules are picked and ordered. No git repository is involved: branch
 * listings are built by hand and trees come from changes_of. Expected error texts are compared
 * word for word, so a change of wording in the rules shows up here. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include "flow_fixture.hpp"
#include "tw2/projects/flows/branch_rules.hpp"

namespace tw2::projects {
namespace {

using Strings = std::vector<std::string>;

TEST(BranchRules, TypedNamesAreHyphenatedAndChecked) {
  struct Case {
    std::string typed;
    std::expected<std::string, std::string> want;
  };
  // Both refusals apply to the name left after trimming and after the "origin/" prefix is gone.
  // That is why "origin/" counts as empty and "origin/-x" as starting with a hyphen.
  const std::string empty = "Branch name cannot be empty.";
  const std::string dash = "Branch name cannot start with \"-\".";
  // A run of white space becomes a single hyphen, while hyphens already typed stay: "a - b" has a
  // run on each side of its own hyphen, which gives "a---b". Only one leading "origin/" is
  // removed, so "origin/origin/x" keeps the second.
  const Case cases[] = {
      {"  my new\t  branch \n", "my-new-branch"},
      {"feature/x", "feature/x"},
      {"origin/feature", "feature"},
      {"origin/origin/x", "origin/x"},
      {"a - b", "a---b"},
      {"a\u00a0\u2003b", "a-b"},  // no-break space and em space are white space
      {"Keep Case", "Keep-Case"},
      {"", std::unexpected(empty)},
      {" \t ", std::unexpected(empty)},
      {"origin/", std::unexpected(empty)},
      {"-x", std::unexpected(dash)},
      {"origin/-x", std::unexpected(dash)},
  };
  for (const auto& c : cases) EXPECT_EQ(hyphenate_whitespace_runs(c.typed), c.want) << c.typed;
}

TEST(BranchRules, StartPointsAreCheckedButNeverChanged) {
  // The field is judged as it was given: " -x" begins with a space, so the hyphen rule does not
  // catch it, yet a field of nothing but spaces still counts as empty.
  EXPECT_TRUE(validate_ref_name_field(" -x", kStartPointLabel));
  EXPECT_EQ(validate_ref_name_field("  ", kStartPointLabel).error(), "Start point cannot be empty.");
  EXPECT_EQ(validate_ref_name_field("-x", kBranchNameLabel).error(), "Branch name cannot start with \"-\".");
  EXPECT_TRUE(validate_ref_name_field("main~2", kStartPointLabel));
}

// The upstream is only a name here. Whether that remote branch exists is told by a separate record
// with is_remote set.
git::BranchInfo branch(std::string name, bool remote, std::optional<std::string> upstream = {}) {
  git::BranchInfo b;
  b.name = std::move(name);
  b.is_remote = remote;
  b.upstream = std::move(upstream);
  return b;
}

TEST(BranchRules, DeletionSidesFollowTheBranchAndItsUpstream) {
  const std::vector<git::BranchInfo> listed{branch("main", false, "origin/main"), branch("origin/main", true),
                                            branch("upstream/main", true), branch("topic", false, "origin/topic")};
  // The first flag of BranchDeleteSides is the local side and the second the remote one. Naming
  // the remote branch leaves the local branch alone, while naming the local branch takes a listed
  // upstream along.
  EXPECT_EQ(branch_delete_sides(listed, "origin/main"), (BranchDeleteSides{false, true}));
  EXPECT_EQ(branch_delete_sides(listed, "main"), (BranchDeleteSides{true, true}));
  EXPECT_EQ(branch_delete_sides(listed, "topic"), (BranchDeleteSides{true, false}));  // origin/topic not listed

  // The branch is in the listing, so the refusal comes from its remote and not from a failed
  // lookup.
  auto other = branch_delete_sides(listed, "upstream/main");
  ASSERT_FALSE(other);
  EXPECT_EQ(branch_delete_error_text(other.error()),
            "upstream/main is on a server other than origin and cannot be deleted here.");
  auto missing = branch_delete_sides(listed, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(branch_delete_error_text(missing.error()), "There is no branch nope.");
  EXPECT_EQ(branch_delete_error_text(branch_delete_errors::NotFullyMerged{"x"}),
            "error: the branch 'x' is not fully merged");
}

TEST(BranchRules, PathOrderSortsPartByPartAndDropsEqualPaths) {
  EXPECT_EQ(sort_dedup_paths({"b", "a/b", "a", "a/b"}), (Strings{"a", "a/b", "b"}));
  // A plain string comparison would put "a-b" first, because '-' sorts before '/'. Compared by
  // parts, "a" comes before "a-b".
  EXPECT_EQ(sort_dedup_paths({"a-b", "a/b"}), (Strings{"a/b", "a-b"}));
  // Both spellings have the parts "a" and "b". The one given first survives, in its own spelling.
  EXPECT_EQ(sort_dedup_paths({"a//b", "a/b"}), (Strings{"a//b"}));
  EXPECT_EQ(sort_dedup_paths({"z"}), (Strings{"z"}));
  EXPECT_TRUE(path_at_or_under("a/b/c", "a/b"));
  EXPECT_TRUE(path_at_or_under("a/b", "a//b/"));
  EXPECT_TRUE(path_at_or_under("a", ""));
  // "a/b" is a string prefix of "a/bc" but not a whole part of it, so a bare prefix test would go
  // wrong here.
  EXPECT_FALSE(path_at_or_under("a/bc", "a/b"));
  EXPECT_FALSE(path_at_or_under("a", "a/b"));
}

TEST(BranchRules, RepositoryIdsGoDeepestFirstAndTheRootLast) {
  EXPECT_EQ(sort_repo_ids_deepest_first({"", "libs", "libs/core", "art"}), (Strings{"libs/core", "art", "libs", ""}));
  // Unlike sort_dedup_paths, this ordering keeps duplicates.
  EXPECT_EQ(sort_repo_ids_deepest_first({"b", "", "a", "b"}), (Strings{"a", "b", "b", ""}));
}

TEST(BranchRules, ChangedSubmodulesAreThoseWithWorkOfTheirOwn) {
  // Only libs/core has changes inside it. The submodule art has merely moved to another commit,
  // and docs/a.txt is a plain file, so neither is reported.
  auto changes = test::changes_of({{"libs/core", git::TreeNodeKind::Submodule, git_service::NodeStatus::Modified,
                                    test::dirty_submodule()},
                                   {"art", git::TreeNodeKind::Submodule, git_service::NodeStatus::Modified,
                                    test::moved_submodule()},
                                   {"docs/a.txt"}});
  EXPECT_EQ(changed_submodule_ids("", changes.tree), (Strings{"libs/core"}));
  // The id of the containing repository is put in front of the path found in its tree.
  EXPECT_EQ(changed_submodule_ids("game", changes.tree), (Strings{"game/libs/core"}));
}

}  // namespace
}  // namespace tw2::projects
