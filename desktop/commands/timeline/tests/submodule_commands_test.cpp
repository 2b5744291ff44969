#include <gtest/gtest.h>

#include <functional>

#include "timeline_fixture.hpp"
#include "tw2/commands/timeline/submodules.hpp"

namespace tw2::commands::timeline::test {
namespace {

using Strings = std::vector<std::string>;

TEST(SubmoduleRules, FolderNamesAndPasswords) {
  EXPECT_EQ(submodule_folder_name("modules/art"), "art");
  EXPECT_EQ(submodule_folder_name("modules\\art"), "art");
  EXPECT_EQ(submodule_folder_name("art"), "art");
  EXPECT_EQ(submodule_folder_name("a/lib/"), "a/lib/");
  EXPECT_TRUE(url_carries_password("https://me:secret@host/x.git"));
  EXPECT_FALSE(url_carries_password("https://me@host/x.git"));
  EXPECT_FALSE(url_carries_password("git@host:x.git"));
  EXPECT_FALSE(url_carries_password("https://host/a:b@c"));
}

// A project whose root repository holds the submodule "modules/art", cloned
// from a library repository with two commits.
struct Submodules : TimelineTest {
  fs::path lib, super;
  std::string lib_first, lib_second;
  void SetUp() override {
    git_ok(tmp.path(), {"config", "--global", "protocol.file.allow", "always"});
    lib = make_repo(tmp.path() / "lib");
    lib_first = git_line(lib, {"rev-parse", "HEAD"});
    write_file(lib / "tex.png", "t");
    write_file(lib / "maps/level.map", "m");
    lib_second = commit_all(lib, "texture");
    super = make_repo(tmp.path() / "super");
    git_ok(super, {"submodule", "add", "-q", lib.string(), "modules/art"});
    commit_all(super, "add art");
    add_repo(super);
  }
  fs::path art() const { return super / "modules/art"; }
  // Takes "modules/art" out of the project and keeps its folder.
  void drop_art_keep_folder() {
    git_ok(super, {"rm", "-q", "--cached", "modules/art"});
    git_ok(super, {"config", "-f", ".gitmodules", "--remove-section", "submodule.modules/art"});
    git_ok(super, {"add", ".gitmodules"});
    git_ok(super, {"commit", "-q", "-m", "drop art, keep its folder"});
  }
};

TEST_F(Submodules, ListingCardAndRows) {
  json list = h.ok("list_submodules", args());
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["path"], "modules/art");
  EXPECT_EQ(list[0]["state"], "loaded");
  EXPECT_FALSE(list[0]["branch"].is_null());
  json card = h.ok("get_submodule_card", args({{"path", "modules/art"}, {"from", nullptr}}));
  EXPECT_EQ(card["path"], "modules/art");
  EXPECT_EQ(card["info"]["relation"], "same");
  json rows = h.ok("get_repo_rows", args());
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["path"], "");
  EXPECT_EQ(rows[1]["path"], "modules/art");
  ASSERT_TRUE(timeline->row_cache == nullptr ||
              timeline->row_cache->read(kGitProject, repos->projects[kGitProject][""].git));
}

// The listing descends into the downloaded submodule; when its own
// submodules cannot be read, the listing fails instead of leaving them out.
TEST_F(Submodules, AFailingNestedListingFailsTheListing) {
  write_file(art() / ".gitmodules", "[submodule \"inner\"\n\tpath = inner\n");
  const std::string error = h.error("list_submodules", args());
  EXPECT_NE(error.find("bad config line"), std::string::npos) << error;
}

TEST_F(Submodules, UpdateBringsTheRecordedVersion) {
  git_ok(art(), {"checkout", "-q", lib_first});
  json report = h.ok("update_submodule", args({{"path", "modules/art"}}));
  EXPECT_TRUE(report.contains("skipped")) << report.dump();
  EXPECT_EQ(git_line(art(), {"rev-parse", "HEAD"}), lib_second);
  EXPECT_EQ(started_payload()["title"], "Update art");
  EXPECT_EQ(started_payload()["cancelable"], true);
  EXPECT_EQ(op_events().back(), "op:finished");
  EXPECT_EQ(repos->scope_refreshes.back(), (Strings{"modules/art"}));
  const std::string missing = h.error("update_submodule", args({{"path", "modules/none"}}));
  EXPECT_NE(missing.find("modules/none is not a submodule of this project."), std::string::npos) << missing;
}

// However the path is written, the refresh names the submodule as the
// registry of nested repositories does.
TEST_F(Submodules, UpdateRefreshesTheSubmoduleHoweverItsPathIsWritten) {
  for (const std::string given : {"modules/art", "modules\\art"}) {
    git_ok(art(), {"checkout", "-q", lib_first});
    h.ok("update_submodule", args({{"path", given}}));
    EXPECT_EQ(git_line(art(), {"rev-parse", "HEAD"}), lib_second) << given;
    ASSERT_FALSE(repos->scope_refreshes.empty()) << given;
    EXPECT_EQ(repos->scope_refreshes.back(), (Strings{"modules/art"})) << given;
  }
}

TEST_F(Submodules, ARefusedUpdateRefreshesNothing) {
  git_ok(super, {"submodule", "deinit", "-q", "-f", "modules/art"});
  const std::string missing = h.error("update_submodule", args({{"path", "modules/art"}}));
  EXPECT_NE(missing.find("art is not downloaded. Connect it in the project settings first."), std::string::npos)
      << missing;
  EXPECT_EQ(op_events().back(), "op:failed");
  EXPECT_TRUE(repos->scope_refreshes.empty());

  const std::size_t events_before = op_events().size();
  auto running = h.operations->begin(operations::new_operation_record("pull", "pull", "Pull", kGitProject, "Game"));
  ASSERT_TRUE(running);
  const std::string busy = h.error("update_submodule", args({{"path", "modules/art"}}));
  EXPECT_NE(busy.find("Another operation is running in this project (Pull)"), std::string::npos) << busy;
  EXPECT_EQ(op_events().size(), events_before + 1);  // the pull's own start, none of the update's
  EXPECT_TRUE(repos->scope_refreshes.empty());
  h.operations->finish(**running);
}

TEST_F(Submodules, DisconnectThenConnect) {
  EXPECT_EQ(h.ok("disconnect_submodule", args({{"path", "modules/art"}})), nullptr);
  EXPECT_FALSE(fs::exists(art() / ".git"));
  EXPECT_EQ(started_payload()["title"], "Unload art");
  const int refreshed = repos->submodule_refreshes;
  json report = h.ok("connect_submodule", args({{"path", "modules/art"}, {"sparse", nullptr}}));
  EXPECT_TRUE(report.is_object());
  EXPECT_TRUE(fs::exists(art() / "tex.png"));
  EXPECT_GT(repos->submodule_refreshes, refreshed);
  EXPECT_NE(git_run(super, {"config", "--get", "submodule.modules/art.active"}).value_or(git::GitOutput{}).stdout_text,
            "false\n");
  const std::string again = h.error("connect_submodule", args({{"path", "modules/art"}}));
  EXPECT_NE(again.find("art is already connected."), std::string::npos) << again;
}

TEST_F(Submodules, AddRefusesPasswordsAndFullFolders) {
  const std::string secret = h.error("add_submodule", args({{"url", "https://me:pw@host/x.git"}, {"path", "libs/x"},
                                                            {"download", true}}));
  EXPECT_NE(secret.find("Enter the URL without a password."), std::string::npos) << secret;
  write_file(super / "busy/file.txt", "x");
  const std::string busy =
      h.error("add_submodule", args({{"url", lib.string()}, {"path", "busy"}, {"download", true}}));
  EXPECT_NE(busy.find("busy already exists and is not empty."), std::string::npos) << busy;
  EXPECT_TRUE(h.error("add_submodule", args({{"url", lib.string()}, {"path", "x"}, {"download", "yes"}}))
                  .starts_with("invalid args `download`"));
  fs::create_directories(super / "libs/empty");
  EXPECT_EQ(h.ok("add_submodule", args({{"url", lib.string()}, {"path", "libs/empty"}, {"download", true}})), nullptr);
  EXPECT_TRUE(fs::exists(super / "libs/empty/tex.png"));
  EXPECT_EQ(started_payload()["kind"], "add_submodule");
}

// The registry follows an add whatever its outcome, a refused start included;
// a project that is not open is never refreshed.
TEST_F(Submodules, AddRefreshesTheRegistryInEveryOutcome) {
  int expected = repos->submodule_refreshes;
  EXPECT_EQ(h.ok("add_submodule", args({{"url", lib.string()}, {"path", "libs/lib"}, {"download", false}})), nullptr);
  EXPECT_EQ(repos->submodule_refreshes, ++expected);
  EXPECT_EQ(op_events().back(), "op:finished");
  EXPECT_TRUE(git_run(super, {"config", "-f", ".gitmodules", "--get", "submodule.libs/lib.path"}));

  const std::string inside =
      h.error("add_submodule", args({{"url", lib.string()}, {"path", "modules/art/inner"}, {"download", true}}));
  EXPECT_NE(inside.find("modules/art/inner is inside the submodule art. Choose a folder outside it."),
            std::string::npos) << inside;
  EXPECT_EQ(op_events().back(), "op:failed");
  EXPECT_EQ(repos->submodule_refreshes, ++expected);

  auto running = h.operations->begin(operations::new_operation_record("pull", "pull", "Pull", kGitProject, "Game"));
  ASSERT_TRUE(running);
  const std::string busy = h.error("add_submodule", args({{"url", lib.string()}, {"path", "x"}, {"download", true}}));
  EXPECT_NE(busy.find("Another operation is running in this project (Pull)"), std::string::npos) << busy;
  EXPECT_EQ(repos->submodule_refreshes, ++expected);
  h.operations->finish(**running);

  const std::string closed = "00000000-0000-4000-8000-000000000000";
  EXPECT_NE(h.error("add_submodule", args({{"url", lib.string()}, {"path", "x"}, {"download", true}}, closed))
                .find("is not open"),
            std::string::npos);
  EXPECT_EQ(repos->submodule_refreshes, expected);
}

TEST_F(Submodules, ClearCheckoutAndRemoveTheFolder) {
  EXPECT_EQ(h.ok("clear_submodule_folder", args({{"path", "modules/art"}})), nullptr);
  EXPECT_FALSE(fs::exists(art() / "maps/level.map"));
  EXPECT_TRUE(fs::exists(art() / "tex.png"));  // top-level files stay
  json report = h.ok("checkout_submodule_folder", args({{"path", "modules/art"}}));
  EXPECT_TRUE(report.is_object());
  EXPECT_TRUE(fs::exists(art() / "maps/level.map"));
  // Untracked work in the connected submodule would be lost with it.
  write_file(art() / "mine.txt", "not in the submodule");
  const std::string unsaved = h.error("remove_submodule", args({{"path", "modules/art"}}));
  EXPECT_NE(unsaved.find("art has changes that are not committed."), std::string::npos) << unsaved;
  fs::remove(art() / "mine.txt");
  EXPECT_EQ(h.ok("remove_submodule", args({{"path", "modules/art"}})), nullptr);
  EXPECT_FALSE(fs::exists(art() / "tex.png"));
  EXPECT_FALSE(git_run(super, {"config", "-f", ".gitmodules", "--get-regexp", "path"}));
}

TEST_F(Submodules, AKeptFolderIsDeletedOnlyAfterItsChecks) {
  const std::string refusal = "Only the folder of a submodule that was removed from the project can be deleted here.";
  EXPECT_NE(h.error("delete_kept_submodule_folder", args({{"path", ""}})).find(refusal), std::string::npos);
  // A path the lookup refuses keeps its error's kind in the reply and in "op:failed".
  for (const std::string bad : {"/etc", "modules/../art", "./modules/art"}) {
    const json refused = json::parse(h.error("delete_kept_submodule_folder", args({{"path", bad}})));
    EXPECT_EQ(refused["message"], "Invalid project path: " + bad) << refused.dump();
    EXPECT_EQ(refused["category"], "internal") << refused.dump();
    EXPECT_EQ(op_events().back(), "op:failed");
  }
  // Still registered: not untracked, so not a kept folder.
  EXPECT_NE(h.error("delete_kept_submodule_folder", args({{"path", "modules/art"}})).find(refusal), std::string::npos);
  EXPECT_TRUE(fs::exists(art() / "tex.png"));
  // Removed from the project with its folder kept.
  drop_art_keep_folder();
  write_file(art() / "tex.png", "edited");
  const std::string dirty = h.error("delete_kept_submodule_folder", args({{"path", "modules/art"}}));
  EXPECT_NE(dirty.find("art has changes that are not committed."), std::string::npos) << dirty;
  EXPECT_TRUE(fs::exists(art()));
  git_ok(art(), {"checkout", "--", "tex.png"});
  // Local commits that cannot be checked against the remotes (a remote ref
  // naming no object) keep the folder.
  write_file(art() / "work.txt", "mine");
  commit_all(art(), "local work");
  std::string art_git_dir = git_ok(art(), {"rev-parse", "--absolute-git-dir"});
  art_git_dir.erase(art_git_dir.find('\n'));
  write_file(fs::path(art_git_dir) / "refs/remotes/origin/broken", std::string(40, '1') + "\n");
  EXPECT_FALSE(h.call("delete_kept_submodule_folder", args({{"path", "modules/art"}})).ok);
  EXPECT_TRUE(fs::exists(art() / "work.txt"));
  fs::remove(fs::path(art_git_dir) / "refs/remotes/origin/broken");
  git_ok(art(), {"reset", "-q", "--hard", "HEAD~1"});
  // A ".git" that names no Git directory is no repository: nothing goes.
  const std::string link = read_file(art() / ".git");
  write_file(art() / ".git", "gitdir: " + (tmp.path() / "gone").string() + "\n");
  EXPECT_NE(h.error("delete_kept_submodule_folder", args({{"path", "modules/art"}})).find(refusal), std::string::npos);
  EXPECT_TRUE(fs::exists(art() / "tex.png"));
  write_file(art() / ".git", link);
  EXPECT_EQ(h.ok("delete_kept_submodule_folder", args({{"path", "modules/art"}})), nullptr);
  EXPECT_FALSE(fs::exists(art()));
  EXPECT_FALSE(fs::exists(super / ".git/modules/modules/art"));
  EXPECT_EQ(started_payload()["cancelable"], false);
}

// The kept folder is found among the untracked names by their bytes, beside
// one that is not UTF-8.
TEST_F(Submodules, AKeptFolderIsDeletedBesideAnUntrackedNameOutsideUtf8) {
  drop_art_keep_folder();
  write_file(super / "caf\xe9.txt", "untracked");
  EXPECT_EQ(h.ok("delete_kept_submodule_folder", args({{"path", "modules/art"}})), nullptr);
  EXPECT_FALSE(fs::exists(art()));
  EXPECT_TRUE(fs::exists(super / "caf\xe9.txt"));
}

// Work that only the kept repository holds goes with its folder, wherever
// in the repository it lies: each keeps the folder until it is undone.
TEST_F(Submodules, AKeptFolderWithWorkOfItsOwnIsKept) {
  drop_art_keep_folder();
  struct Case {
    const char* what;
    std::function<void()> make, undo;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a commit on another local branch",
       [&] {
         git_ok(art(), {"checkout", "-q", "-b", "side"});
         write_file(art() / "side.txt", "mine");
         commit_all(art(), "side work");
         git_ok(art(), {"checkout", "-q", "-"});
       },
       [&] { git_ok(art(), {"branch", "-q", "-D", "side"}); }, "art has commits that are not on the server."},
      {"a stash",
       [&] {
         write_file(art() / "tex.png", "edited");
         git_ok(art(), {"stash", "-q"});
       },
       [&] { git_ok(art(), {"stash", "drop", "-q"}); }, "art has stashed changes."},
  };
  for (const Case& c : cases) {
    c.make();
    const std::string refused = h.error("delete_kept_submodule_folder", args({{"path", "modules/art"}}));
    EXPECT_NE(refused.find(c.refusal), std::string::npos) << c.what << ": " << refused;
    ASSERT_TRUE(fs::exists(art() / "tex.png")) << c.what;
    c.undo();
  }
  EXPECT_EQ(h.ok("delete_kept_submodule_folder", args({{"path", "modules/art"}})), nullptr);
  EXPECT_FALSE(fs::exists(art()));
}

// A kept folder below a repository nested in the project is judged by that
// repository: its untracked list, its history and its configuration.
TEST_F(Submodules, AKeptFolderInsideANestedRepositoryIsJudgedThere) {
  const fs::path outer = make_repo(super / "a/b");
  git_ok(outer, {"submodule", "add", "-q", lib.string(), "kept"});
  commit_all(outer, "add kept");
  git_ok(outer, {"rm", "-q", "--cached", "kept"});
  git_ok(outer, {"config", "-f", ".gitmodules", "--remove-section", "submodule.kept"});
  git_ok(outer, {"add", ".gitmodules"});
  git_ok(outer, {"commit", "-q", "-m", "drop kept, keep its folder"});
  ASSERT_TRUE(git_run(outer, {"config", "--get", "submodule.kept.url"}));
  EXPECT_EQ(h.ok("delete_kept_submodule_folder", args({{"path", "a/b/kept"}})), nullptr);
  EXPECT_FALSE(fs::exists(outer / "kept"));
  EXPECT_FALSE(fs::exists(outer / ".git/modules/kept"));
  EXPECT_FALSE(git_run(outer, {"config", "--get", "submodule.kept.url"}));
  EXPECT_TRUE(fs::exists(outer / ".git"));
  EXPECT_EQ(started_payload()["title"], "Delete kept");
  EXPECT_EQ(op_events().back(), "op:finished");
}

// A submodule moved out of the project and linked back is found through the
// link, but nothing outside the project is deleted through it: neither a kept
// folder inside the moved repository nor the moved repository's Git directory.
TEST_F(Submodules, NothingOutsideTheProjectIsDeletedThroughALink) {
  struct Case {
    const char* what;
    std::function<std::string()> make;  // returns the path to delete
    std::function<void()> check;        // the outside folder is intact
  };
  const fs::path moved = tmp.path() / "moved";
  const std::vector<Case> cases = {
      {"a kept folder that is itself a link",
       [&] {
         drop_art_keep_folder();
         const fs::path module_dir = fs::canonical(super / ".git/modules/modules/art");
         fs::rename(art(), moved);
         write_file(moved / ".git", "gitdir: " + module_dir.string() + "\n");
         fs::create_directory_symlink(moved, art());
         return std::string("modules/art");
       },
       [&] {
         EXPECT_TRUE(fs::exists(moved / "tex.png"));
         EXPECT_TRUE(git_run(moved, {"rev-parse", "HEAD"}));
       }},
      {"a kept folder inside a repository reached through a link",
       [&] {
         make_repo(moved);
         git_ok(moved, {"submodule", "add", "-q", lib.string(), "kept"});
         commit_all(moved, "add kept");
         git_ok(moved, {"rm", "-q", "--cached", "kept"});
         git_ok(moved, {"config", "-f", ".gitmodules", "--remove-section", "submodule.kept"});
         git_ok(moved, {"add", ".gitmodules"});
         git_ok(moved, {"commit", "-q", "-m", "drop kept, keep its folder"});
         fs::remove_all(art());
         fs::create_directory_symlink(moved, art());
         return std::string("modules/art/kept");
       },
       [&] {
         EXPECT_TRUE(fs::exists(moved / "kept/tex.png"));
         EXPECT_TRUE(fs::exists(moved / ".git/modules/kept"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.make();
    const std::string refused = h.error("delete_kept_submodule_folder", args({{"path", path}}));
    EXPECT_NE(refused.find(path + " leads outside the project through a link"), std::string::npos) << refused;
    EXPECT_TRUE(fs::is_symlink(art()));
    c.check();
    fs::remove(art());
    fs::remove_all(moved);
  }
}

// A refused change still rebuilds the registry, even of a project that never
// had submodules (no ".gitmodules", registry never built).
TEST_F(TimelineTest, RefusedConnectAndDisconnectRefreshTheRegistry) {
  add_repo(make_repo(tmp.path() / "plain"));
  int expected = 0;
  for (const char* command : {"connect_submodule", "disconnect_submodule"}) {
    const std::string error = h.error(command, args({{"path", "modules/none"}}));
    EXPECT_NE(error.find("modules/none is not a submodule of this project."), std::string::npos) << error;
    EXPECT_EQ(repos->submodule_refreshes, ++expected) << command;
  }
}

TEST_F(TimelineTest, SubmoduleCommandsAreForGitProjects) {
  repos->add_vossel(kVosselProject);
  EXPECT_EQ(h.error("list_submodules", args({}, kVosselProject)), "operation not yet supported on Vossel projects");
  EXPECT_EQ(h.error("update_submodule", args({{"path", "a"}}, kVosselProject)),
            "operation not yet supported on Vossel projects");
  EXPECT_TRUE(op_events().empty());
  add_repo(make_repo(tmp.path() / "plain"));
  EXPECT_EQ(h.ok("list_submodules", args()), json::array());
  json rows = h.ok("get_repo_rows", args());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["path"], "");
}

}  // namespace
}  // namespace tw2::commands::timeline::test
