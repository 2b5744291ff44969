/*
 * Checks readers that must agree with git: a boolean looked up in config text, the status row of
 * one submodule, and the streamed path records of a tree. The row test takes one submodule through
 * a branch, a detached sparse checkout and an unreadable HEAD, reading the row anew after each
 * change. The tree test builds a large commit and compares the streamed records with both the
 * collected listing and git's own output.
 */
#include "test_support.hpp"
#include "tw2/git/file_tree.hpp"
#include "tw2/git/submodule_status_row.hpp"

namespace tw2::git::test {
namespace {

TEST(GitConfigTextBool, ReadsSectionsKeysAndValuesAsGitDoes) {
  // The result has three outcomes: true, false and no answer. An absent key and a value that is no
  // boolean, such as "maybe", both give no answer, while a later "off" replaces an earlier true.
  const struct {
    const char* text;
    std::optional<bool> expected;
  } cases[] = {
      {"[core]\n\tsparseCheckout = true\n", true},
      {"[Core]\n  SPARSECHECKOUT=Yes ; comment\n", true},
      {"[core]\n\tsparseCheckout\n", true},
      {"[core]\n\tsparseCheckout = true\n\tsparseCheckout = off\n", false},
      {"[core \"x\"]\n\tsparseCheckout = true\n", std::nullopt},
      {"[other]\n\tsparseCheckout = true\n[core]\n\tbare = false\n", std::nullopt},
      {"[core]\n\tsparseCheckout = maybe\n", std::nullopt},
      {"[core] sparseCheckout = 1", true},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(git_config_text_bool(c.text, "core", "sparseCheckout"), c.expected) << c.text;
}

TEST(SubmoduleStatusRow, ReadsBranchDetachedSparseAndMissingCheckouts) {
  TempDir tmp;
  const fs::path lib = make_repo(tmp / "lib");
  write_file(lib / "docs" / "a.txt", "a");
  const std::string lib_head = commit_all(lib, "docs");
  const fs::path super = make_repo(tmp / "super");
  // Git refuses file URLs for submodule clones by default, so the permission is given for this one
  // command and not left in the config.
  git_ok(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", "file://" + lib.string(), "libs/lib"});
  commit_all(super, "add lib");
  const std::string recorded = lib_head;

  SubmoduleStatusRow row = read_submodule_status_row(super, "libs/lib", recorded);
  EXPECT_TRUE(row.initialized);
  EXPECT_EQ(row.recorded, recorded);
  EXPECT_EQ(row.branch, "main");
  EXPECT_FALSE(row.detached);
  // On a branch the row names the branch and leaves the commit empty; once detached it is the
  // other way round. Callers can tell the two states apart by which field is filled.
  EXPECT_FALSE(row.head);
  EXPECT_FALSE(row.sparse);

  git_ok(super / "libs" / "lib", {"checkout", "-q", "--detach"});
  // git sparse-checkout stores its switch in config.worktree and turns on
  // extensions.worktreeConfig, so a reader of the main config file alone would miss it.
  git_ok(super / "libs" / "lib", {"sparse-checkout", "set", "--cone", "docs"});
  row = read_submodule_status_row(super, "libs/lib", std::nullopt);
  EXPECT_TRUE(row.detached);
  EXPECT_EQ(row.head, lib_head);
  EXPECT_FALSE(row.branch);
  EXPECT_TRUE(row.sparse);
  // The recorded commit is passed through from the caller: none given, none in the row.
  EXPECT_FALSE(row.recorded);

  // A declared submodule that was never checked out.
  row = read_submodule_status_row(super, "libs/absent", recorded);
  EXPECT_FALSE(row.initialized);
  EXPECT_EQ(row.recorded, recorded);

  // An unreadable HEAD leaves the HEAD fields empty and is logged.
  const fs::path module_dir = super / ".git" / "modules" / "libs" / "lib";
  // The checkout's ".git" is a file that leads to this module folder, so HEAD has to be moved away
  // here. The row still counts as initialised because the checkout itself is there.
  fs::rename(module_dir / "HEAD", module_dir / "HEAD.aside");
  log_capture().clear();
  row = read_submodule_status_row(super, "libs/lib", recorded);
  EXPECT_TRUE(row.initialized);
  EXPECT_FALSE(row.head || row.branch || row.detached);
  bool logged = false;
  for (const auto& e : log_capture().snapshot())
    logged = logged || e.field("message") == "submodule info: could not read the HEAD file";
  EXPECT_TRUE(logged);
}

TEST(FileTreeStream, RecordsMatchTheListingAcrossChunkBoundaries) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  // Enough lines that the output arrives in many chunks.
  std::string stream = "commit refs/heads/main\ncommitter T <t@example.com> 1600000000 +0000\ndata 1\nx\nfrom HEAD\n";
  for (int i = 0; i < 6000; ++i) {
    const std::string content = std::to_string(i);
    // The number after "data" must be the exact byte count of the content, or fast-import misreads
    // what follows: file 42 becomes "data 2" and then "42". Taking the index modulo 7 spreads the
    // files over seven folders.
    stream += "M 100644 inline some/long/folder/name/" + std::to_string(i % 7) + "/file_" + std::to_string(i) +
              ".txt\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
  }
  {
    GitCommand c = new_git_command(new_handles(), repo);
    c.args = {"fast-import", "--quiet"};
    ASSERT_TRUE(run_git_command_with_stdin(std::move(c), vcs::CancellationToken(), std::move(stream)));
  }
  // fast-import moves the branch but leaves the index and the work tree at the old commit; the
  // reset brings them in line.
  git_ok(repo, {"reset", "-q", "--hard"});
  const auto h = new_handles();
  auto listed = list_tree_at(h, repo, "HEAD", std::nullopt, vcs::CancellationToken());
  ASSERT_TRUE(listed);
  // 6000 files, the README from make_repo, the four nested folders some, long, folder and name,
  // and the seven numbered ones: 6012 entries, folders included.
  EXPECT_EQ(listed->size(), 6000u + 1 + 4 + 7);
  auto streamed = list_tree_path_records_at(h, repo, "HEAD", std::nullopt, vcs::CancellationToken());
  ASSERT_TRUE(streamed);
  EXPECT_EQ(*streamed, to_tree_path_records(*listed, repo, false));

  // What plain git lists, line for line.
  const std::string plain = git_ok(repo, {"ls-tree", "-r", "-t", "--name-only", "--full-tree", "HEAD"});
  // Both counters advance once per line, and git ends each line with a newline, so the search for
  // one finds it. The final count catches records beyond the last line.
  std::size_t lines = 0, i = 0;
  for (std::size_t at = 0; at < plain.size(); ++lines) {
    const auto eol = plain.find('\n', at);
    EXPECT_EQ(plain.substr(at, eol - at), (*streamed)[i++].path);
    at = eol + 1;
  }
  EXPECT_EQ(lines, streamed->size());

  // Unborn HEAD: nothing, no failure; a sink that refuses ends the run.
  fs::create_directories(tmp / "u");
  git_ok(tmp / "u", {"init", "-q", "-b", "main"});
  auto unborn = list_tree_path_records_at(h, tmp / "u", "HEAD", std::nullopt, vcs::CancellationToken());
  ASSERT_TRUE(unborn);
  EXPECT_TRUE(unborn->empty());
  GitCommand c = new_git_command(h, repo);
  c.args = {"ls-tree", "-r", "HEAD"};
  // The sink's error ends the run and comes back as an Io failure, so it is not mistaken for git
  // failing by itself.
  auto refused = run_git_command_streaming(std::move(c), vcs::CancellationToken(), [](std::string_view) {
    return std::make_error_code(std::errc::no_space_on_device);
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<vcs::vcs_errors::Io>());
}

}  // namespace
}  // namespace tw2::git::test
