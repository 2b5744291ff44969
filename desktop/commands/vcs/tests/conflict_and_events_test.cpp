#include "tw2/commands/vcs/repo_merge_store.hpp"
#include "tw2/commands/vcs/vcs_events.hpp"
#include "tw2/merge_store/store_file.hpp"
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

TEST_F(VcsCommandTest, ResolveConflictKeepsTheChosenSide) {
  clones.incoming({{"README.md", "theirs\n"}}, "theirs");
  clones.commit(clones.mine, {{"README.md", "mine\n"}}, "mine");
  EXPECT_FALSE(git_run(clones.mine, {"merge", "origin/main"}).has_value()) << "the merge stops on the conflict";
  // The store the front end's refresh made when it showed the conflict.
  const fs::path store = clones.mine / ".git" / "tarnwick" / "merge-store.json";
  merge_store::StoreFile open_merge;
  open_merge.in_progress = git::in_progress_ops::Merge{"origin/main", "main", {"README.md"}};
  ASSERT_TRUE(merge_store::write_store_file(store, open_merge));
  EXPECT_EQ(h.error("resolve_conflict", git_args({{"path", "README.md"}, {"resolution", "ours"}})),
            "unknown resolution: ours");
  auto blobs = h.ok("resolve_conflict", git_args({{"path", "README.md"}, {"resolution", "Theirs"}, {"content", "unused"}}));
  EXPECT_TRUE(blobs["ours_oid"].is_string()) << blobs.dump();
  EXPECT_TRUE(blobs["theirs_oid"].is_string());
  EXPECT_EQ(read_file(clones.mine / "README.md"), "theirs\n");
  EXPECT_EQ(git_line(clones.mine, {"diff", "--name-only", "--diff-filter=U"}), "") << "no longer unmerged";
  EXPECT_EQ(count_events("op:finished"), 1u);
  // Recorded with its stage ids, so that it can be put back into conflict.
  auto recorded = merge_store::read_store_file(store)->conflict_set.at("README.md");
  EXPECT_EQ(recorded.ours_oid, blobs["ours_oid"].get<std::string>());
  EXPECT_EQ(recorded.theirs_oid, blobs["theirs_oid"].get<std::string>());
}

// A file saved in UTF-16 with its mark reads as text to the editor, which
// hands its edit back as text; the resolution is written in the file's own
// encoding, not as UTF-8 that changes every byte of it.
TEST_F(VcsCommandTest, AnEditedResolutionKeepsTheUtf16OfTheFile) {
  const auto utf16 = [](std::string_view mark, std::string_view text) {
    std::string out(mark);
    const bool big = mark == "\xFE\xFF";
    for (char ch : text) out += big ? std::string{'\0', ch} : std::string{ch, '\0'};
    return out;
  };
  const struct {
    const char* path;
    std::string_view mark;
  } cases[] = {{"little.txt", "\xFF\xFE"}, {"big.txt", "\xFE\xFF"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    clones.incoming({{k.path, utf16(k.mark, "their line\r\n")}}, std::string("theirs ") + k.path);
    clones.commit(clones.mine, {{k.path, utf16(k.mark, "my line\r\n")}}, std::string("mine ") + k.path);
    ASSERT_FALSE(git_run(clones.mine, {"merge", "origin/main"}).has_value()) << "the merge stops on the conflict";
    // As the page reads the file to edit it, and saves the edit.
    const json shown = h.ok("get_working_copy_file", git_args({{"path", k.path}}));
    ASSERT_EQ(shown["content"], "my line\r\n") << shown.dump();
    h.ok("resolve_conflict", git_args({{"path", k.path}, {"resolution", "Resolved"}, {"content", "both lines\r\n"}}));
    EXPECT_EQ(read_file(clones.mine / k.path), utf16(k.mark, "both lines\r\n"));
    EXPECT_EQ(git_line(clones.mine, {"diff", "--name-only", "--diff-filter=U"}), "") << "no longer unmerged";
    ASSERT_TRUE(git_run(clones.mine, {"commit", "-q", "--no-edit"}).has_value());
  }
}

// While the repository's state still comes from its cache, a resolution is
// refused with the state's text before git runs, the store is written or an
// operation starts; once loaded, the same call settles the file.
TEST_F(VcsCommandTest, ResolveConflictWaitsForTheStateToLoad) {
  clones.incoming({{"README.md", "theirs\n"}}, "theirs");
  clones.commit(clones.mine, {{"README.md", "mine\n"}}, "mine");
  EXPECT_FALSE(git_run(clones.mine, {"merge", "origin/main"}).has_value());
  const fs::path store = clones.mine / ".git" / "tarnwick" / "merge-store.json";
  merge_store::StoreFile open_merge;
  open_merge.in_progress = git::in_progress_ops::Merge{"origin/main", "main", {"README.md"}};
  ASSERT_TRUE(merge_store::write_store_file(store, open_merge));
  const auto stored = read_file(store);
  const auto conflicted = read_file(clones.mine / "README.md");
  auto handle = env->projects->resolve_project_repo(kGitProject, std::nullopt);
  ASSERT_TRUE(handle);

  handle->git->state().loading = true;
  for (const char* resolution : {"Ours", "Theirs", "Resolved"}) {
    SCOPED_TRACE(resolution);
    EXPECT_EQ(h.error("resolve_conflict", git_args({{"path", "README.md"}, {"resolution", resolution}})),
              "state not ready: still loading from cache");
    EXPECT_EQ(git_line(clones.mine, {"diff", "--name-only", "--diff-filter=U"}), "README.md") << "still unmerged";
    EXPECT_EQ(read_file(clones.mine / "README.md"), conflicted);
    EXPECT_EQ(read_file(store), stored);
  }
  EXPECT_EQ(count_events("op:started"), 0u);

  handle->git->state().loading = false;
  auto blobs = h.ok("resolve_conflict", git_args({{"path", "README.md"}, {"resolution", "Ours"}}));
  EXPECT_EQ(read_file(clones.mine / "README.md"), "mine\n");
  EXPECT_EQ(merge_store::read_store_file(store)->conflict_set.at("README.md").ours_oid,
            blobs["ours_oid"].get<std::string>());
}

// The resolution text comes first, then the project and its repository, then
// a running operation of the project, and only then the state's readiness.
TEST_F(VcsCommandTest, ResolveConflictChecksTheResolutionThenTheProjectThenRunningOperations) {
  EXPECT_EQ(h.error("resolve_conflict", {{"projectId", kClosedProject}, {"path", "README.md"}, {"resolution", "ours"}}),
            "unknown resolution: ours");
  EXPECT_EQ(h.error("resolve_conflict", {{"projectId", kClosedProject}, {"path", "README.md"}, {"resolution", "Ours"}}),
            std::string("project ") + kClosedProject + " is not open");
  operations::OperationRecord running;
  running.kind = "clone";
  running.title = "Busy";
  running.project_id = kGitProject;
  auto busy = h.operations->begin(running);
  ASSERT_TRUE(busy);
  auto handle = env->projects->resolve_project_repo(kGitProject, std::nullopt);
  ASSERT_TRUE(handle);
  handle->git->state().loading = true;
  const auto refused = operations::command_error_to_ipc_error(operations::CommandError(tw2::vcs::VcsError(
      tw2::vcs::vcs_errors::NothingToDo{operations::operation_conflict_text("Busy")})));
  EXPECT_EQ(h.error("resolve_conflict", git_args({{"path", "README.md"}, {"resolution", "ours"}})),
            "unknown resolution: ours");
  EXPECT_EQ(h.error("resolve_conflict", git_args({{"path", "README.md"}, {"resolution", "Ours"}})), refused);
  EXPECT_EQ(count_events("op:failed"), 0u);
  h.operations->finish(**busy);
  handle->git->state().loading = false;
}

// A git step that fails is replied as its display text; the operation still
// fails with the error object.
TEST_F(VcsCommandTest, ResolveConflictRepliesAFailedGitStepAsItsDisplayText) {
  const auto reply = h.error("resolve_conflict", git_args({{"path", "missing.txt"}, {"resolution", "Ours"}}));
  EXPECT_TRUE(reply.starts_with("command failed (exit ")) << reply;
  EXPECT_NE(reply.find("missing.txt"), std::string::npos) << reply;
  EXPECT_FALSE(json::parse(reply, nullptr, false).is_object()) << reply;
  EXPECT_EQ(count_events("op:failed"), 1u);
}

// The path is settled before the state is reloaded: when the reload fails,
// the command fails but the store still keeps the stage ids, so that the
// path can be put back into conflict.
TEST_F(VcsCommandTest, ResolveConflictKeepsTheStageIdsWhenTheReloadFails) {
  clones.incoming({{"README.md", "theirs\n"}}, "theirs");
  clones.commit(clones.mine, {{"README.md", "mine\n"}}, "mine");
  EXPECT_FALSE(git_run(clones.mine, {"merge", "origin/main"}).has_value());
  const fs::path store = clones.mine / ".git" / "tarnwick" / "merge-store.json";
  merge_store::StoreFile open_merge;
  open_merge.in_progress = git::in_progress_ops::Merge{"origin/main", "main", {"README.md"}};
  ASSERT_TRUE(merge_store::write_store_file(store, open_merge));
  const auto ours = git_line(clones.mine, {"rev-parse", ":2:README.md"});
  // A setting that only the status read refuses: checkout and add still work.
  ASSERT_TRUE(git_run(clones.mine, {"config", "status.showUntrackedFiles", "bogus"}).has_value());

  const auto reply = h.error("resolve_conflict", git_args({{"path", "README.md"}, {"resolution", "Ours"}}));
  EXPECT_NE(reply.find("showuntrackedfiles"), std::string::npos) << reply;
  EXPECT_EQ(read_file(clones.mine / "README.md"), "mine\n");
  EXPECT_EQ(git_line(clones.mine, {"diff", "--name-only", "--diff-filter=U"}), "") << "settled";
  const auto recorded = merge_store::read_store_file(store)->conflict_set;
  ASSERT_TRUE(recorded.contains("README.md"));
  EXPECT_EQ(recorded.at("README.md").ours_oid, ours);
}

TEST_F(VcsCommandTest, ResolveConflictWithMergedText) {
  clones.incoming({{"README.md", "theirs\n"}}, "theirs");
  clones.commit(clones.mine, {{"README.md", "mine\n"}}, "mine");
  EXPECT_FALSE(git_run(clones.mine, {"merge", "origin/main"}).has_value());
  h.ok("resolve_conflict", git_args({{"path", "README.md"}, {"resolution", "Resolved"}, {"content", "both\n"}}));
  EXPECT_EQ(read_file(clones.mine / "README.md"), "both\n");
}

TEST_F(VcsCommandTest, VosselSidesReplyThatTheyAreNotInThisBuild) {
  EXPECT_EQ(h.error("vossel_sync_working_copy", git_args()), std::string(kVosselOnlyText));
  EXPECT_EQ(h.error("vossel_sync_working_copy", {{"projectId", kClosedProject}}),
            std::string("project ") + kClosedProject + " is not open");
  EXPECT_NE(h.error("vossel_sync_working_copy", {{"projectId", kVosselProject}}).find(vossel_unavailable_text),
            std::string::npos);
  EXPECT_EQ(count_events("op:failed"), 1u) << "the operation ran and failed at the missing side";
  EXPECT_EQ(h.error("get_file_at_rev", {{"projectId", kVosselProject}, {"rev", "r1"}, {"path", "a.exr"}}),
            std::string(vossel_unavailable_text));
  EXPECT_EQ(h.error("get_history_actions", {{"projectId", kVosselProject}, {"selected", {"r1"}}}),
            std::string(vossel_unavailable_text));
}

TEST_F(VcsCommandTest, ServerConnectionEvents) {
  const std::pair<std::uint8_t, const char*> cases[] = {{0, "unknown"}, {1, "online"}, {2, "offline"}, {3, "authentication"}};
  for (const auto& [state, name] : cases) emit_server_connection_state(h.context, kVosselProject, state);
  auto events = h.events();
  ASSERT_EQ(events.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i].name, "vossel-server-connection");
    EXPECT_EQ(events[i].payload, json({{"projectId", kVosselProject}, {"state", cases[i].second}}));
  }
}

TEST_F(VcsCommandTest, StateEventsNameOnlyTheProjectAndRepository) {
  write_file(clones.mine / "a.txt", "a\n");
  h.ok("commit", git_args({{"message", "m"}, {"selection", {{"mode", "all"}, {"excluded", json::array()}}}}));
  bool seen = false;
  for (const auto& e : h.events())
    if (e.name.starts_with("vcs://state/")) {
      seen = true;
      EXPECT_EQ(e.payload, json({{"projectId", kGitProject}, {"repo", ""}})) << e.name;
    }
  EXPECT_TRUE(seen);
}

// A Vossel project's store lies under its root; once the project is closed
// there is no root, and no store.
TEST_F(VcsCommandTest, AVosselStoreNeedsTheProjectStillOpen) {
  operations::RepoHandle repo;
  repo.kind = ProjectKind::Vossel;
  repo.project_id = kVosselProject;
  EXPECT_EQ(locate_repo_merge_store(*env, repo),
            clones.tmp.path() / "film" / ".vossel" / "tarnwick" / "merge-store.json");
  repo.project_id = kClosedProject;
  auto closed = locate_repo_merge_store(*env, repo);
  ASSERT_FALSE(closed) << *closed;
  EXPECT_EQ(closed.error(), "project " + std::string(kClosedProject) + " is not open");
}

}  // namespace
}  // namespace tw2::commands::vcs::test
