#include <gtest/gtest.h>

#include "nested_fixture.hpp"
#include "service_fixture.hpp"
#include "tw2/git_service/actions/submodule_actions.hpp"

namespace tw2::git_service::test {
namespace {

namespace ve = vcs::vcs_errors;

std::string refusal_text(const git::GitExpected<void>& result) {
  if (result) return "<succeeded>";
  if (!result.error().is<ve::NothingToDo>()) return "<other: " + result.error().display() + ">";
  return result.error().user_message();
}

TEST(SubmoduleChanges, PasswordsInUrls) {
  struct Case {
    const char* url;
    bool password;
  } cases[] = {
      {"https://user:secret@host/repo.git", true},
      {"ssh+git://a:b@host:22/x", true},
      {"https://user@host/repo.git", false},
      {"https://host/repo.git?x=a:b@c", false},
      {"git@host:group/repo.git", false},
      {"my scheme://a:b@host/x", false},
      {"https://host:443/repo.git", false},
  };
  for (const auto& c : cases) EXPECT_EQ(submodule_url_has_password(c.url), c.password) << c.url;
}

TEST(SubmoduleChanges, SparseChoiceFollowsTheOwnersPatterns) {
  const std::vector<std::string> libs{"libs/"};
  EXPECT_FALSE(connect_sparse_by_patterns("libs/a", libs));
  EXPECT_TRUE(connect_sparse_by_patterns("tools/a", libs));
  EXPECT_TRUE(connect_sparse_by_patterns("libsa/b", libs));
  EXPECT_FALSE(connect_sparse_by_patterns("libs", libs));
  EXPECT_FALSE(connect_sparse_by_patterns("anything", {}));
  EXPECT_TRUE(connect_sparse_by_patterns("x", {""}));
}

TEST(SubmoduleChanges, AddRefusesInOrderBeforeAnyGitRun) {
  const auto& shared = shared_nested();
  const fs::path work = clone_nested(shared.project, "service-submodule-add-refusals");
  auto service = make_service(work);
  const std::string before = snapshot_work(work);
  const std::string leaf = shared.project.leaf_bare.string();
  struct Case {
    std::string url, path, expected;
  } cases[] = {
      {" \t\xE2\x80\x83 ", "vendor/x", "Enter the repository URL."},
      {"https://me:pw@example.invalid/x.git", "vendor/x",
       "Enter the URL without a password. Tarnwick asks for your sign-in when it needs it."},
      {leaf, "../x", "Choose a folder inside the project."},
      {leaf, "/x", "Choose a folder inside the project."},
      {leaf, "a:b", "Choose a folder inside the project."},
      {leaf, "sub/.GIT", "Choose a folder inside the project."},
      {leaf, "sub/.git/", "Choose a folder inside the project."},
      {leaf, "sub\\.Git\\.", "Choose a folder inside the project."},
      {leaf, ".git/x", "Choose a folder inside the project."},
      {leaf, ".Git\\modules\\x", "Choose a folder inside the project."},
      {leaf, "vendor/.git//x", "Choose a folder inside the project."},
      {leaf, "art", "art already exists and is not empty."},
      {leaf, "libs/mid/extra", "libs/mid/extra is inside the submodule mid. Choose a folder outside it."},
      {leaf, "libs//mid/extra", "libs//mid/extra is inside the submodule mid. Choose a folder outside it."},
      {leaf, "libs/./mid/x", "libs/./mid/x is inside the submodule mid. Choose a folder outside it."},
      {leaf, "libs\\mid\\x", "libs/mid/x is inside the submodule mid. Choose a folder outside it."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal_text(add_submodule_action(*service, c.url, c.path, false, git::ProgressRelay{})), c.expected)
        << c.url << " " << c.path;
  // A user name without a password, and a neighbour of the submodule's
  // folder, pass the checks and reach git, which cannot find the remote.
  for (auto [url, path] : {std::pair{"https://me@127.0.0.1:9/none.git", "libs/midx"},
                           std::pair{"nobody@127.0.0.1:none.git", "vendor/y"}}) {
    auto asked = add_submodule_action(*service, url, path, false, git::ProgressRelay{});
    ASSERT_FALSE(asked) << url;
    EXPECT_FALSE(asked.error().is<ve::NothingToDo>()) << asked.error().display();
  }
  EXPECT_EQ(snapshot_work(work), before);
}

TEST(SubmoduleChanges, AddThenRemoveLeavesNoTrace) {
  const auto& shared = shared_nested();
  const fs::path work = clone_nested(shared.project, "service-submodule-add-remove");
  auto events = std::make_shared<PublishedEvents>();
  auto service = make_service(work, events);
  const std::string url = "  " + shared.project.leaf_bare.string() + "\n";

  auto added = add_submodule_action(*service, url, "vendor/leaf", true, git::ProgressRelay{});
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_TRUE(fs::exists(work / "vendor" / "leaf" / "leaf.txt"));
  EXPECT_EQ(git_line(work, {"config", "-f", ".gitmodules", "--get", "submodule.vendor/leaf.path"}), "vendor/leaf");
  EXPECT_EQ(git_line(work, {"config", "-f", ".gitmodules", "--get", "submodule.vendor/leaf.url"}),
            shared.project.leaf_bare.string());
  EXPECT_TRUE(service->state().changes.is_loaded());
  EXPECT_TRUE(service->state().tree.is_loaded());
  EXPECT_FALSE(events->take().empty());

  // A folder that now holds something refuses a second add.
  EXPECT_EQ(refusal_text(add_submodule_action(*service, url, "vendor/leaf", false, git::ProgressRelay{})),
            "vendor/leaf already exists and is not empty.");

  // Local work in the submodule blocks its removal.
  write_file(work / "vendor" / "leaf" / "draft.txt", "mine");
  auto blocked = remove_submodule_action(*service, "vendor/leaf", git::ProgressRelay{});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is<ve::NothingToDo>());
  EXPECT_TRUE(fs::exists(work / "vendor" / "leaf" / "draft.txt"));
  fs::remove(work / "vendor" / "leaf" / "draft.txt");

  // A cancelled removal runs nothing.
  git::ProgressRelay cancelled;
  cancelled.cancel.cancel();
  auto stopped = remove_submodule_action(*service, "vendor/leaf", cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is<ve::Cancelled>());
  EXPECT_TRUE(fs::exists(work / "vendor" / "leaf" / "leaf.txt"));

  auto removed = remove_submodule_action(*service, "vendor/leaf", git::ProgressRelay{});
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_FALSE(fs::exists(work / "vendor" / "leaf"));
  EXPECT_FALSE(fs::exists(work / ".git" / "modules" / "vendor" / "leaf"));
  EXPECT_EQ(git_line(work, {"ls-files", "--", "vendor"}), "");
  EXPECT_FALSE(git_run(work, {"config", "-f", ".gitmodules", "--get-regexp", "^submodule\\.vendor"}));
  EXPECT_EQ(resolve_project_submodule(*service, "vendor/leaf").error().user_message(),
            "vendor/leaf is not a submodule of this project.");
}

// A backslash is a file-name character here: the removal names the
// submodule to git as it was declared.
TEST(SubmoduleChanges, RemoveTakesABackslashInThePathLiterally) {
  const auto& shared = shared_nested();
  const fs::path work = clone_nested(shared.project, "service-submodule-remove-backslash");
  git_ok(work, {"submodule", "add", "-q", shared.project.leaf_bare.string(), "x\\y"});
  commit_all(work, "add x\\y");
  auto service = make_service(work);

  auto removed = remove_submodule_action(*service, "x\\y", git::ProgressRelay{});
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_FALSE(fs::exists(work / "x\\y"));
  EXPECT_FALSE(fs::exists(work / ".git" / "modules" / "x\\y"));
  EXPECT_EQ(git_line(work, {"ls-files", "--", ":(literal)x\\y"}), "");
  EXPECT_TRUE(fs::exists(work / "libs" / "mid" / ".git"));
}

TEST(SubmoduleChanges, ANestedRepositorysSubmoduleIsNotRemovedFromTheProject) {
  const auto& shared = shared_nested();
  const fs::path work = clone_nested(shared.project, "service-submodule-remove-nested");
  auto service = make_service(work);
  const std::string before = snapshot_work(work);
  EXPECT_EQ(refusal_text(remove_submodule_action(*service, "libs/mid/deps/leaf", git::ProgressRelay{})),
            "Only submodules of the project itself can be removed.");
  EXPECT_EQ(refusal_text(remove_submodule_action(*service, "libs/mid/deps/none", git::ProgressRelay{})),
            "libs/mid/deps/none is not a submodule of this project.");
  EXPECT_EQ(snapshot_work(work), before);
}

TEST(SubmoduleChanges, AddWidensASparseViewThatLeavesTheFolderOut) {
  const auto& shared = shared_nested();
  const fs::path work = clone_nested(shared.project, "service-submodule-add-sparse");
  git_ok(work, {"sparse-checkout", "set", "--cone", "art"});
  auto service = make_service(work);
  auto added = add_submodule_action(*service, shared.project.leaf_bare.string(), "vendor/leaf", false,
                                    git::ProgressRelay{});
  ASSERT_TRUE(added) << added.error().display();
  const std::string listed = git_line(work, {"sparse-checkout", "list"});
  EXPECT_NE(listed.find("art"), std::string::npos) << listed;
  EXPECT_NE(listed.find("vendor/leaf"), std::string::npos) << listed;
  EXPECT_TRUE(fs::exists(work / "vendor" / "leaf" / "leaf.txt"));
  EXPECT_TRUE(service->state().sparse.is_loaded());
}

TEST(SubmoduleChanges, RemoveRefusesAFolderWithForeignFiles) {
  const auto& shared = shared_nested();
  const fs::path work = clone_nested(shared.project, "service-submodule-remove-foreign");
  auto service = make_service(work);
  const fs::path mid = work / "libs" / "mid";
  ASSERT_TRUE(disconnect_submodule_action(*service, "libs/mid", vcs::CancellationToken()));
  ASSERT_FALSE(fs::exists(mid / ".git"));
  write_file(mid / "notes.txt", "not the submodule's");
  const std::string before = snapshot_work(work);
  EXPECT_EQ(refusal_text(remove_submodule_action(*service, "libs/mid", git::ProgressRelay{})),
            "mid's folder holds files that are not part of the submodule. Move them somewhere else first.");
  EXPECT_EQ(snapshot_work(work), before);
  EXPECT_TRUE(service->state().changes.is_loaded());  // the refresh ran anyway

  fs::remove(mid / "notes.txt");
  auto removed = remove_submodule_action(*service, "libs/mid", git::ProgressRelay{});
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(git_line(work, {"ls-files", "--", "libs"}), "");
}

TEST(SubmoduleChanges, ConnectFullSparseAndAlreadyConnected) {
  const auto& shared = shared_nested();
  const fs::path work = clone_nested(shared.project, "service-submodule-connect");
  auto service = make_service(work);
  const fs::path mid = work / "libs" / "mid";

  EXPECT_EQ(refusal_text([&]() -> git::GitExpected<void> {
              auto r = connect_submodule_action(*service, "libs/mid", std::nullopt, git::ProgressRelay{});
              if (!r) return std::unexpected(r.error());
              return {};
            }()),
            "mid is already connected.");

  ASSERT_TRUE(disconnect_submodule_action(*service, "libs/mid", vcs::CancellationToken()));
  EXPECT_EQ(git_line(work, {"config", "--get", "submodule.libs/mid.active"}), "false");
  auto full = connect_submodule_action(*service, "libs/mid", false, git::ProgressRelay{});
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_TRUE(full->failed.empty());
  EXPECT_TRUE(fs::exists(mid / "mid.txt"));
  EXPECT_EQ(git_run(work, {"config", "--get", "submodule.libs/mid.active"}).has_value(), false);  // unset

  ASSERT_TRUE(disconnect_submodule_action(*service, "libs/mid", vcs::CancellationToken()));
  // A key written twice is unset whole.
  git_ok(work, {"config", "--add", "submodule.libs/mid.active", "false"});
  auto sparse = connect_submodule_action(*service, "libs/mid", true, git::ProgressRelay{});
  ASSERT_TRUE(sparse) << sparse.error().display();
  EXPECT_FALSE(git_run(work, {"config", "--get-all", "submodule.libs/mid.active"}).has_value());
  EXPECT_TRUE(fs::exists(mid / ".git"));
  EXPECT_EQ(git_line(mid, {"config", "--get", "core.sparseCheckout"}), "true");
  EXPECT_EQ(git_line(mid, {"sparse-checkout", "list"}), ".tw");
}

TEST(SubmoduleChanges, HeadMoveUpdateNeverFails) {
  const auto& shared = shared_nested();
  const fs::path work = clone_nested(shared.project, "service-submodule-head-move");
  auto service = make_service(work);
  EXPECT_TRUE(update_submodules_after_head_move(*service, std::nullopt, git::ProgressRelay{}).empty());
  auto report = update_submodules_after_head_move(*service, std::string(40, '0'), git::ProgressRelay{});
  ASSERT_EQ(report.failed.size(), 1U);
  EXPECT_EQ(report.failed[0].path, "");
  EXPECT_FALSE(report.failed[0].error.empty());
  // At the recorded commits already: nothing to report.
  const std::string head = git_line(work, {"rev-parse", "HEAD"});
  EXPECT_TRUE(update_and_forget_submodules(*service, head, head, git::ProgressRelay{}).empty());
}

}  // namespace
}  // namespace tw2::git_service::test
