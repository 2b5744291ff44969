// One conflicted path settled by a side or by hand, recorded in the store.
#include <gtest/gtest.h>

#include "tw2/commands/merge/resolve_conflict_operation.hpp"
#include "tw2/merge_store/store_file.hpp"
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

class ResolveConflictOperation : public VcsCommandTest {
 protected:
  // Base content is pushed and pulled first so that both clones share an ancestor. Each side then
  // changes both files differently, so merging origin/main has to fail, and a.txt and b.txt are
  // left unmerged for the tests to settle.
  void conflicted() {
    clones.commit(clones.mine, {{"a.txt", "base\n"}, {"b.txt", "base\n"}}, "base");
    git_ok(clones.mine, {"push", "-q", "origin", "main"});
    git_ok(clones.theirs, {"pull", "-q"});
    clones.incoming({{"a.txt", "theirs\n"}, {"b.txt", "theirs\n"}}, "theirs");
    clones.commit(clones.mine, {{"a.txt", "mine\n"}, {"b.txt", "mine\n"}}, "mine");
    EXPECT_FALSE(git_run(clones.mine, {"merge", "-q", "origin/main"}));
    // The merge above is run by plain git, which writes nothing to the store, so the matching
    // in-progress record is put there by hand, with the same two paths.
    merge_store::StoreFile open_merge;
    open_merge.in_progress = git::in_progress_ops::Merge{"origin/main", "main", {"a.txt", "b.txt"}};
    ASSERT_TRUE(merge_store::write_store_file(store(), open_merge));
  }
  fs::path store() { return clones.mine / ".git" / "tarnwick" / "merge-store.json"; }
  // Leaving content out suits a resolution that takes a side; "Resolved" is passed together with
  // the text to write.
  merge::ResolveConflictRequest request(std::string path, std::string resolution,
                                        std::optional<std::string> content = std::nullopt) {
    return {kGitProject, std::move(path), std::move(resolution), std::move(content), std::nullopt};
  }
};

TEST_F(ResolveConflictOperation, ASideOrTheGivenContentSettlesThePathAndIsRecorded) {
  conflicted();
  auto theirs = merge::resolve_conflict_operation(*env, request("a.txt", "Theirs"));
  ASSERT_TRUE(theirs) << theirs.error();
  // a.txt exists in the base and on both sides, so all three ids must be present.
  EXPECT_TRUE(theirs->base_oid && theirs->ours_oid && theirs->theirs_oid);
  EXPECT_EQ(read_file(clones.mine / "a.txt"), "theirs\n");
  // What the operation returns must be exactly what the store now holds for the path.
  EXPECT_EQ(merge_store::read_store_file(store())->conflict_set.at("a.txt"), *theirs);

  auto manual = merge::resolve_conflict_operation(*env, request("b.txt", "Resolved", "both\n"));
  ASSERT_TRUE(manual) << manual.error();
  EXPECT_EQ(read_file(clones.mine / "b.txt"), "both\n");
  // The U filter lists unmerged paths. a.txt was settled above, so an empty line here means that
  // neither path is left in conflict.
  EXPECT_EQ(git_line(clones.mine, {"diff", "--name-only", "--diff-filter=U"}), "");
}

TEST_F(ResolveConflictOperation, AnUnknownResolutionChangesNothing) {
  conflicted();
  // Case counts: "Theirs" is accepted above, while lower-case "ours" is refused and quoted back as
  // given.
  EXPECT_EQ(merge::resolve_conflict_operation(*env, request("a.txt", "ours")).error(), "unknown resolution: ours");
  EXPECT_NE(git_line(clones.mine, {"diff", "--name-only", "--diff-filter=U"}).find("a.txt"), std::string::npos);
}

}  // namespace
}  // namespace tw2::commands::vcs::test
