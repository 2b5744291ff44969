/*
 * Checks that history and restore serve committed files whose names or folders start with a dot,
 * and that paths into a git folder or with a "." segment are refused by an error quoting them.
 */
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

// Names that start with a dot are files of the project; only "." itself, ".."
// and the repository's own ".git" are refused.
TEST_F(VcsCommandTest, FileHistoryServesDotNamesAndRefusesTheGitFolder) {
  auto ignore = clones.commit(clones.mine, {{".gitignore", "*.tmp\n"}, {".github/ci.yml", "on: push\n"}}, "dots");
  for (const char* path : {".gitignore", ".github/ci.yml"}) {
    auto page = h.ok("get_file_history", git_args({{"path", path}}));
    ASSERT_EQ(page["entries"].size(), 1u) << path << ": " << page.dump();
    EXPECT_EQ(page["entries"][0]["commit_id"], ignore) << path;
  }
  write_file(clones.mine / ".gitignore", "edited\n");
  EXPECT_EQ(h.ok("restore_file_version", git_args({{"commitId", ignore}, {"sourcePath", ".gitignore"},
                                                   {"targetPath", ".gitignore"}, {"mode", "overwrite"}})),
            json({{"restored", 1}, {"skipped", 0}}));
  EXPECT_EQ(read_file(clones.mine / ".gitignore"), "*.tmp\n");

  // "./.gitignore" is refused although the bare name was served above. The other cases show that
  // ".git" is matched without regard to case and at any depth.
  for (std::string bad : {"./.gitignore", ".GIT/config", "sub/.git/config", "."}) {
    const std::string text = h.error("get_file_history", git_args({{"path", bad}}));
    EXPECT_NE(text.find("'" + bad + "' is not a path inside the project"), std::string::npos) << bad << ": " << text;
  }
}

}  // namespace
}  // namespace tw2::commands::vcs::test
