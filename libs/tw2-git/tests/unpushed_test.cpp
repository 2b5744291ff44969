/*
 * Checks the parsers that read git's listings of unpushed commits, first on small strings and then
 * on the raw log of a real clone. The log is made with fixed options, so the order and the fields
 * of the records are known.
 */
#include "tw2/git/unpushed.hpp"

#include <algorithm>

#include "test_support.hpp"

namespace tw2::git::test {
namespace {

// A line gives the commit first and its parents after it, and a root commit has none. A blank line
// yields nothing, as does an id that is empty or all zeros; one other digit is enough to make it
// count.
TEST(UnpushedParsers, RevListLinesAndIds) {
  using P = std::pair<std::string, std::vector<std::string>>;
  EXPECT_EQ(parse_rev_list_parents_line("c p1 p2\n"), P("c", {"p1", "p2"}));
  EXPECT_EQ(parse_rev_list_parents_line("root"), P("root", {}));
  EXPECT_EQ(parse_rev_list_parents_line(" \t"), std::nullopt);
  EXPECT_EQ(nonzero_object_id("000"), std::nullopt);
  EXPECT_EQ(nonzero_object_id(""), std::nullopt);
  EXPECT_EQ(nonzero_object_id("0a"), "0a");
}

TEST(UnpushedParsers, LfsCandidatesOfARealUnpushedLog) {
  TempDir tmp;
  const fs::path origin = make_repo(tmp / "origin");
  const fs::path repo = tmp / "clone";
  git_ok(tmp.path(), {"clone", "-q", origin.string(), repo.string()});
  write_file(repo / "big file.psd", "psd");
  write_file(repo / "run.sh", "#!/bin/sh\n");
  fs::permissions(repo / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_symlink("run.sh", repo / "link");
  commit_all(repo, "add");
  fs::remove(repo / "README.md");
  write_file(repo / "big file.psd", "psd v2");
  commit_all(repo, "change and delete");
  // The clone has remote refs, so "--not --remotes" leaves just the two commits made here.
  const std::string log = git_ok(repo, {"-c", "log.follow=false", "log", "--no-show-signature", "--no-renames",
                                        "--diff-merges=first-parent", "--raw", "--no-abbrev", "-z", "--format=",
                                        "HEAD", "--not", "--remotes", "--"});
  auto candidates = lfs_candidates_from_raw_log(log);
  std::vector<std::string> paths;
  for (const auto& c : candidates) paths.push_back(c.path);
  // The newest commit comes first: it gives "big file.psd", and the older one gives "big file.psd"
  // and "run.sh". A path is repeated for each version, and an executable file counts like a plain
  // one.
  EXPECT_EQ(paths, (std::vector<std::string>{"big file.psd", "big file.psd", "run.sh"}))
      << "no deletion, no symbolic link";
  EXPECT_EQ(candidates[0].object_id, git_ok(repo, {"rev-parse", "HEAD:big file.psd"}).substr(0, 40));
  // A record that follows a commit marker line is still found, and the candidate takes the second
  // id, that of the new content.
  const std::string marked = std::string("\x01") + std::string(40, 'a') + "\n:000000 100644 " + std::string(40, '0') +
                             " " + std::string(40, 'b') + " A" + std::string(1, '\0') + "p" + std::string(1, '\0');
  EXPECT_EQ(lfs_candidates_from_raw_log(marked), (std::vector<LfsCandidate>{{std::string(40, 'b'), "p"}}));
}

}  // namespace
}  // namespace tw2::git::test
