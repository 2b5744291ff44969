// Every cancellable Git operation, cancelled the moment it is registered, on
// a real repository with history: the command answers "cancelled" and the
// working copy and the repository are exactly as before.
#include "git_cancel_fixture.hpp"

namespace tw2::operations::test {
namespace {

struct CancelAtStartTest : GitCancelBase {
  std::vector<std::string> cancelled_ids;
  std::string cancel_on = "op:started";

  void SetUp() override {
    const fs::path seed = make_repo(tmp.path() / "seed");
    write_file(seed / "notes.txt", "one\n");
    first_commit = commit_all(seed, "notes");
    write_file(seed / "notes.txt", "two\n");
    commit_all(seed, "notes again");
    const fs::path bare = make_bare_clone(seed, tmp.path() / "origin.git");
    root = tmp.path() / "work";
    other = tmp.path() / "other";
    git_ok(tmp.path(), {"clone", "-q", bare.string(), root.string()});
    git_ok(tmp.path(), {"clone", "-q", bare.string(), other.string()});
    first_commit = git_line(root, {"rev-parse", "HEAD~1"});
    // Work to merge: a branch of its own and an upstream commit already fetched.
    git_ok(root, {"checkout", "-q", "-b", "topic"});
    write_file(root / "topic.txt", "topic\n");
    commit_all(root, "topic");
    git_ok(root, {"checkout", "-q", "main"});
    write_file(other / "upstream.txt", "upstream\n");
    commit_all(other, "upstream");
    git_ok(other, {"push", "-q", "origin", "main"});
    git_ok(root, {"fetch", "-q"});
    repos->add_git(kGitProject, "", root);
    wire_real_git_file_actions();

    // Cancels each operation as soon as it is announced (or, with
    // `cancel_on`, at its first event of that name).
    auto deliver = h.context.emit;
    h.context.emit = [this, deliver](const std::string& name, const nlohmann::json& payload,
                                     std::optional<std::string> window) {
      deliver(name, payload, window);
      if (name != cancel_on || !cancelled_ids.empty()) return;
      const std::string id = payload["id"];
      cancelled_ids.push_back(id);
      EXPECT_TRUE(h.operations->cancel(id)) << payload.dump();
      if (cancel_on == "op:started") {
        EXPECT_TRUE(h.operations->cancelling(id));
      }
    };
  }
};

TEST_F(CancelAtStartTest, EveryGitOperationLeavesTheRepositoryAsItWas) {
  const auto cases = git_cancel_cases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dirty) make_cancel_case_dirty(root);
    ASSERT_TRUE(projects::rescan_changes_state(*repos->projects[kGitProject][""].git, {}));
    const std::string before = snapshot();
    const std::size_t events_before = op_events().size();
    cancelled_ids.clear();

    const auto error = c.run(*this);
    ASSERT_EQ(cancelled_ids.size(), 1u) << "the operation was registered once";
    if (!error) {
      ADD_FAILURE() << "a cancelled operation reported success";
    } else {
      const auto reply = nlohmann::json::parse(*error, nullptr, false);
      EXPECT_TRUE(reply.is_object() && reply.value("category", "") == "cancelled") << *error;
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(repos->reconciled, 0) << "submodules are reconciled only after a write that went through";
    EXPECT_TRUE(h.operations->list().empty()) << "the entry goes when the body has ended";
    // Progress may come between (the body marking a step it cannot stop); the ends may not.
    std::vector<std::string> ends;
    const auto events = op_events();
    for (auto e = events.begin() + static_cast<std::ptrdiff_t>(events_before); e != events.end(); ++e)
      if (*e != "op:progress") ends.push_back(*e);
    EXPECT_EQ(ends, (std::vector<std::string>{"op:started", "op:cancelled", "op:failed"}));

    git_ok(root, {"reset", "-q", "--hard"});
    git_ok(root, {"clean", "-q", "-fd"});
  }
}

// Cancelled while it runs (at its first progress event, whenever the relay
// delivers it): a commit either goes through whole or leaves everything as it
// was, and its answer says which.
TEST_F(CancelAtStartTest, ACommitCancelledWhileItRunsIsWholeOrNotAtAll) {
  cancel_on = "op:progress";
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    write_file(root / "README.md", "edited " + std::to_string(round) + "\n");
    write_file(root / "draft.txt", "draft " + std::to_string(round) + "\n");
    ASSERT_TRUE(projects::rescan_changes_state(*repos->projects[kGitProject][""].git, {}));
    const std::string before = snapshot();
    const std::string head = git_line(root, {"rev-parse", "HEAD"});
    cancelled_ids.clear();
    CommitArgs a;
    a.project_id = kGitProject;
    a.message = "work";
    a.selection = SelectionAll{};
    auto done = run_commit_command(env, a);
    if (done) {
      EXPECT_EQ(git_line(root, {"rev-parse", "HEAD~1"}), head);
      EXPECT_EQ(git_line(root, {"status", "--porcelain", "--untracked-files=all"}), "");
      EXPECT_EQ(git_line(root, {"show", "HEAD:draft.txt"}), "draft " + std::to_string(round));
    } else {
      const auto reply = nlohmann::json::parse(done.error(), nullptr, false);
      EXPECT_TRUE(reply.is_object() && reply.value("category", "") == "cancelled") << done.error();
      EXPECT_EQ(snapshot(), before);
    }
    EXPECT_TRUE(h.operations->list().empty());
  }
}

}  // namespace
}  // namespace tw2::operations::test
