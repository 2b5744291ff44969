/*
 * Checks the parsing of branch listings on hand-written text, then full listings and single
 * lookups on real temporary repositories. The lookups that read the repository's files directly
 * are held to one rule: they agree with git, or give no answer where git has to decide. GIT_DIR is
 * set in two places to force that second case; it applies to the whole process, so it is unset
 * straight after the one call that needs it.
 */
#include "tw2/git/branches.hpp"

#include <cstdlib>

#include "test_support.hpp"
#include "tw2/git/attach_candidates.hpp"
#include "tw2/git/tags.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git::test {
namespace {

// Returns a pointer into the list, valid only while that vector lives unchanged, or null when no
// entry has the name. Tests assert on null before reading fields where absence is a likely
// failure.
const BranchInfo* find(const std::vector<BranchInfo>& list, std::string_view name) {
  for (const auto& b : list)
    if (b.name == name) return &b;
  return nullptr;
}

TEST(ParseBranchListing, FieldsAndSkippedLines) {
  const std::string text =
      "a\tabc\torigin/a\t[ahead 2, behind 3]\t*\t+17\t <a@x> \t Ann \trefs/heads/a\t /wt \n"
      "b\tabc\t\t[ahead 9]\t \t-\t<>\t\trefs/heads/b\n"
      "c\tabc\torigin/c\t[behind 3]\t\tx\t\t\trefs/heads/c\t\r\r\n"
      "origin/HEAD\tabc\t\t\t\t1\t\t\trefs/remotes/origin/HEAD\t\n"
      "origin/xHEAD\tabc\t\t\t\t1\t\t\trefs/remotes/origin/xHEAD\t\n"
      "eight\tabc\t\t\t\t1\t\t\n\n";
  const auto list = parse_branch_listing(text);
  // Six lines and an empty one go in and four entries come out. origin/HEAD is dropped, and
  // "eight" is dropped for having eight tab-separated fields where nine are the minimum. The size
  // is asserted because the checks below index the list.
  ASSERT_EQ(list.size(), 4u);
  // Expected from the first line once its fields are trimmed: "+17" reads as 17, " <a@x> " as a@x,
  // " Ann " as Ann and " /wt " as /wt.
  BranchInfo a;
  a.name = "a";
  a.is_current = true;
  a.upstream = "origin/a";
  a.ahead = 2;
  a.behind = 3;
  a.last_commit_date = 17;
  a.last_commit_email = "a@x";
  a.last_commit_name = "Ann";
  a.worktree_path = "/wt";
  EXPECT_EQ(list[0], a);
  EXPECT_FALSE(list[1].upstream);
  EXPECT_FALSE(list[1].ahead) << "no upstream: no counts even with track text";
  EXPECT_FALSE(list[1].last_commit_date);
  EXPECT_EQ(list[1].last_commit_email, "") << "\"<>\" is an empty, present e-mail";
  EXPECT_FALSE(list[1].last_commit_name);
  EXPECT_FALSE(list[1].worktree_path) << "nine fields are enough";
  // A count that git does not mention stays empty; it does not become zero.
  EXPECT_FALSE(list[2].ahead);
  EXPECT_EQ(list[2].behind, 3u);
  EXPECT_FALSE(list[2].last_commit_email);
  // Kept although it ends in HEAD: only a remote's entry named exactly HEAD is skipped.
  EXPECT_TRUE(list[3].is_remote);
  EXPECT_EQ(list[3].name, "origin/xHEAD");
}

TEST(ParseBranchListing, UpstreamTrackTexts) {
  using P = std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>;
  // A gone upstream gives two zeros, which keeps it apart from a branch in sync, where both counts
  // are empty.
  EXPECT_EQ(parse_upstream_track("[gone]"), P(0u, 0u));
  EXPECT_EQ(parse_upstream_track("[ahead 1]"), P(1u, std::nullopt));
  // 99999999999 is above 4294967295, the largest 32-bit value, so the count is dropped instead of
  // wrapped or clamped.
  EXPECT_EQ(parse_upstream_track("[ahead 99999999999]"), P(std::nullopt, std::nullopt));
  EXPECT_EQ(parse_upstream_track("[ahead \xD9\xA3]"), P(std::nullopt, std::nullopt)) << "Arabic-Indic three";
}

TEST(ListGitBranches, RealRepositoryInEveryUpstreamState) {
  TempDir tmp;
  const fs::path origin = make_repo(tmp / "origin");
  const std::string root = git_ok(origin, {"rev-parse", "HEAD"}).substr(0, 40);
  git_ok(origin, {"branch", "insync"});
  git_ok(origin, {"branch", "gone"});
  const fs::path repo = tmp / "clone";
  git_ok(tmp.path(), {"clone", "-q", origin.string(), repo.string()});
  git_ok(repo, {"branch", "--track", "insync", "origin/insync"});
  git_ok(repo, {"branch", "--track", "gone", "origin/gone"});
  // Starting from a commit id instead of a remote branch leaves noup without an upstream.
  git_ok(repo, {"branch", "noup", root});
  git_ok(repo, {"worktree", "add", "-q", (tmp / "wt").string(), "-b", "in-worktree"});
  write_file(origin / "o.txt", "o");
  commit_all(origin, "upstream change");
  git_ok(origin, {"branch", "-D", "gone"});
  // Pruning removes origin/gone while the local gone still names it as upstream, which is the
  // state git reports as gone. The same fetch moves origin/main one commit past the fork; the
  // local commit after it then leaves main 1 ahead and 1 behind.
  git_ok(repo, {"fetch", "-q", "--prune"});
  write_file(repo / "l.txt", "l");
  commit_all(repo, "local change");

  auto list = list_git_branches(new_handles(), repo);
  ASSERT_TRUE(list) << list.error().display();
  const BranchInfo* main = find(*list, "main");
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->is_current);
  // The current branch is not marked as merged into itself, though HEAD trivially contains it.
  EXPECT_FALSE(main->is_merged_to_current);
  EXPECT_EQ(main->upstream, "origin/main");
  EXPECT_EQ(main->ahead, 1u);
  EXPECT_EQ(main->behind, 1u);
  EXPECT_TRUE(main->last_commit_date);
  EXPECT_EQ(main->worktree_path, fs::canonical(repo).string());
  // Neighbours are compared from index 1 on. Equal dates pass, as commits made within the same
  // second share one.
  for (std::size_t i = 1; i < list->size(); ++i)
    EXPECT_GE((*list)[i - 1].last_commit_date, (*list)[i].last_commit_date) << "newest committer date first";

  const BranchInfo* insync = find(*list, "insync");
  ASSERT_NE(insync, nullptr);
  EXPECT_EQ(insync->upstream, "origin/insync");
  EXPECT_FALSE(insync->ahead);
  EXPECT_FALSE(insync->behind);
  // insync still points at the root commit, an ancestor of HEAD.
  EXPECT_TRUE(insync->is_merged_to_current);
  const BranchInfo* gone = find(*list, "gone");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->ahead, 0u);
  EXPECT_EQ(gone->behind, 0u);
  const BranchInfo* noup = find(*list, "noup");
  ASSERT_NE(noup, nullptr);
  EXPECT_FALSE(noup->upstream);
  EXPECT_EQ(find(*list, "in-worktree")->worktree_path, fs::canonical(tmp / "wt").string());
  const BranchInfo* remote = find(*list, "origin/main");
  ASSERT_NE(remote, nullptr);
  EXPECT_TRUE(remote->is_remote);
  EXPECT_FALSE(remote->is_merged_to_current) << "origin/main has a commit HEAD lacks";
  EXPECT_EQ(find(*list, "origin/HEAD"), nullptr);
  // Git can shorten refs/remotes/origin/HEAD to plain "origin", so the entry has to be absent
  // under both spellings.
  EXPECT_EQ(find(*list, "origin"), nullptr);

  // A repository without commits has no branch refs yet: that is an empty list and a success,
  // while a folder outside any repository is an error.
  TempDir empty;
  git_ok(empty.path(), {"init", "-q"});
  auto none = list_git_branches(new_handles(), empty.path());
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->empty());
  TempDir not_repo;
  EXPECT_FALSE(list_git_branches(new_handles(), not_repo.path()));
}

// A committer written in a legacy encoding is shown with its bad bytes
// replaced; a ref name that is not UTF-8 still fails the listing.
// A tag of a branch's name makes git's short form "heads/<name>"; listings
// name branches and tags by their own names all the same.
TEST(ListGitBranches, ABranchAndATagOfOneNameKeepTheirNames) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "repo");
  git_ok(repo, {"branch", "v1.0"});
  git_ok(repo, {"tag", "v1.0"});
  auto list = list_git_branches(new_handles(), repo);
  ASSERT_TRUE(list) << list.error().display();
  const BranchInfo* branch = find(*list, "v1.0");
  ASSERT_NE(branch, nullptr);
  // The merged state has to survive the name clash as well: v1.0 sits on the commit HEAD points
  // to.
  EXPECT_TRUE(branch->is_merged_to_current);
  auto c = collect_attach_candidates(new_handles(), repo, "HEAD");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->local_branches, (std::vector<std::string>{"main", "v1.0"}));
  auto tags = list_tags(new_handles(), repo, vcs::CancellationToken());
  ASSERT_TRUE(tags) << tags.error().display();
  ASSERT_EQ(tags->size(), 1u);
  EXPECT_EQ((*tags)[0].name, "v1.0");
}

TEST(ListGitBranches, ALegacyEncodedCommitterKeepsTheList) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "repo");
  git_ok(repo, {"checkout", "-q", "-b", "legacy"});
  git_ok(repo, {"-c", "i18n.commitEncoding=ISO-8859-1", "-c", "user.name=Jos\xe9", "-c", "user.email=j\xe9@x",
                "commit", "-q", "--allow-empty", "-m", "old"});
  auto list = list_git_branches(new_handles(), repo);
  ASSERT_TRUE(list) << list.error().display();
  const BranchInfo* legacy = find(*list, "legacy");
  ASSERT_NE(legacy, nullptr);
  // The single byte E9 becomes EF BF BD, the UTF-8 form of the replacement character U+FFFD.
  EXPECT_EQ(legacy->last_commit_name, "Jos\xEF\xBF\xBD");
  EXPECT_EQ(legacy->last_commit_email, "j\xEF\xBF\xBD@x");
  EXPECT_TRUE(legacy->is_current);
  EXPECT_NE(find(*list, "main"), nullptr);

  // Comes last because this ref name makes every later listing of the repository fail.
  git_ok(repo, {"branch", "caf\xe9"});
  EXPECT_FALSE(list_git_branches(new_handles(), repo));
}

// A worktree's folder is named back to the system, so its bytes stay as
// they are, beside a committer shown lossily; a bad ref name still fails.
TEST(ListGitBranches, WorktreesInFoldersNamedOutsideUtf8) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "caf\xe9" / "repo");
  git_ok(repo, {"-c", "i18n.commitEncoding=ISO-8859-1", "-c", "user.name=Jos\xe9", "commit", "-q", "--allow-empty",
                "-m", "old"});
  // The byte FF never occurs in UTF-8, so a path decoded on the way would not match the folder's
  // real name.
  git_ok(repo, {"worktree", "add", "-q", (tmp / "wt-\xff").string(), "-b", "in-worktree"});
  auto list = list_git_branches(new_handles(), repo);
  ASSERT_TRUE(list) << list.error().display();
  const BranchInfo* main = find(*list, "main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->worktree_path, fs::canonical(repo).string());
  EXPECT_EQ(main->last_commit_name, "Jos\xEF\xBF\xBD");
  const BranchInfo* other = find(*list, "in-worktree");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->worktree_path, fs::canonical(tmp / "wt-\xff").string());

  git_ok(repo, {"branch", "caf\xe9"});
  EXPECT_FALSE(list_git_branches(new_handles(), repo));
}

TEST(BranchLookups, CurrentBranchCommitsAndMerges) {
  TempDir tmp;
  const auto h = new_handles();
  const fs::path unborn = tmp / "unborn";
  git_ok(tmp.path(), {"init", "-q", "-b", "trunk", unborn.string()});
  // HEAD names trunk before any commit exists, so the name is known although the branch has no
  // ref.
  EXPECT_EQ(read_current_branch(h, unborn), "trunk");

  const fs::path repo = make_repo(tmp / "r");
  const std::string root = git_ok(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  // Asserted without GIT_DIR first, so that the Undecided result below can only come from the
  // variable, even though it points at this same repository.
  ASSERT_TRUE(std::holds_alternative<head_reads::Branch>(read_head_branch_direct(repo)));
  ::setenv("GIT_DIR", (repo / ".git").c_str(), 1);
  const HeadRead with_env = read_head_branch_direct(repo);
  ::unsetenv("GIT_DIR");
  EXPECT_TRUE(std::holds_alternative<head_reads::Undecided>(with_env));

  git_ok(repo, {"tag", "-a", "v1", "-m", "one"});
  // An annotated tag is an object with its own id, so the name has to be followed on to the commit
  // it tags.
  EXPECT_EQ(resolve_commit(h, repo, "v1").value_or(""), root) << "the tagged commit, not the tag object";
  // The empty name has to fail just as an unknown one does: git's exit code 128 and a class
  // attached to the error.
  for (const char* unknown : {"nope", ""}) {
    auto missing = resolve_commit(h, repo, unknown);
    ASSERT_FALSE(missing) << unknown;
    const auto* failed = missing.error().get_if<vcs::vcs_errors::CommandFailed>();
    ASSERT_NE(failed, nullptr) << "'" << unknown << "': " << missing.error().display();
    EXPECT_EQ(failed->exit_code, 128) << unknown;
    EXPECT_NE(failed->classification, nullptr) << unknown;
  }
  EXPECT_TRUE(resolve_commit(h, repo, "--all").error().is<vcs::vcs_errors::Internal>());

  EXPECT_TRUE(first_parent_merges(h, repo, "HEAD").empty());
  std::vector<std::string> tips;
  for (const char* b : {"b1", "b2", "b3"}) {
    // Each branch starts from the root, so the three are siblings and none contains another.
    git_ok(repo, {"checkout", "-q", "-b", b, root});
    write_file(repo / b, b);
    tips.push_back(commit_all(repo, b));
  }
  git_ok(repo, {"checkout", "-q", "main"});
  // main is still at the root and could be fast-forwarded; --no-ff keeps the root as the first
  // parent of the merge.
  git_ok(repo, {"merge", "-q", "--no-ff", "-m", "octopus", "b1", "b2", "b3"});
  const std::string merge = git_ok(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  // One entry for the merge: its id, its first parent and its second. The tips of b2 and b3, the
  // third and fourth parents, are not reported.
  EXPECT_EQ(first_parent_merges(h, repo, "HEAD"), (std::vector<FirstParentMerge>{{merge, root, tips[0]}}));
  // An option-like revision gives an empty list, the same answer as a history without merges.
  EXPECT_TRUE(first_parent_merges(h, repo, "--all").empty());

  git_ok(repo, {"checkout", "-q", "--detach"});
  EXPECT_TRUE(std::holds_alternative<head_reads::Detached>(read_head_branch_direct(repo)));
  EXPECT_FALSE(read_current_branch(h, repo));
}

TEST(BranchLookups, CurrentBranchIsAbsentWhenGitCannotRun) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  auto config = std::make_shared<GitRunnerConfig>(*git_config());
  config->git_path = tmp / "no-such-git";
  // With GIT_DIR set the files leave the answer to git, which cannot start.
  ::setenv("GIT_DIR", (repo / ".git").c_str(), 1);
  const auto branch = read_current_branch(GitRunnerHandles::create(config), repo);
  ::unsetenv("GIT_DIR");
  // A git that cannot start shows up as no branch, the same answer a detached HEAD gives.
  EXPECT_FALSE(branch);
}

TEST(BranchLookups, HeadCommitFromFilesAgreesWithGit) {
  TempDir tmp;
  const fs::path unborn = tmp / "unborn";
  git_ok(tmp.path(), {"init", "-q", "-b", "trunk", unborn.string()});
  EXPECT_FALSE(read_head_commit_direct(unborn)) << "no commit yet: git must tell";

  const fs::path repo = make_repo(tmp / "r");
  // Builds the expected value from two lines of git output, the commit id and the full name of
  // HEAD. For refs/heads/main the 11 characters of "refs/heads/" are cut off, leaving main; a
  // detached HEAD prints just "HEAD", so the branch stays empty.
  auto git_says = [&] {
    const auto out = git_ok(repo, {"rev-parse", "HEAD", "--symbolic-full-name", "HEAD"});
    const auto got = lines(out);
    std::optional<std::string> branch;
    if (got.size() > 1 && got[1].starts_with("refs/heads/")) branch = std::string(got[1].substr(11));
    return HeadFromFiles{std::string(got[0]), branch};
  };
  // Asks both sides afresh on each call, so one lambda serves every state set up below. No answer
  // from the files counts as disagreement.
  auto agrees = [&] {
    const auto direct = read_head_commit_direct(repo);
    const auto want = git_says();
    return direct && direct->commit == want.commit && direct->branch == want.branch;
  };
  EXPECT_TRUE(agrees()) << "loose ref";
  git_ok(repo, {"pack-refs", "--all"});
  // Confirms that packing removed the loose file; otherwise the next check would read the loose
  // ref again and prove nothing about the packed one.
  ASSERT_FALSE(fs::exists(repo / ".git/refs/heads/main"));
  EXPECT_TRUE(agrees()) << "packed ref";
  write_file(repo / "b.txt", "b");
  commit_all(repo, "second");
  EXPECT_TRUE(agrees()) << "a loose ref newer than its packed copy";
  git_ok(repo, {"checkout", "-q", "--detach"});
  EXPECT_TRUE(agrees()) << "detached";
  git_ok(repo, {"checkout", "-q", "main"});
  // Needs the second commit made above. The tag sits on its parent, so the name main now stands
  // for two different commits.
  git_ok(repo, {"tag", "main", "HEAD~1"});
  EXPECT_FALSE(read_head_commit_direct(repo)) << "a tag of the branch's name: git must tell";
  // The tag has to go, or the next case would be left to git because of it and not because of the
  // symbolic ref.
  git_ok(repo, {"tag", "-d", "main"});
  git_ok(repo, {"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
  // HEAD now leads to alias and alias to main, so the branch's ref holds another ref's name where
  // a commit id would be.
  git_ok(repo, {"symbolic-ref", "HEAD", "refs/heads/alias"});
  EXPECT_FALSE(read_head_commit_direct(repo)) << "a symbolic branch: git must tell";
}

}  // namespace
}  // namespace tw2::git::test
