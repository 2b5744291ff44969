// The merge store commands on a real merge with conflicts in a Git project.
#include <gtest/gtest.h>

#include <fstream>

#include "tw2/commands/merge_store/merge_store_commands.hpp"
#include "tw2/merge_store/merge_store.hpp"
#include "nested_fixture.hpp"
#include "tw2/merge_store/store_file.hpp"
#include "tw2/logging/event.hpp"
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

namespace store = tw2::merge_store;

class MergeStoreCommands : public VcsCommandTest {
 protected:
  MergeStoreCommands() { merge_store::install_merge_store_commands(h.dispatcher(), env); }

  // A merge of `theirs`' change into ours with conflicts in a.txt and b.txt.
  void conflicted_merge() {
    clones.commit(clones.mine, {{"a.txt", "base\n"}, {"b.txt", "base\n"}}, "base");
    git_ok(clones.mine, {"push", "-q", "origin", "main"});
    git_ok(clones.theirs, {"pull", "-q"});
    clones.incoming({{"a.txt", "theirs\n"}, {"b.txt", "theirs\n"}}, "theirs");
    clones.commit(clones.mine, {{"a.txt", "mine\n"}, {"b.txt", "mine\n"}}, "mine");
    EXPECT_FALSE(git_run(clones.mine, {"merge", "-q", "origin/main"}));
  }
  fs::path store_path() { return clones.mine / ".git" / "tarnwick" / "merge-store.json"; }
  json refresh(json extra = json::object()) { return h.ok("merge_store_refresh", git_args(std::move(extra))); }
};

TEST_F(MergeStoreCommands, NothingInProgressGivesNoStateAndNoFile) {
  auto reply = refresh();
  EXPECT_TRUE(reply["state"].is_null());
  EXPECT_TRUE(reply["needsSync"].is_boolean());
  EXPECT_FALSE(fs::exists(store_path()));
}

TEST_F(MergeStoreCommands, AConflictedMergeIsStoredRecordedAndCleared) {
  conflicted_merge();
  auto reply = refresh();
  ASSERT_TRUE(reply["state"].is_object()) << reply.dump();
  EXPECT_EQ(reply["state"]["inProgress"]["type"], "Merge");
  EXPECT_EQ(reply["state"]["conflictSet"], (json{{"a.txt", json::object()}, {"b.txt", json::object()}}));
  EXPECT_TRUE(fs::exists(store_path()));

  EXPECT_TRUE(h.ok("merge_store_record_resolved",
                   git_args({{"path", "a.txt"}, {"blobs", {{"base_oid", "1"}, {"ours_oid", "2"}, {"theirs_oid", "3"}}}}))
                  .is_null());
  reply = refresh();
  EXPECT_EQ(reply["state"]["conflictSet"]["a.txt"], (json{{"baseOid", "1"}, {"oursOid", "2"}, {"theirsOid", "3"}}));
  EXPECT_TRUE(h.ok("merge_store_record_unresolved", git_args({{"path", "a.txt"}})).is_null());
  EXPECT_EQ(refresh()["state"]["conflictSet"]["a.txt"], json::object());

  EXPECT_TRUE(h.ok("merge_store_clear", git_args()).is_null());
  EXPECT_TRUE(h.ok("merge_store_clear", git_args()).is_null());
  EXPECT_FALSE(fs::exists(store_path()));

  // The merge ended: the store recreated by the refresh goes with it.
  refresh();
  git_ok(clones.mine, {"merge", "--abort"});
  EXPECT_TRUE(refresh()["state"].is_null());
  EXPECT_FALSE(fs::exists(store_path()));
}

// A file in the store folder's place: the store can be neither locked nor
// written, and the refresh still answers the live merge.
TEST_F(MergeStoreCommands, AStoreThatCannotBeWrittenStillAnswersTheLiveMerge) {
  conflicted_merge();
  std::ofstream(store_path().parent_path()) << "not a folder";
  auto reply = refresh();
  ASSERT_TRUE(reply["state"].is_object()) << reply.dump();
  EXPECT_EQ(reply["state"]["inProgress"]["type"], "Merge");
  EXPECT_EQ(reply["state"]["conflictSet"], (json{{"a.txt", json::object()}, {"b.txt", json::object()}}));
  EXPECT_TRUE(fs::is_regular_file(store_path().parent_path()));
}

TEST_F(MergeStoreCommands, ASeedStandsInOnlyForAMissingStoreAndABadSeedIsDropped) {
  json seed = {{"inProgress", {{"type", "Stale"}, {"conflict_paths", {"x.txt"}}}},
               {"conflictSet", {{"x.txt", {{"oursOid", "o"}}}}},
               {"sideRevs", nullptr}};
  auto reply = refresh({{"seed", seed}});
  ASSERT_TRUE(reply["state"].is_object()) << reply.dump();
  EXPECT_EQ(reply["state"]["inProgress"], json({{"type", "None"}}));
  EXPECT_EQ(reply["state"]["conflictSet"], json({{"x.txt", {{"oursOid", "o"}}}}));
  EXPECT_FALSE(reply["state"].contains("sideRevs"));

  // With a store on disk another seed has no effect.
  json other = seed;
  other["conflictSet"] = {{"y.txt", json::object()}};
  EXPECT_EQ(refresh({{"seed", other}})["state"]["conflictSet"], json({{"x.txt", {{"oursOid", "o"}}}}));

  // A seed without "conflictSet" is dropped as a whole.
  ASSERT_TRUE(h.ok("merge_store_clear", git_args()).is_null());
  EXPECT_TRUE(refresh({{"seed", {{"inProgress", {{"type", "None"}}}}}})["state"].is_null());
}

TEST_F(MergeStoreCommands, Refusals) {
  struct Case {
    std::string command;
    json args;
    std::string contains;
  } const cases[] = {
      {"merge_store_clear", json::object(), "missing required key projectId"},
      {"merge_store_clear", {{"projectId", kClosedProject}}, "is not open"},
      {"merge_store_record_unresolved", {{"projectId", kGitProject}}, "missing required key path"},
      {"merge_store_record_resolved", {{"projectId", kGitProject}, {"path", "a"}}, "missing required key blobs"},
      {"merge_store_record_resolved", {{"projectId", kGitProject}, {"path", "a"}, {"blobs", {{"ours_oid", 1}}}},
       "blobs"},
      {"merge_store_record_unresolved", {{"projectId", kGitProject}, {"path", "../a.txt"}, {"repo", "libs/ui"}},
       "is not downloaded"},
      {"merge_store_refresh", {{"projectId", kVosselProject}}, std::string(vossel_unavailable_text)},
      // Every argument is read before the project is looked at, in order.
      {"merge_store_record_unresolved", {{"projectId", kClosedProject}, {"path", 3}}, "`path`"},
      {"merge_store_record_resolved", {{"projectId", kClosedProject}, {"path", 3}, {"blobs", json::object()}}, "`path`"},
      {"merge_store_record_resolved", {{"projectId", kGitProject}, {"path", 3}, {"blobs", 7}}, "`path`"},
      {"merge_store_record_resolved", {{"projectId", kClosedProject}, {"path", "a"}, {"blobs", 7}}, "`blobs`"},
  };
  for (const auto& c : cases) {
    auto text = h.error(c.command, c.args);
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.command << " " << c.args.dump() << ": " << text;
  }
  // The root repository passes the path through; no store exists, nothing is made.
  EXPECT_TRUE(h.ok("merge_store_record_unresolved", git_args({{"path", "../a.txt"}})).is_null());
  EXPECT_FALSE(fs::exists(store_path()));
  // A Vossel repository's store needs no service to be cleared.
  EXPECT_TRUE(h.ok("merge_store_clear", {{"projectId", kVosselProject}}).is_null());
}

}  // namespace
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace {

// A submodule two levels down with a conflicted merge of its own.
class NestedMergeStore : public ::testing::Test {
 protected:
  NestedMergeStore() : nested(git::test::make_nested_project(tmp.path())) {
    env = make_vcs_command_env(h.context, h.operations);
    install_vcs_commands(h.dispatcher(), env);
    merge_store::install_merge_store_commands(h.dispatcher(), env);
    auto p = std::make_shared<OpenProject>();
    p->id = kGitProject;
    p->root = nested.work;
    p->kind = ProjectKind::Git;
    p->name = "Game";
    p->git_handles = new_handles();
    h.context.registry->insert_if_absent(p);
  }
  ~NestedMergeStore() override { h.join(); }

  git::test::TempDir tmp;
  git::test::NestedProject nested;
  testing::CommandHarness h;
  std::shared_ptr<VcsCommandEnv> env;
};

// A seed is read whole before its paths are checked: a malformed one is
// named by its fault even when a path of it also lies outside.
TEST_F(NestedMergeStore, ASeedWarningNamesTheFirstFaultOfTheWholeRecord) {
  const json outside_op = {{"type", "Stale"}, {"conflict_paths", {"elsewhere/x.txt"}}};
  struct Case {
    json seed;
    std::string warning;  // empty: the seed is taken
  } const cases[] = {
      {{{"inProgress", outside_op}, {"conflictSet", json::object()}, {"sideRevs", {{"oursRev", 1}, {"theirsRev", "b"}}}},
       "merge store seed ignored: sideRevs: expected strings"},
      {{{"inProgress", {{"type", "None"}}}, {"conflictSet", {{"elsewhere/y.txt", 5}}}},
       "merge store seed ignored: invalid type: expected an object"},
      {json::array({outside_op, json::object()}), "merge store seed ignored: elsewhere/x.txt is not inside mid"},
      {{{"inProgress", {{"type", "None"}}}, {"conflictSet", {{"elsewhere/y.txt", json::object()}}}},
       "merge store seed ignored: elsewhere/y.txt is not inside mid"},
      {{{"inProgress", {{"type", "Stale"}, {"conflict_paths", {"libs/mid/z.txt"}}}},
        {"conflictSet", {{"libs/mid/z.txt", {{"oursOid", "o"}}}}}},
       ""},
  };
  // The seed warnings logged by the refresh since the last call.
  auto warnings = [] {
    std::vector<std::string> out;
    for (const auto& e : git::test::log_capture().snapshot())
      if (e.target == "tw2_desktop::commands::merge_store" && e.level == logging::Level::Warn)
        out.push_back(e.field("message"));
    git::test::log_capture().clear();
    return out;
  };
  warnings();
  for (const auto& c : cases) {
    const json reply = h.ok("merge_store_refresh", {{"projectId", kGitProject}, {"repo", "libs/mid"}, {"seed", c.seed}});
    const auto got = warnings();
    if (c.warning.empty()) {
      EXPECT_TRUE(got.empty()) << c.seed.dump();
      EXPECT_EQ(reply["state"]["conflictSet"], json({{"libs/mid/z.txt", {{"oursOid", "o"}}}})) << reply.dump();
    } else {
      EXPECT_EQ(got, std::vector<std::string>{c.warning}) << c.seed.dump();
      EXPECT_TRUE(reply["state"].is_null()) << reply.dump();
    }
  }
}

TEST_F(NestedMergeStore, TheStoreLiesInTheSubmodulesOwnGitFolderAndPathsAreProjectRelative) {
  const fs::path mid = nested.mid();
  git_ok(mid, {"checkout", "-q", "-b", "theirs"});
  write_file(mid / "mid.txt", "theirs\n");
  commit_all(mid, "theirs");
  git_ok(mid, {"checkout", "-q", "-b", "ours", "HEAD~1"});
  write_file(mid / "mid.txt", "ours\n");
  commit_all(mid, "ours");
  ASSERT_FALSE(git_run(mid, {"merge", "-q", "theirs"}));

  // The id spelt with a backslash names the same repository and its keys.
  const json spelt = h.ok("merge_store_refresh", {{"projectId", kGitProject}, {"repo", "libs\\mid"}});
  EXPECT_TRUE(spelt["state"]["conflictSet"].contains("libs/mid/mid.txt")) << spelt.dump();
  const json reply = h.ok("merge_store_refresh", {{"projectId", kGitProject}, {"repo", "libs/mid"}});
  ASSERT_TRUE(reply["state"].is_object()) << reply.dump();
  EXPECT_TRUE(reply["state"]["conflictSet"].contains("libs/mid/mid.txt")) << reply.dump();
  EXPECT_FALSE(reply["state"]["conflictSet"].contains("mid.txt")) << reply.dump();
  EXPECT_NE(reply["state"]["inProgress"].dump().find("\"mid.txt\""), std::string::npos) << reply.dump();

  std::string git_dir = git_ok(mid, {"rev-parse", "--absolute-git-dir"});
  git_dir.pop_back();
  const fs::path own = fs::path(git_dir) / "tarnwick" / "merge-store.json";
  ASSERT_TRUE(fs::exists(own)) << own;
  EXPECT_NE(git_dir.find("modules"), std::string::npos) << git_dir;  // inside the parent's git folder
  EXPECT_FALSE(fs::exists(nested.work / ".git" / "tarnwick" / "merge-store.json"));
  auto stored = store::read_store_file(own);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->conflict_set.contains("mid.txt"));

  EXPECT_TRUE(h.ok("merge_store_clear", {{"projectId", kGitProject}, {"repo", "libs/mid"}}).is_null());
  EXPECT_FALSE(fs::exists(own));
}

}  // namespace
}  // namespace tw2::commands::vcs::test
