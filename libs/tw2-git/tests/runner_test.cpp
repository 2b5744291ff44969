#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "test_support.hpp"
#include "tw2/git/error_class.hpp"
#include "tw2/git/process_command.hpp"
#include "tw2/git/run_log.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/logging/log_context.hpp"
#include "vossel/testing/env_guard.hpp"

namespace tw2::git::test {
namespace {

using namespace std::chrono_literals;
namespace ve = vcs::vcs_errors;

GitCommand runner_shell_alias(const GitRunnerHandles& h, const fs::path& dir, std::string script) {
  GitCommand c = new_git_command(h, dir);
  c.args = {"-c", "alias.t=!" + std::move(script), "t"};
  return c;
}

void wait_for_file(const fs::path& p) {
  for (int i = 0; i < 400 && !fs::exists(p); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(p)) << p;
}

std::vector<CapturedEvent> events_with_id(const std::string& id) {
  std::vector<CapturedEvent> out;
  for (auto& e : log_capture().snapshot())
    if (e.target == "git" && e.field("id") == id) out.push_back(e);
  return out;
}

std::string last_start_id() {
  std::string id;
  for (auto& e : log_capture().snapshot())
    if (e.target == "git" && e.field("ev") == "start") id = e.field("id");
  return id;
}

TEST(RunGitCommand, CapturesOutputAndAcceptedExitCode) {
  TempDir tmp;
  make_repo(tmp / "r");
  auto h = new_handles();
  GitCommand c = git_command_accept_exit_code(new_git_command(h, tmp / "r"), {1});
  c.args = {"config", "--get", "no.such.key"};
  auto out = run_git_command(std::move(c), vcs::CancellationToken());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->exit_code, 1);
  EXPECT_EQ(out->stdout_text, "");

  GitCommand s = new_git_command(h, tmp / "r");
  s.args = {"rev-parse", "--abbrev-ref", "HEAD"};
  auto head = run_git_command(std::move(s), vcs::CancellationToken());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->stdout_text, "main\n");
  EXPECT_EQ(head->exit_code, 0);
}

// True while `pid` is a live process (a zombie no one reaps counts as gone).
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A run that gives up while git still runs ends git first: git must not go on
// under a repository lock the run has already let go.
TEST(RunGitCommand, AFailedRunEndsGitBeforeReturning) {
  TempDir tmp;
  make_repo(tmp / "r");
  const fs::path pid_file = tmp / "script.pid";
  auto refused = run_git_command_streaming(
      runner_shell_alias(new_handles(), tmp / "r", "echo $$ > '" + pid_file.string() + "'; echo hi; exec sleep 60"),
      vcs::CancellationToken(), [](std::string_view) { return std::make_error_code(std::errc::no_space_on_device); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<ve::Io>());
  std::ifstream in(pid_file);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  const bool alive = process_alive(pid);
  if (alive) ::kill(pid, SIGKILL);
  EXPECT_FALSE(alive);
}

TEST(RunGitCommand, NotARepositoryFailsWithClassifiedText) {
  TempDir tmp;
  GitCommand c = new_git_command(new_handles(), tmp.path());
  c.args = {"status"};
  auto out = run_git_command(std::move(c), vcs::CancellationToken());
  ASSERT_FALSE(out);
  const auto* f = out.error().get_if<ve::CommandFailed>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->exit_code, 128);
  EXPECT_NE(f->stderr_text.find("not a git repository"), std::string::npos);
  EXPECT_EQ(f->classification, nullptr);
  auto classified = attach_git_error_class(out.error());
  const auto* cf = classified.get_if<ve::CommandFailed>();
  ASSERT_NE(cf->classification, nullptr);
  EXPECT_EQ(cf->classification->category(), "unknown");
  EXPECT_EQ(cf->classification->user_message().rfind("fatal: not a git repository", 0), 0u);
}

TEST(GitRunLogTest, FailureEventCarriesTheFoldedErrorClass) {
  struct Case {
    const char* stderr_text;
    const char* expected_class;
  };
  const Case cases[] = {
      {"fatal: The current branch main has no upstream branch.", "other"},
      {"fatal: unable to access: Connection refused", "network"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> args = {"push"};
    const GitRunLog log = log_git_command_event(args, "/r");
    log_git_command_outcome(log, attach_git_error_class(ve::CommandFailed{128, c.stderr_text, nullptr}));
    auto events = events_with_id(log.id);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].field("error_class"), c.expected_class) << c.stderr_text;
  }
}

struct FailureTextCase {
  const char* script;
  const char* expected;
};

TEST(RunGitCommand, FailureTextFallsBackToStdoutThenBlankStderr) {
  TempDir tmp;
  auto h = new_handles();
  const FailureTextCase cases[] = {
      {"printf 'CONFLICT (content): a'; exit 1", "CONFLICT (content): a"},
      {"printf '   ' >&2; exit 1", "   "},
      {"printf 'out'; printf 'err' >&2; exit 3", "err"},
  };
  for (const auto& tc : cases) {
    auto out = run_git_command(runner_shell_alias(h, tmp.path(), tc.script), vcs::CancellationToken());
    ASSERT_FALSE(out) << tc.script;
    const auto* f = out.error().get_if<ve::CommandFailed>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->stderr_text, tc.expected) << tc.script;
  }
}

TEST(RunGitCommand, InvalidUtf8OnStdoutIsIo) {
  TempDir tmp;
  auto out = run_git_command(runner_shell_alias(new_handles(), tmp.path(), "printf '\\377'"), vcs::CancellationToken());
  ASSERT_FALSE(out);
  ASSERT_TRUE(out.error().is<ve::Io>());
  EXPECT_EQ(out.error().source()->display(), "stream did not contain valid UTF-8");
}

// Standard error carries messages only: bytes that are not UTF-8 in it (a
// path git names) are replaced, and the run keeps its outcome.
TEST(RunGitCommand, StandardErrorThatIsNotUtf8KeepsTheOutcome) {
  TempDir tmp;
  auto h = new_handles();
  auto ok = run_git_command(runner_shell_alias(h, tmp.path(), "printf 'warning: \\377' >&2"), vcs::CancellationToken());
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->stderr_text, "warning: \xEF\xBF\xBD");
  auto failed = run_git_command(runner_shell_alias(h, tmp.path(), "printf 'fatal: \\377' >&2; exit 128"),
                                vcs::CancellationToken());
  ASSERT_FALSE(failed);
  const auto* f = failed.error().get_if<ve::CommandFailed>();
  ASSERT_NE(f, nullptr) << failed.error().display();
  EXPECT_EQ(f->stderr_text, "fatal: \xEF\xBF\xBD");
}

TEST(RunGitCommand, MissingGitIsIoAndLoggedAsSpawnFailed) {
  TempDir tmp;
  auto config = std::make_shared<GitRunnerConfig>(*git_config());
  config->git_path = tmp / "no-such-git";
  GitCommand c = new_git_command_standalone(config, tmp.path());
  c.args = {"status"};
  auto out = run_git_command(std::move(c), vcs::CancellationToken());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<ve::Io>());
  auto events = events_with_id(last_start_id());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].field("outcome"), "spawn_failed");
  EXPECT_EQ(events[1].field("error_kind"), "Io");
}

TEST(RunGitCommand, EmptyWorkingDirectoryFailsToStart) {
  // Run from inside a repository: an empty folder must not mean "here".
  TempDir tmp;
  make_repo(tmp / "r");
  const fs::path saved = fs::current_path();
  fs::current_path(tmp / "r");
  GitCommand c = new_git_command(new_handles(), fs::path());
  c.args = {"rev-parse", "--show-toplevel"};
  auto out = run_git_command(std::move(c), vcs::CancellationToken());
  fs::current_path(saved);
  ASSERT_FALSE(out) << out->stdout_text;
  EXPECT_TRUE(out.error().is<ve::Io>());
  auto events = events_with_id(last_start_id());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].field("outcome"), "spawn_failed");
}

// The system would cut an argument at its NUL byte and run git on another
// path than the one named; such a run never starts.
TEST(RunGitCommand, AnArgumentWithANulByteFailsToStart) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  write_file(repo / "a.txt", "a");
  GitCommand c = new_git_command(new_handles(), repo);
  c.args = {"hash-object", "--", std::string("a.txt\0x", 7)};
  auto out = run_git_command(std::move(c), vcs::CancellationToken());
  ASSERT_FALSE(out) << out->stdout_text;
  EXPECT_TRUE(out.error().is<ve::Io>());
  auto events = events_with_id(last_start_id());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].field("outcome"), "spawn_failed");
}

TEST(RunGitCommand, CancelledBeforeStartRunsNothingButCountsMutation) {
  TempDir tmp;
  make_repo(tmp / "r");
  auto h = new_handles();
  vcs::CancellationToken token;
  token.cancel();
  GitCommand c = new_git_command(h, tmp / "r");
  c.args = {"commit", "--allow-empty", "-m", "x"};
  auto out = run_git_command(std::move(c), token);
  const std::string id = last_start_id();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<ve::Cancelled>());
  EXPECT_EQ(h.mutation_counter->load(), 1u);
  EXPECT_EQ(git_ok(tmp / "r", {"rev-list", "--count", "HEAD"}), "1\n");  // nothing committed
  auto events = events_with_id(id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].field("ev"), "start");
  EXPECT_EQ(events[0].field("args"), R"(["commit", "--allow-empty", "-m", "x"])");
  EXPECT_EQ(events[1].field("ev"), "end");
  EXPECT_EQ(events[1].field("outcome"), "cancelled");
  EXPECT_EQ(events[1].field("exit_code"), "-1");
}

TEST(RunGitCommand, SuccessEndEventCarriesExitCode) {
  TempDir tmp;
  make_repo(tmp / "r");
  GitCommand c = new_git_command(new_handles(), tmp / "r");
  c.args = {"remote", "add", "origin", "https://user:secret@example.com/r.git"};
  ASSERT_TRUE(run_git_command(std::move(c), vcs::CancellationToken()));
  auto events = events_with_id(last_start_id());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].field("args").find("secret"), std::string::npos) << events[0].field("args");
  EXPECT_EQ(events[1].field("outcome"), "ok");
  EXPECT_EQ(events[1].field("exit_code"), "0");
  EXPECT_EQ(events[0].field("id").size(), 6u);
}

TEST(RunGitCommand, ChildSeesFixedEnvironment) {
  TempDir tmp;
  auto h = new_handles();
  GitCommand c = runner_shell_alias(h, tmp.path(), "env");
  c = git_command_env(std::move(c), "LC_ALL", "de_DE.UTF-8");
  c = git_command_env(std::move(c), "TW2_TWICE", "first");
  c = git_command_env(std::move(c), "TW2_TWICE", "second");
  c = git_command_env_remove(std::move(c), "TW2_GONE");
  c = git_command_env(std::move(c), "TW2_GONE", "set-after-removal");
  c.lock_mode = GitLockMode::SerializedNoOptionalLocks;
  auto out = run_git_command(std::move(c), vcs::CancellationToken());
  ASSERT_TRUE(out) << out.error().display();
  const std::string& env = out->stdout_text;
  EXPECT_TRUE(env.find("\nLC_ALL=C\n") != std::string::npos || env.starts_with("LC_ALL=C\n"));
  EXPECT_EQ(env.find("LANGUAGE="), std::string::npos);
  EXPECT_NE(env.find("TW2_TWICE=second"), std::string::npos);
  EXPECT_EQ(env.find("TW2_GONE"), std::string::npos);
  EXPECT_NE(env.find("GIT_OPTIONAL_LOCKS=0"), std::string::npos);
  EXPECT_NE(env.find("GIT_LFS_FORCE_PROGRESS=1"), std::string::npos);
  EXPECT_NE(env.find("GIT_CONFIG_KEY_0=lfs.allowincompletepush"), std::string::npos);
}


// A PATH entry that is empty or relative names a folder of wherever the child
// runs, a repository among them: neither git nor anything git starts by name
// is taken from there.
TEST(RunGitCommand, ProgramsAreNeverFoundInTheRepository) {
  const struct {
    std::string path;
  } cases[] = {{".:/usr/bin:/bin"}, {":/usr/bin:/bin"}, {"/usr/bin:/bin:"}, {"/usr/bin::/bin"}, {"bin:/usr/bin:/bin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir tmp;
    const fs::path repo = make_repo(tmp / "r");
    const fs::path marker = tmp / "planted-ran";
    const std::string script = "#!/bin/sh\ntouch '" + marker.native() + "'\nexit 3\n";
    fs::create_directories(repo / "bin");
    for (const fs::path& planted :
         {repo / "git", repo / "tw2-planted", repo / "bin" / "git", repo / "bin" / "tw2-planted"}) {
      write_file(planted, script);
      fs::permissions(planted, fs::perms::owner_all);
    }
    vossel::testing::EnvGuard env;
    env.set("PATH", c.path);

    // A runner that names git without a folder.
    auto bare = std::make_shared<GitRunnerConfig>(*git_config());
    bare->git_path = "git";
    GitCommand by_name = new_git_command_standalone(bare, repo);
    by_name.args = {"rev-parse", "--is-inside-work-tree"};
    auto named = run_git_command(std::move(by_name), vcs::CancellationToken());
    EXPECT_TRUE(named) << named.error().display();
    if (named) {
      EXPECT_EQ(named->stdout_text, "true\n");
    }

    // A command git itself looks up on the PATH it was handed.
    auto h = new_handles();
    auto alias = run_git_command(runner_shell_alias(h, repo, "tw2-planted"), vcs::CancellationToken());
    EXPECT_FALSE(alias);
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST(RunGitCommand, AcceptedExitCodesAreAnswersAndOthersFail) {
  TempDir tmp;
  auto h = new_handles();
  struct Case {
    const char* script;
    std::initializer_list<std::int32_t> accepted;
    std::optional<std::int32_t> answer;  // absent: the run fails with `code`
    std::int32_t code;
  } cases[] = {
      {"echo why >&2; exit 1", {1}, 1, 1},
      {"exit 128", {1, 128}, 128, 128},
      {"exit 129", {1, 128}, std::nullopt, 129},
      {"kill -9 $PPID", {1, 128}, std::nullopt, -1},  // git killed by a signal: never an answer
  };
  for (const Case& c : cases) {
    auto out = run_git_command(git_command_accept_exit_code(runner_shell_alias(h, tmp.path(), c.script), c.accepted),
                               vcs::CancellationToken());
    ASSERT_EQ(out.has_value(), c.answer.has_value()) << c.script;
    if (out) {
      EXPECT_EQ(out->exit_code, *c.answer) << c.script;
      if (*c.answer == 1) {
        EXPECT_EQ(out->stderr_text, "why\n");
      }
    } else {
      const auto* failed = out.error().get_if<ve::CommandFailed>();
      ASSERT_TRUE(failed) << c.script;
      EXPECT_EQ(failed->exit_code, c.code) << c.script;
    }
  }
}

TEST(RunGitCommand, LiteralPathspecsMatchOnlyTheNamedFile) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  for (const char* name : {"a*", "ab", "a?", "a[b]", ":(glob)x", "x"}) write_file(repo / name, "1\n");
  commit_all(repo, "files");
  // The user's own pathspec settings must not reach git.
  ::setenv("GIT_GLOB_PATHSPECS", "1", 1);
  ::setenv("GIT_ICASE_PATHSPECS", "1", 1);
  for (const char* name : {"a*", "a?", "a[b]", ":(glob)x"}) {
    GitCommand c = git_command_literal_pathspecs(new_git_command(new_handles(), repo));
    c.args = {"ls-files", "--", name};
    auto out = run_git_command(std::move(c), vcs::CancellationToken());
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->stdout_text, std::string(name) + "\n");
  }
  ::unsetenv("GIT_GLOB_PATHSPECS");
  ::unsetenv("GIT_ICASE_PATHSPECS");
}
TEST(RunGitCommand, UnserializedRunsWhileLockIsHeld) {
  TempDir tmp;
  make_repo(tmp / "r");
  auto h = new_handles();
  h.repo_lock->lock();
  GitCommand c = new_git_command(h, tmp / "r");
  c.args = {"rev-parse", "HEAD"};
  c.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command(std::move(c), vcs::CancellationToken());
  EXPECT_TRUE(out);
  GitCommand standalone = new_git_command_standalone(h.runner, tmp / "r");
  standalone.args = {"rev-parse", "HEAD"};
  EXPECT_TRUE(run_git_command(std::move(standalone), vcs::CancellationToken()));
  h.repo_lock->unlock();
}

TEST(RunGitCommand, SerializedRunsWaitForEachOther) {
  TempDir tmp;
  make_repo(tmp / "r");
  auto h = new_handles();
  h.repo_lock->lock();
  std::atomic<bool> done{false};
  std::thread t([&] {
    GitCommand c = new_git_command(h, tmp / "r");
    c.args = {"rev-parse", "HEAD"};
    EXPECT_TRUE(run_git_command(std::move(c), vcs::CancellationToken()));
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done.load());
  h.repo_lock->unlock();
  t.join();
  EXPECT_TRUE(done.load());
}

// A cancelled run ends git and everything it started, and the library reaps git.
TEST(RunGitCommand, CancellationEndsProcessGroupWithoutZombies) {
  TempDir tmp;
  make_repo(tmp / "r");
  auto h = new_handles();
  const fs::path pidfile = tmp / "pid";
  vcs::CancellationToken token;
  int pgid = -1;
  std::thread canceller([&] {
    // The shell runs in git's group, whose id is git's pid; read it while it lives.
    for (int i = 0; i < 800 && pgid <= 0; ++i) {
      std::this_thread::sleep_for(25ms);
      const std::string text = read_file(pidfile);
      if (text.empty() || text.back() != '\n') continue;
      pgid = ::getpgid(std::stoi(text));
    }
    token.cancel();
  });
  GitCommand c = runner_shell_alias(h, tmp / "r", "echo $$ > " + pidfile.string() + "; sleep 60; echo never");
  const auto start = std::chrono::steady_clock::now();
  auto out = run_git_command(std::move(c), token);
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<ve::Cancelled>());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_GT(pgid, 0);
  EXPECT_NE(pgid, ::getpgrp());
  EXPECT_TRUE(process_group_gone(pgid));
}

TEST(RunGitCommand, CancelledSerializedRunRemovesOnlyItsOwnIndexLock) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const fs::path lock = repo / ".git" / "index.lock";
  struct Case {
    GitLockMode mode;
    bool preexisting;
    bool lock_remains;
  };
  const Case cases[] = {
      {GitLockMode::Serialized, false, false},
      {GitLockMode::Unserialized, false, true},
      {GitLockMode::Serialized, true, true},
  };
  for (const auto& tc : cases) {
    std::error_code ec;
    fs::remove(lock, ec);
    fs::remove(tmp / "started", ec);
    if (tc.preexisting) {
      write_file(lock, "another program's lock");
      std::this_thread::sleep_for(50ms);
    }
    vcs::CancellationToken token;
    std::thread canceller([&] {
      wait_for_file(tmp / "started");
      token.cancel();
    });
    std::string script = tc.preexisting ? std::string() : "touch .git/index.lock; ";
    script += "touch " + (tmp / "started").string() + "; sleep 60";
    GitCommand c = runner_shell_alias(new_handles(), repo, script);
    c.lock_mode = tc.mode;
    auto out = run_git_command(std::move(c), token);
    canceller.join();
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is<ve::Cancelled>());
    EXPECT_EQ(fs::exists(lock), tc.lock_remains) << static_cast<int>(tc.mode) << " " << tc.preexisting;
  }
}

// A volume with coarse file times gives the lock a cancelled git made the
// time of its step, rounded down, which can lie before the run's start: the
// lock is still the run's own and goes. The script sets that time as such a
// volume would.
TEST(RunGitCommand, ACancelledRunRemovesItsLockOnAVolumeWithCoarseTimes) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const fs::path lock = repo / ".git" / "index.lock";
  struct Case {
    const char* name;
    int step_seconds;
  };
  const Case cases[] = {{"whole seconds, as exFAT drivers keep", 1}, {"two-second steps, as FAT keeps", 2}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::error_code ec;
    fs::remove(lock, ec);
    fs::remove(tmp / "started", ec);
    vcs::CancellationToken token;
    std::thread canceller([&] {
      wait_for_file(tmp / "started");
      token.cancel();
    });
    const std::string step = std::to_string(tc.step_seconds);
    const std::string script = "touch .git/index.lock; touch -d \"@$(( $(date +%s) / " + step + " * " + step +
                               " ))\" .git/index.lock; touch " + (tmp / "started").string() + "; sleep 60";
    GitCommand c = runner_shell_alias(new_handles(), repo, script);
    c.lock_mode = GitLockMode::Serialized;
    auto out = run_git_command(std::move(c), token);
    canceller.join();
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is<ve::Cancelled>());
    EXPECT_FALSE(fs::exists(lock)) << "the repository is left locked";
  }
}

// Reads a FIFO to its end: returns once a writer has opened, written and closed it.
void await_fifo(const fs::path& fifo) {
  std::ifstream in(fifo);
  std::string ignored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The person commits in a terminal while the program's status read runs;
// the read is cancelled while the person's "git commit -a" holds the index
// lock with its editor open. The lock is the person's: it stays, and the
// person's commit completes.
TEST(RunGitCommand, ACancelledReadLeavesTheLockOfAGitBesideIt) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const fs::path lock = repo / ".git" / "index.lock";
  for (const char* name : {"started", "editing", "go", "never"}) ASSERT_EQ(::mkfifo((tmp / name).c_str(), 0600), 0);
  // The clean filter holds the program's status (only that run has TW2_HOLD)
  // until the run is ended.
  write_file(tmp / "hold.sh", "if [ -n \"$TW2_HOLD\" ]; then echo > '" + (tmp / "started").string() +
                                  "'; exec cat '" + (tmp / "never").string() + "' >/dev/null; fi; exec cat\n");
  write_file(tmp / "editor.sh", "echo > '" + (tmp / "editing").string() + "'; cat '" + (tmp / "go").string() +
                                    "' >/dev/null; echo 'person commit' > \"$1\"\n");
  write_file(repo / ".gitattributes", "a.bin filter=hold\n");
  write_file(repo / "a.bin", "data\n");
  git_ok(repo, {"config", "filter.hold.clean", "sh '" + (tmp / "hold.sh").string() + "'"});
  commit_all(repo, "filtered file");
  write_file(repo / "README.md", "changed by the person\n");
  // A stat that no longer matches the index makes status run the filter.
  fs::last_write_time(repo / "a.bin", fs::file_time_type::clock::now() - 1h);

  vcs::CancellationToken token;
  int person_rc = -1;
  std::thread person([&] {
    await_fifo(tmp / "started");
    std::thread commit([&] {
      const std::string cmd = "cd '" + repo.string() + "' && GIT_EDITOR=\"sh '" + (tmp / "editor.sh").string() +
                              "'\" git -c user.name=P -c user.email=p@example.com commit -a -q > '" +
                              (tmp / "person.log").string() + "' 2>&1";
      person_rc = std::system(cmd.c_str());
    });
    await_fifo(tmp / "editing");
    token.cancel();
    commit.join();
  });
  GitCommand c = new_git_command(new_handles(), repo);
  c.args = {"status", "--porcelain=v2", "-z"};
  c.lock_mode = GitLockMode::SerializedNoOptionalLocks;
  c.env("TW2_HOLD", "1");
  auto out = run_git_command(std::move(c), token);
  EXPECT_TRUE(!out && out.error().is<ve::Cancelled>());
  EXPECT_TRUE(fs::exists(lock)) << "the person's lock was removed";
  { std::ofstream(tmp / "go") << "done\n"; }
  person.join();
  EXPECT_EQ(person_rc, 0) << read_file(tmp / "person.log");
  EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%s"}), "person commit\n");
  EXPECT_FALSE(fs::exists(lock));
}

// The same for a read of what is staged, which the commit takes between its
// staging and git commit: a staged diff compares the index with a tree and
// never takes the lock. The git here holds the run until it is ended.
TEST(RunGitCommand, ACancelledStagedDiffLeavesTheLockOfAGitBesideIt) {
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"--cached", {"diff", "--cached", "--raw", "-z", "--no-abbrev", "--no-renames", "--ignore-submodules=none"}},
      {"--staged, after a revision", {"diff", "--staged", "--name-only", "HEAD", "--"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir tmp;
    const fs::path repo = make_repo(tmp / "r");
    const fs::path lock = repo / ".git" / "index.lock";
    for (const char* name : {"started", "editing", "go", "never"}) ASSERT_EQ(::mkfifo((tmp / name).c_str(), 0600), 0);
    const fs::path held = tmp / "git";
    write_file(held, "#!/bin/sh\necho > '" + (tmp / "started").string() + "'\nexec cat '" + (tmp / "never").string() +
                         "' >/dev/null\n");
    fs::permissions(held, fs::perms::owner_all);
    auto config = std::make_shared<GitRunnerConfig>(*git_config());
    config->git_path = held;
    write_file(tmp / "editor.sh", "echo > '" + (tmp / "editing").string() + "'; cat '" + (tmp / "go").string() +
                                      "' >/dev/null; echo 'person commit' > \"$1\"\n");
    write_file(repo / "README.md", "changed by the person\n");

    vcs::CancellationToken token;
    int person_rc = -1;
    std::thread person([&] {
      await_fifo(tmp / "started");
      std::thread commit([&] {
        const std::string cmd = "cd '" + repo.string() + "' && GIT_EDITOR=\"sh '" + (tmp / "editor.sh").string() +
                                "'\" git -c user.name=P -c user.email=p@example.com commit -a -q > '" +
                                (tmp / "person.log").string() + "' 2>&1";
        person_rc = std::system(cmd.c_str());
      });
      await_fifo(tmp / "editing");
      token.cancel();
      commit.join();
    });
    GitCommand c = new_git_command(GitRunnerHandles::create(config), repo);
    c.args = tc.args;
    auto out = run_git_command(std::move(c), token);
    EXPECT_TRUE(!out && out.error().is<ve::Cancelled>());
    EXPECT_TRUE(fs::exists(lock)) << "the person's lock was removed";
    { std::ofstream(tmp / "go") << "done\n"; }
    person.join();
    EXPECT_EQ(person_rc, 0) << read_file(tmp / "person.log");
    EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%s"}), "person commit\n");
  }
}

TEST(RunGitCommand, TimeoutEndsFetchAgainstSilentServer) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  write_file(repo / ".git" / "index.lock", "");
  GitCommand c = new_git_command(new_handles(), repo);
  c.args = {"fetch", "http://127.0.0.1:" + std::to_string(port) + "/repo.git"};
  c.timeout = 2s;
  const auto start = std::chrono::steady_clock::now();
  auto out = run_git_command(std::move(c), vcs::CancellationToken());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<ve::Timeout>());
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(fs::exists(repo / ".git" / "index.lock"));  // time-outs leave the lock alone
  // The transport helper held the connection; once the group is ended the
  // server sees it close.
  int conn = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn >= 0) {
    timeval tv{20, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n;
    do {
      n = ::recv(conn, buf, sizeof buf, 0);
    } while (n > 0);
    EXPECT_EQ(n, 0) << "connection should be closed by the killed helper";
    ::close(conn);
  }
  ::close(server);
}

TEST(RunGitCommandWithStdin, FeedsInputAndHandlesLargeOutput) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  auto h = new_handles();
  // hash-object --stdin-paths: one id per input path, in order.
  write_file(repo / "a.txt", "a\n");
  write_file(repo / "b.txt", "b\n");
  GitCommand c = new_git_command(h, repo);
  c.args = {"hash-object", "--stdin-paths"};
  auto out = run_git_command_with_stdin(std::move(c), vcs::CancellationToken(), "a.txt\nb.txt\n");
  ASSERT_TRUE(out) << out.error().display();
  const std::string expected = git_ok(repo, {"hash-object", "a.txt", "b.txt"});
  EXPECT_EQ(out->stdout_text, expected);

  // Several megabytes in, more out: cat-file --batch over many names (packed,
  // so that git's own lookups stay cheap).
  git_ok(repo, {"gc", "-q"});
  std::string blob_id = git_ok(repo, {"rev-parse", "HEAD:README.md"});
  std::string input;
  for (int i = 0; i < 100000; ++i) input += blob_id;  // each ends with LF
  GitCommand big = new_git_command(h, repo);
  big.args = {"cat-file", "--batch"};
  auto big_out = run_git_command_with_stdin_bytes(std::move(big), vcs::CancellationToken(), input);
  ASSERT_TRUE(big_out) << big_out.error().display();
  EXPECT_GT(big_out->stdout_bytes.size(), input.size());

  GitCommand empty = new_git_command(h, repo);
  empty.args = {"hash-object", "--stdin-paths"};
  auto empty_out = run_git_command_with_stdin(std::move(empty), vcs::CancellationToken(), "");
  ASSERT_TRUE(empty_out);
  EXPECT_EQ(empty_out->stdout_text, "");
}

// A git that exits without reading its input: its own failure is reported,
// and an accepted exit code is no answer when the input was not taken.
TEST(RunGitCommandWithStdin, EarlyExitWithLargeInput) {
  TempDir tmp;
  const struct {
    const char* script;
    std::optional<std::int32_t> failure_code;  // absent: the broken pipe
  } cases[] = {
      {"exit 1", std::nullopt},
      {"echo boom >&2; exit 3", 3},
  };
  for (const auto& tc : cases) {
    GitCommand c = git_command_accept_exit_code(runner_shell_alias(new_handles(), tmp.path(), tc.script), {1});
    auto out = run_git_command_with_stdin(std::move(c), vcs::CancellationToken(), std::string(8 * 1024 * 1024, 'x'));
    ASSERT_FALSE(out) << tc.script;
    if (!tc.failure_code) {
      ASSERT_TRUE(out.error().is<ve::Io>()) << out.error().display();
      EXPECT_EQ(out.error().source()->code, std::errc::broken_pipe);
      continue;
    }
    const auto* failed = out.error().get_if<ve::CommandFailed>();
    ASSERT_NE(failed, nullptr) << out.error().display();
    EXPECT_EQ(failed->exit_code, *tc.failure_code);
    EXPECT_EQ(failed->stderr_text, "boom\n");
  }
}

// A git that never reads leaves the writer blocked on a full pipe; the
// time-out and cancellation must still end the run and git's group.
TEST(RunGitCommandWithStdin, TimeoutAndCancellationWhileInputIsBeingWritten) {
  TempDir tmp;
  const fs::path pidfile = tmp / "group";
  for (const bool cancel : {true, false}) {
    std::error_code ec;
    fs::remove(pidfile, ec);
    vcs::CancellationToken token;
    std::thread canceller([&] {
      if (!cancel) return;
      wait_for_file(pidfile);
      token.cancel();
    });
    // The alias's shell is git's child, and git leads the group.
    const std::string file = pidfile.string();
    const std::string script = "echo $PPID > " + file + ".new; mv " + file + ".new " + file + "; sleep 60";
    GitCommand c = runner_shell_alias(new_handles(), tmp.path(), script);
    if (!cancel) c.timeout = 3s;
    auto out = run_git_command_with_stdin(std::move(c), token, std::string(8 * 1024 * 1024, 'x'));
    canceller.join();
    ASSERT_FALSE(out) << cancel;
    EXPECT_TRUE(cancel ? out.error().is<ve::Cancelled>() : out.error().is<ve::Timeout>()) << out.error().display();
    const std::string group = read_file(pidfile);
    ASSERT_FALSE(group.empty()) << cancel;
    EXPECT_TRUE(process_group_gone(std::stoi(group))) << cancel;
  }
}

TEST(RunGitCommandWithStdin, CancelledBeforeStart) {
  TempDir tmp;
  vcs::CancellationToken token;
  token.cancel();
  GitCommand c = runner_shell_alias(new_handles(), tmp.path(), "cat > " + (tmp / "got").string());
  auto out = run_git_command_with_stdin(std::move(c), token, "input");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<ve::Cancelled>());
  EXPECT_FALSE(fs::exists(tmp / "got"));
}

TEST(RunGitCommandBytes, KeepsBinaryContentExactly) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  std::string binary;
  for (int i = 0; i < 512; ++i) binary.push_back(static_cast<char>(i % 256));
  write_file(repo / "image.png", binary);
  commit_all(repo, "binary");
  auto h = new_handles();
  GitCommand c = new_git_command(h, repo);
  c.args = {"cat-file", "blob", "HEAD:image.png"};
  auto out = run_git_command_bytes(std::move(c), vcs::CancellationToken());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, binary);
  GitCommand text = new_git_command(h, repo);
  text.args = {"cat-file", "blob", "HEAD:image.png"};
  auto as_text = run_git_command(std::move(text), vcs::CancellationToken());
  ASSERT_FALSE(as_text);
  EXPECT_TRUE(as_text.error().is<ve::Io>());
}

TEST(RunGitCommandBytes, FailureTextRule) {
  TempDir tmp;
  auto h = new_handles();
  struct Case {
    const char* script;
    std::string expected;
  };
  const Case cases[] = {
      {"printf 'a\\377b'; exit 2", "a\xEF\xBF\xBD" "b"},
      {"printf ' \\n ' >&2; exit 2", ""},
      {"printf 'out'; printf ' \\n' >&2; exit 2", "out"},
      {"printf 'out'; printf 'bad' >&2; exit 2", "bad"},
  };
  for (const auto& tc : cases) {
    auto out = run_git_command_bytes(runner_shell_alias(h, tmp.path(), tc.script), vcs::CancellationToken());
    ASSERT_FALSE(out) << tc.script;
    ASSERT_NE(out.error().get_if<ve::CommandFailed>(), nullptr);
    EXPECT_EQ(out.error().get_if<ve::CommandFailed>()->stderr_text, tc.expected) << tc.script;
  }
  auto ok = run_git_command_bytes(git_command_accept_exit_code(runner_shell_alias(h, tmp.path(), "printf x; exit 4"), {4}),
                                  vcs::CancellationToken());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->stdout_bytes, "x");
  EXPECT_EQ(ok->exit_code, 4) << "a caller tells an accepted code from success";
}

TEST(RunGitCommandToFile, WritesContentAndRemovesFileOnFailure) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  auto h = new_handles();
  const fs::path target = tmp / "out.bin";
  GitCommand c = new_git_command(h, repo);
  c.args = {"cat-file", "--filters", "HEAD:README.md"};
  auto out = run_git_command_to_file(std::move(c), vcs::CancellationToken(), target);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->stdout_bytes.empty());
  EXPECT_EQ(read_file(target), "hello\n");

  GitCommand missing = new_git_command(h, repo);
  missing.args = {"cat-file", "--filters", "HEAD:nope.txt"};
  auto failed = run_git_command_to_file(std::move(missing), vcs::CancellationToken(), target);
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().get_if<ve::CommandFailed>(), nullptr);
  EXPECT_EQ(failed.error().get_if<ve::CommandFailed>()->exit_code, 128);
  EXPECT_FALSE(fs::exists(target));

  GitCommand no_folder = new_git_command(h, repo);
  no_folder.args = {"cat-file", "--filters", "HEAD:README.md"};
  auto io = run_git_command_to_file(std::move(no_folder), vcs::CancellationToken(), tmp / "missing" / "x");
  ASSERT_FALSE(io);
  EXPECT_TRUE(io.error().is<ve::Io>());

  GitCommand slow = runner_shell_alias(h, repo, "printf partial; sleep 60");
  slow.timeout = 1s;
  auto timed_out = run_git_command_to_file(std::move(slow), vcs::CancellationToken(), target);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().is<ve::Timeout>());
  EXPECT_FALSE(fs::exists(target));
}

// A path the run could not open was never written by it: whatever is there stays.
TEST(RunGitCommandToFile, KeepsWhatIsAtAPathItCouldNotOpen) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  auto h = new_handles();
  struct Case {
    const char* name;
    fs::path link_target;
  };
  const Case cases[] = {{"loop", tmp / "loop"}, {"dangling", tmp / "missing" / "x"}};
  for (const Case& tc : cases) {
    const fs::path target = tmp / tc.name;
    fs::create_symlink(tc.link_target, target);
    GitCommand c = new_git_command(h, repo);
    c.args = {"cat-file", "--filters", "HEAD:README.md"};
    auto out = run_git_command_to_file(std::move(c), vcs::CancellationToken(), target);
    ASSERT_FALSE(out) << tc.name;
    EXPECT_TRUE(out.error().is<ve::Io>()) << tc.name;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(target))) << tc.name;
  }
  if (::geteuid() == 0) return;  // permissions do not stop root
  const fs::path read_only = tmp / "read-only";
  write_file(read_only, "kept\n");
  fs::permissions(read_only, fs::perms::owner_read);
  GitCommand c = new_git_command(h, repo);
  c.args = {"cat-file", "--filters", "HEAD:README.md"};
  auto out = run_git_command_to_file(std::move(c), vcs::CancellationToken(), read_only);
  ASSERT_FALSE(out);
  EXPECT_EQ(read_file(read_only), "kept\n");
}

}  // namespace
}  // namespace tw2::git::test

namespace tw2::git::test {
namespace {

TEST(RunGitCommand, StartEventNamesTheEnclosingOperationAndTheRunIsTimed) {
  TempDir tmp;
  make_repo(tmp / "r");
  logging::StatsScope stats;
  {
    logging::LogOperationScope operation("qaaaaa");
    GitCommand c = new_git_command(new_handles(), tmp / "r");
    c.args = {"rev-parse", "HEAD"};
    ASSERT_TRUE(run_git_command(std::move(c), vcs::CancellationToken()));
  }
  std::string parent;
  for (auto& e : log_capture().snapshot())
    if (e.target == "git" && e.field("ev") == "start") parent = e.field("parent_id");
  EXPECT_EQ(parent, "qaaaaa");
  EXPECT_EQ(stats.totals().runs.load(), 1u);
}

}  // namespace
}  // namespace tw2::git::test
