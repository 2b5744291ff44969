/*
 * Checks the history of a single file and the restoring of its versions. Each test commits small
 * files to the fixture's clone, asks for a page of entries, newest first, and uses their commit
 * ids to bring a version back. A restore replies with counts of restored and skipped files, and
 * the disk is then read to confirm it. Other tests cover a staged rename, the thumbnail flag,
 * refused paths and the progress an in-place restore reports.
 */
#include "tw2/git_service/state_refresh.hpp"
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

TEST_F(VcsCommandTest, FileHistoryPagesAndRestoresVersions) {
  auto v1 = clones.commit(clones.mine, {{"doc.txt", "one\n"}}, "v1");
  auto v2 = clones.commit(clones.mine, {{"doc.txt", "two\n"}}, "v2");
  auto page = h.ok("get_file_history", git_args({{"path", "doc.txt"}}));
  // An assertion that ends the test, because the lines below index into the entries.
  ASSERT_EQ(page["entries"].size(), 2u) << page.dump();
  EXPECT_EQ(page["entries"][0]["commit_id"], v2);
  EXPECT_EQ(page["entries"][1]["change"], "added");
  EXPECT_EQ(page["total_count"], 2);
  EXPECT_EQ(page["thumbnails_supported"], false);
  // The offset counts from the newest entry: with two commits, offset 1 skips v2 and leaves v1.
  auto one = h.ok("get_file_history", git_args({{"path", "doc.txt"}, {"offset", 1}, {"limit", 1}}));
  ASSERT_EQ(one["entries"].size(), 1u);
  EXPECT_EQ(one["entries"][0]["commit_id"], v1);

  EXPECT_EQ(h.ok("restore_file_version", git_args({{"commitId", v1}, {"sourcePath", "doc.txt"},
                                                   {"targetPath", "doc.txt"}, {"mode", "overwrite"}})),
            json({{"restored", 1}, {"skipped", 0}}));
  EXPECT_EQ(read_file(clones.mine / "doc.txt"), "one\n");
  EXPECT_EQ(h.ok("restore_file_version", git_args({{"commitId", v1}, {"sourcePath", "doc.txt"},
                                                   {"targetPath", "doc.txt"}, {"mode", "overwrite"}})),
            json({{"restored", 0}, {"skipped", 1}}))
      << "the file already holds that version";
  // This mode is an object with a null value, not a plain string like "overwrite". The version is
  // written beside the target under a name with "_restored" before the extension.
  h.ok("restore_file_version", git_args({{"commitId", v2}, {"sourcePath", "doc.txt"}, {"targetPath", "doc.txt"},
                                         {"mode", {{"keepOriginal", nullptr}}}}));
  EXPECT_EQ(read_file(clones.mine / "doc.txt"), "one\n") << "keepOriginal leaves the target alone";
  EXPECT_EQ(read_file(clones.mine / "doc_restored.txt"), "two\n");
}

// A rename not committed yet: the commits know the file by its old name.
TEST_F(VcsCommandTest, FileHistoryOfAnUncommittedRenameIsTheOldNamesHistory) {
  auto v1 = clones.commit(clones.mine, {{"doc.txt", "one\n"}}, "v1");
  auto v2 = clones.commit(clones.mine, {{"doc.txt", "two\n"}}, "v2");
  // Stages the rename without a commit, so no commit knows "moved.txt".
  git_ok(clones.mine, {"mv", "doc.txt", "moved.txt"});
  auto handle = env->projects->resolve_project_repo(kGitProject, std::nullopt);
  ASSERT_TRUE(handle);
  // The rename was made with git directly, so the changes are loaded here before the history is
  // asked for.
  ASSERT_TRUE(git_service::load_changes_slice(*handle->git, tw2::vcs::CancellationToken()));
  auto page = h.ok("get_file_history", git_args({{"path", "moved.txt"}}));
  ASSERT_EQ(page["entries"].size(), 2u) << page.dump();
  EXPECT_EQ(page["entries"][0]["commit_id"], v2);
  EXPECT_EQ(page["entries"][1]["commit_id"], v1);
  // Entries keep the name the file had in that commit, which is the path a restore would need as
  // its source.
  EXPECT_EQ(page["entries"][0]["path"], "doc.txt");
}

// The page is told whether the file's kind gets thumbnails, by the
// extension without its dot as the metadata provider knows it.
TEST_F(VcsCommandTest, FileHistoryTellsWhetherTheFilesKindGetsThumbnails) {
  clones.commit(clones.mine, {{"hero.PNG", "px"}, {"doc.txt", "t\n"}, {"Makefile", "all:\n"}}, "files");
  std::vector<std::string> asked;
  // Records each question, so the test sees both the answer used and the exact text passed in.
  // Comparing with "PNG" in capitals shows that the case of the extension is kept.
  env->makes_thumbnails = [&asked](std::string_view extension) {
    asked.emplace_back(extension);
    return extension == "PNG";
  };
  EXPECT_EQ(h.ok("get_file_history", git_args({{"path", "hero.PNG"}}))["thumbnails_supported"], true);
  EXPECT_EQ(h.ok("get_file_history", git_args({{"path", "doc.txt"}}))["thumbnails_supported"], false);
  EXPECT_EQ(h.ok("get_file_history", git_args({{"path", "Makefile"}}))["thumbnails_supported"], false);
  // Two questions for three files: "Makefile" has no extension, so its flag is false without
  // asking.
  EXPECT_EQ(asked, (std::vector<std::string>{"PNG", "txt"}));
}

TEST_F(VcsCommandTest, FileHistoryRefusesPathsOutsideTheProject) {
  // Covers an empty path, an absolute one, a leading "..", the git folder, and "a/../../b", which
  // climbs out only after going down.
  for (std::string bad : {"", "/etc/passwd", "../x", ".git/config", "a/../../b"})
    EXPECT_NE(h.error("get_file_history", git_args({{"path", bad}})).find("is not a path inside the project"),
              std::string::npos)
        << bad;
  // The source path of a restore is held to the same rule, even with a valid target.
  EXPECT_NE(h.error("restore_file_version", git_args({{"commitId", "HEAD"}, {"sourcePath", "../a"},
                                                      {"targetPath", "a"}, {"mode", "overwrite"}}))
                .find("is not a path inside the project"),
            std::string::npos);
}


// Restoring a version in place is the commit restore: its steps show on the
// operation as they do for "restore_commit_files".
TEST_F(VcsCommandTest, RestoringAVersionInPlaceTellsItsSteps) {
  auto v1 = clones.commit(clones.mine, {{"doc.txt", "one\n"}}, "v1");
  clones.commit(clones.mine, {{"doc.txt", "two\n"}}, "v2");
  EXPECT_EQ(h.ok("restore_file_version", git_args({{"commitId", v1}, {"sourcePath", "doc.txt"},
                                                   {"targetPath", "doc.txt"}, {"mode", "overwrite"}})),
            json({{"restored", 1}, {"skipped", 0}}));
  // Collects the descriptions in the order of their events and skips progress updates without one,
  // so the comparison fixes both the steps and their order.
  std::vector<std::string> told;
  for (const auto& e : h.events())
    if (e.name == "op:progress" && e.payload["update"].contains("description"))
      told.push_back(e.payload["update"]["description"].get<std::string>());
  EXPECT_EQ(told, (std::vector<std::string>{"Classifying files...", "Checking file locks...", "Restoring files..."}));
}
}  // namespace
}  // namespace tw2::commands::vcs::test
