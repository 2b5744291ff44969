#include <gtest/gtest.h>

#include <fstream>

#include "tw2/operations/helpers.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::operations {
namespace {

void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

struct KeepLocks : ::testing::Test {
  tw2::testing::TempDir dir;
  std::shared_ptr<projects::ProjectDatabase> db = *projects::ProjectDatabase::open(dir.path() / "projects.db");
  std::filesystem::path folder = dir.path() / "proj";
  std::string id = db->insert_project("proj", folder.string(), std::nullopt, false)->id;
};

TEST_F(KeepLocks, ExplicitFlagRepositoryFileThenSharedFile) {
  EXPECT_FALSE(resolve_keep_locks(db.get(), id, std::nullopt));
  write(folder / ".tw" / "project.ini", "[locks]\nkeep_locks = true\n");
  std::filesystem::create_directories(folder / ".git");
  // a repository-level file that does not mention it leaves the choice to the shared one
  write(folder / ".git" / "tarnwick" / "project.ini", "[git]\nfsmonitor = true\n");
  EXPECT_TRUE(resolve_keep_locks(db.get(), id, std::nullopt));
  EXPECT_FALSE(resolve_keep_locks(db.get(), id, false));
  write(folder / ".git" / "tarnwick" / "project.ini", "[locks]\nkeep_locks = false\n");
  EXPECT_FALSE(resolve_keep_locks(db.get(), id, std::nullopt));
  EXPECT_TRUE(resolve_keep_locks(db.get(), id, true));
  EXPECT_FALSE(resolve_keep_locks(db.get(), "6f0d7a4e-1c1b-4a43-9d7e-6a9c2b1f0e11", std::nullopt));
}

TEST(UserIni, PullStrategy) {
  tw2::testing::TempDir dir;
  using P = settings::PullMergeOperation;
  EXPECT_EQ(read_user_ini_setting(dir.path()), P::rebase_if_possible);
  struct Case {
    const char* value;
    P want;
  } cases[] = {{"Rebase", P::rebase}, {"merge", P::merge}, {"squash", P::rebase_if_possible}};
  for (const auto& c : cases) {
    write(dir.path() / "user.ini", std::string("[git]\npull_merge_operation = ") + c.value + "\n");
    EXPECT_EQ(read_user_ini_setting(dir.path()), c.want) << c.value;
  }
}

TEST(RepoPaths, NarrowingAndPrefixing) {
  EXPECT_EQ(repo_relative_path(std::nullopt, "a/b"), "a/b");
  EXPECT_EQ(repo_relative_path("art/textures", "art/textures/sub/a.png"), "sub/a.png");
  for (auto bad : {"art/textures", "/art/textures/a.png", "art/textures/../a", "art/other/a.png", "art/texturesx/a"})
    EXPECT_EQ(repo_relative_path("art/textures", bad).error(), std::string(bad) + " is not inside textures");
  EXPECT_EQ(scope_selection_to_repo(SelectionPaths{{"art/textures/a.png"}}, "art/textures"),
            CommitSelection(SelectionPaths{{"a.png"}}));
  EXPECT_EQ(scope_selection_to_repo(SelectionPaths{{"art/textures/a.png", "b.txt"}}, "art/textures").error(),
            "b.txt is not inside textures");
  EXPECT_EQ(scope_selection_to_repo(SelectionAll{{"art/textures/a.png", "b.txt"}}, "art/textures"),
            CommitSelection(SelectionAll{{"a.png"}}));
  EXPECT_EQ(scope_selection_to_repo(SelectionPaths{{"b.txt"}}, ""), CommitSelection(SelectionPaths{{"b.txt"}}));
  EXPECT_EQ(prefix_repo_paths({{"a.png", "M", true}, {"b", "", false}, {"n\xff.png", "A", false}}, "art/textures"),
            (std::vector<RepoPathRecord>{{"art/textures/a.png", "M", true},
                                         {"art/textures/b", "", false},
                                         {"art/textures/n\xef\xbf\xbd.png", "A", false}}));
}

TEST(FetchStatus, SuccessClearsARecordedError) {
  FetchStatusStore store;
  EXPECT_FALSE(fetch_error_recorded(store, "p", ""));
  store.projects["p"][""].error = "offline";
  store.projects["p"][""].count = 3;
  EXPECT_TRUE(fetch_error_recorded(store, "p", ""));
  auto now = std::chrono::steady_clock::now();
  record_fetch_success(store, "p", "", now);
  EXPECT_FALSE(fetch_error_recorded(store, "p", ""));
  EXPECT_EQ(store.projects["p"][""].last_fetch, now);
  EXPECT_EQ(store.projects["p"][""].count, 3u);
  record_fetch_success(store, "p", "sub", now);
  EXPECT_EQ(store.projects["p"]["sub"].count, 0u);
}

}  // namespace
}  // namespace tw2::operations
