#include "tw2/desktop/single_instance.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <fstream>
#include <latch>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vossel/testing/child_process.hpp>
#include <vossel/testing/env_guard.hpp>
#include <vossel/testing/few_descriptors.hpp>
#include <vossel/testing/signal_storm.hpp>
#include <vossel/testing/test_support.hpp>

namespace tw2::desktop {
namespace {

// A socket path has room for about a hundred bytes, fewer than a test
// folder's may take: the sockets live in short folders of their own.
struct ShortDir {
  std::filesystem::path root;
  ShortDir() {
    char name[] = "/tmp/tw2-si-XXXXXX";
    if (::mkdtemp(name) != nullptr) root = name;
  }
  ~ShortDir() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path operator/(const std::string& rest) const { return root / rest; }
  const std::filesystem::path& path() const { return root; }
};

// Every start must name the same socket wherever it starts from: a relative
// runtime or temporary folder is passed over, as an empty or missing one is.
TEST(SingleInstance, TheDefaultSocketIsAnAbsolutePath) {
  vossel::testing::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "rel");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  const std::string own = "tarnwick-" + std::to_string(::getuid());
  const std::filesystem::path run = tmp.path() / "run";
  const struct {
    std::optional<std::string> runtime, temp;
    std::filesystem::path socket;
  } cases[] = {
      {run.native(), tmp.path().native(), run / "tarnwick.sock"},
      {std::nullopt, tmp.path().native(), tmp.path() / own / "instance.sock"},
      {"", tmp.path().native(), tmp.path() / own / "instance.sock"},
      {"rel", tmp.path().native(), tmp.path() / own / "instance.sock"},
      {"rel", "rel", std::filesystem::path("/tmp") / own / "instance.sock"},
      {std::nullopt, (tmp.path() / "missing").native(), std::filesystem::path("/tmp") / own / "instance.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime.value_or("(unset)") + " " + c.temp.value_or("(unset)"));
    vossel::testing::EnvGuard env;
    env.set("XDG_RUNTIME_DIR", c.runtime);
    env.set("TMPDIR", c.temp);
    EXPECT_EQ(default_instance_socket(), c.socket);
  }
  std::filesystem::current_path(cwd);
}

TEST(SingleInstance, ASecondStartHandsItsArgumentsOver) {
  ShortDir dir;
  auto socket = dir / "run/instance.sock";
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> received;
  auto first = SingleInstance::acquire(socket, {"tw2-desktop"}, [&](std::vector<std::string> args) {
    std::lock_guard lock(m);
    received.push_back(std::move(args));
    cv.notify_all();
  });
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(first->handed_over);
  ASSERT_TRUE(first->guard);
  EXPECT_EQ(std::filesystem::status(dir / "run").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  for (auto args : {std::vector<std::string>{"tw2-desktop", "--minimized"}, std::vector<std::string>{"tw2-desktop"}}) {
    auto second = SingleInstance::acquire(socket, args, {});
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->handed_over);
    EXPECT_FALSE(second->guard);
  }
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return received.size() == 2; });
  EXPECT_EQ(received[0], (std::vector<std::string>{"tw2-desktop", "--minimized"}));
  EXPECT_EQ(received[1], (std::vector<std::string>{"tw2-desktop"}));
}

// Arguments past the message cap are dropped, not answered by cutting the
// sender off: a cut-off start would take the running program's socket.
TEST(SingleInstance, AStartWithHugeArgumentsStillHandsOver) {
  ShortDir dir;
  const auto socket = dir / "run/instance.sock";
  std::promise<std::vector<std::string>> received;
  auto first = SingleInstance::acquire(socket, {"tw2-desktop"},
                                       [&](std::vector<std::string> args) { received.set_value(std::move(args)); });
  ASSERT_TRUE(first && first->guard);
  std::vector<std::string> huge{"tw2-desktop"};
  for (int i = 0; i < 1024; ++i) huge.push_back(std::string(1023, static_cast<char>('a' + i % 26)));
  auto second = SingleInstance::acquire(socket, huge, {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over);
  const auto args = received.get_future().get();
  ASSERT_FALSE(args.empty());
  ASSERT_LT(args.size(), huge.size());
  // The leading arguments, each whole.
  EXPECT_TRUE(std::equal(args.begin(), args.end(), huge.begin()));
}

// Starts at the same moment all find nobody listening: exactly one of them
// must become the running instance, the others hand over to it.
TEST(SingleInstance, StartsAtTheSameMomentLeaveOneInstance) {
  constexpr int kStarts = 4;
  for (int round = 0; round < 100; ++round) {
    ShortDir dir;
    const auto socket = dir / "run/instance.sock";
    std::latch go(kStarts);
    std::vector<std::optional<std::expected<SingleInstance::Outcome, std::string>>> outcomes(kStarts);
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i)
      starts.emplace_back([&, i] {
        go.arrive_and_wait();
        outcomes[i].emplace(SingleInstance::acquire(socket, {"tw2-desktop"}, {}));
      });
    for (auto& t : starts) t.join();
    int guards = 0;
    for (const auto& o : outcomes) {
      ASSERT_TRUE(*o) << "round " << round << ": " << o->error();
      guards += (*o)->guard != nullptr;
    }
    ASSERT_EQ(guards, 1) << "round " << round;
  }
}

// A guard that ends after a later start has put its own socket in the same
// place leaves that socket alone: the later start stays reachable.
TEST(SingleInstance, AnEndingGuardLeavesALaterStartsSocket) {
  ShortDir dir;
  const auto socket = dir / "run/instance.sock";
  auto earlier = SingleInstance::acquire(socket, {"tw2-desktop"}, {});
  ASSERT_TRUE(earlier && earlier->guard);
  std::filesystem::remove(socket);
  auto later = SingleInstance::acquire(socket, {"tw2-desktop"}, {});
  ASSERT_TRUE(later && later->guard);
  earlier->guard.reset();
  auto third = SingleInstance::acquire(socket, {"tw2-desktop"}, {});
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(third->handed_over);
  later->guard.reset();
  EXPECT_FALSE(std::filesystem::exists(socket));
}

// A connection that never finishes its message does not hold the guard open.
TEST(SingleInstance, AConnectionThatNeverFinishesDoesNotHoldTheGuard) {
  ShortDir dir;
  const auto socket = dir / "run/instance.sock";
  auto first = SingleInstance::acquire(socket, {"tw2-desktop"}, {});
  ASSERT_TRUE(first) << first.error();
  const int held = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(held, "tw2", 3, MSG_NOSIGNAL), 3);
  auto closed = std::async(std::launch::async, [&] { first->guard.reset(); });
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the guard waited on the sender";
  ::close(held);
  closed.wait();
}

// The time a silent sender is given runs on through signals: a start that
// comes after it still reaches the running program.
TEST(SingleInstance, ASilentSenderIsLeftBehindWhileSignalsKeepComing) {
  ShortDir dir;
  const auto socket = dir / "run/instance.sock";
  const std::vector<std::string> later{"tw2-desktop", "--minimized"};
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> received;
  auto first = SingleInstance::acquire(socket, {"tw2-desktop"}, [&](std::vector<std::string> args) {
    std::lock_guard lock(m);
    received.push_back(std::move(args));
    cv.notify_all();
  });
  ASSERT_TRUE(first && first->guard);
  vossel::testing::SignalStorm storm;
  storm.wait_until_handled();
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto second = SingleInstance::acquire(socket, later, {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over);
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !received.empty(); }))
        << "the silent sender held the guard";
    if (!received.empty()) {
      EXPECT_EQ(received.front(), later);
    }
  }
  first->guard.reset();
  ::close(silent);
}

// A running instance that takes nothing (stopped, or its queue of starts
// full) neither holds a later start for ever nor loses its socket to it; one
// whose queue has room still gets a message that fits the socket's buffer.
TEST(SingleInstance, AStartGivesUpOnAnInstanceThatDoesNotAnswer) {
  std::vector<std::string> huge{"tw2-desktop"};
  for (int i = 0; i < 4096; ++i) huge.push_back(std::string(1023, 'a'));
  const struct {
    const char* shape;
    std::vector<std::string> args;
    bool queue_full, handed_over;
  } cases[] = {
      {"small arguments, room in the queue", {"tw2-desktop", "--minimized"}, false, true},
      {"arguments past the socket buffer", huge, false, false},
      {"small arguments, queue full", {"tw2-desktop"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    ShortDir dir;
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    const auto socket = dir / "run/instance.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    // Listens, never accepts: a queue of one connection, or none at all.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    int queued = -1;
    if (c.queue_full) {
      queued = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    std::promise<std::expected<SingleInstance::Outcome, std::string>> outcome;
    auto result = outcome.get_future();
    std::thread start([&] { outcome.set_value(SingleInstance::acquire(socket, c.args, {})); });
    const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the start waits on an instance that does not answer";
    // Frees a start that still waits.
    if (!ended) ::close(listener);
    start.join();
    const auto got = result.get();
    if (c.handed_over) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(got->handed_over);
    } else {
      ASSERT_FALSE(got && got->guard) << "the start took the socket of a running instance";
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "the running instance does not answer");
    }
    struct stat st{};
    EXPECT_TRUE(::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) << "the running instance lost its socket";
    if (queued >= 0) ::close(queued);
    if (ended) ::close(listener);
  }
}

TEST(SingleInstance, AStaleSocketFromACrashedRunIsReplaced) {
  ShortDir dir;
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  std::ofstream(dir / "run/instance.sock") << "";
  auto first = SingleInstance::acquire(dir / "run/instance.sock", {"tw2-desktop"}, {});
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->guard);
}

TEST(SingleInstance, AFolderOthersCanWriteIsRefused) {
  ShortDir dir;
  std::filesystem::create_directories(dir / "shared");
  std::filesystem::permissions(dir / "shared", std::filesystem::perms::all);
  EXPECT_FALSE(SingleInstance::acquire(dir / "shared/instance.sock", {"tw2-desktop"}, {}));
}

// The program itself, outside the test environment: a second launch hands
// over to the running one before it sets up anything of its own, so it
// leaves no log files (or anything else) of its own in the data folder.
TEST(SingleInstance, ASecondLaunchOfTheProgramHandsOverBeforeItsOwnSetUp) {
  const char* exe = std::getenv("TW2_DESKTOP_EXE");
  ASSERT_NE(exe, nullptr) << "TW2_DESKTOP_EXE is not set";
  // The launches inherit this environment; either variable would make them
  // test starts, which have no guard. Put back when the test ends.
  struct Unset {
    const char* name;
    std::optional<std::string> value;
    explicit Unset(const char* n) : name(n) {
      if (const char* v = std::getenv(n)) value = v;
      ::unsetenv(n);
    }
    ~Unset() {
      if (value) ::setenv(name, value->c_str(), 1);
    }
  } data_dir("TW2_DATA_DIR"), test_port("TW2_TEST_PORT");
  vossel::testing::TempDir dir;
  for (const char* folder : {"home", "data/tarnwick", "config", "tmp"})
    std::filesystem::create_directories(dir / folder);
  // The runtime folder, which holds the socket, is a short one of its own.
  const ShortDir run_dir;
  const std::filesystem::path& run = run_dir.path();
  ASSERT_FALSE(run.empty());
  // Nothing of these starts leaves the machine.
  std::ofstream(dir / "data/tarnwick/application.ini") << "[app]\ncrash_reports = false\ntelemetry = false\n";
  vossel::testing::ChildOptions o;
  o.exe = std::filesystem::path(exe);
  o.env = {"HOME=" + (dir / "home").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
           "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_RUNTIME_DIR=" + run.string(),
           "TMPDIR=" + (dir / "tmp").string()};
  o.pipes = false;
  vossel::testing::ChildProcess first(o);
  // The running program has its guard before it makes its windows; the
  // search is made again when a window it listed is gone before it looks.
  const std::string shown = "timeout 60 xdotool search --sync --all --onlyvisible --pid " +
                            std::to_string(first.pid()) + " --name '^Tarnwick for Vossel$'";
  int found = -1;
  for (int attempt = 0; attempt < 5 && found != 0; ++attempt) found = std::system((shown + " > /dev/null").c_str());
  ASSERT_EQ(found, 0);
  // The running program listens: without it the second start would run on.
  ASSERT_TRUE(std::filesystem::exists(run / "tarnwick.sock"));
  const auto logs = dir / "data/tarnwick/logs";
  std::vector<std::string> before;
  for (const auto& f : std::filesystem::recursive_directory_iterator(logs)) before.push_back(f.path().string());
  ASSERT_FALSE(before.empty());

  vossel::testing::ChildProcess second(o);
  const int status = second.wait_status();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> after;
  for (const auto& f : std::filesystem::recursive_directory_iterator(logs)) after.push_back(f.path().string());
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
}

using vossel::testing::FewDescriptors;

std::set<std::string> own_threads() {
  std::set<std::string> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(task.path().filename());
  return ids;
}

// The scheduler's state letter ('R' running, 'S' asleep) in `stat`, a thread's
// open stat file, read afresh: no descriptor is needed once it is open.
char thread_state(int stat) {
  char text[512];
  const ssize_t n = ::pread(stat, text, sizeof text - 1, 0);
  if (n <= 0) return '?';
  const std::string_view line(text, static_cast<std::size_t>(n));
  const auto end_of_name = line.rfind(')');
  return end_of_name == std::string_view::npos || end_of_name + 2 >= line.size() ? '?' : line[end_of_name + 2];
}

// A guard whose wake-up pipe cannot be made could never stop its thread, and
// the program would hang at its end: the start runs without a guard instead.
TEST(SingleInstance, AStartThatCannotMakeItsWakeUpPipeTakesNoGuard) {
  ShortDir dir;
  const auto socket = dir / "run/instance.sock";
  std::filesystem::create_directories(dir / "run");
  std::optional<std::expected<SingleInstance::Outcome, std::string>> first;
  {
    // The lock file and the listening socket, and not the pipe.
    FewDescriptors few(2);
    first.emplace(SingleInstance::acquire(socket, {"tw2-desktop"}, {}));
  }
  if (*first) {
    ADD_FAILURE() << "a guard was made without its wake-up pipe";
    // It cannot be woken: left to run, so that the other tests can.
    (void)(*first)->guard.release();
    return;
  }
  EXPECT_NE(first->error().find(std::strerror(EMFILE)), std::string::npos) << first->error();
  // The socket left behind has no listener: the next start takes it.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> received;
  auto again = SingleInstance::acquire(socket, {"tw2-desktop"}, [&](std::vector<std::string> args) {
    std::lock_guard lock(m);
    received = std::move(args);
    cv.notify_all();
  });
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(again->guard);
  auto second = SingleInstance::acquire(socket, {"tw2-desktop", "--second"}, {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over);
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return !received.empty(); });
  EXPECT_EQ(received, (std::vector<std::string>{"tw2-desktop", "--second"}));
}

// A start that arrives while the program has no descriptor to spare waits in
// the queue, and the guard's thread sleeps meanwhile instead of retrying
// without pause; once descriptors are back, its arguments arrive.
TEST(SingleInstance, AStartQueuedWhileNoDescriptorIsFreeWaitsWithoutSpinning) {
  ShortDir dir;
  const auto socket = dir / "run/instance.sock";
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> received;
  const auto before = own_threads();
  auto first = SingleInstance::acquire(socket, {"tw2-desktop"}, [&](std::vector<std::string> args) {
    std::lock_guard lock(m);
    received = std::move(args);
    cv.notify_all();
  });
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->guard);
  std::vector<std::string> started;
  for (const auto& id : own_threads())
    if (!before.contains(id)) started.push_back(id);
  ASSERT_EQ(started.size(), 1u) << "the guard's thread is not told apart";
  const int serving = ::open(("/proc/self/task/" + started.front() + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(serving, 0);

  const int sender = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sender, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  {
    FewDescriptors few(0);
    ASSERT_EQ(::connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string message = std::string("tw2-desktop") + '\0' + "--late" + '\0';
    ASSERT_EQ(::send(sender, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    // A thread retrying at once never sleeps; nothing announces a sleep,
    // hence the looking.
    bool slept = false;
    for (int look = 0; look < 200 && !slept; ++look) {
      slept = thread_state(serving) == 'S';
      if (!slept) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(slept) << "the guard's thread kept running while no descriptor was free";
  }
  ::shutdown(sender, SHUT_WR);
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return !received.empty(); });
  EXPECT_EQ(received, (std::vector<std::string>{"tw2-desktop", "--late"}));
  ::close(sender);
  ::close(serving);
}

}  // namespace
}  // namespace tw2::desktop
