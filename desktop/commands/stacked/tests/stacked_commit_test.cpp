// A stack of three commits (leaf, mid, super) in one operation on a real
// superproject with submodules two levels deep.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "nested_fixture.hpp"
#include "tw2/commands/records/vcs_records.hpp"
#include "tw2/commands/stacked/stacked_commands.hpp"
#include "tw2/commands/stacked/stacked_outcome.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/commands/vcs/vcs_commands.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/git_service/action_helpers.hpp"
#include "test_support.hpp"

namespace tw2::commands::stacked {
namespace {

using namespace tw2::git::test;  // NOLINT: the shared git fixtures
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kProject = "11111111-2222-4333-8444-555555555555";

class StackedCommit : public ::testing::Test {
 protected:
  StackedCommit() : nested(make_nested_project(tmp.path())) {
    env = vcs::make_vcs_command_env(h.context, h.operations);
    vcs::install_vcs_commands(h.dispatcher(), env);
    install_stacked_commands(h.dispatcher(), env);
    auto p = std::make_shared<OpenProject>();
    p->id = kProject;
    p->root = nested.work;
    p->kind = ProjectKind::Git;
    p->name = "Game";
    p->git_handles = new_handles();
    h.context.registry->insert_if_absent(p);
  }
  ~StackedCommit() override { h.join(); }
  json all(const std::string& repo) { return {{"repo", repo}, {"selection", {{"mode", "all"}, {"excluded", json::array()}}}}; }

  TempDir tmp;
  NestedProject nested;
  testing::CommandHarness h;
  std::shared_ptr<vcs::VcsCommandEnv> env;
};

TEST_F(StackedCommit, ThreeRepositoriesCommitDeepestFirstAndParentsTakeTheNewCommits) {
  write_file(nested.leaf() / "leaf.txt", "leaf 2\n");
  write_file(nested.mid() / "mid.txt", "mid 2\n");
  write_file(nested.work / "README.md", "super 2\n");
  auto reply = h.ok("commit_repositories",
                    {{"projectId", kProject},
                     {"message", "stacked"},
                     {"sections", {all(""), all("libs/mid"), all("libs/mid/deps/leaf")}},
                     {"takeVersions", true}});
  EXPECT_EQ(reply["outcome"], "success") << reply.dump();
  EXPECT_EQ(reply["committed"], json({"libs/mid/deps/leaf", "libs/mid", ""}));
  EXPECT_TRUE(reply["failedRepo"].is_null());
  EXPECT_EQ(git_ok(nested.leaf(), {"log", "-1", "--format=%s"}), "stacked\n");
  // Each parent records its child's new commit.
  EXPECT_EQ(git_ok(nested.mid(), {"status", "--porcelain"}), "");
  EXPECT_EQ(git_ok(nested.work, {"status", "--porcelain", "--ignore-submodules=none"}), "");

  auto nothing = h.ok("commit_repositories", {{"projectId", kProject}, {"message", "again"}, {"sections", {all("")}}});
  EXPECT_EQ(nothing["outcome"], "nothingToCommit");
}

// A stack written from a nested repository's page: by the time the reply
// comes, the page repository's own view of the submodule it just committed in
// names the new commit (its hooks only recorded hints during the body).
TEST_F(StackedCommit, TheParentsViewFollowsBeforeTheReplyOnANestedPage) {
  auto mid = env->projects->resolve_project_repo(kProject, std::string("libs/mid"));
  ASSERT_TRUE(mid.has_value());
  ASSERT_TRUE(mid->git);
  ASSERT_TRUE(git_service::get_or_load_changes_state(*mid->git).has_value());
  write_file(nested.leaf() / "leaf.txt", "leaf from the mid page\n");
  auto reply = h.ok("commit_repositories", {{"projectId", kProject},
                                            {"pageRepo", "libs/mid"},
                                            {"message", "leaf only"},
                                            {"sections", {all("libs/mid/deps/leaf")}}});
  ASSERT_EQ(reply["outcome"], "success") << reply.dump();
  const std::string head = git_ok(nested.leaf(), {"rev-parse", "HEAD"});
  auto changes = git_service::get_or_load_changes_state(*mid->git);
  ASSERT_TRUE(changes.has_value());
  const auto& index = changes->tree.path_index;
  auto at = index.find("deps/leaf");
  ASSERT_NE(at, index.end());
  const auto& node = changes->tree.nodes[at->second];
  ASSERT_TRUE(node.submodule.has_value());
  EXPECT_EQ(node.submodule->head.value_or("") + "\n", head);
  EXPECT_TRUE(node.submodule->new_commits);
}

TEST(StackedOutcomeRules, TheRefreshPlanFollowsTheTouchedIdsAndTheHints) {
  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    Ids touched;
    std::string scope;
    projects::StackRefreshHints hints;
    std::set<std::string> fresh;
    Ids nested;
    bool rebuild_all;
  } cases[] = {
      {"repeats stay in the list, not in the set", {"a", "", "a"}, "", {}, {"", "a"}, {"a", "a"}, false},
      {"byte 2 with the root as scope adds nothing", {"a"}, "", {0, 0, 1, 0}, {"a"}, {"a"}, false},
      {"byte 2 adds a nested scope once", {"a/b"}, "a", {0, 0, 3, 0}, {"a/b"}, {"a/b", "a"}, false},
      {"a scope already touched is not added again", {"a", "a/b"}, "a", {0, 0, 1, 0}, {"a", "a/b"}, {"a", "a/b"}, false},
      {"byte 2 without its lowest bit adds nothing", {"a/b"}, "a", {0, 0, 2, 0}, {"a/b"}, {"a/b"}, false},
      {"byte 1 rebuilds the registry", {}, "", {0, 1, 0, 0}, {}, {}, true},
      {"bytes 0 and 3 are not read", {}, "a", {1, 0, 0, 1}, {}, {}, false},
  };
  for (const auto& c : cases) {
    const auto plan = plan_stacked_refresh(c.touched, c.scope, c.hints);
    EXPECT_EQ(plan.fresh, c.fresh) << c.name;
    EXPECT_EQ(plan.nested, c.nested) << c.name;
    EXPECT_EQ(plan.rebuild_all, c.rebuild_all) << c.name;
  }
  EXPECT_EQ(concat_repo_ids({"a", ""}, {"a"}), (Ids{"a", "", "a"}));
}

TEST(StackedOutcomeRules, OrderAndTelemetryBuckets) {
  std::vector<std::string> ids = {"", "a", "a/b", "b", "a/b/c"};
  std::stable_sort(ids.begin(), ids.end(), [](auto& x, auto& y) { return commit_plan_order(x, y, "a"); });
  EXPECT_EQ(ids, (std::vector<std::string>{"a/b/c", "a/b", "b", "", "a"}));
  auto ok = new_stacked_outcome("success", {"x"}, {});
  EXPECT_EQ(stacked_outcome_telemetry(ok, false, 11, 0)->properties["file_count_bucket"], "11-100");
  EXPECT_EQ(stacked_outcome_telemetry(ok, true, 0, 999)->properties["duration_bucket"], "<1s");
  EXPECT_EQ(stacked_outcome_telemetry(ok, true, 0, 30000)->properties["duration_bucket"], "30s+");
  EXPECT_FALSE(stacked_outcome_telemetry(new_stacked_outcome("nothingToCommit", {}, {}), false, 0, 0));
  auto failed = fill_stacked_failure(new_stacked_outcome("committedSyncFailed", {"a"}, {}), "a",
                                     tw2::vcs::VcsError::internal("boom"));
  EXPECT_EQ(failed.failed_repo, "a");
  EXPECT_EQ(stacked_outcome_telemetry(failed, true, 0, 0)->properties["operation"], "sync");
  auto j = stacked_outcome_json(failed);
  for (const char* key : {"outcome", "committed", "pushed", "failedRepo", "message", "errorEnvelope",
                          "conflictingPaths", "submodules"})
    EXPECT_TRUE(j.contains(key)) << key;
  // A repository folder named in bytes that are not UTF-8 still gives a reply.
  const auto odd = stacked_outcome_json(new_stacked_outcome("success", {"caf\xe9"}, {"caf\xe9"}));
  EXPECT_EQ(odd["committed"].dump(), "[\"caf\xef\xbf\xbd\"]");
  EXPECT_EQ(odd["pushed"], odd["committed"]);
}

}  // namespace
}  // namespace tw2::commands::stacked

namespace tw2::commands::stacked {
namespace {

TEST_F(StackedCommit, RevertAndStashAcrossRepositoriesDeepestFirst) {
  write_file(nested.leaf() / "leaf.txt", "leaf changed\n");
  write_file(nested.mid() / "mid.txt", "mid changed\n");
  write_file(nested.work / "README.md", "super changed\n");
  // Listed twice: refused before anything is asked or changed.
  auto twice = h.error("revert_repositories", {{"projectId", kProject}, {"sections", {all("libs/mid"), all("libs/mid")}},
                                               {"skipConfirm", true}});
  EXPECT_EQ(twice, "mid is listed twice.");

  auto stashed = h.ok("stash_save_repositories", {{"projectId", kProject}, {"message", "both"},
                                                  {"sections", {all(""), all("libs/mid")}}});
  EXPECT_EQ(stashed, json({"libs/mid", ""}));
  EXPECT_EQ(read_file(nested.work / "README.md"), git_ok(nested.work, {"show", "HEAD:README.md"}));
  auto list = h.ok("list_project_stashes", {{"projectId", kProject}});
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["repo"], "");
  EXPECT_EQ(list[1]["repo"], "libs/mid");
  // What is left in mid is its submodule's change, which a stash cannot hold.
  EXPECT_EQ(h.error("stash_save_repositories", {{"projectId", kProject}, {"sections", {all("libs/mid")}}}),
            "Stashes cannot hold submodule changes.");

  auto reverted = h.ok("revert_repositories", {{"projectId", kProject},
                                               {"sections", {all("libs/mid/deps/leaf")}},
                                               {"skipConfirm", true}});
  EXPECT_EQ(reverted["failed"], json::array()) << reverted.dump();
  EXPECT_EQ(read_file(nested.leaf() / "leaf.txt"), git_ok(nested.leaf(), {"show", "HEAD:leaf.txt"}));
}

}  // namespace
}  // namespace tw2::commands::stacked

namespace tw2::commands::stacked {
namespace {

// With versions hidden, reverting everything in mid keeps the new commit of
// its submodule; choosing the submodule's path resets it.
TEST_F(StackedCommit, HiddenVersionsSurviveARevertUnlessChosen) {
  const std::string recorded = git_text(nested.leaf(), {"rev-parse", "HEAD"});
  write_file(nested.leaf() / "leaf.txt", "leaf moved on\n");
  const std::string moved = commit_all(nested.leaf(), "new version");
  write_file(nested.mid() / "mid.txt", "mid changed\n");
  auto revert = [&](const json& section) {
    return h.ok("revert_repositories", {{"projectId", kProject}, {"sections", json::array({section})},
                                        {"skipConfirm", true}, {"hideVersions", true}});
  };
  EXPECT_EQ(revert(all("libs/mid"))["failed"], json::array());
  EXPECT_EQ(read_file(nested.mid() / "mid.txt"), git_ok(nested.mid(), {"show", "HEAD:mid.txt"}));
  EXPECT_EQ(git_text(nested.leaf(), {"rev-parse", "HEAD"}), moved);
  const json chosen = {{"repo", "libs/mid"}, {"selection", {{"mode", "paths"}, {"paths", {"libs/mid/deps/leaf"}}}}};
  EXPECT_EQ(revert(chosen)["failed"], json::array());
  EXPECT_EQ(git_text(nested.leaf(), {"rev-parse", "HEAD"}), recorded);
}

// A section's filter narrows its "all" to the changes the filter admits; the
// changes filtered out of view keep their edits.
TEST_F(StackedCommit, AFilteredSectionRevertsOnlyTheAdmittedChanges) {
  write_file(nested.mid() / "a.psd", "kept\n");
  commit_all(nested.mid(), "psd");
  write_file(nested.mid() / "a.psd", "changed\n");
  write_file(nested.mid() / "mid.txt", "mid changed\n");
  const json section = {{"repo", "libs/mid"},
                        {"selection", {{"mode", "all"}, {"excluded", json::array()}, {"filter", "psd"}}}};
  auto reverted = h.ok("revert_repositories", {{"projectId", kProject}, {"sections", json::array({section})},
                                               {"skipConfirm", true}});
  EXPECT_EQ(reverted["failed"], json::array()) << reverted.dump();
  EXPECT_EQ(read_file(nested.mid() / "a.psd"), "kept\n");
  EXPECT_EQ(read_file(nested.mid() / "mid.txt"), "mid changed\n");
}

TEST_F(StackedCommit, SyncCommitsPullsOntoAMovedBaseAndPushesEveryRepository) {
  // Somebody else moves the superproject's main meanwhile.
  const fs::path other = clone_nested(nested, "other");
  write_file(other / "art" / "a.txt", "their art\n");
  commit_all(other, "their change");
  git_ok(other, {"push", "-q", "origin", "main"});

  write_file(nested.leaf() / "leaf.txt", "leaf synced\n");
  write_file(nested.work / "README.md", "super synced\n");
  auto reply = h.ok("sync_repositories", {{"projectId", kProject},
                                          {"message", "synced"},
                                          {"sections", {all(""), all("libs/mid/deps/leaf")}},
                                          {"takeVersions", true}});
  EXPECT_EQ(reply["outcome"], "success") << reply.dump();
  EXPECT_EQ(reply["committed"], json({"libs/mid/deps/leaf", "libs/mid", ""}));
  EXPECT_EQ(reply["pushed"], json({"libs/mid/deps/leaf", "libs/mid"}));
  // The remote of the superproject holds both changes; leaf's remote ours.
  EXPECT_EQ(git_ok(nested.super_bare, {"show", "main:art/a.txt"}), "their art\n");
  EXPECT_EQ(git_ok(nested.super_bare, {"show", "main:README.md"}), "super synced\n");
  EXPECT_EQ(git_ok(nested.leaf_bare, {"show", "main:leaf.txt"}), "leaf synced\n");
}

// A nested repository that is only behind its server has nothing to push: the
// sync leaves it where it stands.
TEST_F(StackedCommit, SyncLeavesANestedRepositoryWithNothingToPush) {
  fs::create_directories(tmp.path() / "scratch");
  push_change(nested.mid_bare, tmp.path() / "scratch", "mid.txt", "theirs\n");
  const auto mid_head = git_ok(nested.mid(), {"rev-parse", "HEAD"});
  write_file(nested.work / "README.md", "super only\n");
  auto reply = h.ok("sync_repositories", {{"projectId", kProject},
                                          {"message", "root only"},
                                          {"sections", {all("")}},
                                          {"takeVersions", true}});
  EXPECT_EQ(reply["outcome"], "success") << reply.dump();
  EXPECT_EQ(reply["committed"], json({""}));
  EXPECT_EQ(reply["pushed"], json::array());
  EXPECT_EQ(git_ok(nested.mid(), {"rev-parse", "HEAD"}), mid_head);
}

// Without the argument the application setting decides what is pushed (with
// no settings file, every repository), but a parent commits only what was
// selected: it does not take its submodule's new commit unasked.
TEST_F(StackedCommit, SyncWithoutTakeVersionsPushesBySettingButCommitsOnlyTheSelection) {
  const auto mid_link = git_ok(nested.work, {"rev-parse", "HEAD:libs/mid"});
  const auto mid_head = git_ok(nested.mid(), {"rev-parse", "HEAD"});
  write_file(nested.leaf() / "leaf.txt", "leaf by default\n");
  write_file(nested.work / "README.md", "super by default\n");
  auto reply = h.ok("sync_repositories", {{"projectId", kProject},
                                          {"message", "default"},
                                          {"sections", {all(""), all("libs/mid/deps/leaf")}}});
  EXPECT_EQ(reply["outcome"], "success") << reply.dump();
  EXPECT_EQ(reply["committed"], json({"libs/mid/deps/leaf", ""}));
  EXPECT_EQ(reply["pushed"], json({"libs/mid/deps/leaf"}));
  EXPECT_EQ(git_ok(nested.leaf_bare, {"show", "main:leaf.txt"}), "leaf by default\n");
  EXPECT_EQ(git_ok(nested.super_bare, {"show", "main:README.md"}), "super by default\n");
  EXPECT_EQ(git_ok(nested.mid(), {"rev-parse", "HEAD"}), mid_head);
  EXPECT_EQ(git_ok(nested.work, {"rev-parse", "HEAD:libs/mid"}), mid_link);
}

}  // namespace
}  // namespace tw2::commands::stacked

namespace tw2::commands::stacked {
namespace {

// The root fails last (its index is locked by another writer): the error names
// what was already done, and that work stays done.
TEST_F(StackedCommit, AFailingRootNamesTheRepositoriesAlreadyDone) {
  write_file(nested.leaf() / "leaf.txt", "leaf changed\n");
  write_file(nested.mid() / "mid.txt", "mid changed\n");
  write_file(nested.work / "README.md", "super changed\n");
  write_file(nested.work / ".git" / "index.lock", "");

  auto message_of = [](const std::string& reply) {
    auto parsed = json::parse(reply, nullptr, false);
    return parsed.is_object() ? parsed.value("message", std::string()) : reply;
  };
  const auto stash = message_of(h.error("stash_save_repositories", {{"projectId", kProject}, {"message", "m"},
                                                                    {"sections", {all(""), all("libs/mid")}}}));
  EXPECT_TRUE(stash.ends_with(". Already stashed: libs/mid.")) << stash;
  EXPECT_NE(git_ok(nested.mid(), {"stash", "list"}), "");
  EXPECT_EQ(read_file(nested.work / "README.md"), "super changed\n");

  const auto revert_reply = h.error("revert_repositories", {{"projectId", kProject}, {"skipConfirm", true},
                                                            {"sections", {all(""), all("libs/mid/deps/leaf")}}});
  const auto revert = message_of(revert_reply);
  EXPECT_TRUE(revert.ends_with(". Already reverted: libs/mid/deps/leaf.")) << revert;
  // Only the sentence is rewritten: the failing git run keeps its category.
  const auto envelope = json::parse(revert_reply, nullptr, false);
  ASSERT_TRUE(envelope.is_object()) << revert_reply;
  EXPECT_NE(envelope.value("category", std::string()), "nothing_to_do") << revert_reply;
  EXPECT_NE(envelope.value("category", std::string()), "") << revert_reply;
  EXPECT_EQ(read_file(nested.leaf() / "leaf.txt"), git_ok(nested.leaf(), {"show", "HEAD:leaf.txt"}));
  EXPECT_EQ(read_file(nested.work / "README.md"), "super changed\n");
}

}  // namespace
}  // namespace tw2::commands::stacked

namespace tw2::commands::stacked {
namespace {

// One question for all the repositories, titled with their labels; declining
// it reverts nothing, agreeing reverts both.
TEST_F(StackedCommit, ARevertOfTwoRepositoriesAsksOnceWithBothLabels) {
  write_file(nested.mid() / "mid.txt", "mid changed\n");
  write_file(nested.work / "README.md", "super changed\n");
  std::mutex mutex;
  std::vector<std::string> titles;
  std::vector<PromptResponse> answers = {PromptResponse::Abort, PromptResponse::Continue};
  auto broker = h.context.registry->get(kProject)->prompts;
  broker->set_forwarder([&](const git_service::PromptEnvelope& request) {
    PromptResponse answer;
    {
      std::lock_guard lock(mutex);
      const auto* revert = std::get_if<git_service::prompts::RevertConfirm>(&request.prompt);
      titles.push_back(revert ? revert->title : "another question");
      answer = answers.at(titles.size() - 1);
    }
    broker->respond(request.id, answer);
  });
  const json args = {{"projectId", kProject}, {"sections", {all(""), all("libs/mid")}}};
  EXPECT_EQ(h.error("revert_repositories", args), "operation cancelled");
  EXPECT_EQ(read_file(nested.mid() / "mid.txt"), "mid changed\n");
  EXPECT_EQ(read_file(nested.work / "README.md"), "super changed\n");

  EXPECT_EQ(h.ok("revert_repositories", args)["failed"], json::array());
  EXPECT_EQ(read_file(nested.mid() / "mid.txt"), git_ok(nested.mid(), {"show", "HEAD:mid.txt"}));
  EXPECT_EQ(read_file(nested.work / "README.md"), git_ok(nested.work, {"show", "HEAD:README.md"}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(titles, (std::vector<std::string>{"Revert files in Game and mid", "Revert files in Game and mid"}));
}

}  // namespace
}  // namespace tw2::commands::stacked

namespace tw2::commands::stacked {
namespace {

// The middle repository of three fails: the first stays committed, the last
// is never tried, and the failure travels in the reply.
TEST_F(StackedCommit, AFailureInTheMiddleStopsTheStack) {
  write_file(nested.leaf() / "leaf.txt", "leaf 3\n");
  write_file(nested.mid() / "mid.txt", "mid 3\n");
  write_file(nested.work / "README.md", "super 3\n");
  const auto root_head = git_ok(nested.work, {"rev-parse", "HEAD"});
  // Another writer holds mid's index (a submodule's git folder is elsewhere).
  std::string mid_git = git_ok(nested.mid(), {"rev-parse", "--absolute-git-dir"});
  mid_git.pop_back();
  write_file(fs::path(mid_git) / "index.lock", "");
  auto reply = h.ok("commit_repositories", {{"projectId", kProject},
                                            {"message", "stacked"},
                                            {"sections", {all(""), all("libs/mid"), all("libs/mid/deps/leaf")}}});
  EXPECT_EQ(reply["outcome"], "failed") << reply.dump();
  EXPECT_EQ(reply["committed"], json({"libs/mid/deps/leaf"}));
  EXPECT_EQ(reply["failedRepo"], "libs/mid");
  EXPECT_TRUE(reply["message"].is_string() && !reply["message"].get<std::string>().empty()) << reply.dump();
  EXPECT_EQ(git_ok(nested.leaf(), {"log", "-1", "--format=%s"}), "stacked\n");
  EXPECT_EQ(git_ok(nested.work, {"rev-parse", "HEAD"}), root_head);
  EXPECT_EQ(read_file(nested.work / "README.md"), "super 3\n");
}

// Cancels the running operation of `kind` once leaf's commit (or push) is
// done. The commit withdraws the offer to cancel; the user's click may land
// first.
struct CancelAfterLeaf : git_service::RepoServiceHook {
  std::shared_ptr<operations::OperationRegistry> registry;
  std::string kind;
  bool after_the_push = false;
  void cancel() {
    for (const auto& info : registry->list()) {
      if (info.kind != kind) continue;
      do registry->set_cancelable(info.id, true);
      while (!registry->cancel(info.id));
    }
  }
  git::GitExpected<void> after_commit(const fs::path&, std::string_view) override {
    if (!after_the_push) cancel();
    return {};
  }
  git::GitExpected<void> after_push(const git_service::PushHookContext&) override {
    if (after_the_push) cancel();
    return {};
  }
};

class StackedCancel : public StackedCommit {
 protected:
  // Cancels the running stacked `kind` once leaf has committed (and, with
  // `after_the_push`, pushed).
  void cancel_after_leaf(std::string kind, bool after_the_push) {
    auto leaf = env->projects->resolve_project_repo(kProject, std::string("libs/mid/deps/leaf"));
    ASSERT_TRUE(leaf.has_value() && leaf->git);
    auto hook = std::make_shared<CancelAfterLeaf>();
    hook->registry = h.operations;
    hook->kind = std::move(kind);
    hook->after_the_push = after_the_push;
    leaf->git->add_hook(hook);
  }
};

// A cancel that lands once the deepest repository has committed stops the
// stack there, and the reply still names the commit that was made.
TEST_F(StackedCancel, ACancelAfterTheFirstCommitKeepsItInTheReply) {
  ASSERT_NO_FATAL_FAILURE(cancel_after_leaf("commit_repositories", false));
  write_file(nested.leaf() / "leaf.txt", "leaf 5\n");
  write_file(nested.mid() / "mid.txt", "mid 5\n");
  const auto mid_head = git_ok(nested.mid(), {"rev-parse", "HEAD"});
  auto reply = h.ok("commit_repositories", {{"projectId", kProject},
                                            {"message", "cancelled"},
                                            {"sections", {all("libs/mid"), all("libs/mid/deps/leaf")}}});
  EXPECT_EQ(reply["outcome"], "failed") << reply.dump();
  EXPECT_EQ(reply["committed"], json({"libs/mid/deps/leaf"}));
  EXPECT_EQ(reply["failedRepo"], "libs/mid");
  EXPECT_EQ(git_ok(nested.leaf(), {"log", "-1", "--format=%s"}), "cancelled\n");
  EXPECT_EQ(git_ok(nested.mid(), {"rev-parse", "HEAD"}), mid_head);
}

// The same for the stacked sync: a cancel once leaf is committed and pushed
// names what was done.
TEST_F(StackedCancel, ACancelDuringTheSyncKeepsWhatWasDoneInTheReply) {
  ASSERT_NO_FATAL_FAILURE(cancel_after_leaf("sync_repositories", true));
  write_file(nested.leaf() / "leaf.txt", "leaf 6\n");
  write_file(nested.mid() / "mid.txt", "mid 6\n");
  const auto mid_head = git_ok(nested.mid(), {"rev-parse", "HEAD"});
  auto reply = h.ok("sync_repositories", {{"projectId", kProject},
                                          {"message", "cancelled sync"},
                                          {"sections", {all("libs/mid"), all("libs/mid/deps/leaf")}},
                                          {"takeVersions", true}});
  EXPECT_NE(reply["outcome"], "success") << reply.dump();
  EXPECT_EQ(reply["committed"], json({"libs/mid/deps/leaf"})) << reply.dump();
  EXPECT_EQ(reply["pushed"], json({"libs/mid/deps/leaf"})) << reply.dump();
  EXPECT_EQ(git_ok(nested.mid(), {"rev-parse", "HEAD"}), mid_head);
}

}  // namespace
}  // namespace tw2::commands::stacked

namespace tw2::commands::stacked {
namespace {

// Somebody pushes to leaf's server again right after every pull of the sync
// (a hook after the pull stands in for them): the push and its one retry are
// rejected and the reply names the submodule to update.
TEST_F(StackedCommit, ASubmodulePushRejectedByNewerCommitsNamesTheSubmodule) {
  const fs::path racer = tmp.path() / "racer";
  git_ok(tmp.path(), {"clone", "-q", nested.leaf_bare.string(), racer.string()});
  write_file(racer / "race.txt", "theirs 1\n");
  commit_all(racer, "their first");
  git_ok(racer, {"push", "-q", "origin", "HEAD:main"});
  write_file(racer / "race.txt", "theirs 2\n");
  commit_all(racer, "their second");
  std::string git_dir = git_ok(nested.leaf(), {"rev-parse", "--absolute-git-dir"});
  git_dir.pop_back();
  fs::create_directories(fs::path(git_dir) / "hooks");
  for (const char* name : {"post-merge", "post-rewrite"}) {
    const fs::path hook = fs::path(git_dir) / "hooks" / name;
    write_file(hook, "#!/bin/sh\nunset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE\ngit -C '" + racer.string() +
                         "' commit -q --allow-empty -m 'their later' >/dev/null 2>&1\ngit -C '" + racer.string() +
                         "' push -q origin HEAD:main >/dev/null 2>&1\nexit 0\n");
    fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
  }

  write_file(nested.leaf() / "leaf.txt", "leaf raced\n");
  auto reply = h.ok("sync_repositories", {{"projectId", kProject},
                                          {"message", "raced"},
                                          {"sections", {all("libs/mid/deps/leaf")}},
                                          {"takeVersions", false}});
  EXPECT_EQ(reply["outcome"], "committedSyncFailed") << reply.dump();
  EXPECT_EQ(reply["committed"], json({"libs/mid/deps/leaf"}));
  EXPECT_EQ(reply["failedRepo"], "libs/mid/deps/leaf");
  EXPECT_EQ(reply["message"],
            "libs/mid/deps/leaf has newer commits on its server. Pull libs/mid/deps/leaf first, then sync again.")
      << reply.dump();
  EXPECT_EQ(git_ok(nested.leaf_bare, {"log", "-1", "--format=%s", "main"}), "their later\n");
}

}  // namespace
}  // namespace tw2::commands::stacked

namespace tw2::commands::stacked {
namespace {

// The bar of a sync only moves forward: each nested repository fills its own
// share of the first 40 %, the scope's sync the rest.
TEST_F(StackedCommit, TheBarOfASyncOnlyMovesForward) {
  for (int i = 0; i < 200; ++i) {
    // Enough to push that git reports how far it got.
    const std::string body = std::string(4096, static_cast<char>('a' + i % 26)) + std::to_string(i);
    write_file(nested.leaf() / "many" / ("l" + std::to_string(i) + ".bin"), body);
    write_file(nested.work / "many" / ("s" + std::to_string(i) + ".bin"), body);
  }
  auto reply = h.ok("sync_repositories", {{"projectId", kProject},
                                          {"message", "many"},
                                          {"sections", {all(""), all("libs/mid/deps/leaf")}},
                                          {"takeVersions", true}});
  ASSERT_EQ(reply["outcome"], "success") << reply.dump();
  std::vector<double> bar;
  for (const auto& e : h.events())
    if (e.name == "op:progress" && e.payload["update"].contains("progress") && e.payload["update"]["progress"].is_number())
      bar.push_back(e.payload["update"]["progress"].get<double>());
  ASSERT_FALSE(bar.empty());
  EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end())) << ::testing::PrintToString(bar);
  EXPECT_LE(bar.front(), 0.4);
}

}  // namespace
}  // namespace tw2::commands::stacked

namespace tw2::commands::stacked {
namespace {

// While another operation of the project runs, no stacked command touches
// a repository.
TEST_F(StackedCommit, AnotherRunningOperationRefusesEveryStackedChange) {
  write_file(nested.leaf() / "leaf.txt", "leaf 4\n");
  write_file(nested.work / "README.md", "super 4\n");
  const auto before = snapshot_work(nested.work);
  auto running = h.operations->begin(operations::new_operation_record("pull", "download", "Pull", kProject, "Game"));
  ASSERT_TRUE(running) << running.error();
  const json sections = {all(""), all("libs/mid/deps/leaf")};
  const std::vector<std::pair<const char*, json>> cases = {
      {"commit_repositories", {{"message", "m"}, {"sections", sections}}},
      {"sync_repositories", {{"message", "m"}, {"sections", sections}}},
      {"revert_repositories", {{"sections", sections}, {"skipConfirm", true}}},
      {"stash_save_repositories", {{"sections", sections}}},
  };
  for (auto [command, args] : cases) {
    SCOPED_TRACE(command);
    args["projectId"] = kProject;
    const auto text = h.error(command, args);
    EXPECT_NE(text.find("Another operation is running in this project (Pull)."), std::string::npos) << text;
    EXPECT_EQ(snapshot_work(nested.work), before);
  }
  h.operations->finish((*running)->id);
}

}  // namespace
}  // namespace tw2::commands::stacked

namespace tw2::commands::stacked {
namespace {

// Nothing to stash anywhere: the first repository's reason is the message,
// and no operation starts; a chosen path without a change counts as nothing.
// Listing the stashes reads the registry of nested repositories as it stands:
// it neither rebuilds it nor publishes any state.
TEST_F(StackedCommit, ListingStashesOnlyReadsTheRegisteredRepositories) {
  write_file(nested.work / "README.md", "root stash\n");
  git_ok(nested.work, {"stash", "push", "-m", "root"});
  write_file(nested.mid() / "mid.txt", "mid stash\n");
  git_ok(nested.mid(), {"stash", "push", "-m", "mid"});
  auto state_events = [&] {
    const auto events = h.events();
    return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.name.starts_with("vcs://state/"); });
  };
  const json first = h.ok("list_project_stashes", {{"projectId", kProject}});
  EXPECT_EQ(state_events(), 0);
  // Nothing registered the nested repositories yet: the root's stash alone.
  ASSERT_EQ(first.size(), 1u) << first.dump();
  EXPECT_EQ(first[0]["repo"], "");

  ASSERT_TRUE(env->projects->resolve_project_repo(kProject, std::string("libs/mid")).has_value());
  env->projects->wait_for_background_tasks(kProject);
  const auto published = state_events();
  const json second = h.ok("list_project_stashes", {{"projectId", kProject}});
  ASSERT_EQ(second.size(), 2u) << second.dump();
  EXPECT_EQ(second[0]["repo"], "");
  EXPECT_EQ(second[1]["repo"], "libs/mid");
  EXPECT_EQ(second[1]["stash"]["message"], "mid");
  EXPECT_EQ(state_events(), published);
}

// A submodule whose folder is named outside UTF-8 is registered under those
// bytes; its stashes are listed with the name shown lossily, and the reply
// still goes to the page.
TEST_F(StackedCommit, ListingStashesShowsARepositoryNamedOutsideUtf8) {
  // Its name stays UTF-8, so the ".git" file that names its git folder does too.
  git_ok(nested.work, {"submodule", "add", "-q", "--name", "vendor", "../leaf.git", "vendor"});
  git_ok(nested.work, {"mv", "vendor", "caf\xe9"});
  commit_all(nested.work, "vendor");
  const fs::path vendor = nested.work / "caf\xe9";
  write_file(vendor / "leaf.txt", "vendor stash\n");
  git_ok(vendor, {"stash", "push", "-m", "vendor"});
  ASSERT_TRUE(env->projects->resolve_project_repo(kProject, std::string("caf\xe9")).has_value());
  env->projects->wait_for_background_tasks(kProject);

  const auto reply = h.call("list_project_stashes", {{"projectId", kProject}});
  ASSERT_TRUE(reply.ok);
  EXPECT_TRUE(dispatch::reply_json_text(reply.sent));
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& entry : reply.sent)
    listed.emplace_back(entry["repo"].get<std::string>(), entry["stash"]["message"].get<std::string>());
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"caf\xEF\xBF\xBD", "vendor"}}));
}

TEST_F(StackedCommit, NothingToStashGivesTheFirstRepositorysReason) {
  // leaf gets a commit of its own: mid then only holds a submodule change.
  write_file(nested.leaf() / "leaf.txt", "leaf committed\n");
  commit_all(nested.leaf(), "leaf moves");
  write_file(nested.work / "README.md", "super changed\n");
  const json paths_readme_untouched = {{"repo", ""}, {"selection", {{"mode", "paths"}, {"paths", {"art/a.txt"}}}}};
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array(), "There is nothing to stash in the selection."},
      {json::array({all("libs/mid/deps/leaf")}), "There is nothing to stash."},
      {json::array({all("libs/mid")}), "Stashes cannot hold submodule changes."},
      {json::array({all("libs/mid/deps/leaf"), all("libs/mid")}), "There is nothing to stash."},
      {json::array({all("libs/mid"), all("libs/mid/deps/leaf")}), "Stashes cannot hold submodule changes."},
      {json::array({paths_readme_untouched}), "There is nothing to stash in the selection."},
      // The reason follows the selection, not the repository's other changes.
      {json::array({json{{"repo", ""}, {"selection", {{"mode", "paths"}, {"paths", {"libs/mid"}}}}}}),
       "Stashes cannot hold submodule changes."},
      {json::array({json{{"repo", "libs/mid"}, {"selection", {{"mode", "paths"}, {"paths", {"libs/mid/mid.txt"}}}}}}),
       "There is nothing to stash in the selection."},
  };
  const auto before = snapshot_work(nested.work);
  for (const auto& [sections, expected] : cases) {
    SCOPED_TRACE(sections.dump());
    EXPECT_EQ(h.error("stash_save_repositories", {{"projectId", kProject}, {"sections", sections}}), expected);
    EXPECT_EQ(snapshot_work(nested.work), before);
  }
  // Reverting that path asks nothing (an unanswered question would cancel)
  // and changes nothing.
  EXPECT_EQ(h.ok("revert_repositories", {{"projectId", kProject}, {"sections", json::array({paths_readme_untouched})}}),
            json::parse(commands::submodule_update_report_json({}).dump()));
  EXPECT_EQ(snapshot_work(nested.work), before);
  for (const auto& e : h.events()) EXPECT_NE(e.name, "op:started") << e.payload.dump();
}

}  // namespace
}  // namespace tw2::commands::stacked

namespace tw2::commands::stacked {
namespace {

// The question names a submodule in its repository's own paths when one
// repository is reverted, and in the project's paths when several are.
TEST_F(StackedCommit, TheRevertQuestionNamesSubmodulesInTheirRepositorysPaths) {
  write_file(nested.leaf() / "leaf.txt", "leaf moved on\n");
  commit_all(nested.leaf(), "new version");
  write_file(nested.work / "README.md", "super changed\n");
  std::mutex mutex;
  std::vector<git_service::prompts::RevertConfirm> asked;
  auto broker = h.context.registry->get(kProject)->prompts;
  broker->set_forwarder([&](const git_service::PromptEnvelope& request) {
    if (const auto* revert = std::get_if<git_service::prompts::RevertConfirm>(&request.prompt)) {
      std::lock_guard lock(mutex);
      asked.push_back(*revert);
    }
    broker->respond(request.id, PromptResponse::Abort);
  });
  const json leaf_in_mid = {{"repo", "libs/mid"}, {"selection", {{"mode", "paths"}, {"paths", {"libs/mid/deps/leaf"}}}}};
  const json readme = {{"repo", ""}, {"selection", {{"mode", "paths"}, {"paths", {"README.md"}}}}};
  const struct {
    json sections;
    std::string title, row;
  } cases[] = {
      {json::array({leaf_in_mid}), "Revert Files", "deps/leaf"},
      {json::array({readme, leaf_in_mid}), "Revert files in Game and mid", "libs/mid/deps/leaf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sections.dump());
    EXPECT_EQ(h.error("revert_repositories", {{"projectId", kProject}, {"sections", c.sections}}), "operation cancelled");
    std::lock_guard lock(mutex);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, c.title);
    ASSERT_EQ(asked[0].submodules.size(), 1u);
    EXPECT_EQ(asked[0].submodules[0].path, c.row);
    EXPECT_TRUE(asked[0].only_submodules == (c.sections.size() == 1));
    asked.clear();
  }
}

}  // namespace
}  // namespace tw2::commands::stacked
