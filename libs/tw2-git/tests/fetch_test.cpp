/*
 * Runs real fetches between repositories in a temporary folder and checks the command line, the
 * reported ref updates and the stamps left behind. A pruning fetch writes its start time, in
 * milliseconds, to a file under the common git folder, and pushes are remembered only while they
 * are later than that time. Other tests cover the choice of a default remote, the fetch of a
 * single missing commit, and a host that demands credentials. Tests that need something new
 * upstream push it from a second clone, so the first clone learns of it only by fetching.
 */
#include <httplib.h>

#include <thread>

#include "test_support.hpp"
#include "tw2/tools/git_http_host.hpp"
#include "tw2/git/error_class.hpp"
#include "tw2/git/fetch.hpp"

namespace tw2::git::test {
namespace {

using namespace std::chrono_literals;
namespace ve = vcs::vcs_errors;

// Three repositories stand behind each test: a bare `origin_`, the clone `work_` that the code
// under test acts on, and a clone called "other" that plays a second user. The bare one must exist
// before the two clones are taken from it.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path seed = make_repo(tmp_ / "seed");
    origin_ = make_bare_clone(seed, tmp_ / "origin.git");
    git_ok(tmp_.path(), {"clone", "-q", origin_.string(), (tmp_ / "work").string()});
    work_ = tmp_ / "work";
    git_ok(tmp_.path(), {"clone", "-q", origin_.string(), (tmp_ / "other").string()});
  }
  // Commits a file named after the branch in "other" and pushes it. `-B` creates the branch or
  // resets it, starting from whatever "other" has checked out, so a second call in one test would
  // build on the first branch.
  void push_new_branch(const std::string& branch) {
    const fs::path other = tmp_ / "other";
    git_ok(other, {"checkout", "-q", "-B", branch});
    write_file(other / (branch + ".txt"), branch);
    commit_all(other, branch);
    git_ok(other, {"push", "-q", "origin", branch});
  }
  // Declared first, hence destroyed last: the handles below are gone before the folder object is.
  TempDir tmp_;
  fs::path origin_, work_;
  GitRunnerHandles handles_ = new_handles();
};

TEST_F(FetchTest, CommandLines) {
  GitCommand plain = build_git_fetch_command(handles_, work_, FetchOptions{});
  EXPECT_EQ(plain.args, (std::vector<std::string>{"fetch", "--progress"}));
  EXPECT_TRUE(plain.envs.empty());
  EXPECT_TRUE(plain.env_removes.empty());
  EXPECT_FALSE(plain.timeout);

  // Read together with the other tests, the three flags are prune, tags and non-interactive, in
  // that order.
  GitCommand bg = build_git_fetch_command(handles_, work_, FetchOptions{"origin", true, true, true});
  // The `-c` settings have to stand before "fetch", since git takes them only ahead of the
  // subcommand. The two low-speed values make git give up on an HTTP transfer that stays under
  // 1000 bytes a second for 60 seconds.
  EXPECT_EQ(bg.args, (std::vector<std::string>{"-c", "core.askPass=", "-c", "http.lowSpeedLimit=1000", "-c",
                                               "http.lowSpeedTime=60", "fetch", "--progress", "origin", "--prune",
                                               "--tags"}));
  // These settings close the ways of asking a person: no terminal prompt, and ssh is forced to use
  // an askpass program that fails at once.
  EXPECT_EQ(bg.envs, (std::vector<std::pair<std::string, std::string>>{{"GCM_INTERACTIVE", "never"},
                                                                        {"GIT_TERMINAL_PROMPT", "0"},
                                                                        {"SSH_ASKPASS_REQUIRE", "force"},
                                                                        {"SSH_ASKPASS", "/usr/bin/false"}}));
  // Git consults `GIT_ASKPASS` before `core.askPass`, so an inherited value would override the
  // setting given on the command line.
  EXPECT_EQ(bg.env_removes, (std::vector<std::string>{"GIT_ASKPASS"}));
  EXPECT_EQ(bg.timeout, std::chrono::nanoseconds(600s));

  const fs::path missing[] = {tmp_ / "nope1", tmp_ / "nope2"};
  // With no candidate on disk the second argument is returned as it stands, without a check that
  // it exists.
  EXPECT_EQ(select_askpass_program(missing, "/opt/git/bin/git"), "/opt/git/bin/git");
  // A program in a folder whose name is not UTF-8 is named by its bytes.
  write_file(tmp_ / "caf\xe9" / "false", "");
  // The first candidate is missing and is passed over; the second is an empty file, so being there
  // is enough to be chosen.
  const fs::path latin[] = {tmp_ / "nope1", tmp_ / "caf\xe9" / "false"};
  EXPECT_EQ(select_askpass_program(latin, "/opt/git/bin/git"), (tmp_ / "caf\xe9" / "false").string());
  EXPECT_EQ(select_askpass_program(missing, "/opt/caf\xe9/git"), "/opt/caf\xe9/git");
}

TEST_F(FetchTest, FetchReportsRefUpdatesAndProgress) {
  push_new_branch("dev");
  // Nothing reads this channel, so the fetch must finish even when its progress is left lying.
  auto channel = std::make_shared<ProgressChannel>(64);
  auto lines = git_fetch_with_progress(handles_, work_, FetchOptions{"origin", false, false, false},
                                       ProgressRelay{vcs::CancellationToken(), channel, nullptr});
  ASSERT_TRUE(lines) << lines.error().display();
  // The new branch is the only change since `work_` was cloned, hence exactly one line.
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_NE((*lines)[0].find("-> origin/dev"), std::string::npos) << (*lines)[0];
  EXPECT_FALSE(fs::exists(fetch_stamp_path(work_, "origin")));  // no prune, no stamp
}

TEST_F(FetchTest, PruningFetchStampsTheCommonGitDir) {
  // Taken before the fetch, as the lower bound for the stamped time.
  const auto before = std::chrono::system_clock::now();
  // No remote is named, yet the stamp must land under "origin", the default that `work_` resolves
  // to.
  auto lines = git_fetch_with_progress(handles_, work_, FetchOptions{std::nullopt, true, false, true},
                                       ProgressRelay{vcs::CancellationToken(), nullptr, nullptr});
  ASSERT_TRUE(lines) << lines.error().display();
  // The path is compared for equality further down, so links in the temporary folder's path are
  // resolved first.
  const fs::path stamp = fs::canonical(work_ / ".git") / "tarnwick" / "fetched-all" / "6f726967696e";
  ASSERT_TRUE(fs::exists(stamp));
  const std::uint64_t millis = std::stoull(read_file(stamp));
  // The added one allows for a millisecond lost to rounding between the two clock readings.
  EXPECT_GE(millis + 1, static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count()));
  EXPECT_EQ(read_file(stamp).find('\n'), std::string::npos);
  EXPECT_TRUE(remote_mark_snapshot(work_, "origin").last_fetch);

  // A worktree of the same repository writes the same file.
  git_ok(work_, {"worktree", "add", "-q", "-b", "wt", (tmp_ / "wt").string()});
  EXPECT_EQ(fetch_stamp_path(tmp_ / "wt", "origin"), stamp);
}

TEST_F(FetchTest, StampNeverGoesBackwards) {
  // Fixed times instead of the clock, so that the file's text can be compared exactly.
  const auto t1 = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000));
  const auto t0 = t1 - 5s;
  record_fetch_stamp(work_, "up", t1);
  record_fetch_stamp(work_, "up", t0);  // started earlier, finished later
  EXPECT_EQ(read_file(fetch_stamp_path(work_, "up")), "1700000000000");
  // Pushes after the latest stamped fetch are recorded; earlier ones are not.
  record_pushed_ref(work_, "up", "refs/heads/a", t1 + 1s);
  record_pushed_ref(work_, "up", "refs/heads/b", t0);
  auto mark = remote_mark_snapshot(work_, "up");
  EXPECT_EQ(mark.pushed_refs.size(), 1u);
  // This fetch starts one second after the push of "refs/heads/a" at t1 + 1s, so it already covers
  // that push and the remembered ref is dropped.
  record_fetch_stamp(work_, "up", t1 + 2s);
  EXPECT_TRUE(remote_mark_snapshot(work_, "up").pushed_refs.empty());
  EXPECT_EQ(read_file(fetch_stamp_path(work_, "up")), "1700000002000");
}

TEST_F(FetchTest, StampFileIsOnlyReplacedByALaterStart) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000));
  // `kept` means that the file stays byte for byte. The entries with a space, a newline or leading
  // zeros equal the new start in value, and their odd spelling proves that an equal stamp is not
  // rewritten. 1699999999999 is one millisecond earlier and is replaced, as is text that is no
  // plain number.
  const struct {
    const char* existing;
    bool kept;
  } cases[] = {
      {"99999999999999999999", true},  // beyond 64 bits, still later
      {"+1700000000001", true},
      {" 1700000000000\n", true},
      {"0001700000000000", true},
      {"1699999999999", false},
      {"-1800000000000", false},
      {"17e20", false},
      {"", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A remote of its own for each case (r0, r1 and so on) keeps a stamp recorded for one from
    // deciding the next.
    const std::string remote = "r" + std::to_string(n++);
    write_file(fetch_stamp_path(work_, remote), c.existing);
    record_fetch_stamp(work_, remote, start);
    EXPECT_EQ(read_file(fetch_stamp_path(work_, remote)), c.kept ? c.existing : "1700000000000") << c.existing;
  }
}

TEST_F(FetchTest, DefaultRemoteFromBranchConfig) {
  EXPECT_EQ(default_fetch_remote(work_), "origin");
  git_ok(work_, {"config", "branch.main.remote", "upstream"});
  // No remote called "upstream" exists in this clone: the configured name is returned without
  // being looked up.
  EXPECT_EQ(default_fetch_remote(work_), "upstream");
  git_ok(work_, {"checkout", "-q", "--detach"});
  // The branch setting still says "upstream", but a detached HEAD has no branch to read it for, so
  // the fallback applies. A folder that does not exist gets the same answer.
  EXPECT_EQ(default_fetch_remote(work_), "origin");
  EXPECT_EQ(default_fetch_remote(tmp_ / "nowhere"), "origin");
}

TEST(CollectRefUpdateLines, KeepsArrowLines) {
  // The arrow decides which lines stay, and the blanks at both ends of a kept line are cut.
  EXPECT_EQ(collect_ref_update_lines("From /x\n * [new branch]      main       -> origin/main  \nremote: y\n"
                                     "   1234..5678  dev        -> origin/dev\n"),
            (std::vector<std::string>{"* [new branch]      main       -> origin/main", "1234..5678  dev        -> origin/dev"}));
}

TEST_F(FetchTest, FetchMissingCommit) {
  push_new_branch("topic");
  // The cut to 40 characters drops the newline that git prints after the id.
  const std::string wanted = git_ok(tmp_ / "other", {"rev-parse", "HEAD"}).substr(0, 40);
  EXPECT_FALSE(commit_exists_locally(handles_, work_, wanted));
  ASSERT_TRUE(fetch_missing_commit(handles_, work_, wanted, true, ProgressRelay{vcs::CancellationToken(), nullptr, nullptr}));
  EXPECT_TRUE(commit_exists_locally(handles_, work_, wanted));

  // Already present: no fetch is started.
  log_capture().clear();
  ASSERT_TRUE(fetch_missing_commit(handles_, work_, wanted, true, ProgressRelay{vcs::CancellationToken(), nullptr, nullptr}));
  for (const auto& e : log_capture().snapshot()) EXPECT_EQ(e.field("args").find("\"fetch\""), std::string::npos);

  vcs::CancellationToken cancelled;
  cancelled.cancel();
  // This id is not in the repository, so the call cannot end early with "already present" and has
  // to notice the cancellation.
  auto out = fetch_missing_commit(handles_, work_, std::string(40, 'a'), true, ProgressRelay{cancelled, nullptr, nullptr});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<ve::Cancelled>());

  // An id beginning with "-" reaches git as a refspec, never as an option.
  EXPECT_TRUE(fetch_missing_commit(handles_, work_, "--upload-pack=touch pwned", true,
                                   ProgressRelay{vcs::CancellationToken(), nullptr, nullptr}));
  EXPECT_FALSE(fs::exists(work_ / "pwned"));
}

TEST_F(FetchTest, NonInteractiveFetchRefusesToPrompt) {
  tw2::tools::CredentialDemandingHost host;
  const std::string url = host.url("r.git");
  git_ok(work_, {"remote", "add", "locked", url});
  const auto start = std::chrono::steady_clock::now();
  auto out = git_fetch_with_progress(handles_, work_, FetchOptions{"locked", false, false, true},
                                     ProgressRelay{vcs::CancellationToken(), nullptr, nullptr});
  // A generous bound: it tells a refusal from a wait for an answer without failing on a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  ASSERT_FALSE(out);
  const auto* f = out.error().get_if<ve::CommandFailed>();
  ASSERT_NE(f, nullptr);
  ASSERT_NE(f->classification, nullptr);
  EXPECT_EQ(f->classification->category(), "authentication");
  // A fetch of a submodule commit that fails for lack of credentials returns normally.
  git_ok(work_, {"remote", "remove", "origin"});
  git_ok(work_, {"remote", "rename", "locked", "origin"});
  EXPECT_TRUE(fetch_missing_commit(handles_, work_, std::string(40, 'b'), true,
                                   ProgressRelay{vcs::CancellationToken(), nullptr, nullptr}));
}

}  // namespace
}  // namespace tw2::git::test
