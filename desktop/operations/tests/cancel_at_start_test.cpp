// Every cancellable Git operation, cancelled the moment it is registered, on
// a real repository with history: the command answers "cancelled" and the
// working copy and the repository are exactly as before.
#include <gtest/gtest.h>

#include <functional>

#include "bodies_fixture.hpp"
#include "tw2/git_service/actions/restore_from_commit.hpp"
#include "tw2/git_service/actions/revert_files.hpp"
#include "tw2/operations/checkout_operations.hpp"
#include "tw2/operations/commit_operation.hpp"
#include "tw2/operations/create_branch_operation.hpp"
#include "tw2/operations/merge_branch_operation.hpp"
#include "tw2/operations/merge_or_rebase_operation.hpp"
#include "tw2/operations/restore_operation.hpp"
#include "tw2/operations/revert_operation.hpp"
#include "tw2/operations/undo_operation.hpp"
#include "tw2/projects/flows/commit_first.hpp"

namespace tw2::operations::test {
namespace {

struct CancelAtStartTest : BodiesTest {
  fs::path root, other;
  std::string first_commit;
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
      if (cancel_on == "op:started") EXPECT_TRUE(h.operations->cancelling(id));
    };
  }

  // The program's own Git file actions, as the command layer installs them.
  void wire_real_git_file_actions() {
    const auto action_of = [](const OperationContext& context) {
      git_service::ActionContext action;
      action.cancel = context.token;
      action.progress = projects::flow_progress_relay(flow_context_of(context)).sender;
      return action;
    };
    env.git_restore_commit_files = [action_of](git_service::GitRepoService& service, const std::string& commit,
                                               const std::vector<std::string>& paths, const std::string& mode,
                                               OperationContext& context)
        -> std::expected<std::pair<std::uint64_t, std::uint64_t>, vcs::VcsError> {
      auto restored =
          git_service::restore_files_from_commit(service, action_of(context), commit, paths, mode == "keepOriginal");
      if (!restored) return std::unexpected(std::move(restored.error()));
      return std::pair{restored->restored, restored->skipped};
    };
    env.git_revert_files = [action_of](git_service::GitRepoService& service, const std::vector<std::string>& paths,
                                       OperationContext& context) -> std::expected<git::SubmoduleUpdateReport, vcs::VcsError> {
      auto reverted = git_service::revert_files_action(service, action_of(context), paths);
      if (!reverted) return std::unexpected(std::move(reverted.error()));
      git::SubmoduleUpdateReport report;
      for (auto& failure : *reverted) report.failed.push_back({failure.path, failure.reason});
      return report;
    };
  }

  // What an operation could change: refs, the current branch and commit,
  // operations in progress, the index and working tree, the stash.
  std::string snapshot() {
    std::string out = git_line(root, {"for-each-ref", "--format=%(refname) %(objectname)"}) + "\n";
    out += git_line(root, {"rev-parse", "--abbrev-ref", "HEAD"}) + " " + git_line(root, {"rev-parse", "HEAD"}) + "\n";
    for (const char* marker : {"MERGE_HEAD", "REVERT_HEAD", "CHERRY_PICK_HEAD", "rebase-merge", "rebase-apply"})
      if (fs::exists(root / ".git" / marker)) out += std::string(marker) + "\n";
    out += git_line(root, {"status", "--porcelain", "--untracked-files=all"}) + "\n";
    out += git_line(root, {"stash", "list"}) + "\n";
    for (const char* file : {"README.md", "notes.txt", "topic.txt", "upstream.txt", "draft.txt"})
      if (fs::exists(root / file)) out += std::string(file) + ": " + read_file(root / file);
    return out;
  }
};

struct CancelCase {
  const char* name;
  bool dirty;  // a changed tracked file and an untracked one before the operation
  std::function<std::optional<std::string>(CancelAtStartTest&)> run;  // the error text; none: it succeeded
};

template <typename T>
std::optional<std::string> error_of(const std::expected<T, std::string>& result) {
  if (result) return std::nullopt;
  return result.error();
}

TEST_F(CancelAtStartTest, EveryGitOperationLeavesTheRepositoryAsItWas) {
  const CancelCase cases[] = {
      {"commit", true,
       [](CancelAtStartTest& t) {
         CommitArgs a;
         a.project_id = kGitProject;
         a.message = "work";
         a.selection = SelectionAll{};
         return error_of(run_commit_command(t.env, a));
       }},
      {"merge_or_rebase", false,
       [](CancelAtStartTest& t) {
         MergeOrRebaseArgs a;
         a.project_id = kGitProject;
         return error_of(merge_or_rebase_operation(t.env, a));
       }},
      {"revert_files", true,
       [](CancelAtStartTest& t) {
         RevertFilesArgs a;
         a.project_id = kGitProject;
         a.selection = SelectionAll{};
         a.skip_confirm = true;
         return error_of(revert_files_operation(t.env, a));
       }},
      {"undo_commits", false,
       [](CancelAtStartTest& t) {
         UndoCommitsArgs a;
         a.project_id = kGitProject;
         a.commit_ids = {git_line(t.root, {"rev-parse", "HEAD"})};
         a.skip_confirm = true;
         return error_of(undo_commits_operation(t.env, a));
       }},
      {"checkout_branch", false,
       [](CancelAtStartTest& t) {
         CheckoutBranchArgs a;
         a.project_id = kGitProject;
         a.name = "topic";
         return error_of(checkout_branch_operation(t.env, a));
       }},
      {"checkout_commit", false,
       [](CancelAtStartTest& t) {
         CheckoutCommitArgs a;
         a.project_id = kGitProject;
         a.commit_id = t.first_commit;
         a.skip_confirm = true;
         return error_of(checkout_commit_operation(t.env, a));
       }},
      {"create_branch", false,
       [](CancelAtStartTest& t) {
         CreateBranchArgs a;
         a.project_id = kGitProject;
         a.name = "feature";
         a.checkout = true;
         a.publish = false;
         return error_of(create_branch(t.env, a));
       }},
      {"merge_branch", false,
       [](CancelAtStartTest& t) {
         MergeBranchArgs a;
         a.project_id = kGitProject;
         a.source = "topic";
         a.strategy = "merge";
         return error_of(merge_branch(t.env, a));
       }},
      {"restore_commit_files", false,
       [](CancelAtStartTest& t) {
         RestoreCommitFilesArgs a;
         a.project_id = kGitProject;
         a.commit_id = t.first_commit;
         a.selection = SelectionPaths{{"notes.txt"}};
         a.mode = "overwrite";
         return error_of(restore_commit_files_operation(t.env, a));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dirty) {
      write_file(root / "README.md", "edited\n");
      write_file(root / "draft.txt", "draft\n");
    }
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
