/*
 * Runs commands by name through the fixture and checks behaviour they share: which calls are
 * refused, what is logged, and when an operation is announced. The larger tests walk a table of
 * commands and arguments. Results are judged by the error text, the emitted events and the
 * captured log records.
 */
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

// Every project command refuses a project that is not open, and none of them
// starts an operation for it.
TEST_F(VcsCommandTest, EveryCommandRefusesAProjectThatIsNotOpen) {
  // Each case carries arguments that suit its command, because the error must be about the
  // project; a complaint about a missing argument would not contain the expected text.
  const json all = {{"mode", "all"}, {"excluded", json::array()}};
  const std::vector<std::pair<std::string, json>> cases = {
      {"commit", {{"message", "m"}, {"selection", all}}},
      {"commit_ignore_preflight", json::object()},
      {"vossel_sync_working_copy", json::object()},
      {"revert_files", {{"selection", all}}},
      {"restore_commit_files", {{"commitId", "HEAD"}, {"selection", all}, {"mode", "overwrite"}}},
      {"sync", {{"message", "m"}, {"selection", all}}},
      {"get_file_history", {{"path", "a.txt"}}},
      {"restore_file_version", {{"commitId", "HEAD"}, {"sourcePath", "a"}, {"targetPath", "a"}, {"mode", "overwrite"}}},
      {"push", json::object()},
      {"push_submodule", {{"path", "libs/a"}}},
      {"merge_or_rebase", json::object()},
      {"fetch", json::object()},
      {"create_tag", {{"name", "v1"}, {"commitId", "HEAD"}}},
      {"delete_tag", {{"name", "v1"}}},
      {"get_commit_info", {{"rev", "HEAD"}}},
      {"get_commit_offset", {{"commitSha", "HEAD"}, {"branchRef", "main"}}},
      {"stash_save", json::object()},
      {"stash_apply", {{"index", 0}}},
      {"stash_pop", {{"index", 0}}},
      {"stash_drop", {{"index", 0}}},
      {"stash_list", json::object()},
      {"get_stash_files", {{"index", 0}}},
      {"checkout_stash_files", {{"index", 0}, {"paths", {"a"}}}},
      {"lfs_files_in_unpushed_commits", {{"oids", {"ab"}}}},
      {"get_history_actions", {{"selected", {"a"}}}},
      {"dissolve_commits", {{"commitIds", {"a"}}}},
      {"undo_commits", {{"commitIds", {"a"}}, {"skipConfirm", true}}},
      {"checkout_commit", {{"commitId", "a"}, {"skipConfirm", true}}},
      {"remove_files_from_unpushed_commits", {{"paths", {"a"}}}},
      {"load_diff_content", {{"filename", "a"}, {"sides", {{{"rel_path", "a"}, {"fetch_rev", "HEAD"}}}}}},
      {"get_working_copy_file", {{"path", "a"}}},
      {"get_file_at_rev", {{"rev", "HEAD"}, {"path", "a"}}},
      {"resolve_ref", {{"rev", "HEAD"}}},
      {"resolve_conflict", {{"path", "a"}, {"resolution", "Ours"}}},
  };
  // The cases are const, so each one is copied before the project id is written into its
  // arguments.
  for (auto [command, args] : cases) {
    args["projectId"] = kClosedProject;
    auto text = h.error(command, args);
    EXPECT_NE(text.find(std::string("project ") + kClosedProject + " is not open"), std::string::npos)
        << command << ": " << text;
  }
  EXPECT_EQ(count_events("op:started"), 0u);
}

// Values that git would read as options are refused before git runs.
TEST_F(VcsCommandTest, OptionLikeValuesNeverReachGit) {
  const std::vector<std::pair<std::string, json>> cases = {
      {"create_tag", {{"name", "-f"}, {"commitId", "HEAD"}}},
      {"create_tag", {{"name", "v2"}, {"commitId", "--all"}}},
      {"delete_tag", {{"name", "--all"}}},
      {"get_file_at_rev", {{"rev", "-p"}, {"path", "README.md"}}},
      {"undo_commits", {{"commitIds", {"--abort"}}, {"skipConfirm", true}}},
      {"checkout_commit", {{"commitId", "-b"}, {"skipConfirm", true}}},
      {"restore_commit_files", {{"commitId", "--orphan"}, {"selection", {{"mode", "paths"}, {"paths", {"a"}}}}, {"mode", "overwrite"}}},
      {"restore_file_version", {{"commitId", "-x"}, {"sourcePath", "a"}, {"targetPath", "a"}, {"mode", "overwrite"}}},
      {"stash_apply", {{"index", 0}, {"stashId", "--all"}}},
  };
  for (auto [command, args] : cases) {
    args["projectId"] = kGitProject;
    auto text = h.error(command, args);
    // Either wording counts as a refusal. The command is added to the message, since a failure in
    // a loop would not show which case it was.
    EXPECT_TRUE(text.find("invalid") != std::string::npos || text.find("no longer") != std::string::npos)
        << command << ": " << text;
  }
  // An empty tag list shows that neither create_tag case got through. The event count covers the
  // whole table: of its nine cases, one may start an operation.
  EXPECT_EQ(git_line(clones.mine, {"tag"}), "");
  EXPECT_EQ(count_events("op:started"), 1u) << "only the stash apply reached its operation";
}

// A closed project is used on purpose: even a command refused at the start must leave a start
// record and an end record with the same id.
TEST_F(VcsCommandTest, OperationCommandsWriteTheCommandLog) {
  log_capture().clear();
  h.error("push", {{"projectId", kClosedProject}});
  std::vector<CapturedEvent> records;
  for (auto& e : log_capture().snapshot())
    if (e.target == "app" && e.field("cmd") == "push") records.push_back(e);
  // This must be an assert, because the lines below index both records.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].field("ev"), "start");
  EXPECT_EQ(records[0].field("id").size(), 6u);
  EXPECT_EQ(records[1].field("ev"), "end");
  EXPECT_EQ(records[1].field("outcome"), "fail");
  EXPECT_EQ(records[1].field("id"), records[0].field("id"));
  EXPECT_EQ(records[1].level, logging::Level::Warn);
}

// The commit gives the push something to send. The log is cleared after it, so the git runs of the
// setup cannot be counted.
TEST_F(VcsCommandTest, GitRunsOfACommandCarryItsLogId) {
  clones.commit(clones.mine, {{"a.txt", "a\n"}}, "local");
  log_capture().clear();
  h.ok("push", git_args());
  std::string id;
  std::size_t tied = 0;
  for (auto& e : log_capture().snapshot()) {
    if (e.target == "app" && e.field("cmd") == "push" && e.field("ev") == "start") id = e.field("id");
    // Git records count only once the id is known, so the test also relies on the start record
    // coming before the git runs of the push.
    if (e.target == "git" && !id.empty() && e.field("parent_id") == id) ++tied;
  }
  ASSERT_EQ(id.size(), 6u);
  EXPECT_GT(tied, 0u) << "the push's git runs name the command";
}

// The first operation is begun directly on the operations object, so the project is busy without a
// real command having to run alongside. The refusal must quote its title and must not emit a
// failure event, as the fetch never became an operation.
TEST_F(VcsCommandTest, ASecondOperationOfTheProjectIsRefused) {
  operations::OperationRecord running;
  running.kind = "clone";
  running.title = "Busy";
  running.project_id = kGitProject;
  auto busy = h.operations->begin(running);
  ASSERT_TRUE(busy);
  EXPECT_NE(h.error("fetch", git_args())
                .find("Another operation is running in this project (Busy). Try again when it has finished."),
            std::string::npos);
  EXPECT_EQ(count_events("op:failed"), 0u);
  h.operations->finish(**busy);
}

// A cancel is offered only where the work stops on it: one that is announced
// and then ignored would report a finished change as cancelled.
TEST_F(VcsCommandTest, OperationsOfferACancelOnlyWhereTheWorkStopsOnIt) {
  // The order of the cases matters: this change gives stash_save something to store, and that
  // stash is the index 0 which stash_apply then uses.
  write_file(clones.mine / "README.md", "changed\n");
  const struct {
    const char* command;
    json args;
    bool cancelable;
  } cases[] = {
      {"fetch", json::object(), true},
      {"stash_save", json::object(), false},
      {"stash_apply", {{"index", 0}}, false},
      {"create_tag", {{"name", "v1"}, {"commitId", "HEAD"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Events pile up over the cases, so the search starts at the count taken before the command.
    // Otherwise the second case would find the op:started of the first.
    const auto before = h.events().size();
    h.ok(c.command, git_args(c.args));
    const auto events = h.events();
    std::optional<json> started;
    for (std::size_t i = before; i < events.size() && !started; ++i)
      if (events[i].name == "op:started") started = events[i].payload;
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["kind"], c.command);
    EXPECT_EQ((*started)["cancelable"], c.cancelable);
  }
}

}  // namespace
}  // namespace tw2::commands::vcs::test
