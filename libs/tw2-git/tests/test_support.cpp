/*
 * Prepares the process in which the git tests run and implements their shared helpers. Two static
 * initializers register a sandbox environment and a time-limit listener with gtest before main
 * starts; gtest then calls them around the whole run and around each test. The repository helpers
 * build on git_ok, which goes through git_run and the shared git_config, and they depend on the
 * identity and settings that the sandbox writes. Log events from the whole process end up in one
 * collector, guarded by its mutex.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tw2::git::test {
namespace {

// Empty until SetUp has made the folder; TearDown removes the whole tree.
fs::path g_sandbox;

std::string render(const logging::FieldValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // The bool case must come before the last one, since std::to_string would turn true into
        // "1".
        if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, logging::DebugText>) return x.text;
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else return std::to_string(x);
      },
      v);
}

// Every test runs against a HOME and global git configuration of its own, so
// the machine's configuration never matters.
class SandboxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/tw2-git-home-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    g_sandbox = tmpl;
    const fs::path config = g_sandbox / ".gitconfig";
    // The identity lets commits work without further set-up. The protocol setting lets git clone
    // submodules from local paths, which recent git refuses by default. With "required = true", a
    // git-lfs that is missing or fails makes git fail for the paths assigned to that filter,
    // instead of passing their content through.
    write_file(config,
               "[user]\n\tname = Test User\n\temail = test@example.com\n"
               "[init]\n\tdefaultBranch = main\n"
               "[protocol \"file\"]\n\tallow = always\n"
               "[advice]\n\tdetachedHead = false\n"
               "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
               "\tprocess = git-lfs filter-process\n\trequired = true\n");
    ::setenv("HOME", g_sandbox.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (g_sandbox / ".config").c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", config.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
    ::unsetenv("GIT_DIR");
    ::unsetenv("GIT_WORK_TREE");
    ::unsetenv("GIT_ASKPASS");
    ::unsetenv("SSH_ASKPASS");
    // A German desktop: git follows LANGUAGE under any locale but plain "C",
    // so every run here meets translated messages unless the runner stops them.
    ::setenv("LANG", "C.UTF-8", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANGUAGE", "de", 1);
    // Orphans of killed git helpers come to this process, which reaps them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The collector is a function-local static, so the shared_ptr gets a deleter that does
    // nothing; the default one would delete an object that was not made with new.
    logging::install_collector(std::shared_ptr<logging::Collector>(&log_capture(), [](logging::Collector*) {}));
  }
  void TearDown() override {
    logging::uninstall_collector(&log_capture());
    // The overload with an error code keeps a failed removal from throwing out of the tear-down.
    std::error_code ec;
    fs::remove_all(g_sandbox, ec);
  }
};

// gtest owns the environment and deletes it. Registering it in a static initializer puts it in
// place before RUN_ALL_TESTS, with no code needed in main.
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

// Every test has a time limit: a git child that never ends stops the binary
// with the test's name, instead of the whole shard waiting for ctest's limit.
// Generous on purpose; nothing here measures speed. TW2_TEST_TIME_LIMIT
// (seconds) replaces it, e.g. to see the limit act.
std::chrono::seconds test_time_limit() {
  static const std::chrono::seconds limit = [] {
    const char* text = std::getenv("TW2_TEST_TIME_LIMIT");
    // strtol gives 0 for text without a leading number, so "abc", "0" and "-5" all fall back to
    // 300 seconds, while "20" gives 20.
    const long seconds = text ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 300);
  }();
  return limit;
}

// The watcher's state is never freed: the detached watcher reads it until
// the process ends, after gtest has deleted its listeners.
struct TestClock {
  // Guards the fields below; `wake` is notified after each change to them.
  std::mutex mutex;
  std::condition_variable wake;
  std::string name;
  // Also tells one test from the next: the watcher compares it with the copy it took before
  // waiting.
  std::chrono::steady_clock::time_point deadline;
  bool armed = false;
};

// Runs on the detached thread and holds the lock except while waiting, so the name it prints
// belongs to the test that overran.
[[noreturn]] void watch(TestClock& clock) {
  std::unique_lock lock(clock.mutex);
  while (true) {
    if (!clock.armed) {
      // A wake-up proves nothing by itself, so the loop goes back and reads `armed` again.
      clock.wake.wait(lock);
      continue;
    }
    // The copy is needed because the next test may replace the deadline during the wait. With a
    // limit of 300 s, a test that starts at 0 s and ends at 1 s leaves the watcher waiting for
    // 300; if the next starts at 2 s, the deadline is 302, the comparison fails and the loop waits
    // again.
    const auto deadline = clock.deadline;
    clock.wake.wait_until(lock, deadline);
    if (clock.armed && clock.deadline == deadline && std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "%s ran longer than %lld s; stopping the test binary\n", clock.name.c_str(),
                   static_cast<long long>(test_time_limit().count()));
      // abort need not flush stdio buffers, so the message is pushed out first.
      std::fflush(stderr);
      std::abort();
    }
  }
}

class TimeLimitListener : public ::testing::EmptyTestEventListener {
 public:
  // The thread gets the clock pointer by value and never touches the listener, which gtest may
  // delete while the thread still runs. `clock_` is already set here, because member initializers
  // run before the constructor body.
  TimeLimitListener() { std::thread([c = clock_] { watch(*c); }).detach(); }
  void OnTestStart(const ::testing::TestInfo& info) override {
    // Name, deadline and `armed` change under one lock, so the watcher can't pair a new name with
    // an old deadline.
    std::lock_guard lock(clock_->mutex);
    clock_->name = std::string(info.test_suite_name()) + "." + info.name();
    clock_->deadline = std::chrono::steady_clock::now() + test_time_limit();
    clock_->armed = true;
    clock_->wake.notify_all();
  }
  // Disarms the clock, so time spent between tests, such as in the environment's tear-down, does
  // not count towards a limit.
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(clock_->mutex);
    clock_->armed = false;
    clock_->wake.notify_all();
  }

 private:
  TestClock* clock_ = new TestClock;
};

// The initializer exists for its side effect; gtest takes ownership of the appended listener.
[[maybe_unused]] const bool g_time_limit = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new TimeLimitListener);
  return true;
}();

}  // namespace

// Returns the first match. A missing field and an empty one both give an empty string.
std::string CapturedEvent::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return {};
}

// May be called from several threads. The event is copied and rendered before the lock is taken,
// which keeps the locked part down to one push.
void CapturingCollector::collect(const logging::Event& event) {
  CapturedEvent e{std::string(event.target), event.level, {}};
  for (const auto& f : event.fields) e.fields.emplace_back(f.name, render(f.value));
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(e));
}

// Returns a copy, so events that arrive later can't invalidate what a test is looking at.
std::vector<CapturedEvent> CapturingCollector::snapshot() {
  std::lock_guard lock(mutex_);
  return events_;
}

void CapturingCollector::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

CapturingCollector& log_capture() {
  static CapturingCollector collector;
  return collector;
}

std::shared_ptr<const GitRunnerConfig> git_config() {
  static const std::shared_ptr<const GitRunnerConfig> config = [] {
    auto c = discover_git_runner_config();
    // An exception leaves the static uninitialized, so the next call tries the discovery again.
    if (!c) throw std::runtime_error("git not found: " + c.error().display());
    return std::make_shared<const GitRunnerConfig>(std::move(*c));
  }();
  return config;
}

GitRunnerHandles new_handles() { return GitRunnerHandles::create(git_config()); }

GitExpected<GitOutput> git_run(const fs::path& dir, std::vector<std::string> args) {
  GitCommand c = new_git_command_standalone(git_config(), dir);
  c.args = std::move(args);
  return run_git_command(std::move(c), vcs::CancellationToken());
}

std::string git_ok(const fs::path& dir, std::vector<std::string> args) {
  std::string joined;
  // The text for the failure message has to be built before `args` is moved from.
  for (const auto& a : args) joined += a + " ";
  auto out = git_run(dir, std::move(args));
  // This check is not fatal: the caller goes on with an empty string. On success the output keeps
  // its trailing newline.
  EXPECT_TRUE(out.has_value()) << "git " << joined << "failed: " << (out ? "" : out.error().display());
  return out ? out->stdout_text : std::string();
}

void write_file(const fs::path& path, std::string_view content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file that can't be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path make_repo(const fs::path& dir) {
  fs::create_directories(dir);
  git_ok(dir, {"init", "-q", "-b", "main"});
  write_file(dir / "README.md", "hello\n");
  git_ok(dir, {"add", "README.md"});
  git_ok(dir, {"commit", "-q", "-m", "initial"});
  return dir;
}

fs::path make_bare_clone(const fs::path& source, const fs::path& dest) {
  // git runs in the parent of `dest`, so that folder must exist beforehand.
  git_ok(dest.parent_path(), {"clone", "-q", "--bare", source.string(), dest.string()});
  return dest;
}

std::string commit_all(const fs::path& repo, std::string_view message) {
  git_ok(repo, {"add", "-A"});
  // git refuses a commit without changes, so the caller must have altered something or the test
  // fails here.
  git_ok(repo, {"commit", "-q", "-m", std::string(message)});
  std::string head = git_ok(repo, {"rev-parse", "HEAD"});
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
  return head;
}

// Scans /proc every 50 ms until a whole pass finds no member of the group. With `seconds` at 0 it
// returns false without looking.
bool process_group_gone(int pgid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    bool any = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      // A process may end between the listing and this read; it is then skipped.
      if (!std::getline(stat, line)) continue;
      // pid (comm) state ppid pgrp ...
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      // The command name may itself hold spaces and parentheses, hence the search for the last
      // ")". From "42 (a) b) Z 1 42" the rest is "Z 1 42": state, parent and group.
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      int ppid = 0, pgrp = 0;
      rest >> state >> ppid >> pgrp;
      if (pgrp != pgid) continue;
      // Set for a zombie too, even if it is reaped just below; the next pass confirms that it is
      // gone.
      any = true;
      const int pid = std::stoi(name);
      // A zombie re-parented to us (we are a subreaper) is ours to reap; the
      // group leader itself must be reaped by the library.
      if (state == 'Z' && ppid == ::getpid() && pid != pgid) ::waitpid(pid, nullptr, WNOHANG);
    }
    if (!any) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

SilentListener::SilentListener() {
  // Close-on-exec keeps git children from inheriting the socket, which would hold it open after
  // the destructor has closed it here.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd_, 0);
  // The port stays 0, so the kernel picks a free one; getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd_, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

// `accepted_` has no lock, so a thread running accept_one must have finished before this runs.
SilentListener::~SilentListener() {
  for (int fd : accepted_) ::close(fd);
  if (fd_ >= 0) ::close(fd_);
}

bool SilentListener::accept_one() {
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  accepted_.push_back(fd);
  return true;
}

// On Linux, shutdown wakes a thread blocked in accept, which closing the descriptor would not do.
// The descriptor stays open until the destructor, so its number can't be reused in the meantime.
void SilentListener::stop() { ::shutdown(fd_, SHUT_RDWR); }

// `path` is appended as it is and needs its own leading slash.
std::string SilentListener::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

GitRunnerHandles pid_logging_handles(const fs::path& dir) {
  fs::create_directories(dir);
  // exec replaces the shell but keeps its pid, so the logged "$$" is also the pid of the real git.
  // The single quotes allow spaces in the paths, but not a single quote.
  write_file(dir / "git", "#!/bin/sh\necho \"$$ $*\" >> '" + (dir / "pids").string() + "'\nexec '" +
                              git_config()->git_path.string() + "' \"$@\"\n");
  fs::permissions(dir / "git", fs::perms::owner_all);
  // The shared configuration is copied, so the changed git path affects these handles alone.
  auto config = std::make_shared<GitRunnerConfig>(*git_config());
  config->git_path = dir / "git";
  return GitRunnerHandles::create(config);
}

// std::stoi stops at the space after the pid, so "4711 fetch origin" gives 4711. The search covers
// the whole line, so a needle made of digits could match a pid. A log that doesn't exist yet gives
// 0.
int logged_group(const fs::path& dir, std::string_view needle) {
  std::ifstream in(dir / "pids");
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) return std::stoi(line);
  return 0;
}

std::shared_ptr<GitRunnerConfig> config_with_reporting_lfs(const fs::path& bin) {
  fs::create_directories(bin);
  // Throws if the link already exists, so `bin` must be fresh for each call.
  fs::create_symlink(git_config()->git_path, bin / "git");
  // Reading stdin to its end keeps a git that is still writing from meeting a closed pipe. The
  // shell's printf turns "%%" into one "%" and the escaped "\r" into a carriage return, so the
  // progress line ends without a newline.
  write_file(bin / "git-lfs",
             "#!/bin/sh\ncase \"$1\" in\n  version) echo 'git-lfs/3.9.9 (Tarnwick build)';;\n"
             "  *) cat > /dev/null; printf 'Downloading LFS objects:  50%% (1/2), 1.5 MB\\r' >&2;;\nesac\n");
  fs::permissions(bin / "git-lfs", fs::perms::owner_all);
  auto config = std::make_shared<GitRunnerConfig>(*git_config());
  config->git_path = bin / "git";
  return config;
}

}  // namespace tw2::git::test
