// Real shells on real pseudo-terminals: profiles, sessions, start-up files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <fstream>
#include <mutex>
#include <thread>
#include <vossel/testing/env_guard.hpp>
#include <vossel/testing/inherited_state.hpp>
#include <vossel/testing/test_support.hpp>

#include "tw2/terminal/captured_run.hpp"
#include "tw2/terminal/shell_integration.hpp"
#include "tw2/terminal/shell_profiles.hpp"
#include "tw2/terminal/terminal_session.hpp"
#include "tw2/testing/process_end.hpp"

namespace tw2::terminal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Generous: a busy machine may be slow; only a hang fails.
constexpr auto kWait = std::chrono::seconds(30);

void write(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// Collects what a session's reader sends.
class Screen {
 public:
  TerminalChannel channel() {
    return [this](const std::string& text) {
      json m = json::parse(text);
      std::lock_guard lock(mutex_);
      if (m["type"] == "exited") ++exited_;
      else
        for (int b : m["data"]) output_ += static_cast<char>(b);
      changed_.notify_all();
      return true;
    };
  }
  bool wait_for_text(const std::string& text) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return output_.find(text) != std::string::npos; });
  }
  // Until `text` has come `times` times.
  bool wait_for_count(const std::string& text, std::size_t times) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] {
      std::size_t n = 0;
      for (auto at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) ++n;
      return n >= times;
    });
  }
  bool wait_for_exit() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return exited_ > 0; });
  }
  int exited() {
    std::lock_guard lock(mutex_);
    return exited_;
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  int exited_ = 0;
};

bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

LaunchPlan plain_bash(Screen& screen, const fs::path& dir, std::string key = std::string(kNilKey)) {
  LaunchPlan plan;
  plan.program = "/bin/bash";
  plan.args = {"--norc", "--noprofile", "-i"};
  plan.working_dir = dir;
  // The shell's history stays in the test's folder: never the user's file,
  // whose lines from earlier runs an interactive bash would read in first.
  plan.env = {{"TW2_TERMINAL", "0"}, {"TW2_TERMINAL", "1"}, {"PS1", "$ "}, {"HISTFILE", (dir / ".history").string()}};
  plan.channel = screen.channel();
  plan.key = std::move(key);
  return plan;
}

TEST(ShellProfiles, DetectionAndDefault) {
  vossel::testing::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  for (const char* name : {"bash", "csh", "dash", "ksh", "sh", "tcsh", "zsh", "fish"}) write(bin / name, "");
  fs::create_symlink(bin / "bash", dir.path() / "bash");  // same shell, same name
  fs::create_symlink(bin / "bash", dir.path() / "sh");    // same file, another name: another shell
  const std::string b = bin.string();
  write(dir.path() / "shells", "# comment\n\n" + b + "/bash\n" + b + "/csh\n" + b + "/dash\n" + b + "/ksh\n" + b +
                                   "/sh\n" + b + "/tcsh\r\n   " + b + "/zsh  \n" + b + "/missing\n" + b + "/bash\n" +
                                   dir.path().string() + "/bash\n");
  auto profiles = detect_shell_profiles({dir.path() / "shells", std::nullopt});
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0], (ShellProfile{b + "/bash", "bash", b + "/bash", {"-l", "-i"}}));
  EXPECT_EQ(profiles[1].id, b + "/zsh");
  EXPECT_EQ(default_shell_profile_id(profiles, std::nullopt), b + "/bash");

  const std::string canonical_bin = fs::canonical(bin).string();
  struct Case {
    std::optional<std::string> shell;
    std::size_t count;
    std::string default_id;
  } cases[] = {
      {b + "/fish", 3, b + "/fish"},                  // not listed: appended, the default
      {dir.path().string() + "/bash", 2, b + "/bash"},  // listed through a link of the same name
      {dir.path().string() + "/sh", 3, dir.path().string() + "/sh"},  // excluded names count only in the file
      {b + "/missing", 2, b + "/bash"},
      // Unresolvable spellings of a listed shell: compared by component.
      {canonical_bin + "/zsh/", 2, b + "/zsh"},
      {canonical_bin + "/./zsh/", 2, b + "/zsh"},
      {canonical_bin + "//zsh//", 2, b + "/zsh"},
  };
  for (const auto& c : cases) {
    auto p = detect_shell_profiles({dir.path() / "shells", c.shell});
    EXPECT_EQ(p.size(), c.count) << *c.shell;
    EXPECT_EQ(default_shell_profile_id(p, c.shell), c.default_id) << *c.shell;
  }
  EXPECT_TRUE(detect_shell_profiles({dir.path() / "none", std::nullopt}).empty());
  EXPECT_EQ(default_shell_profile_id({}, std::nullopt), std::nullopt);
  for (auto [path, label] : {std::pair{"/", "shell"}, {".", "shell"}, {"/opt/a/..", "shell"}, {"/usr/bin/", "bin"},
                              {"/opt/fish/.", "fish"}, {"/opt/fish/./", "fish"}, {"./fish", "fish"}, {"fish", "fish"}})
    EXPECT_EQ(new_shell_profile(path).label, label) << path;
}

TEST(ShellProfiles, UnicodeSpaceAndTextThatIsNotUtf8) {
  vossel::testing::TempDir dir;
  const std::string zsh = (dir.path() / "zsh").string();
  write(zsh, "");
  struct Case {
    std::string file;
    std::vector<std::string> ids;
  } cases[] = {
      {"\xC2\xA0\xE2\x80\x83" + zsh + "\xE3\x80\x80\xC2\x85\n", {zsh}},  // no-break, em, ideographic, next-line
      {zsh + "\n\xFF\n", {}},                                   // not UTF-8: as if empty
      {zsh + "\n\xC0\xAF\n", {}},                              // an overlong form is not UTF-8 either
      {zsh + std::string(1, '\0') + "\n" + zsh + "\n", {zsh}},  // a name with a NUL names no file
  };
  for (const auto& c : cases) {
    write(dir.path() / "shells", c.file);
    std::vector<std::string> ids;
    for (const auto& p : detect_shell_profiles({dir.path() / "shells", std::nullopt})) ids.push_back(p.id);
    EXPECT_EQ(ids, c.ids) << c.file;
  }
  const char* saved = std::getenv("SHELL");
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("SHELL", (zsh + "\xFF").c_str(), 1);
  EXPECT_EQ(ProfileSources::from_environment().shell, std::nullopt) << "counts as unset";
  ::setenv("SHELL", zsh.c_str(), 1);
  EXPECT_EQ(ProfileSources::from_environment().shell, zsh);
  if (before)
    ::setenv("SHELL", before->c_str(), 1);
  else
    ::unsetenv("SHELL");
}

TEST(TerminalSession, KeystrokesOutputResizeAndClose) {
  vossel::testing::TempDir dir;
  TerminalRegistry registry;
  Screen screen;
  LaunchPlan plan = plain_bash(screen, dir.path());
  plan.rows = 0;
  plan.cols = 0;
  ASSERT_TRUE(registry.start_terminal_session(plan));
  auto session = registry.find_terminal_session(std::string(kNilKey));
  ASSERT_TRUE(session);
  // Readline writes back the size it read each time it starts reading a
  // line, then turns bracketed paste on: a resize waits for that.
  const std::string line_started = "\x1b[?2004h";
  ASSERT_TRUE(screen.wait_for_count(line_started, 1)) << screen.output();
  ASSERT_TRUE(registry.resize_terminal(std::string(kNilKey), 30, 100));
  const std::string line = "stty size; echo \"[$TW2_TERMINAL:$PWD]\"\n";
  ASSERT_TRUE(registry.write_terminal(std::string(kNilKey), line));
  EXPECT_TRUE(screen.wait_for_text("[1:" + dir.path().string() + "]")) << screen.output();
  EXPECT_NE(screen.output().find("30 100"), std::string::npos);
  ASSERT_TRUE(screen.wait_for_count(line_started, 2)) << screen.output();
  ASSERT_TRUE(registry.resize_terminal(std::string(kNilKey), 0, 40));
  ASSERT_TRUE(registry.write_terminal(std::string(kNilKey), std::string("stty size\n")));
  EXPECT_TRUE(screen.wait_for_text("1 40")) << screen.output();
  EXPECT_TRUE(registry.write_terminal(std::string(kNilKey), std::string()));

  const int pid = session->shell_pid();
  session.reset();
  registry.close_terminal_session(std::string(kNilKey));
  registry.close_terminal_session(std::string(kNilKey));
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(screen.exited(), 0);
  EXPECT_EQ(registry.write_terminal(std::string(kNilKey), std::string("x")).error(), kNoSession);
  EXPECT_EQ(registry.resize_terminal(std::string(kNilKey), 1, 1).error(), kNoSession);
}

TEST(TerminalSession, ReplacingEndsTheOldShellAndExitIsReportedOnce) {
  vossel::testing::TempDir dir;
  TerminalRegistry registry;
  Screen first, second;
  const std::string key = "6f1c2a4e-0000-4000-8000-000000000001";
  ASSERT_TRUE(registry.start_terminal_session(plain_bash(first, dir.path(), key)));
  const int old_pid = registry.find_terminal_session(key)->shell_pid();
  ASSERT_TRUE(registry.start_terminal_session(plain_bash(second, dir.path(), key)));
  EXPECT_TRUE(process_gone(old_pid));
  EXPECT_EQ(first.exited(), 0);
  EXPECT_EQ(registry.size(), 1u);

  ASSERT_TRUE(registry.write_terminal(key, std::string("echo bye; exit\n")));
  EXPECT_TRUE(second.wait_for_exit());
  EXPECT_TRUE(second.output().find("bye") != std::string::npos);
  registry.close_terminal_session(key);
  EXPECT_EQ(second.exited(), 1);
}

// A program that reads no input fills the terminal; a paste then waits on it,
// and closing the terminal must still end the session and the paste.
TEST(TerminalSession, ClosingEndsAPasteThatAFullTerminalHolds) {
  vossel::testing::TempDir dir;
  TerminalRegistry registry;
  Screen screen;
  LaunchPlan plan = plain_bash(screen, dir.path());
  // Without line editing the terminal keeps what it cannot pass on and
  // holds the writer back, where a full line would drop the rest.
  plan.program = "/bin/sh";
  plan.args = {"-c", "stty -icanon && echo ready && exec sleep 1000"};
  ASSERT_TRUE(registry.start_terminal_session(plan));
  ASSERT_TRUE(screen.wait_for_text("ready")) << screen.output();
  const int pid = registry.find_terminal_session(std::string(kNilKey))->shell_pid();
  std::atomic<bool> writing{false};
  std::expected<void, std::string> pasted;
  std::thread paste([&] {
    writing.store(true);
    writing.notify_all();
    pasted = registry.write_terminal(std::string(kNilKey), std::string(1 << 20, 'x'));
  });
  writing.wait(false);
  // The echo of the first part shows the paste under way, holding the session.
  ASSERT_TRUE(screen.wait_for_text(std::string(2000, 'x'))) << screen.output().size();
  registry.close_terminal_session(std::string(kNilKey));
  paste.join();
  EXPECT_TRUE(process_gone(pid));
  ASSERT_FALSE(pasted);
  EXPECT_TRUE(pasted.error() == "terminal I/O error: the terminal session ended" || pasted.error() == kNoSession)
      << pasted.error();
}

TEST(TerminalSession, SpawnFailureNamesTheShell) {
  vossel::testing::TempDir dir;
  TerminalRegistry registry;
  Screen screen;
  LaunchPlan plan = plain_bash(screen, dir.path());
  plan.program = (dir.path() / "no-such-shell").string();
  auto started = registry.start_terminal_session(plan);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "failed to spawn shell '" + plan.program + "': No such file or directory");
}

// A descriptor some library left without close-on-exec stays in the program.
TEST(TerminalSession, TheShellInheritsNoDescriptorOfTheProgram) {
  vossel::testing::TempDir dir;
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  const int plain = ::fcntl(opened, F_DUPFD, 200);
  ::close(opened);
  ASSERT_GE(plain, 200);
  TerminalRegistry registry;
  Screen screen;
  LaunchPlan plan = plain_bash(screen, dir.path());
  plan.program = "/bin/sh";
  const std::string fd = "/proc/$$/fd/" + std::to_string(plain);
  plan.args = {"-c", "if [ -e " + fd + " ]; then echo fd-kept; else echo fd-absent; fi"};
  ASSERT_TRUE(registry.start_terminal_session(plan));
  EXPECT_TRUE(screen.wait_for_exit());
  EXPECT_NE(screen.output().find("fd-absent"), std::string::npos) << screen.output();
  EXPECT_EQ(screen.output().find("fd-kept"), std::string::npos) << screen.output();
  EXPECT_EQ(::fcntl(plain, F_GETFD), 0) << "the program's own descriptor is untouched";
  ::close(plain);
}

// A program killed outright closes the master side of its terminals, and the
// kernel hangs each up as a closed terminal window does: the shell, the job
// in the foreground and, through the shell, the jobs in the background end.
TEST(TerminalSession, AProgramKilledOutrightHangsUpTheShellAndItsJobs) {
  vossel::testing::TempDir dir;
  const fs::path started = dir.path() / "started";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  const int reader = ::open(started.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    TerminalRegistry registry;
    Screen screen;
    if (!registry.start_terminal_session(plain_bash(screen, dir.path()))) ::_exit(1);
    const std::string jobs = "sleep 1000 & sh -c \"echo $$ $! \\$\\$ > '" + started.string() + "'; exec sleep 1001\"\n";
    if (!registry.write_terminal(std::string(kNilKey), jobs)) ::_exit(1);
    for (;;) ::pause();
  }
  int shell = 0, background = 0, foreground = 0;
  pollfd p{reader, POLLIN, 0};
  char text[64] = {};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) == 1 &&
      ::read(reader, text, sizeof text - 1) > 0)
    std::sscanf(text, "%d %d %d", &shell, &background, &foreground);
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  ::close(reader);
  ASSERT_GT(foreground, 0) << text;
  for (const int pid : {shell, background, foreground}) {
    const bool ended = tw2::testing::process_ends_within(pid, kWait);
    if (!ended) ::kill(pid, SIGKILL);
    EXPECT_TRUE(ended) << "process " << pid << " of " << text;
  }
}

// With no room left for a thread's stack the start fails as a value, and the
// shell it began is ended rather than left without anything reading it.
TEST(TerminalSessionDeathTest, AReaderThreadTheSystemRefusesFailsTheStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vossel::testing::TempDir dir;
  auto start_without_room = [&] {
    TerminalRegistry registry;
    Screen screen;
    LaunchPlan plan = plain_bash(screen, dir.path());
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long long vm_kib = 0;
    while (std::getline(status, line))
      if (line.starts_with("VmSize:")) vm_kib = std::stoull(line.substr(7));
    // Room for the start's small allocations, not for a thread's stack.
    rlimit limit{vm_kib * 1024 + (2u << 20), RLIM_INFINITY};
    if (vm_kib == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    std::expected<void, std::string> started;
    try {
      started = registry.start_terminal_session(plan);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "start threw: %s\n", e.what());
      ::_exit(1);
    }
    if (started || !started.error().starts_with("terminal I/O error: ")) {
      std::fprintf(stderr, "start gave: %s\n", started ? "success" : started.error().c_str());
      ::_exit(2);
    }
    ::_exit(registry.size() == 0 && screen.exited() == 0 ? 0 : 4);
  };
  EXPECT_EXIT(start_without_room(), ::testing::ExitedWithCode(0), "");
}

TEST(ShellIntegration, KindsAndTexts) {
  for (auto [path, kind] : {std::pair<std::string, std::optional<std::string>>{"/bin/zsh", "zsh"},
                            {"/usr/bin/bash", "bash"}, {"/opt/zsh-5.9", std::nullopt},
                            {"C:/tools/bash.exe", "bash"}, {"/bin/fish", std::nullopt}, {"/bin/Bash", std::nullopt}})
    EXPECT_EQ(shell_kind(path), kind) << path;
  std::string zshrc = build_zshrc({});
  EXPECT_NE(zshrc.find("  :\nelse\n  autoload -Uz compinit && compinit -d \"${ZDOTDIR}/.zcompdump\"\nfi\n"),
            std::string::npos);
  EXPECT_EQ(zshrc.find("compinit -u"), std::string::npos);
  EXPECT_NE(build_zshrc({{"vossel", ""}}).find("  autoload -Uz _vossel 2>/dev/null && compdef _vossel vossel 2>/dev/null\n"),
            std::string::npos);
  EXPECT_TRUE(build_bash_rcfile().ends_with("unset _tw2_dir _tw2_f\n"));
}

// The user's zsh folder: a usable ZDOTDIR, else HOME (even empty), else "".
TEST(ShellIntegration, UserZdotdir) {
  struct Case {
    std::optional<std::string> zdotdir, home;
    std::string expected;
  } cases[] = {
      {"/z", "/h", "/z"},
      {"", "/h", "/h"},
      {"/z\xff", "/h", "/h"},  // not UTF-8: as if unset
      {std::nullopt, "", ""},
      {std::nullopt, std::nullopt, ""},
  };
  vossel::testing::EnvGuard guard;
  for (const auto& c : cases) {
    guard.set("ZDOTDIR", c.zdotdir);
    guard.set("HOME", c.home);
    EXPECT_EQ(user_zdotdir(), c.expected) << c.zdotdir.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

TEST(ShellIntegration, FolderIsPrivateAndNeverALink) {
  vossel::testing::TempDir dir;
  auto made = make_terminal_dir(dir.path(), "zsh");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all, fs::perms::owner_all);
  vossel::testing::TempDir other;
  fs::create_symlink(other.path(), dir.path() / "tw2-terminal-bash");
  EXPECT_FALSE(make_terminal_dir(dir.path(), "bash"));
  ShellProfile bash = new_shell_profile("/bin/bash");
  EXPECT_FALSE(prepare_shell_integration(bash, {1, {}, {}, dir.path()}));
  // Without completions or prefix folders bash starts unchanged.
  vossel::testing::TempDir fresh;
  EXPECT_FALSE(prepare_shell_integration(bash, {0, {}, {}, fresh.path()}));
  EXPECT_FALSE(fs::exists(fresh.path() / "tw2-terminal-bash"));
}

// A write that fails part-way leaves neither the target nor its temporary
// file: each start picks a new temporary name, so leftovers would pile up.
TEST(ShellIntegration, AFailedWriteLeavesNoTemporaryFile) {
  vossel::testing::TempDir dir;
  const fs::path target = dir.path() / "rcfile";
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 16;  // a larger file fails with EFBIG once 16 bytes are in
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = write_file_atomically(target, std::string(64 * 1024, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().ends_with(std::string(": ") + std::strerror(EFBIG))) << written.error();
  EXPECT_TRUE(fs::is_empty(dir.path())) << fs::directory_iterator(dir.path())->path();
  ASSERT_TRUE(write_file_atomically(target, "ok\n"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The git completion comes from the first of its two places that reads as a
// file; a folder there is skipped, not taken for an empty script.
TEST(ShellIntegration, GitCompletionFromTheFirstReadableFile) {
  vossel::testing::TempDir dir;
  const fs::path res = dir.path() / "res";
  fs::create_directories(res / "git" / "mingw64/share/bash-completion/completions/git");
  write(res / "git" / "share/bash-completion/completions/git", "complete -F _git git\n");
  auto bash = prepare_shell_integration(new_shell_profile("/bin/bash"), {0, {}, res, dir.path() / "base"});
  ASSERT_TRUE(bash);
  std::ifstream in(dir.path() / "base" / "tw2-terminal-bash" / "git.bash", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_TRUE(text.starts_with("complete -F _git git\n\n# TW2 integrated terminal: cache `git <TAB>`")) << text;
  EXPECT_TRUE(text.ends_with("  }\nfi\n")) << text;
}

TEST(ShellIntegration, CompletionsRunUnderATimeLimit) {
  vossel::testing::TempDir dir;
  const auto exec = fs::perms::owner_all;
  write(dir.path() / "good" / "vossel", "#!/bin/sh\necho \"#compdef vossel for $2\"\n", exec);
  write(dir.path() / "failing" / "vossel", "#!/bin/sh\necho partial; exit 1\n", exec);
  write(dir.path() / "hanging" / "vossel", "#!/bin/sh\nsleep 600\n", exec);
  const auto limit = std::chrono::milliseconds(300);
  EXPECT_EQ(run_vossel_completions(dir.path() / "good", "zsh", limit), "#compdef vossel for zsh\n");
  EXPECT_EQ(run_vossel_completions(dir.path() / "failing", "zsh", limit), std::nullopt);
  EXPECT_EQ(run_vossel_completions(dir.path() / "hanging", "bash", limit), std::nullopt);

  // The hanging tool is cut off and the terminal still integrates, without it.
  auto zsh = prepare_shell_integration(new_shell_profile("/bin/zsh"), {0, dir.path() / "hanging", {}, dir.path() / "base", limit});
  ASSERT_TRUE(zsh);
  EXPECT_FALSE(fs::exists(dir.path() / "base" / "tw2-terminal-zsh" / "_vossel"));
  zsh = prepare_shell_integration(new_shell_profile("/bin/zsh"), {0, dir.path() / "good", {}, dir.path() / "base", limit});
  ASSERT_TRUE(zsh);
  EXPECT_TRUE(fs::exists(dir.path() / "base" / "tw2-terminal-zsh" / "_vossel"));
}

// Both shells, started as the terminal starts them, load the files and put
// the prefix first on PATH even after the user's own configuration.
TEST(ShellIntegration, RealShellsPutThePrefixFirst) {
  for (const std::string shell : {"/bin/bash", "/bin/zsh"}) {
    SCOPED_TRACE(shell);
    vossel::testing::TempDir dir;
    const fs::path home = dir.path() / "home", tools = dir.path() / "tools";
    fs::create_directories(tools);
    // The user's configuration puts its own folder first.
    write(home / ".bashrc", "export PATH=/user/first:$PATH\n");
    write(home / ".zshrc", "export PATH=/user/first:$PATH\n");
    setenv("HOME", home.c_str(), 1);
    unsetenv("ZDOTDIR");
    ShellProfile profile = new_shell_profile(shell);
    auto integration = prepare_shell_integration(profile, {1, {}, {}, dir.path() / "data"});
    ASSERT_TRUE(integration);

    TerminalRegistry registry;
    Screen screen;
    LaunchPlan plan;
    plan.program = shell;
    plan.args = integration->args.value_or(profile.args);
    plan.working_dir = home;
    plan.env = {{"PATH", tools.string() + ":" + std::getenv("PATH")}, {"_TW2_PATH_PREFIX", tools.string()}};
    plan.env.insert(plan.env.end(), integration->env.begin(), integration->env.end());
    plan.channel = screen.channel();
    plan.key = std::string(kNilKey);
    ASSERT_TRUE(registry.start_terminal_session(plan));
    ASSERT_TRUE(registry.write_terminal(plan.key, std::string("echo \"<<${PATH%%:*}|${PATH#*:}>>\"\n")));
    EXPECT_TRUE(screen.wait_for_text("<<" + tools.string() + "|/user/first:")) << screen.output();
  }
}

// The limit holds for the helper's end too, not only for its output: one
// that closes its output and runs on is ended, and its run counts as failed.
TEST(CapturedRun, AHelperThatClosesItsOutputAndRunsOnIsEnded) {
  EXPECT_EQ(run_captured("/bin/sh", {"-c", "echo hi"}, std::chrono::seconds(5)), std::optional<std::string>("hi\n"));
  EXPECT_FALSE(run_captured("/bin/sh", {"-c", "exec >&-; sleep 3"}, std::chrono::milliseconds(200)));
}

// What a helper starts may outlive the run: it gets its streams only and no
// signal setting of the calling thread.
TEST(CapturedRun, TheHelperHoldsOnlyItsStreamsAndNoSignalSetting) {
  vossel::testing::TempDir dir;
  const fs::path helper = dir.path() / "reporting-helper";
  vossel::testing::write_state_reporter(helper);
  const fs::path held = dir.path() / "held-open-by-the-program";
  std::optional<std::string> output;
  {
    vossel::testing::CarelessStarterState careless(held);
    ASSERT_TRUE(careless.holds());
    output = run_captured(helper, {}, std::chrono::seconds(20));
  }
  EXPECT_EQ(output, std::optional<std::string>(""));
  const std::string report = vossel::testing::read_state_report(helper);
  EXPECT_NE(report.find("1 -> pipe:"), std::string::npos) << report;
  EXPECT_EQ(report.find(held.filename().string()), std::string::npos) << report;
  EXPECT_EQ(vossel::testing::state_report_mask(report, "SigBlk"), 0u) << report;
  EXPECT_EQ(vossel::testing::state_report_mask(report, "SigIgn") & vossel::testing::signal_bit(SIGPIPE), 0u) << report;
}

}  // namespace
}  // namespace tw2::terminal
