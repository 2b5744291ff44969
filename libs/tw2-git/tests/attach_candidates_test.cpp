/*
 * Runs collect_attach_candidates on real repositories that git builds in temporary folders, and
 * checks which branches it reports for a commit. The first test covers the branch lists around a
 * detached commit, the next three the branch a superproject's .gitmodules sets for a submodule,
 * and the last an error raised through a scripted git. Each test makes its own folders and runner
 * handles, so nothing carries over from one to the next.
 */
#include "tw2/git/attach_candidates.hpp"

#include "test_support.hpp"

namespace tw2::git::test {
namespace {

TEST(AttachCandidates, BranchesAtAndAroundADetachedCommit) {
  TempDir tmp;
  const fs::path origin = make_repo(tmp / "origin");
  const std::string root = git_ok(origin, {"rev-parse", "HEAD"}).substr(0, 40);
  write_file(origin / "a", "a");
  commit_all(origin, "ahead 1");
  write_file(origin / "b", "b");
  commit_all(origin, "ahead 2");
  // Placed at the root after both commits are made, so in the clone origin/at-root sits on the
  // commit under test while origin/main is two commits past it.
  git_ok(origin, {"branch", "at-root", root});
  const fs::path repo = tmp / "clone";
  git_ok(tmp.path(), {"clone", "-q", origin.string(), repo.string()});
  git_ok(repo, {"branch", "local-at-root", root});
  // Detaching moves HEAD to the root but leaves the clone's main at the tip. That is why main
  // appears in local_branches below and not in pointing_local.
  git_ok(repo, {"checkout", "-q", "--detach", root});

  auto c = collect_attach_candidates(new_handles(), repo, "HEAD");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->pointing_local, (std::vector<std::string>{"local-at-root"}));
  EXPECT_EQ(c->pointing_remote, (std::vector<std::string>{"origin/at-root"}));
  // Going through a map drops the order of containing_remote, so only names and distances are
  // checked. origin/main counts 2 for the commits "ahead 1" and "ahead 2"; origin/at-root counts
  // 0, since a branch contains its own tip.
  std::map<std::string, std::uint64_t> distance(c->containing_remote.begin(), c->containing_remote.end());
  EXPECT_EQ(distance, (std::map<std::string, std::uint64_t>{{"origin/main", 2}, {"origin/at-root", 0}}))
      << "git 2.39 lacks ahead-behind: counted by the fallback";
  EXPECT_EQ(c->local_branches, (std::vector<std::string>{"local-at-root", "main"}));
  EXPECT_EQ(c->remote_defaults, (std::vector<std::string>{"origin/main"}));
  EXPECT_FALSE(c->configured_branch) << "not a submodule";

  const fs::path lonely = make_repo(tmp / "lonely");
  auto none = collect_attach_candidates(new_handles(), lonely, "HEAD");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->pointing_remote.empty() && none->containing_remote.empty() && none->remote_defaults.empty());
  // A revision shaped like an option gives Internal, not the CommandFailed of a git that ran and
  // reported an error.
  EXPECT_TRUE(collect_attach_candidates(new_handles(), lonely, "--all").error().is<vcs::vcs_errors::Internal>());
}

TEST(AttachCandidates, SubmoduleBranchFromTheSuperproject) {
  TempDir tmp;
  const fs::path lib = make_repo(tmp / "lib");
  const fs::path super = make_repo(tmp / "super");
  // Git refuses the file transport for submodule clones by default; the setting allows it for this
  // one command.
  git_ok(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "libs/lib"});
  struct Case {
    std::string value;
    std::optional<std::string> expected;
  };
  for (const Case& c : {Case{"stable", "stable"}, Case{".", std::nullopt}, Case{" trimmed ", "trimmed"}}) {
    // Each case overwrites the value of the one before. The change is neither staged nor
    // committed, so the answer has to come from .gitmodules in the working tree.
    git_ok(super, {"config", "-f", ".gitmodules", "submodule.libs/lib.branch", c.value});
    auto found = collect_attach_candidates(new_handles(), super / "libs" / "lib", "HEAD");
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->configured_branch, c.expected) << c.value;
  }
  git_ok(super, {"config", "-f", ".gitmodules", "submodule.libs/lib.path", "libs/lib/"});
  git_ok(super, {"config", "-f", ".gitmodules", "submodule.libs/lib.branch", "stable"});
  EXPECT_EQ(collect_attach_candidates(new_handles(), super / "libs" / "lib", "HEAD")->configured_branch, "stable")
      << "a trailing slash still names the path";
}

TEST(AttachCandidates, SubmoduleBranchFromASuperprojectNamedOutsideUtf8) {
  TempDir tmp;
  const fs::path lib = make_repo(tmp / "lib");
  // A lone byte E9 is not valid UTF-8, so decoding the superproject's path strictly would fail
  // before its .gitmodules could be read.
  const fs::path super = make_repo(tmp / "caf\xe9" / "super");
  git_ok(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "libs/lib"});
  git_ok(super, {"config", "-f", ".gitmodules", "submodule.libs/lib.branch", "stable"});
  auto found = collect_attach_candidates(new_handles(), super / "libs" / "lib", "HEAD");
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->configured_branch, "stable");
}

// Another submodule's path or URL that is not UTF-8 still lets the
// superproject's declarations be read.
TEST(AttachCandidates, SubmoduleBranchBesideADeclarationNamedOutsideUtf8) {
  const struct {
    const char* key;
    const char* value;
  } cases[] = {{"submodule.odd.url", "../caf\xe9.git"}, {"submodule.odd.path", "caf\xe9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    TempDir tmp;
    const fs::path lib = make_repo(tmp / "lib");
    const fs::path super = make_repo(tmp / "super");
    git_ok(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "libs/lib"});
    git_ok(super, {"config", "-f", ".gitmodules", "submodule.libs/lib.branch", "stable"});
    git_ok(super, {"config", "-f", ".gitmodules", "submodule.odd.path", "odd"});
    git_ok(super, {"config", "-f", ".gitmodules", "submodule.odd.url", "../odd.git"});
    // Both keys of submodule.odd were given plain values first, so this replaces exactly one of
    // them and each run has a single value outside UTF-8.
    git_ok(super, {"config", "-f", ".gitmodules", c.key, c.value});
    auto found = collect_attach_candidates(new_handles(), super / "libs" / "lib", "HEAD");
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->configured_branch, "stable");
  }
}

// In the script the first matching arm wins: a call with --points-at sleeps even if it also asks
// for the lstrip format. Calls matching neither arm go on to the real git.
TEST(AttachCandidates, TheFirstFailingPartEndsTheQuery) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  // The local branch listing fails at once; the pointing listing would fail
  // with another error only much later, so it must not be waited for.
  write_file(tmp / "git", "#!/bin/sh\ncase \"$*\" in\n"
                          "  *--points-at=*) sleep 60; echo 'fatal: the slow part' >&2; exit 128;;\n"
                          "  *'%(refname:lstrip=2)'*) echo 'fatal: bad ref store' >&2; exit 128;;\n"
                          "esac\nexec '" + git_config()->git_path.string() + "' \"$@\"\n");
  fs::permissions(tmp / "git", fs::perms::owner_all);
  // A copy, so that only this test's handles use the scripted git.
  auto config = std::make_shared<GitRunnerConfig>(*git_config());
  config->git_path = tmp / "git";
  auto c = collect_attach_candidates(GitRunnerHandles::create(config), repo, "HEAD");
  ASSERT_FALSE(c);
  const auto* failed = c.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr) << c.error().display();
  EXPECT_NE(failed->stderr_text.find("bad ref store"), std::string::npos) << failed->stderr_text;
  EXPECT_NE(failed->classification, nullptr);
}

}  // namespace
}  // namespace tw2::git::test
