#include <algorithm>

#include <gtest/gtest.h>

#include "nested_fixture.hpp"
#include "service_fixture.hpp"
#include "tw2/git_service/actions/submodule_actions.hpp"
#include "tw2/git_service/submodule_steps.hpp"

namespace tw2::git_service::test {
namespace {

namespace ve = vcs::vcs_errors;

TEST(SubmoduleActions, RefusalsChangeNothingAndChangesReload) {
  const auto& shared = shared_nested();
  const fs::path work = clone_nested(shared.project, "service-submodule-actions");
  const fs::path mid = work / "libs" / "mid";
  auto events = std::make_shared<PublishedEvents>();
  auto service = make_service(work, events);
  const vcs::CancellationToken cancel;

  for (const char* path : {"../x", "/abs", "libs/none"}) {
    auto refused = disconnect_submodule_action(*service, path, cancel);
    ASSERT_FALSE(refused) << path;
    EXPECT_TRUE(refused.error().is<ve::NothingToDo>()) << path;
  }
  for (const char* path : {"libs/none", "libs\\none"})
    EXPECT_EQ(resolve_project_submodule(*service, path).error().user_message(),
              "libs/none is not a submodule of this project.")
        << path;

  // Local work in the submodule: refused, every file and commit kept, no reload.
  write_file(mid / "draft.txt", "mine");
  const std::string before = snapshot_work(work);
  auto dirty = disconnect_submodule_action(*service, "libs/mid", cancel);
  ASSERT_FALSE(dirty);
  EXPECT_TRUE(dirty.error().is<ve::NothingToDo>());
  EXPECT_EQ(snapshot_work(work), before);
  EXPECT_TRUE(events->take().empty());
  fs::remove(mid / "draft.txt");

  // Already at the recorded commit: an empty report.
  auto update = update_submodule_action(*service, "libs/mid", git::ProgressRelay{});
  ASSERT_TRUE(update) << update.error().display();
  EXPECT_TRUE(update->empty());

  auto disconnected = disconnect_submodule_action(*service, "libs/mid", cancel);
  ASSERT_TRUE(disconnected) << disconnected.error().display();
  EXPECT_FALSE(fs::exists(mid / ".git"));
  EXPECT_EQ(git_line(work, {"config", "--get", "submodule.libs/mid.active"}), "false");
  EXPECT_TRUE(service->state().changes.is_loaded());
  EXPECT_TRUE(service->state().tree.is_loaded());

  auto back = checkout_submodule_folder_action(*service, "libs/mid", git::ProgressRelay{});
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(back->failed.empty());
  EXPECT_TRUE(fs::exists(mid / "mid.txt"));
  EXPECT_TRUE(fs::exists(mid / "deps" / "leaf" / "leaf.txt"));

  auto cleared = clear_submodule_folder_action(*service, "libs/mid/deps/leaf", cancel);
  EXPECT_FALSE(cleared);  // declared by mid, not by this repository
  auto mid_service = make_service(mid);
  cleared = clear_submodule_folder_action(*mid_service, "deps/leaf", cancel);
  ASSERT_TRUE(cleared) << cleared.error().display();
  EXPECT_EQ(git_line(mid / "deps" / "leaf", {"sparse-checkout", "list"}), ".tw");
  EXPECT_EQ(git_line(mid / "deps" / "leaf", {"config", "--get", "core.sparseCheckout"}), "true");
}

// Refusals and a submodule already in place leave everything as it was, so
// nothing is read again or published.
TEST(SubmoduleActions, UpdateReadsTheStateAgainOnlyAfterAMove) {
  const fs::path work = clone_nested(shared_nested().project, "service-submodule-update");
  const fs::path mid = work / "libs" / "mid";
  auto events = std::make_shared<PublishedEvents>();
  auto service = make_service(work, events);

  auto in_place = update_submodule_action(*service, "libs/mid", git::ProgressRelay{});
  ASSERT_TRUE(in_place) << in_place.error().display();
  EXPECT_TRUE(in_place->empty());
  EXPECT_TRUE(events->take().empty());

  write_file(mid / "ahead.txt", "a");
  const std::string ahead = commit_all(mid, "ahead");
  write_file(mid / "mid.txt", "edited");
  auto dirty = update_submodule_action(*service, "libs/mid", git::ProgressRelay{});
  ASSERT_FALSE(dirty);
  EXPECT_NE(dirty.error().display().find("submodule libs/mid has local changes"), std::string::npos)
      << dirty.error().display();
  EXPECT_TRUE(events->take().empty());

  git_ok(mid, {"checkout", "-q", "--", "mid.txt"});
  auto ahead_refused = update_submodule_action(*service, "libs/mid", git::ProgressRelay{});
  ASSERT_FALSE(ahead_refused);
  EXPECT_EQ(ahead_refused.error().user_message(),
            "mid has commits that are not part of the recorded version. Merge in mid first.");
  EXPECT_TRUE(events->take().empty());
  EXPECT_FALSE(service->state().changes.is_loaded());
  EXPECT_FALSE(service->state().tree.is_loaded());
  EXPECT_EQ(git_line(mid, {"rev-parse", "HEAD"}), ahead);

  // A move does read the state again.
  git_ok(mid, {"reset", "-q", "--hard", "HEAD~1"});
  git_ok(work, {"-c", "submodule.recurse=false", "reset", "-q", "--hard", shared_nested().moves.s2});
  auto moved = update_submodule_action(*service, "libs/mid", git::ProgressRelay{});
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(git_line(mid, {"rev-parse", "HEAD"}), shared_nested().moves.m2);
  EXPECT_FALSE(events->take().empty());
  EXPECT_TRUE(service->state().changes.is_loaded());
}

// A .gitmodules git cannot read ends both actions before anything changed:
// nothing is read again.
TEST(SubmoduleActions, AFailedListingEndsTheActionWithoutAReload) {
  const fs::path work = clone_nested(shared_nested().project, "service-submodule-unreadable");
  write_file(work / ".gitmodules", "[submodule \"libs/mid\"\n\tpath = libs/mid\n");
  auto service = make_service(work);
  auto disconnected = disconnect_submodule_action(*service, "libs/mid", vcs::CancellationToken());
  ASSERT_FALSE(disconnected);
  EXPECT_FALSE(disconnected.error().is<ve::NothingToDo>()) << disconnected.error().display();
  auto cleared = clear_submodule_folder_action(*service, "libs/mid", vcs::CancellationToken());
  ASSERT_FALSE(cleared);
  EXPECT_FALSE(cleared.error().is<ve::NothingToDo>()) << cleared.error().display();
  EXPECT_FALSE(service->state().changes.is_loaded());
  EXPECT_FALSE(service->state().tree.is_loaded());
  EXPECT_TRUE(fs::exists(work / "libs" / "mid" / ".git"));
}

// A lost-work check that fails (here cancelled before it reads anything) ends
// the disconnect before any change: nothing is read again. A cancellation
// met after the checks does reload.
TEST(SubmoduleActions, AFailedLostWorkCheckEndsTheDisconnectWithoutAReload) {
  const fs::path work = clone_nested(shared_nested().project, "service-submodule-check-cancelled");
  const fs::path mid = work / "libs" / "mid";
  vcs::CancellationToken cancelled;
  cancelled.cancel();

  auto events = std::make_shared<PublishedEvents>();
  auto service = make_service(work, events);
  auto checked = disconnect_submodule_action(*service, "libs/mid", cancelled);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().is<ve::Cancelled>()) << checked.error().display();
  EXPECT_TRUE(events->take().empty());
  EXPECT_FALSE(service->state().changes.is_loaded());
  EXPECT_FALSE(service->state().tree.is_loaded());
  EXPECT_TRUE(fs::exists(mid / ".git"));

  ASSERT_TRUE(disconnect_submodule_action(*service, "libs/mid", vcs::CancellationToken()));
  ASSERT_FALSE(fs::exists(mid / ".git"));
  // Not downloaded: no check runs, the cancellation ends the changes.
  auto fresh = make_service(work);
  auto stopped = disconnect_submodule_action(*fresh, "libs/mid", cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is<ve::Cancelled>()) << stopped.error().display();
  EXPECT_TRUE(fresh->state().changes.is_loaded());
  EXPECT_TRUE(fresh->state().tree.is_loaded());
}

// A reset to the commit HEAD already names still throws away local changes:
// the changes and the tree are read again as after any other checkout.
TEST(CheckoutCommitAction, ResetToTheCurrentCommitReadsTheChangesAgain) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  const std::string head = git_line(repo, {"rev-parse", "HEAD"});
  write_file(repo / "README.md", "edited");
  auto events = std::make_shared<PublishedEvents>();
  auto service = make_service(repo, events);
  auto checked = checkout_commit_action(*service, head, git::ProgressRelay{});
  ASSERT_TRUE(checked) << checked.error().display();
  EXPECT_NE(read_file(repo / "README.md"), "edited");
  const auto published = events->take();
  for (const char* slice : {"vcs://state/changes", "vcs://state/tree"})
    EXPECT_NE(std::find(published.begin(), published.end(), slice), published.end()) << slice;
  EXPECT_TRUE(service->state().changes.is_loaded());
}

// The merge dropped every submodule and the base's .gitmodules cannot be
// read: the pass must not answer that there was nothing to follow.
TEST(SubmoduleSteps, AnUnreadBaseGitmodulesFailsThePassAfterAMerge) {
  TempDir tmp;
  const fs::path lib_url = make_bare_clone(make_repo(tmp.path() / "lib"), tmp.path() / "lib.git");
  const fs::path repo = make_repo(tmp.path() / "repo");
  git_ok(repo, {"submodule", "add", "-q", lib_url.string(), "libs/lib"});
  commit_all(repo, "a submodule");
  const std::string base = git_line(repo, {"rev-parse", "HEAD"});
  git_ok(repo, {"rm", "-q", "libs/lib"});
  git_ok(repo, {"rm", "-q", "-f", ".gitmodules"});
  commit_all(repo, "no submodules");
  const fs::path wrapper = tmp.path() / "git";
  write_file(wrapper, "#!/bin/sh\ncase \"$*\" in\n  *\"--blob " + base + ":.gitmodules\"*) echo 'error: cannot "
                      "read .gitmodules' >&2; exit 3;;\nesac\nexec '" + git_config()->git_path.string() + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  auto config = std::make_shared<git::GitRunnerConfig>(*git_config());
  config->git_path = wrapper;
  GitRepoService failing(repo, git::GitRunnerHandles::create(config));
  auto unread = update_submodules_after_merge(failing, base, git::ProgressRelay{});
  ASSERT_FALSE(unread) << "a pass that read nothing answered success";
  EXPECT_NE(unread.error().display().find("cannot read .gitmodules"), std::string::npos) << unread.error().display();
  auto read = update_submodules_after_merge(*make_service(repo), base, git::ProgressRelay{});
  EXPECT_TRUE(read) << read.error().display();
}

// Planning a switch looks for changes in each submodule it will move; the
// person's own git in that submodule meanwhile is not locked out.
TEST(SubmoduleActions, PlanningASwitchDoesNotLockThePersonsGitOutOfASubmodule) {
  const auto& shared = shared_nested();
  const fs::path work = clone_nested(shared.project, "service-plan-persons-add");
  const PersonsAddDuringStatus person(shared.project.root / "service-plan-persons-add-git", work / "libs/mid",
                                      work / "libs/mid/deps/leaf");
  GitRepoService service(work, git::GitRunnerHandles::create(person.config));
  EXPECT_EQ(plan_submodule_checkout(service, "origin/next"),
            (std::vector<PlannedSubmodule>{{"libs/mid", shared.moves.m2, true}}));
  const std::string statuses = person.exit_statuses();
  EXPECT_FALSE(statuses.empty()) << "no status looked into the nested submodule";
  EXPECT_EQ(statuses.find_first_not_of("0\n"), std::string::npos) << statuses;
}

}  // namespace
}  // namespace tw2::git_service::test
