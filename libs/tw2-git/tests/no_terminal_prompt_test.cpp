#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "test_support.hpp"
#include "tw2/git/clone.hpp"
#include "tw2/git/error_class.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/tools/git_http_host.hpp"

namespace tw2::git::test {
namespace {

namespace ve = vcs::vcs_errors;

// What a run against a host that wants credentials must end with: a failure
// classified as an authentication problem, never a wait for a person.
// The child prints the error of any other outcome for the parent to show.
int exit_code_for(const GitExpected<void>& out) {
  if (out) return 2;
  const auto* f = out.error().get_if<ve::CommandFailed>();
  const int code = f == nullptr || f->classification == nullptr              ? 3
                   : f->classification->category() == "authentication" ? 0
                                                                           : 4;
  if (code != 0) std::printf("%s\n", out.error().display().c_str());
  std::fflush(stdout);
  return code;
}

struct PromptCase {
  const char* name;
  std::function<GitExpected<void>(const GitRunnerHandles&, const fs::path&, const std::string&)> run;
};

// The program started from a terminal: the runs happen in a process whose
// controlling terminal is a pseudo-terminal, with the prompt switch of the
// test sandbox taken away. A git that reads the terminal would stop there
// (its group is not the terminal's foreground group) and the run would never
// return; a git without a terminal has to give up at once.
TEST(NoTerminalPrompt, RunsStartedFromATerminalFailWithoutAsking) {
  tw2::tools::CredentialDemandingHost host;
  const PromptCase cases[] = {
      {"ls-remote",
       [](const GitRunnerHandles& h, const fs::path& dir, const std::string& url) -> GitExpected<void> {
         GitCommand c = new_git_command(h, dir);
         c.args = {"ls-remote", "--", url};
         auto out = run_git_command(std::move(c), vcs::CancellationToken());
         if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
         return {};
       }},
      {"clone",
       [](const GitRunnerHandles& h, const fs::path& dir, const std::string& url) {
         return git_clone_with_progress(CloneRequest{h, url, dir / "copy", std::nullopt, std::nullopt, false, false,
                                                     false, ProgressRelay{vcs::CancellationToken(), nullptr, nullptr}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto h = new_handles();
    const std::string url = host.url(std::string(c.name) + ".git");
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::unsetenv("GIT_TERMINAL_PROMPT");
      std::_Exit(exit_code_for(c.run(h, tmp.path(), url)));
    }
    // Drained so that nothing written to the terminal can block the child;
    // the read ends when the last holder of the terminal's other side exits.
    std::string seen;
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        seen.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ::close(master);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << seen;
    EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
    EXPECT_EQ(seen.find("Username"), std::string::npos) << seen;
  }
}

}  // namespace
}  // namespace tw2::git::test
