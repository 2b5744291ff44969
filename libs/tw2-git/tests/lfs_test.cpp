#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "test_support.hpp"
#include "tw2/git/error_class.hpp"
#include "tw2/git/lfs.hpp"
#include "tw2/git/submodule_moves.hpp"
#include "tw2/git/text.hpp"
#include "vossel/testing/env_guard.hpp"

namespace tw2::git::test {
namespace {

using namespace std::chrono_literals;
namespace ve = vcs::vcs_errors;

// A repository with LFS content pushed to a bare remote on disk, and a clone
// that holds pointer files only.
class LfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "seed");
    const fs::path seed = tmp_ / "seed";
    git_ok(seed, {"init", "-q", "-b", "main"});
    // With --local the filters go into this repository's own configuration, not into that of the
    // user running the tests.
    git_ok(seed, {"lfs", "install", "--local"});
    git_ok(seed, {"lfs", "track", "*.bin"});
    write_file(seed / "a.bin", std::string(3000, 'a'));
    write_file(seed / "dir" / "b.bin", std::string(4000, 'b'));
    write_file(seed / "c.txt", "text\n");
    commit_all(seed, "lfs content");
    git_ok(tmp_.path(), {"init", "-q", "--bare", "-b", "main", (tmp_ / "origin.git").string()});
    git_ok(seed, {"remote", "add", "origin", (tmp_ / "origin.git").string()});
    git_ok(seed, {"push", "-q", "-u", "origin", "main"});
    GitCommand clone = new_git_command_standalone(git_config(), tmp_.path());
    clone.args = {"clone", "-q", (tmp_ / "origin.git").string(), (tmp_ / "work").string()};
    // The smudge filter then writes pointers into the working copy and downloads nothing. Without
    // this the clone would already hold the objects and the fetch tests would prove nothing.
    clone.envs = {{"GIT_LFS_SKIP_SMUDGE", "1"}};
    ASSERT_TRUE(run_git_command(std::move(clone), vcs::CancellationToken()));
    work_ = tmp_ / "work";
  }
  // A fake git-lfs first on git's PATH (next to a link to the real git).
  GitRunnerHandles fake_lfs_handles(std::string_view version, std::string_view fetch_end = "") {
    const fs::path bin = tmp_ / "bin";
    fs::create_directories(bin);
    // git looks for its subcommands beside the path it was started by, so the git-lfs next to this
    // link is found before an installed one. Creating the link throws if it exists, so a test can
    // call this helper once.
    fs::create_symlink(git_config()->git_path, bin / "git");
    const fs::path log = tmp_ / "fake";
    // Any command but version logs one argument per line, reads its input to the end, prints a
    // progress line ending in a carriage return, and then runs fetch_end. With an empty fetch_end
    // the two semicolons around it meet and close the case branch. Each run overwrites both logs,
    // so read them before the next run.
    write_file(bin / "git-lfs",
               "#!/bin/sh\ncase \"$1\" in\n  version) echo '" + std::string(version) + "';;\n"
               "  *) printf '%s\\n' \"$@\" > '" + log.string() + ".args'; cat > '" + log.string() + ".stdin';\n"
               "     printf 'Downloading LFS objects:  50%% (1/2), 1.5 MB\\r' >&2;" + std::string(fetch_end) + ";\nesac\n");
    fs::permissions(bin / "git-lfs", fs::perms::owner_all);
    // A copy is changed, so the configuration other tests share keeps its own git path.
    auto config = std::make_shared<GitRunnerConfig>(*git_config());
    config->git_path = bin / "git";
    return GitRunnerHandles::create(config);
  }
  TempDir tmp_;
  fs::path work_;
  GitRunnerHandles handles_ = new_handles();
};

TEST_F(LfsTest, StockGitLfsTakesTheIncludeForm) {
  auto own = probe_git_lfs_version(handles_);
  ASSERT_TRUE(own) << own.error().display();
  // The value tells the own build from the stock one, while an error would mean that the probe
  // itself failed.
  EXPECT_FALSE(*own);
  EXPECT_EQ(resolve_lfs_remote(handles_, work_, ProgressRelay{}), "origin");
  const fs::path paths[] = {"a.bin"};
  auto channel = std::make_shared<ProgressChannel>(64);
  auto fetched = lfs_fetch_paths_at(work_, "HEAD", paths, handles_, ProgressRelay{vcs::CancellationToken(), channel, nullptr});
  ASSERT_TRUE(fetched) << fetched.error().display();
  const std::string listing = git_ok(work_, {"lfs", "ls-files", "-l"});
  // With -l a listing line starts with the full oid, followed by a space. The oid's first two
  // pairs of digits name the folders it is stored in.
  const std::string a_oid(split(listing, ' ')[0]);
  EXPECT_TRUE(fs::exists(work_ / ".git" / "lfs" / "objects" / a_oid.substr(0, 2) / a_oid.substr(2, 2) / a_oid));
  EXPECT_TRUE(lfs_fetch_all(handles_, work_, ProgressRelay{}));
  // An empty path list counts as success, not as an error.
  EXPECT_TRUE(lfs_fetch_paths_at(work_, "HEAD", {}, handles_, ProgressRelay{}));
}

TEST_F(LfsTest, OwnBuildReadsPathsOnStandardInput) {
  auto fake = fake_lfs_handles("git-lfs/3.9.9 (Tarnwick build)");
  auto own = probe_git_lfs_version(fake);
  ASSERT_TRUE(own);
  EXPECT_TRUE(*own);
  // The names cover a backslash, a newline and a byte that is not UTF-8. Standard input carries
  // one path per line, so the name with a newline cannot be sent and is left out; the backslash
  // becomes a slash and the odd byte passes unchanged.
  const fs::path paths[] = {"a\\b.png", "c.png", "bad\nname", "caf\xe9.png"};
  auto channel = std::make_shared<ProgressChannel>(64);
  ASSERT_TRUE(lfs_fetch_paths_at(work_, "abc123", paths, fake, ProgressRelay{vcs::CancellationToken(), channel, nullptr}));
  EXPECT_EQ(read_file(tmp_ / "fake.args"), "fetch\norigin\nabc123\n-I\n*\n--stdin\n");
  // The closing word "flush" has no newline after it.
  EXPECT_EQ(read_file(tmp_ / "fake.stdin"), "a/b.png\nc.png\ncaf\xe9.png\nflush");
  EXPECT_FALSE(channel->drain().empty());
}

// The version probe needs no repository, only a folder to start git in: a
// TMPDIR that names none must not make it fail.
TEST(LfsVersionProbe, RunsWhateverTmpdirNames) {
  TempDir tmp;
  write_file(tmp / "a-file", "x");
  fs::create_directories(tmp / "rel");
  const fs::path cwd = fs::current_path();
  // The case "rel" is a relative path, so the working folder has to be the one that holds it.
  fs::current_path(tmp.path());
  // In order: unset, empty, a missing path, a plain file, a relative folder and a proper folder.
  const std::optional<std::string> cases[] = {std::nullopt, "", (tmp / "missing").native(), (tmp / "a-file").native(),
                                              "rel", tmp.path().native()};
  for (const auto& value : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    vossel::testing::EnvGuard env;
    env.set("TMPDIR", value);
    auto own = probe_git_lfs_version(new_handles());
    // This is EXPECT and not ASSERT on purpose of the loop: an early return would skip the line
    // that restores the working folder.
    EXPECT_TRUE(own) << own.error().display();
    if (own) {
      EXPECT_FALSE(*own);
    }
  }
  // Go back before tmp is destroyed, or the process would be left standing in a temporary folder.
  fs::current_path(cwd);
}

TEST(LfsCommandForms, OptionLikeRevisionIsRefusedBeforeGitRuns) {
  TempDir tmp;
  const fs::path log = tmp / "git.args";
  // This git does nothing but append its arguments to the log, so the mere existence of the log
  // proves that git was started.
  write_file(tmp / "git", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() + "'\n");
  fs::permissions(tmp / "git", fs::perms::owner_all);
  auto config = std::make_shared<GitRunnerConfig>(*git_config());
  config->git_path = tmp / "git";
  const auto fake = GitRunnerHandles::create(config);
  const fs::path paths[] = {"a"};
  // Placed on a git lfs fetch command line, "--prune" would be taken as an option and not as a
  // revision.
  auto fetched = lfs_fetch_paths_at(tmp.path(), "--prune", paths, fake, ProgressRelay{});
  EXPECT_FALSE(fetched);
  const std::string include[] = {"a"};
  EXPECT_FALSE(fetch_lfs_include_list(fake, tmp.path(), include, "--prune", ProgressRelay{}));
  EXPECT_FALSE(fs::exists(log)) << read_file(log);
}

TEST(LfsCommandForms, FetchesHaveNoDeadlineByDefault) {
  static_assert(std::is_same_v<decltype(kLfsFetchNoTimeout), const std::optional<std::chrono::seconds>>);
  EXPECT_FALSE(kLfsFetchNoTimeout.has_value()) << "a fetch runs until git-lfs ends or the caller cancels";
}

TEST(LfsCommandForms, StdinAndIncludeTexts) {
  const fs::path paths[] = {"a\\b.png", "c.png", "caf\xe9.png"};
  auto [args, input] = build_lfs_fetch_stdin_command("origin", "rev", true, paths);
  EXPECT_EQ(args, (std::vector<std::string>{"lfs", "fetch", "origin", "rev", "-X", "*", "--stdin"}));
  EXPECT_EQ(input, "a/b.png\nc.png\ncaf\xe9.png\nflush");
  // The text is the names joined by newlines, then a newline, then "flush". With no names the
  // first part is empty, which leaves the leading newline.
  EXPECT_EQ(build_lfs_fetch_stdin_command("o", "r", false, {}).second, "\nflush");
  const fs::path odd[] = {"x,y", "z", "n\nl"};
  // These texts are not escaped: a comma and a newline both survive, so turning them into patterns
  // is a separate step.
  EXPECT_EQ(lfs_path_texts(odd), (std::vector<std::string>{"x,y", "z", "n\nl"}));
}

TEST_F(LfsTest, StockBuildGetsPatternsThatMatchOnlyTheNames) {
  auto fake = fake_lfs_handles("git-lfs/3.3.0 (GitHub; linux amd64)");
  const fs::path paths[] = {"x,y", "z", "n\nl", "*", "a[1]?.bin", " edge ", "d\\e", "caf\xe9.bin"};
  ASSERT_TRUE(lfs_fetch_paths_at(work_, "HEAD", paths, fake, ProgressRelay{}));
  EXPECT_EQ(read_file(tmp_ / "fake.args"), "fetch\norigin\nHEAD\n-I\nx?y,z,n\nl,?,a?1??.bin,?edge?,d/e,caf\xe9.bin\n");
  EXPECT_EQ(lfs_include_pattern("plain/name.psd"), "plain/name.psd");
}

TEST_F(LfsTest, FetchPathsSelectsOnlyWithTheOwnBuild) {
  // Stock git-lfs: the whole fetch of HEAD, even for one path.
  const std::vector<std::string> one{"a.bin"};
  auto whole = lfs_fetch_paths(work_, one, false, handles_, ProgressRelay{});
  ASSERT_TRUE(whole) << whole.error().display();
  // False reports that the whole fetch ran, not the selection asked for. The loop below confirms
  // it: the object of dir/b.bin is present although only a.bin was named.
  EXPECT_FALSE(*whole);
  const std::string listing = git_ok(work_, {"lfs", "ls-files", "-l"});
  for (auto line : split(listing, '\n')) {
    if (line.empty()) continue;
    const std::string oid(split(line, ' ')[0]);
    EXPECT_TRUE(fs::exists(work_ / ".git" / "lfs" / "objects" / oid.substr(0, 2) / oid.substr(2, 2) / oid)) << line;
  }

  auto fake = fake_lfs_handles("git-lfs/3.9.9 (Tarnwick build)");
  // On standard input "-rf" is merely a name and the comma in "x,y" separates nothing, so both
  // arrive unchanged. The name with a newline is dropped.
  const std::vector<std::string> paths{"dir\\b.bin", "-rf", "bad\nname", "x,y"};
  auto selective = lfs_fetch_paths(work_, paths, true, fake, ProgressRelay{});
  ASSERT_TRUE(selective) << selective.error().display();
  EXPECT_TRUE(*selective);
  EXPECT_EQ(read_file(tmp_ / "fake.args"), "fetch\norigin\nHEAD\n-X\n*\n--stdin\n");
  EXPECT_EQ(read_file(tmp_ / "fake.stdin"), "dir/b.bin\n-rf\nx,y\nflush");
  // Without the removal, a stale log could pass for the next run's.
  fs::remove(tmp_ / "fake.args");
  // An empty list and a repository without remotes take the whole fetch.
  EXPECT_EQ(lfs_fetch_paths(work_, {}, false, fake, ProgressRelay{}), false);
  // The whole fetch names neither a remote nor a revision.
  EXPECT_EQ(read_file(tmp_ / "fake.args"), "fetch\n");
  git_ok(work_, {"remote", "remove", "origin"});
  EXPECT_EQ(lfs_fetch_paths(work_, one, false, fake, ProgressRelay{}), false);
}

TEST_F(LfsTest, FetchPathsFailureIsClassified) {
  auto fake = fake_lfs_handles("git-lfs/3.9.9 (Tarnwick build)", "echo 'Authentication failed for remote' >&2; exit 1");
  const std::vector<std::string> one{"a.bin"};
  for (const auto& paths : {one, std::vector<std::string>{}}) {  // the selective and the whole fetch
    auto out = lfs_fetch_paths(work_, paths, false, fake, ProgressRelay{});
    ASSERT_FALSE(out);
    const auto* failed = out.error().get_if<ve::CommandFailed>();
    ASSERT_NE(failed, nullptr) << out.error().display();
    // The classification is held without its type and the cast below is unchecked, so it must be
    // non-null and hold a GitErrorKind.
    ASSERT_NE(failed->classification, nullptr);
    EXPECT_TRUE(std::static_pointer_cast<const GitErrorKind>(failed->classification)->is<git_error_kinds::InvalidCredentials>());
  }
}

TEST_F(LfsTest, SilentLfsServerEndsByTimeOutAndLeavesNoChild) {
  const SilentListener lfs_server;  // accepts and never answers
  // lfs.url takes the place of the address git-lfs would derive from the remote, so the transfer
  // goes to the silent server.
  git_ok(work_, {"config", "lfs.url", lfs_server.url("/r.git/info/lfs")});
  const auto h = pid_logging_handles(tmp_ / "wrap");
  const std::vector<std::string> paths{"a.bin"};
  // Two seconds is the limit under test; the server never answers, so nothing else would end this
  // fetch.
  auto out = lfs_fetch_paths(work_, paths, false, h, ProgressRelay{}, std::chrono::seconds(2));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<ve::Timeout>()) << out.error().display();
  // The wrapper logged the process group of the git it started. A git-lfs child belongs to the
  // same group, so checking the group covers both.
  const int pgid = logged_group(tmp_ / "wrap", " lfs fetch");
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(process_group_gone(pgid)) << "no git or git-lfs child is left behind";
}

TEST_F(LfsTest, RunnerFailureTextAndCancellation) {
  auto h = handles_;
  // An alias starting with "!" makes git run a shell command, which gives the test full control
  // over the error text and the exit code.
  const std::vector<std::string> fail{"-c", "alias.x=!printf 'fatal: x\\n' >&2; exit 2", "x"};
  auto out = run_git_lfs_command(std::nullopt, work_, fail, h, ProgressRelay{});
  ASSERT_FALSE(out);
  ASSERT_NE(out.error().get_if<ve::CommandFailed>(), nullptr);
  EXPECT_EQ(out.error().get_if<ve::CommandFailed>()->stderr_text, "fatal: x\n");
  EXPECT_EQ(out.error().get_if<ve::CommandFailed>()->exit_code, 2);
  // The same failure without a final newline: the text is kept as written, neither trimmed nor
  // completed.
  const std::vector<std::string> no_end{"-c", "alias.x=!printf 'fatal: x' >&2; exit 2", "x"};
  EXPECT_EQ(run_git_lfs_command(std::nullopt, work_, no_end, h, ProgressRelay{}).error().get_if<ve::CommandFailed>()->stderr_text,
            "fatal: x");

  vcs::CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    token.cancel();
  });
  const std::vector<std::string> slow{"-c", "alias.x=!sleep 30", "x"};
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = run_git_lfs_command(std::string_view("input"), work_, slow, h, ProgressRelay{token, nullptr, nullptr});
  // Join before the first ASSERT, because returning with a joinable thread would terminate the
  // whole test program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<ve::Cancelled>());
  // The command sleeps for 30 seconds, so ending within 20 can only be the cancellation's work.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// A German desktop: gettext follows LANGUAGE under any locale but plain "C".
class GermanMessages {
 public:
  // Saves the four variables before changing them. LC_ALL and LC_MESSAGES are removed because
  // either would override LANG, and LANG is not plain "C", since that would switch LANGUAGE off.
  GermanMessages() {
    for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"})
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      else saved_.emplace_back(name, std::nullopt);
    ::setenv("LANG", "C.UTF-8", 1);
    ::setenv("LANGUAGE", "de", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
  }
  ~GermanMessages() {
    for (const auto& [name, v] : saved_)
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
  }
  // A copy would restore the environment a second time, at its own end of life.
  GermanMessages(const GermanMessages&) = delete;
  GermanMessages& operator=(const GermanMessages&) = delete;

 private:
  // An empty optional means the variable was not set, so it is removed on restoring and not set to
  // an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LfsTest, FailureTextIsEnglishUnderATranslatedGit) {
  const GermanMessages german;
  {
    // Without the translations the cases below would pass on any code.
    const std::string command = "cd '" + work_.string() + "' && git rev-parse --verify no-such-rev 2>&1";
    // popen inherits the changed environment directly, without passing through the runner under
    // test, so this shows what git says when nobody forces its language.
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string said;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) said.append(buffer, n);
    ::pclose(pipe);
    ASSERT_FALSE(said.empty());
    ASSERT_EQ(said.find("Needed a single revision"), std::string::npos)
        << "git speaks no German here: the package git ships its translations (scripts/bootstrap): " << said;
  }
  struct Case {
    std::vector<std::string> args;
    std::string_view english;
  };
  const Case cases[] = {
      {{"rev-parse", "--verify", "no-such-rev"}, "Needed a single revision"},
      {{"checkout", "no-such-branch"}, "did not match any"},
      {{"-C", (tmp_ / "plain").string(), "status"}, "not a git repository"},
  };
  // The folder must exist before the cases run: git would otherwise complain that it cannot enter
  // it, and never say that it is not a repository.
  fs::create_directories(tmp_ / "plain");
  for (const auto& c : cases) {
    auto out = run_git_lfs_command(std::nullopt, work_, c.args, handles_, ProgressRelay{});
    ASSERT_FALSE(out) << c.english;
    const auto* failed = out.error().get_if<ve::CommandFailed>();
    ASSERT_NE(failed, nullptr) << out.error().display();
    EXPECT_NE(failed->stderr_text.find(c.english), std::string::npos) << failed->stderr_text;
  }
  // git-lfs passes the environment on to the git it runs.
  auto fake = fake_lfs_handles("git-lfs/3.9.9 (Tarnwick build)", "git rev-parse --verify no-such-rev; exit 1");
  auto out = lfs_fetch_paths(work_, {}, false, fake, ProgressRelay{});
  ASSERT_FALSE(out);
  const auto* failed = out.error().get_if<ve::CommandFailed>();
  ASSERT_NE(failed, nullptr) << out.error().display();
  EXPECT_NE(failed->stderr_text.find("Needed a single revision"), std::string::npos) << failed->stderr_text;
}

TEST_F(LfsTest, ARemoteNameHoldingASlashIsTakenWhole) {
  // Cutting the upstream "team/up/main" at its first slash would give "team", which is no remote.
  // The name has to be matched against the remotes that exist.
  git_ok(work_, {"remote", "add", "team/up", (tmp_ / "origin.git").string()});
  git_ok(work_, {"fetch", "-q", "team/up"});
  git_ok(work_, {"branch", "--set-upstream-to=team/up/main"});
  EXPECT_EQ(resolve_lfs_remote(handles_, work_, ProgressRelay{}), "team/up");
}

TEST_F(LfsTest, AnUpstreamThatIsALocalBranchNamesNoRemote) {
  // "feature/base" looks like a remote and a branch but is a local branch, so "feature" must not
  // be returned and the lookup falls back to origin.
  git_ok(work_, {"branch", "feature/base"});
  git_ok(work_, {"branch", "--set-upstream-to=feature/base"});
  EXPECT_EQ(resolve_lfs_remote(handles_, work_, ProgressRelay{}), "origin");
}

TEST_F(LfsTest, RemoteFallsBackToTheFirstListedRemote) {
  git_ok(work_, {"branch", "--unset-upstream"});
  // git lists remotes in alphabetical order, so "another" comes before "origin". The answer shows
  // that the fallback is the first in the list, not a fixed name.
  git_ok(work_, {"remote", "add", "another", "/nowhere"});
  EXPECT_EQ(resolve_lfs_remote(handles_, work_, ProgressRelay{}), "another");
  // A cancelled lookup is no answer: neither it nor the fetch that needs it
  // passes as done.
  vcs::CancellationToken cancelled;
  cancelled.cancel();
  const ProgressRelay stopped{cancelled, nullptr, nullptr};
  auto lookup = resolve_lfs_remote(handles_, work_, stopped);
  ASSERT_FALSE(lookup);
  EXPECT_TRUE(lookup.error().is<ve::Cancelled>()) << lookup.error().display();
  const fs::path paths[] = {"a.bin"};
  auto fetched = lfs_fetch_paths_at(work_, "HEAD", paths, handles_, stopped);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().is<ve::Cancelled>()) << fetched.error().display();
  // Without remotes there is none, and nothing to fail.
  git_ok(work_, {"remote", "remove", "origin"});
  git_ok(work_, {"remote", "remove", "another"});
  auto none = resolve_lfs_remote(handles_, work_, ProgressRelay{});
  ASSERT_TRUE(none) << none.error().display();
  // Having no remote is a successful answer with an empty value, distinct from the error a
  // cancelled lookup gives.
  EXPECT_EQ(*none, std::nullopt);
}

// A caller that cancelled before an LFS transfer starts gets Cancelled and no
// git at all: neither the version probe nor a fetch that would be killed.
TEST_F(LfsTest, ACancelledCallerStartsNoLfsChild) {
  // The wrapper adds to a pids file whenever git is started through it, so a missing file shows
  // that no git ran.
  const auto logged = pid_logging_handles(tmp_ / "wrap");
  vcs::CancellationToken cancelled;
  cancelled.cancel();
  const ProgressRelay stopped{cancelled, nullptr, nullptr};
  const fs::path paths[] = {"a.bin"};
  const std::vector<std::string> texts{"a.bin"};
  const std::vector<std::string> fetch_args{"lfs", "fetch"};
  const auto cancelled_of = [](const auto& result) { return !result && result.error().template is<ve::Cancelled>(); };
  // The functions return different result types, so each case wraps its call and answers just
  // whether it ended as Cancelled.
  const struct {
    const char* name;
    std::function<bool()> ends_cancelled;
  } cases[] = {
      {"lfs_fetch_paths_at", [&] { return cancelled_of(lfs_fetch_paths_at(work_, "HEAD", paths, logged, stopped)); }},
      {"lfs_fetch_paths", [&] { return cancelled_of(lfs_fetch_paths(work_, texts, false, logged, stopped)); }},
      {"lfs_fetch_paths of none", [&] { return cancelled_of(lfs_fetch_paths(work_, {}, false, logged, stopped)); }},
      {"lfs_fetch_all", [&] { return cancelled_of(lfs_fetch_all(logged, work_, stopped)); }},
      {"run_git_lfs_command",
       [&] { return cancelled_of(run_git_lfs_command(std::string_view("x"), work_, fetch_args, logged, stopped)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.ends_cancelled());
    EXPECT_FALSE(fs::exists(tmp_ / "wrap" / "pids")) << read_file(tmp_ / "wrap" / "pids");
    // Cleared so that a case which did start git does not make the following ones fail as well.
    fs::remove(tmp_ / "wrap" / "pids");
  }
}

// A git-lfs that hangs before it tells its version is ended with everything
// it started when the caller cancels, whichever fetch asked: the fetch
// answers Cancelled instead of waiting on it.
TEST_F(LfsTest, CancellationEndsAHangingVersionProbe) {
  const fs::path ready = tmp_ / "lfs-ready";
  const fs::path hold = tmp_ / "lfs-hold";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  // Both ends open here: the stand-in never blocks opening them, and nothing
  // is ever written to `hold`, so only a signal ends its read.
  const int ready_fd = ::open(ready.c_str(), O_RDWR | O_CLOEXEC);
  const int hold_fd = ::open(hold.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(ready_fd, 0);
  ASSERT_GE(hold_fd, 0);
  const fs::path bin = tmp_ / "bin";
  fs::create_directories(bin);
  fs::create_symlink(git_config()->git_path, bin / "git");
  // The stand-in becomes the reader, forking nothing once it has said where
  // it runs: a child forked while its group is signalled can miss the signal.
  write_file(bin / "git-lfs", "#!/bin/sh\nread -r _ _ _ _ group _ < /proc/$$/stat\necho \"$group\" > '" +
                                  ready.string() + "'\nexec cat '" + hold.string() + "' > /dev/null\n");
  fs::permissions(bin / "git-lfs", fs::perms::owner_all);
  auto config = std::make_shared<GitRunnerConfig>(*git_config());
  config->git_path = bin / "git";
  const auto hanging = GitRunnerHandles::create(config);
  const fs::path paths[] = {"a.bin"};
  const std::vector<std::string> texts{"a.bin"};
  const struct {
    const char* name;
    std::function<GitExpected<void>(const ProgressRelay&)> fetch;
  } cases[] = {
      {"lfs_fetch_paths_at", [&](const ProgressRelay& r) { return lfs_fetch_paths_at(work_, "HEAD", paths, hanging, r); }},
      {"lfs_fetch_paths",
       [&](const ProgressRelay& r) -> GitExpected<void> {
         // The result's bool is of no interest here; dropping it gives both cases the same
         // signature.
         auto out = lfs_fetch_paths(work_, texts, false, hanging, r);
         if (!out) return std::unexpected(std::move(out.error()));
         return {};
       }},
  };
  const auto read_line = [&] {
    std::string line;
    // Reading byte by byte leaves a following line in the FIFO for the next call. This process
    // holds a write end itself, so the read never sees an end of file and needs a line to return.
    for (char byte = 0; ::read(ready_fd, &byte, 1) == 1 && byte != '\n';) line.push_back(byte);
    return line;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vcs::CancellationToken token;
    // The fetch's own end wakes the read too: one that never reaches git-lfs
    // fails here instead of hanging the run.
    auto reply = std::async(std::launch::async, [&] {
      // The newline is written after the fetch has ended. If git-lfs ran, its group number is
      // already in the FIFO ahead of it; if not, this empty line is the first thing the test
      // reads.
      auto out = c.fetch(ProgressRelay{token, nullptr, nullptr});
      [[maybe_unused]] const ssize_t n = ::write(ready_fd, "\n", 1);
      return out;
    });
    const std::string group = read_line();
    token.cancel();
    // Waits for the fetch to end before the first ASSERT, so no check runs while the worker still
    // uses the token.
    const auto out = reply.get();
    ASSERT_FALSE(group.empty()) << "the fetch ended before git-lfs ran";
    EXPECT_TRUE(read_line().empty());  // the fetch's own end, gone before the next case
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is<ve::Cancelled>()) << out.error().display();
    EXPECT_TRUE(process_group_gone(std::stoi(group))) << "git-lfs outlived the cancellation";
  }
  ::close(hold_fd);
  ::close(ready_fd);
}

// A cone-sparse submodule's prefetch names its folders and the loose files
// its cone holds as include patterns, whichever git-lfs build runs: a folder
// stays a pattern that takes in everything below it.
TEST_F(LfsTest, ConeSubmodulePrefetchSendsItsFoldersAsIncludePatterns) {
  const fs::path sub = make_repo(tmp_ / "cone");
  for (const char* file : {"x.txt", "A/y.txt", "A/B/z.txt", "C/w.txt"}) write_file(sub / file, "x\n");
  const std::string target = commit_all(sub, "tree");
  git_ok(sub, {"remote", "add", "origin", "/nowhere"});
  // A cone on A/B takes in everything below A/B, plus the files lying directly in A and in the
  // root. So A/y.txt and x.txt belong to it and C/w.txt does not.
  git_ok(sub, {"sparse-checkout", "set", "--cone", "A/B"});
  auto fake = fake_lfs_handles("git-lfs/3.9.9 (Tarnwick build)");
  const SubmodulePlanEntry entry{"cone", target, target, target, false, SubmoduleMoveKind::Move};
  auto done = prefetch_submodule_lfs(fake, tmp_.path(), std::span(&entry, 1), ProgressRelay{});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(read_file(tmp_ / "fake.args"), "fetch\norigin\n" + target + "\n-I\nA/B,A/y.txt,README.md,x.txt\n");
}

// A file name that is not UTF-8 in the target tree neither stops the
// prefetch of the cone nor goes missing from it when the cone holds it.
TEST_F(LfsTest, ConeSubmodulePrefetchTakesFileNamesAsBytes) {
  const fs::path sub = make_repo(tmp_ / "cone");
  for (const char* file : {"x.txt", "\xfe.txt", "A/y.txt", "C/\xff.txt"}) write_file(sub / file, "x\n");
  const std::string target = commit_all(sub, "tree");
  git_ok(sub, {"remote", "add", "origin", "/nowhere"});
  // The cone holds "\xfe.txt" as a root file but not "C/\xff.txt". A/y.txt is not listed by
  // itself, since the pattern "A" already covers it.
  git_ok(sub, {"sparse-checkout", "set", "--cone", "A"});
  auto fake = fake_lfs_handles("git-lfs/3.9.9 (Tarnwick build)");
  const SubmodulePlanEntry entry{"cone", target, target, target, false, SubmoduleMoveKind::Move};
  auto done = prefetch_submodule_lfs(fake, tmp_.path(), std::span(&entry, 1), ProgressRelay{});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(read_file(tmp_ / "fake.args"), "fetch\norigin\n" + target + "\n-I\nA,README.md,x.txt,\xfe.txt\n");
}

// A prefetch whose token has fired ends with the cancellation, also where
// the submodule has no HEAD to descend from after its LFS step.
TEST_F(LfsTest, ACancelledPrefetchIsNotReportedAsDone) {
  const fs::path unborn = tmp_ / "unborn";
  fs::create_directories(unborn);
  git_ok(unborn, {"init", "-q"});
  vcs::CancellationToken cancelled;
  cancelled.cancel();
  // The target is a made-up id in a repository with no commit, so both HEAD and the target are
  // missing.
  const SubmodulePlanEntry entry{"unborn", "", "", std::string(40, 'a'), false, SubmoduleMoveKind::Move};
  auto done = prefetch_submodule_lfs(handles_, tmp_.path(), std::span(&entry, 1),
                                     ProgressRelay{cancelled, nullptr, nullptr});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is<ve::Cancelled>()) << done.error().display();
}

// Handles whose git finds a fake git-lfs that answers "version" with the
// content of tmp_/version and runs `prune_body` for any other command.
GitRunnerHandles prune_handles(const TempDir& tmp, const std::string& prune_body) {
  const fs::path bin = tmp / "bin";
  fs::create_directories(bin);
  fs::create_symlink(git_config()->git_path, bin / "git");
  // The version is read from the file at each call, so a test can switch builds between two runs
  // with the same handles.
  write_file(bin / "git-lfs", "#!/bin/sh\ncase \"$1\" in\n  version) cat '" + (tmp / "version").string() +
                                  "';;\n  *) " + prune_body + ";;\nesac\n");
  fs::permissions(bin / "git-lfs", fs::perms::owner_all);
  auto config = std::make_shared<GitRunnerConfig>(*git_config());
  config->git_path = bin / "git";
  config->credential_helper = "/opt/helper";
  return GitRunnerHandles::create(config);
}

TEST_F(LfsTest, PruneOnlyWithOwnBuildKeepsBaseConfiguration) {
  const fs::path log = tmp_ / "prune";
  auto handles = prune_handles(tmp_, "printf '%s\\n' \"$@\" > '" + log.string() + ".args'; env > '" + log.string() + ".env'");

  // Both versions say 3.3.0 and differ only in the build they name, so the build alone decides
  // whether the prune runs.
  write_file(tmp_ / "version", "git-lfs/3.3.0 (GitHub)\n");
  run_lfs_prune(work_, handles);
  EXPECT_FALSE(fs::exists(log.string() + ".args"));

  write_file(tmp_ / "version", "git-lfs/3.3.0 (Tarnwick)\n");
  run_lfs_prune(work_, handles);
  EXPECT_EQ(read_file(log.string() + ".args"),
            "prune\n--verify-remote\n--verify-unreachable\n--when-unverified=continue\n");
  const std::string env = read_file(log.string() + ".env");
  // Configuration handed over in the environment has the key as a variable's value. Searching from
  // "=" to the newline matches the whole key, whatever the variable's number is.
  EXPECT_NE(env.find("=lfs.pruneoffsetdays\n"), std::string::npos);
  EXPECT_NE(env.find("=lfs.prunerefsoffset\n"), std::string::npos);
  EXPECT_NE(env.find("=credential.helper\n"), std::string::npos);
  // With this set, git fails when credentials are lacking instead of waiting at a terminal prompt
  // nobody answers.
  EXPECT_NE(env.find("GIT_TERMINAL_PROMPT=0"), std::string::npos);
}

// A prune that outlives its time limit is reported, and leaves alone the
// index.lock that another git run took while the prune was going on.
TEST_F(LfsTest, TimedOutPruneKeepsAnotherRunsIndexLock) {
  const fs::path fifo = tmp_ / "never-written";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path lock = work_ / ".git" / "index.lock";
  auto handles = prune_handles(tmp_, ": > '" + lock.string() + "'; read line < '" + fifo.string() + "'");
  write_file(tmp_ / "version", "git-lfs/3.3.0 (Tarnwick)\n");

  ::testing::internal::CaptureStderr();
  run_lfs_prune(work_, handles, 1s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line =
      "[lfs_prune] background prune failed: " + vcs::VcsError(ve::Timeout{}).display() + "\n";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(lock));
}

TEST_F(LfsTest, TrackTolerantAcceptsVanishedFiles) {
  // Runs a shell script as a git alias in work_, which lets each case choose the messages and the
  // exit code that the tolerant runner judges.
  auto track = [&](std::string script) {
    GitCommand c = new_git_command_standalone(git_config(), work_);
    c.args = {"-c", "alias.t=!" + script, "t"};
    return run_lfs_track_tolerant(std::move(c), work_);
  };
  // These two lines go with the failure but name no file that could not be marked, so they must
  // neither cause a refusal nor be enough for acceptance.
  const std::string hints = "echo 'Errors logged to /x/y.log' >&2; echo 'Use `git lfs logs last` to view the log.' >&2; ";
  // gone.bin does not exist in work_, so exit code 2 is forgiven. The next case differs in naming
  // c.txt, which does exist, and the error stands with its exit code.
  EXPECT_TRUE(track(hints + "echo 'Error marking \"gone.bin\" modified: chtimes gone.bin: no such file' >&2; exit 2"));
  auto exists = track(hints + "echo 'Error marking \"c.txt\" modified: chtimes c.txt: denied' >&2; exit 2");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().get_if<ve::CommandFailed>()->exit_code, 2);
  // Without a line naming a vanished file there is nothing to forgive.
  EXPECT_FALSE(track(hints + "exit 2"));
  EXPECT_TRUE(track("exit 0"));
  EXPECT_FALSE(track("exit 3"));
}

TEST_F(LfsTest, GitattributesUnionMerge) {
  // A missing file becomes the single line.
  const fs::path repo = make_repo(tmp_ / "attrs");
  ASSERT_TRUE(ensure_gitattributes_union_merge(handles_, repo));
  EXPECT_EQ(read_file(repo / ".gitattributes"), ".gitattributes merge=union\n");
  // Already in force: untouched.
  ASSERT_TRUE(ensure_gitattributes_union_merge(handles_, repo));
  // The second call adds no duplicate line.
  EXPECT_EQ(read_file(repo / ".gitattributes"), ".gitattributes merge=union\n");
  // The file uses CRLF and its last line has no ending. The old last line must be ended first, or
  // the new rule would run on from "-text", and both endings follow the file's CRLF.
  write_file(repo / ".gitattributes", "*.bin filter=lfs\r\n*.psd -text");
  ASSERT_TRUE(ensure_gitattributes_union_merge(handles_, repo));
  EXPECT_EQ(read_file(repo / ".gitattributes"), "*.bin filter=lfs\r\n*.psd -text\r\n.gitattributes merge=union\r\n");
  // The wildcard already gives .gitattributes the union merge, so what counts is the rule in
  // force, not whether the exact line is present.
  write_file(repo / ".gitattributes", "* merge=union\n");
  ASSERT_TRUE(ensure_gitattributes_union_merge(handles_, repo));
  EXPECT_EQ(read_file(repo / ".gitattributes"), "* merge=union\n");
  EXPECT_EQ(read_file_or_empty(repo / "missing"), "");
}

// A write cut short (a full disk; here a file-size limit in a child process)
// leaves the rules that were there whole, with nothing half-added.
TEST_F(LfsTest, ACutShortUnionLineLeavesTheRulesWhole) {
  const fs::path repo = make_repo(tmp_ / "attrs");
  const std::string rules = "*.bin filter=lfs diff=lfs merge=lfs -text\n*.psd -text\n";
  write_file(repo / ".gitattributes", rules);
  // The size limit holds for a whole process, so it is set in a child and the test program itself
  // can go on writing.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The rules take 54 bytes, so the limit is 59. The union line needs another 27, so a write of
    // the full text must fail, while the existing content still fits. With SIGXFSZ ignored the
    // write returns an error instead of killing the child.
    const rlimit limit{rules.size() + 5, rules.size() + 5};
    // Exit code 3 keeps a failed set-up apart from the two real outcomes, 0 for added and 1 for
    // refused. _exit ends the child without running the destructors and exit handlers it copied
    // from the parent.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    // The third argument has the form of git check-attr output and says that no merge rule is set,
    // so the function has a line to add.
    const bool added = ensure_gitattributes_union_merge(handles_, repo, std::string(".gitattributes: merge: unspecified\n")).has_value();
    ::_exit(added ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the cut-short write passed as done";
  EXPECT_EQ(read_file(repo / ".gitattributes"), rules);
}

TEST_F(LfsTest, UnreadableGitattributesIsLeftAlone) {
  if (::geteuid() == 0) {
    // Permissions do not stop root; a folder in its place is unreadable as a file.
    const fs::path repo = make_repo(tmp_ / "attrs");
    // Reading a folder as a file fails for root too, which gives this branch the same unreadable
    // file by other means.
    fs::create_directories(repo / ".gitattributes");
    auto out = ensure_gitattributes_union_merge(handles_, repo);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is<ve::Io>());
    EXPECT_TRUE(fs::is_directory(repo / ".gitattributes"));
    return;
  }
  const fs::path repo = make_repo(tmp_ / "attrs");
  write_file(repo / ".gitattributes", "*.psd binary\n");
  fs::permissions(repo / ".gitattributes", fs::perms::none);
  auto out = ensure_gitattributes_union_merge(handles_, repo);
  // The mode is restored before the checks, so the file can be read below even though the call was
  // refused.
  fs::permissions(repo / ".gitattributes", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(out);
  // Taking the unreadable file for an empty one would have replaced its rule with the union line
  // alone.
  EXPECT_EQ(read_file(repo / ".gitattributes"), "*.psd binary\n");
}

}  // namespace
}  // namespace tw2::git::test
