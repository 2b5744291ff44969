#include "nested_fixture.hpp"
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

constexpr const char* kNestedProject = "22222222-3333-4444-8555-666666666666";

class NestedRepoTest : public VcsCommandTest {
 protected:
  NestedRepoTest() : nested(make_nested_project(clones.tmp.path() / "nested")) {
    open(kNestedProject, ProjectKind::Git, nested.work);
  }
  json args(json extra) {
    extra["projectId"] = kNestedProject;
    return extra;
  }
  NestedProject nested;
};

TEST_F(NestedRepoTest, NestedRepositoryIdsComeFromTheRootsSubmodules) {
  using Ids = std::vector<std::string>;
  EXPECT_EQ(env->projects->nested_repo_ids(kNestedProject), (Ids{"libs/mid", "libs/mid/deps/leaf"}));
  EXPECT_EQ(env->projects->nested_repo_ids(kGitProject), Ids{}) << "no .gitmodules: no nested repositories";
  EXPECT_EQ(env->projects->nested_repo_ids(kVosselProject), Ids{});
  EXPECT_EQ(env->projects->nested_repo_ids(kClosedProject), Ids{});
  // The ids name the same services the commands resolve.
  auto by_id = env->projects->resolve_project_repo(kNestedProject, "libs/mid");
  ASSERT_TRUE(by_id.has_value());
  auto all = env->projects->all_repos(kNestedProject);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].git, by_id->git);
}

TEST_F(NestedRepoTest, CommitInANestedRepositoryReportsProjectRelativePaths) {
  write_file(nested.mid() / "mid.txt", "changed\n");
  auto reply = h.ok("commit", args({{"message", "mid change"}, {"repo", "libs/mid"},
                                    {"selection", {{"mode", "paths"}, {"paths", {"libs/mid/mid.txt", "libs/mid/gone.txt"}}}}}));
  EXPECT_EQ(reply, json({{"leftOut", {"libs/mid/gone.txt"}}}));
  EXPECT_EQ(git_line(nested.mid(), {"log", "-1", "--format=%s"}), "mid change");
  bool titled = false;
  for (const auto& e : h.events())
    if (e.name == "op:started") titled = e.payload.dump().find("mid: Commit") != std::string::npos;
  EXPECT_TRUE(titled) << "the title names the nested repository";
  EXPECT_EQ(h.error("commit", args({{"message", "m"}, {"repo", "libs/mid"},
                                    {"selection", {{"mode", "paths"}, {"paths", {"art/a.txt"}}}}})),
            "art/a.txt is not inside mid");
}

TEST_F(NestedRepoTest, FileContentsAndRevisionsOfNestedFiles) {
  write_file(nested.mid() / "mid.txt", "working copy\n");
  EXPECT_EQ(h.ok("get_working_copy_file", args({{"path", "libs/mid/mid.txt"}}))["content"], "working copy\n");
  auto committed = git_line(nested.mid(), {"show", "HEAD:mid.txt"}) + "\n";
  EXPECT_EQ(h.ok("get_file_at_rev", args({{"rev", "HEAD"}, {"path", "libs/mid/mid.txt"}}))["content"], committed);
  EXPECT_EQ(h.ok("resolve_ref", args({{"rev", "HEAD:libs/mid/mid.txt"}, {"repo", "libs/mid"}})),
            git_line(nested.mid(), {"rev-parse", "HEAD:mid.txt"}));
  EXPECT_EQ(h.error("resolve_ref", args({{"rev", "HEAD:art/a.txt"}, {"repo", "libs/mid"}})), "art/a.txt is not inside mid");
}

TEST_F(NestedRepoTest, StashConflictsComeBackProjectRelative) {
  write_file(nested.mid() / "mid.txt", "stashed\n");
  h.ok("stash_save", args({{"repo", "libs/mid"}, {"message", "s"}}));
  write_file(nested.mid() / "mid.txt", "committed instead\n");
  commit_all(nested.mid(), "clash");
  auto reply = h.ok("stash_pop", args({{"repo", "libs/mid"}, {"index", 0}}));
  ASSERT_TRUE(reply["conflict"].is_object()) << reply.dump();
  EXPECT_EQ(reply["conflict"]["paths"], json({"libs/mid/mid.txt"}));
  EXPECT_EQ(reply["conflict"]["branch"], "main");
  EXPECT_EQ(h.ok("stash_list", args({{"repo", "libs/mid"}})).size(), 1u) << "a pop with conflicts keeps the stash";
}

}  // namespace
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace {

TEST_F(NestedRepoTest, APushRecordingAnUnpushedSubmoduleCommitNamesItProjectRelative) {
  write_file(nested.leaf() / "leaf.txt", "local only\n");
  commit_all(nested.leaf(), "leaf change");
  git_ok(nested.mid(), {"add", "deps/leaf"});
  git_ok(nested.mid(), {"commit", "-q", "-m", "record leaf"});
  auto error = h.error("push", args({{"repo", "libs/mid"}}));
  auto parsed = json::parse(error, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << error;
  EXPECT_EQ(parsed["message"], "libs/mid/deps/leaf has commits that are not on the server yet. Push it first.");
  EXPECT_NE(parsed["metadata"]["submodules"].get<std::string>().find("\"path\":\"libs/mid/deps/leaf\""),
            std::string::npos);
  bool titled = false;
  for (const auto& e : h.events())
    if (e.name == "op:started") titled = e.payload.dump().find("mid: Push") != std::string::npos;
  EXPECT_TRUE(titled);
}

}  // namespace
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace {

TEST_F(NestedRepoTest, AWriteThatTakesASubmoduleAwayUpdatesTheRegistryAndTellsTheWindows) {
  using Ids = std::vector<std::string>;
  ASSERT_EQ(env->projects->nested_repo_ids(kNestedProject), (Ids{"libs/mid", "libs/mid/deps/leaf"}));
  auto root = env->projects->resolve_project_repo(kNestedProject, std::nullopt);
  ASSERT_TRUE(root.has_value());
  // The leaf goes off disk as a disconnect leaves it.
  git_ok(nested.mid(), {"submodule", "deinit", "-f", "--", "deps/leaf"});
  const std::size_t before = h.events().size();
  env->projects->reconcile_submodules_after_write(*root);
  EXPECT_EQ(env->projects->nested_repo_ids(kNestedProject), Ids{"libs/mid"});
  bool told = false;
  const auto events = h.events();
  for (std::size_t i = before; i < events.size(); ++i)
    if (events[i].name == "vcs://state/repo_info" && events[i].payload.value("repo", "") == "libs/mid/deps/leaf")
      told = true;
  EXPECT_TRUE(told) << "the taken-out repository's information is announced";
  EXPECT_FALSE(env->projects->resolve_project_repo(kNestedProject, "libs/mid/deps/leaf").has_value());
}

}  // namespace
}  // namespace tw2::commands::vcs::test
