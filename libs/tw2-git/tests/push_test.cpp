/*
 * Runs git_push_with_upstream and its helper functions against real repositories in temporary
 * folders, then compares the result with what git reports about the remote. The Superproject tests
 * cover the check that stops a push while a recorded submodule commit is not on the submodule's
 * own remote; the PushFixture tests use a plain clone and its origin. An empty PushRequest takes a
 * guarded path that needs an upstream of the same name, so tests publish the branch or set its
 * upstream before they expect such a push to reach the remote. The HTTP tests at the end go
 * through test hosts instead of paths.
 */
#include <algorithm>

#include "remote_fixture.hpp"
#include "tw2/git/fetch.hpp"
#include "tw2/git/push.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git/unpushed_submodules.hpp"
#include "tw2/tools/git_http_host.hpp"

namespace tw2::git::test {
namespace {

std::string rev(const fs::path& dir, const std::string& what) {
  return std::string(trim(git_ok(dir, {"rev-parse", what})));
}

// A superproject (super.git) whose "sub" folder is a submodule from sub.git.
struct Superproject : ::testing::Test {
  TempDir tmp;
  // The two remotes are bare repositories; super is the working clone the tests commit in and push
  // from.
  fs::path sub_remote, super_remote, super;
  GitRunnerHandles h = new_handles();
  void SetUp() override {
    sub_remote = make_bare_clone(make_repo(tmp / "sub-seed"), tmp / "sub.git");
    super_remote = make_bare_clone(make_repo(tmp / "super-seed"), tmp / "super.git");
    git_ok(tmp.path(), {"clone", "-q", super_remote.string(), (tmp / "super").string()});
    super = tmp / "super";
    git_ok(super, {"submodule", "add", "-q", sub_remote.string(), "sub"});
    commit_all(super, "add sub");
    // Pushing the commit that adds sub leaves nothing unpushed in either repository, so what a
    // test finds later comes from its own commits.
    git_ok(super, {"push", "-q", "origin", "HEAD:main"});
  }
  // A new commit in the submodule, recorded in the superproject.
  std::string advance_sub(std::string_view name) {
    // The submodule commit must come first, because "git add sub" records whatever commit sub has
    // checked out at that moment. Neither commit is pushed. The submodule commit lands on sub's
    // current branch, or on no branch at all if a test has detached its HEAD.
    write_file(super / "sub" / std::string(name), "x");
    const std::string id = commit_all(super / "sub", name);
    git_ok(super, {"add", "sub"});
    git_ok(super, {"commit", "-q", "-m", std::string("move sub ") + std::string(name)});
    return id;
  }
};

TEST(GitlinkChanges, ParsesRawRecords) {
  // The all-zero id is what git prints for a side that does not exist, as with the old side of an
  // added path.
  const std::string a(40, 'a'), b(40, 'b'), z(40, '0');
  // Header and path each end in a NUL, as in git's -z output; appending the character to a
  // std::string keeps it, where a C string literal would stop there.
  auto rec = [](std::string head, std::string path) { return head + '\0' + path + '\0'; };
  std::string out = std::string("c0ffee") + '\0' +
                    rec(":000000 160000 " + z + " " + a + " A", "added") +
                    rec(":160000 160000 " + a + " " + b + " M", "moved") +
                    rec(":160000 000000 " + a + " " + z + " D", "deleted") +
                    rec(":100644 100644 " + a + " " + b + " M", "file") +
                    rec("::160000 160000 160000 " + a + " " + a + " " + b + " MM", "merged") +
                    rec(":160000 160000 " + a + " " + b + " M", "moved") + rec(":160000", "short");
  // Mode 160000 marks a gitlink, and the id kept is the one after the change. "deleted" has new
  // mode 000000 and "file" is a regular file, so both drop out. "merged" has two parents and so
  // three modes and three ids, of which the last, b, counts. The second "moved" record adds no
  // duplicate, and the header with too few fields is passed over, as is the leading token without
  // a colon.
  EXPECT_EQ(parse_gitlink_changes(out),
            (std::vector<GitlinkChange>{{"added", a}, {"moved", b}, {"merged", b}}));
  EXPECT_TRUE(parse_gitlink_changes("").empty());
  EXPECT_TRUE(parse_gitlink_changes(":").empty());
}

TEST_F(Superproject, UnpushedSubmoduleCommitsByReason) {
  // An error turns into an empty list, which would satisfy the checks for "nothing unpushed"; the
  // EXPECT_TRUE inside is what makes such a test fail.
  auto find = [&](std::string_view revision) {
    auto out = find_unpushed_submodule_commits(h, super, revision);
    EXPECT_TRUE(out) << out.error().display();
    return out.value_or(std::vector<UnpushedSubmodule>{});
  };
  EXPECT_TRUE(find("HEAD").empty()) << "everything is pushed";

  const std::string on_branch = advance_sub("one");
  EXPECT_EQ(find("HEAD"), (std::vector<UnpushedSubmodule>{{"sub", on_branch, UnpushedReason::NotOnRemote}}));
  EXPECT_EQ(find("refs/heads/main"), find("HEAD"));

  // From here on new commits in sub are reachable from its HEAD only. "two" is therefore on no
  // local branch and gets NotOnBranch, while "one" stays on the branch.
  git_ok(super / "sub", {"checkout", "-q", "--detach"});
  const std::string detached = advance_sub("two");
  EXPECT_EQ(find("HEAD"), (std::vector<UnpushedSubmodule>{{"sub", detached, UnpushedReason::NotOnBranch}}))
      << "the latest commit wins; one record per path";

  // "two" descends from "one", so this one push publishes both, and both pointers recorded in
  // super become harmless to push.
  git_ok(super / "sub", {"push", "-q", "origin", "HEAD:refs/heads/main"});
  git_ok(super / "sub", {"fetch", "-q", "origin"});
  EXPECT_TRUE(find("HEAD").empty());

  const std::string gone = advance_sub("three");
  // Without its .git entry the folder is no longer a repository of its own, so nothing can be
  // asked about the commit and it is reported as Unverifiable instead of being passed over.
  fs::rename(super / "sub" / ".git", super / "sub-gitfile");
  EXPECT_EQ(find("HEAD"), (std::vector<UnpushedSubmodule>{{"sub", gone, UnpushedReason::Unverifiable}}));
  fs::rename(super / "sub-gitfile", super / "sub" / ".git");

  // A commit that drops the submodule publishes nothing of it.
  git_ok(super, {"rm", "-q", "-f", "sub"});
  git_ok(super, {"commit", "-q", "-m", "drop sub"});
  // The commits that moved sub to "three" and earlier are still unpushed in super, yet they are
  // not reported once the tip has no sub.
  EXPECT_TRUE(find("HEAD").empty());
  // An option in place of a revision is an error, not an empty result and not a wider search.
  EXPECT_FALSE(find_unpushed_submodule_commits(h, super, "--all"));
}

// The submodule's commits are asked together; a pointer to one it lacks
// fails that question, and each is then asked alone.
TEST_F(Superproject, APointerToACommitTheSubmoduleLacksIsUnverifiable) {
  const std::string lacking(40, 'e');
  // Writing the index entry directly gets round the need for the commit to exist: git does not
  // check that the object behind a gitlink is present.
  git_ok(super, {"update-index", "--cacheinfo", "160000," + lacking + ",sub"});
  git_ok(super, {"commit", "-q", "-m", "point sub at a commit it lacks"});
  const std::string moved = advance_sub("one");
  auto out = find_unpushed_submodule_commits(h, super, "HEAD");
  ASSERT_TRUE(out) << out.error().display();
  // Two pointers qualify here, the lacking one and then the moved one. With one record per path,
  // the newer one is reported.
  EXPECT_EQ(*out, (std::vector<UnpushedSubmodule>{{"sub", moved, UnpushedReason::NotOnRemote}}));

  git_ok(super / "sub", {"push", "-q", "origin", "HEAD:refs/heads/main"});
  git_ok(super / "sub", {"fetch", "-q", "origin"});
  out = find_unpushed_submodule_commits(h, super, "HEAD");
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, (std::vector<UnpushedSubmodule>{{"sub", lacking, UnpushedReason::Unverifiable}}))
      << "the pushed pointer is passed over, the lacking one is reported";
}

// Unpushed commits may name files in any bytes; one such name elsewhere in
// the commits must neither fail the check nor hide the submodule's commit.
TEST_F(Superproject, AFileNameThatIsNotUtf8DoesNotStopTheCheck) {
  const std::string moved = advance_sub("one");
  // The byte e9 is an accented letter in Latin-1, but followed by a dot it is not valid UTF-8.
  write_file(super / "caf\xe9.txt", "x");
  commit_all(super, "a Latin-1 name");
  auto out = find_unpushed_submodule_commits(h, super, "HEAD");
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, (std::vector<UnpushedSubmodule>{{"sub", moved, UnpushedReason::NotOnRemote}}));

  // A gitlink under such a name cannot be asked about: it fails the check.
  git_ok(super, {"update-index", "--add", "--cacheinfo", "160000," + moved + ",odd\xff"});
  git_ok(super, {"commit", "-q", "-m", "a gitlink under a Latin-1 name"});
  EXPECT_FALSE(find_unpushed_submodule_commits(h, super, "HEAD"));
}

TEST_F(Superproject, PushRefusesUnpushedSubmoduleCommits) {
  advance_sub("one");
  // Read before the push, so that the comparison at the end shows whether main moved on the
  // remote.
  const std::string remote_before = rev(super_remote, "main");
  auto out = git_push_with_upstream(h, super, PushRequest{}, ProgressRelay{});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().error_class(), "submodules");
  // Only the end of the message is compared, since the display puts other text in front of it.
  EXPECT_TRUE(ends_with(out.error().display(), ": submodules have unpushed commits: sub")) << out.error().display();
  EXPECT_EQ(rev(super_remote, "main"), remote_before) << "nothing reached the remote";
}

TEST_F(Superproject, AnUnreadableGitmodulesStopsThePush) {
  advance_sub("one");
  // The section header lacks its closing bracket, so git cannot parse the file. The check has to
  // return an error here: an empty list would let the push go ahead with an unpushed submodule
  // commit.
  write_file(super / ".gitmodules", "[submodule \"sub\"\n\tpath = sub\n");
  const std::string remote_before = rev(super_remote, "main");
  EXPECT_FALSE(find_unpushed_submodule_commits(h, super, "HEAD"));
  EXPECT_FALSE(git_push_with_upstream(h, super, PushRequest{}, ProgressRelay{}));
  EXPECT_EQ(rev(super_remote, "main"), remote_before) << "nothing reached the remote";
}

TEST(PushArgs, Shapes) {
  const std::optional<std::string> none;
  struct Case {
    PushRequest request;
    // These are the second and third arguments of build_push_args; want is the whole argument list
    // that follows the git program name.
    std::optional<std::string> branch, refspec;
    std::vector<std::string> want;
  };
  // A request lists remote, branch, force and set-upstream in that order, and a missing remote
  // becomes origin. With set-upstream and no branch in the request, a known branch "+x" is written
  // as refs/heads/+x, because a bare leading plus would mean a forced push; with no known branch
  // it is HEAD. Empty requests also pin push.default and remote.origin.mirror, so those settings
  // in the user's config cannot change what is pushed. A given refspec replaces the branch name.
  const Case cases[] = {
      {{std::nullopt, "feature", false, false}, "feature", none, {"push", "--progress", "origin", "feature"}},
      {{"up", "feature", true, false}, "feature", none, {"push", "--progress", "up", "--force", "feature"}},
      {{}, "main", "refs/heads/main:refs/heads/main",
       {"-c", "push.default=simple", "-c", "remote.origin.mirror=false", "push", "--progress", "origin",
        "refs/heads/main:refs/heads/main"}},
      {{std::nullopt, std::nullopt, false, true}, none, none, {"push", "--progress", "origin", "--set-upstream", "HEAD"}},
      {{std::nullopt, std::nullopt, false, true}, "+x", none,
       {"push", "--progress", "origin", "--set-upstream", "refs/heads/+x"}},
      {{}, none, none, {"-c", "push.default=simple", "-c", "remote.origin.mirror=false", "push", "--progress", "origin"}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_push_args(c.request, c.branch, c.refspec), c.want);
}

struct PushFixture : ::testing::Test {
  TwoClones r;
  GitRunnerHandles h = new_handles();
  // Always pushes from r.mine with an empty relay; a test that looks at progress calls
  // git_push_with_upstream itself.
  GitExpected<void> push(PushRequest request) { return git_push_with_upstream(h, r.mine, request, ProgressRelay{}); }
};

TEST_F(PushFixture, PublishesANewBranchWithUpstreamAndStampsIt) {
  git_ok(r.mine, {"checkout", "-q", "-b", "feature"});
  r.commit(r.mine, {{"f.txt", "f"}}, "feature");
  auto channel = std::make_shared<ProgressChannel>();
  const auto start = std::chrono::system_clock::now();
  auto out = git_push_with_upstream(h, r.mine, PushRequest{std::nullopt, std::nullopt, false, true},
                                    ProgressRelay{{}, channel, nullptr});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(trim(git_ok(r.mine, {"rev-parse", "--abbrev-ref", "@{upstream}"})), "origin/feature");
  EXPECT_EQ(rev(r.origin, "feature"), rev(r.mine, "HEAD"));
  auto updates = channel->drain();
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.front(), ProgressUpdate::message("Pushing\u2026"));
  auto mark = remote_mark_snapshot(r.mine, "origin");
  ASSERT_TRUE(mark.pushed_refs.contains("feature"));
  // The second of slack lets a stamp cut to whole seconds pass: with a start of 10.7 a stamp of 10
  // is still later than 9.7.
  EXPECT_GE(mark.pushed_refs["feature"], start - std::chrono::seconds(1));

  // Guarded push of the tracked branch.
  r.commit(r.mine, {{"g.txt", "g"}}, "more");
  // An empty request works now because the publish above gave feature an upstream of the same
  // name.
  ASSERT_TRUE(push({}));
  EXPECT_EQ(rev(r.origin, "feature"), rev(r.mine, "HEAD"));
}

TEST_F(PushFixture, RejectionsComeBackClassified) {
  // Non-fast-forward.
  r.incoming({{"t.txt", "t"}}, "theirs");
  git_ok(r.mine, {"reset", "-q", "--hard", "HEAD~0"});
  // This commit does not contain the incoming one, so the two histories diverge and origin cannot
  // fast-forward.
  r.commit(r.mine, {{"m.txt", "m"}}, "mine");
  git_ok(r.mine, {"reset", "-q", "--hard", "HEAD"});
  // With the upstream set, the guard lets the push through, and the refusal to be classified comes
  // from git and not from the guard.
  git_ok(r.mine, {"branch", "-q", "--set-upstream-to=origin/main"});
  auto rejected = push({});
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().error_class(), "push_rejection") << rejected.error().display();

  // A pre-receive hook that declines on demand.
  git_ok(r.mine, {"pull", "-q", "--no-rebase", "--no-edit"});
  // The pull has merged both sides, so the hook is the only thing left that can refuse. A non-zero
  // exit from pre-receive rejects the whole push before any ref is updated.
  write_file(r.origin / "hooks" / "pre-receive", "#!/bin/sh\necho 'policy says no' >&2\nexit 1\n");
  // Git ignores a hook that is not executable, and the push would then succeed.
  fs::permissions(r.origin / "hooks" / "pre-receive", fs::perms::owner_all);
  const std::string remote_before = rev(r.origin, "main");
  auto declined = push({});
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().error_class(), "push_rejection") << declined.error().display();
  EXPECT_EQ(rev(r.origin, "main"), remote_before);
  fs::remove(r.origin / "hooks" / "pre-receive");
  // The same push goes through once the hook is gone, which shows that nothing else was in its
  // way.
  EXPECT_TRUE(push({}));
}

TEST_F(PushFixture, PushHasNoTimeLimitAndSuppressesPrompts) {
  // A large LFS upload must not be killed after some minutes.
  const PushRequest request{std::nullopt, "main", false, false};
  const GitCommand command = build_push_command(h, r.mine, request, "main", std::nullopt);
  EXPECT_FALSE(command.timeout.has_value());
  const auto args = build_push_args(request, "main", std::nullopt);
  // The command may carry arguments of its own in front, so only its tail is compared. The size
  // check must come first and must stop the test, or the iterator below could point before the
  // beginning.
  ASSERT_GE(command.args.size(), args.size());
  EXPECT_TRUE(std::equal(args.begin(), args.end(), command.args.end() - static_cast<std::ptrdiff_t>(args.size())));

  // The remote's hook sees the environment git push was started with: no
  // terminal or askpass prompt can hold the push.
  write_file(r.origin / "hooks" / "pre-receive",
             "#!/bin/sh\necho \"terminal=$GIT_TERMINAL_PROMPT require=$SSH_ASKPASS_REQUIRE gcm=$GCM_INTERACTIVE "
             "askpass=${GIT_ASKPASS-unset}\" > \"$GIT_DIR/push-env\"\n");
  fs::permissions(r.origin / "hooks" / "pre-receive", fs::perms::owner_all);
  // The push needs something new to send, since pre-receive does not run when every ref is up to
  // date.
  r.commit(r.mine, {{"e.txt", "e"}}, "env");
  auto out = push(request);
  ASSERT_TRUE(out) << out.error().display();
  // The shell prints "unset" only if GIT_ASKPASS is absent; a variable set to an empty string
  // would leave nothing after the equals sign.
  EXPECT_EQ(trim(read_file(r.origin / "push-env")), "terminal=0 require=force gcm=never askpass=unset");
}

TEST_F(PushFixture, GuardedPushRefusesWithoutSameNameUpstream) {
  // Followed as configured, this refspec would send topic to refs/heads/mirror/topic; the last
  // check of the test looks for that ref.
  git_ok(r.mine, {"config", "remote.origin.push", "refs/heads/*:refs/heads/mirror/*"});
  // topic does have an upstream, but it is main, so the refusal rests on the differing name and
  // not on a missing upstream.
  git_ok(r.mine, {"checkout", "-q", "-b", "topic", "--track", "origin/main"});
  auto named = push({});
  ASSERT_FALSE(named);
  EXPECT_TRUE(ends_with(named.error().display(), ": topic has no upstream branch of the same name on origin. Publish it first."));
  git_ok(r.mine, {"checkout", "-q", "--detach"});
  auto detached = push({});
  ASSERT_FALSE(detached);
  EXPECT_TRUE(ends_with(detached.error().display(),
            ": This checkout is not on a branch with an upstream on origin. Check out a branch and publish it first."));
  EXPECT_FALSE(git_run(r.origin, {"rev-parse", "--verify", "-q", "refs/heads/mirror/topic"}));
}

TEST_F(PushFixture, HostileNamesChangeNothing) {
  git_ok(r.origin, {"branch", "keep", "main"});
  // The listing holds the name and object id of each ref, so equal text means that none was
  // created, deleted or moved.
  const std::string refs_before = git_ok(r.origin, {"for-each-ref"});
  // Each request puts something other than a plain name where the remote or branch belongs: an
  // option such as --delete or -D, ":keep" to delete a branch, "+main" to force one, "main:keep"
  // to write to a different one, or a line break.
  const PushRequest hostile[] = {
      {"--delete", "keep", false, false}, {std::nullopt, "-D", false, false},
      {std::nullopt, ":keep", false, false}, {std::nullopt, "+main", false, false},
      {std::nullopt, "main:keep", false, false}, {std::nullopt, "a\nb", false, false},
      {"--mirror", std::nullopt, false, false}, {"-D", std::nullopt, false, true},
  };
  for (const auto& request : hostile) EXPECT_FALSE(push(request));
  EXPECT_EQ(git_ok(r.origin, {"for-each-ref"}), refs_before);
}

// Branch names git allows that read as a forced refspec or an option: the
// push publishes that branch under its own name and nothing else.
TEST_F(PushFixture, PublishingABranchNamedLikeARefspecNeverForcesAnother) {
  r.incoming({{"t.txt", "t"}}, "theirs");
  // origin's main is now ahead of the local one, so reading "+main" as a forced refspec would
  // rewind it and change this id.
  const std::string remote_main = rev(r.origin, "main");
  const struct {
    const char* branch;
    // "git checkout -b" refuses a name that begins with a dash, so the -main case points HEAD at
    // the branch directly. The branch does not exist until the commit below creates it.
    std::vector<std::string> checkout;
  } cases[] = {
      {"+main", {"checkout", "-q", "-b", "+main"}},
      {"-main", {"symbolic-ref", "HEAD", "refs/heads/-main"}},
  };
  for (const auto& c : cases) {
    git_ok(r.mine, {"checkout", "-q", "main"});
    git_ok(r.mine, c.checkout);
    r.commit(r.mine, {{std::string(c.branch) + ".txt", "x"}}, c.branch);
    // The request names no branch, so the name has to come from the checkout, which is the path
    // under test.
    auto out = push(PushRequest{std::nullopt, std::nullopt, false, true});
    ASSERT_TRUE(out) << c.branch << ": " << out.error().display();
    EXPECT_EQ(rev(r.origin, "main"), remote_main) << c.branch;
    // The full ref name keeps rev-parse from taking "-main" for an option.
    EXPECT_EQ(rev(r.origin, std::string("refs/heads/") + c.branch), rev(r.mine, "HEAD")) << c.branch;
    EXPECT_EQ(trim(git_ok(r.mine, {"rev-parse", "--abbrev-ref", "@{upstream}"})), std::string("origin/") + c.branch);
  }
}

// ProtectedBranch is a refused push just as NonFastForward is, yet it stays outside the set, so
// membership cannot be decided by "the remote said no" alone.
TEST(PushKinds, RetryInPlaceSet) {
  EXPECT_TRUE(git_error_kind_in_set(git_error_kinds::NonFastForward{}));
  EXPECT_TRUE(git_error_kind_in_set(git_error_kinds::InvalidCredentials{}));
  EXPECT_FALSE(git_error_kind_in_set(git_error_kinds::Timeout{}));
  EXPECT_FALSE(git_error_kind_in_set(git_error_kinds::ProtectedBranch{}));
}


TEST(PushOverHttp, ARemoteAskingForCredentialsFailsWithoutPrompting) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  tw2::tools::CredentialDemandingHost host;
  git_ok(repo, {"remote", "add", "origin", host.url("r.git")});
  // Naming the branch avoids the need for an upstream, so the push gets as far as the host and
  // fails on the missing credentials.
  auto out = git_push_with_upstream(new_handles(), repo, PushRequest{std::nullopt, "main", false, false}, ProgressRelay{});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().error_class(), "authentication") << out.error().display();
}

TEST(PushOverHttp, PublishesAndReportsADecliningHook) {
  TempDir tmp;
  fs::create_directories(tmp / "hosted");
  const fs::path origin = make_bare_clone(make_repo(tmp / "seed"), tmp / "hosted" / "project.git");
  // The host serves the folder, not one repository, so project.git in the URL is the directory
  // name below it.
  tw2::tools::GitHttpHost host(tmp / "hosted");
  git_ok(tmp.path(), {"clone", "-q", host.url("project.git"), (tmp / "mine").string()});
  const fs::path mine = tmp / "mine";
  const auto h = new_handles();

  git_ok(mine, {"checkout", "-q", "-b", "feature"});
  write_file(mine / "f.txt", "f");
  commit_all(mine, "feature");
  auto published = git_push_with_upstream(h, mine, PushRequest{std::nullopt, std::nullopt, false, true}, ProgressRelay{});
  ASSERT_TRUE(published) << published.error().display();
  EXPECT_EQ(trim(git_ok(mine, {"rev-parse", "--abbrev-ref", "@{upstream}"})), "origin/feature");
  EXPECT_EQ(rev(origin, "feature"), rev(mine, "HEAD"));

  // Installed only after the first publish, so that push succeeds and sets the upstream the empty
  // request below depends on.
  write_file(origin / "hooks" / "pre-receive", "#!/bin/sh\necho 'frozen for release' >&2\nexit 1\n");
  fs::permissions(origin / "hooks" / "pre-receive", fs::perms::owner_all);
  write_file(mine / "g.txt", "g");
  commit_all(mine, "more");
  auto declined = git_push_with_upstream(h, mine, PushRequest{}, ProgressRelay{});
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().error_class(), "push_rejection") << declined.error().display();
  // The new commit exists in the clone only; equal ids would mean the push took effect despite the
  // reported rejection.
  EXPECT_NE(rev(origin, "feature"), rev(mine, "HEAD"));
}

}  // namespace
}  // namespace tw2::git::test
