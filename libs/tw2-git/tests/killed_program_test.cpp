// A program killed outright leaves none of its git runs behind: each run
// leads a session of its own, out of reach of a signal to the program's group.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>

#include "test_support.hpp"
#include "tw2/git/clone.hpp"
#include "tw2/git/fetch.hpp"
#include "tw2/testing/process_end.hpp"

namespace tw2::git::test {
namespace {

struct HangingRun {
  const char* name;
  const char* logged;  // in the wrapper's log line of the run that hangs
  const char* removed;  // what git made and removes on its way out, beside the repository; or null
  std::function<void(const GitRunnerHandles&, const fs::path& repo, const std::string& url)> run;
};

void PrintTo(const HangingRun& run, std::ostream* os) { *os << run.name; }

class KilledProgram : public ::testing::TestWithParam<HangingRun> {};

TEST_P(KilledProgram, EndsTheGitRunWaitingOnTheRemote) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  std::optional<SilentListener> server(std::in_place);  // accepts and never answers
  const std::string url = server->url("/r.git");
  git_ok(repo, {"remote", "add", "origin", url});
  const auto handles = pid_logging_handles(tmp / "wrap");
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    GetParam().run(handles, repo, url);
    server->stop();  // a run that ended without asking the remote leaves the accept waiting
    ::_exit(0);
  }
  const bool connected = server->accept_one();
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  ASSERT_TRUE(connected);
  const int git = logged_group(tmp / "wrap", GetParam().logged);
  ASSERT_GT(git, 0);
  const bool ended = tw2::testing::process_ends_within(git, std::chrono::seconds(20));
  // Nothing of a failed row is left to hang on the listener past the test.
  if (!ended) ::kill(-git, SIGKILL), tw2::testing::process_ends_within(git, std::chrono::seconds(20));
  EXPECT_TRUE(ended) << "git outlived the program that started it";
  if (GetParam().removed) {
    EXPECT_FALSE(fs::exists(tmp / GetParam().removed)) << "git was not let clean up";
  }
  // Git's transport helper is git's to end, not the program's: it waits on
  // the remote and ends at its next word, or when the remote hangs up.
  server.reset();
  EXPECT_TRUE(process_group_gone(git)) << "a helper of git outlived the remote";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KilledProgram,
    ::testing::Values(
        HangingRun{"Clone", " clone ", "clone",
                   [](const GitRunnerHandles& h, const fs::path& repo, const std::string& url) {
                     CloneRequest request;
                     request.handles = h;
                     request.url = url;
                     request.destination = repo.parent_path() / "clone";
                     (void)git_clone_with_progress(request);
                   }},
        HangingRun{"Fetch", " fetch ", nullptr,
                   [](const GitRunnerHandles& h, const fs::path& repo, const std::string&) {
                     (void)git_fetch_with_progress(h, repo, FetchOptions{"origin", false, false, true},
                                                   ProgressRelay{vcs::CancellationToken(), nullptr, nullptr});
                   }},
        HangingRun{"ListRemote", " ls-remote ", nullptr,
                   [](const GitRunnerHandles& h, const fs::path& repo, const std::string&) {
                     GitCommand c = new_git_command(h, repo);
                     c.args = {"ls-remote", "origin"};
                     (void)run_git_command(std::move(c), vcs::CancellationToken());
                   }}),
    [](const ::testing::TestParamInfo<HangingRun>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw2::git::test
