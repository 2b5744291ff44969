#include "tw2/logging/log_router.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/logging/filters.hpp"
#include "tw2/logging/log_bus.hpp"

extern char** environ;

namespace tw2::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::split_lines;
using testing::TempDir;
using testing::write_file;

constexpr const char* kChildEnv = "TW2_LOGGING_TEST_CHILD_LOG_DIR";

// Second-process half of the two-process test: this binary re-runs itself
// with kChildEnv set, starts a router on the parent's log folder, logs one
// line per channel and exits before any test runs.
int run_as_child(const char* log_dir) {
  auto router = init_log_router(LogRouterConfig{.log_dir = log_dir});
  if (!router) return 10;
  const std::string expected = "desktop-" + std::to_string(::getpid());
  for (const Channel& channel : kChannels) {
    if (router->prefix(channel.name) != expected) return 11;
    log(Level::Info, channel.name, "from the child");
  }
  return router->wait_until_written(60s) ? 0 : 12;
}

const bool g_child_checked = [] {
  if (const char* dir = std::getenv(kChildEnv)) std::_Exit(run_as_child(dir));
  return true;
}();

// Nothing is left installed between tests.
bool no_collector_installed() {
  struct Probe : Collector {
    void collect(const Event&) override {}
  };
  auto probe = std::make_shared<Probe>();
  if (!install_collector(probe)) return false;
  uninstall_collector(probe.get());
  return true;
}

class LogRouterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(no_collector_installed()); }
  void TearDown() override { EXPECT_TRUE(no_collector_installed()); }

  LogRouterConfig config() const { return LogRouterConfig{.log_dir = dir_.path() / "logs"}; }
  fs::path channel_file(std::string_view channel, const std::string& name = "desktop.log") const {
    return dir_.path() / "logs" / std::string(channel) / name;
  }

  TempDir dir_;
};

std::vector<std::string> bus_messages() {
  std::vector<std::string> out;
  for (const LogRecord& r : LogBus::global().snapshot()) out.push_back(r.message);
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(LogRouterTest, CreatesChannelFoldersLocksAndFiles) {
  auto router = init_log_router(config());
  ASSERT_TRUE(router.has_value()) << router.error().message();
  for (const Channel& channel : kChannels) {
    EXPECT_EQ(router->prefix(channel.name), "desktop");
    EXPECT_TRUE(fs::is_regular_file(channel_file(channel.folder, "desktop.lock")));
    EXPECT_TRUE(fs::is_regular_file(channel_file(channel.folder, "desktop.log")));
  }
  EXPECT_EQ(router->prefix("lock_timing"), "");
}

struct RouteCase {
  Level level;
  const char* target;
  const char* file_channel;  // nullptr: in no file
  bool on_bus;
};

const RouteCase kRouteCases[] = {
    {Level::Debug, "app", "app", true},
    {Level::Trace, "app", nullptr, true},
    {Level::Debug, "git", nullptr, true},
    {Level::Info, "git", "git", true},
    {Level::Warn, "vossel", "vossel", true},
    {Level::Debug, "vossel", nullptr, true},
    {Level::Info, "lock_timing", "app", false},
    {Level::Debug, "lock_timing", nullptr, false},
    {Level::Info, "gitx", nullptr, true},
    {Level::Debug, "application", nullptr, true},
    {Level::Error, "other", nullptr, false},
};

TEST_F(LogRouterTest, RoutesEventsByTargetAndLevel) {
  auto router = init_log_router(config());
  ASSERT_TRUE(router.has_value());
  LogBus::global().clear();
  for (std::size_t i = 0; i < std::size(kRouteCases); ++i) {
    log(kRouteCases[i].level, kRouteCases[i].target, "route-" + std::to_string(i));
  }
  ASSERT_TRUE(router->wait_until_written(60s));

  std::map<std::string, std::string> files;
  for (const Channel& channel : kChannels) files[std::string(channel.name)] = read_file(channel_file(channel.folder));
  const auto on_bus = bus_messages();
  for (std::size_t i = 0; i < std::size(kRouteCases); ++i) {
    const RouteCase& c = kRouteCases[i];
    const std::string marker = "route-" + std::to_string(i);
    SCOPED_TRACE(std::string(c.target) + " " + std::string(level_name(c.level)));
    for (const auto& [name, text] : files) {
      const bool expected = c.file_channel != nullptr && name == c.file_channel;
      EXPECT_EQ(text.find("\"" + marker + "\"") != std::string::npos, expected) << name;
    }
    EXPECT_EQ(contains(on_bus, marker), c.on_bus);
  }
}

TEST_F(LogRouterTest, FileLineCarriesTypedFieldsWithoutLevelOrTarget) {
  auto router = init_log_router(config());
  ASSERT_TRUE(router.has_value());
  log(Level::Info, "vossel", "sync done",
      {{"files", std::int64_t{12}}, {"ratio", std::numeric_limits<double>::quiet_NaN()}, {"ok", true}});
  ASSERT_TRUE(router->wait_until_written(60s));
  const auto lines = split_lines(read_file(channel_file("vossel")));
  ASSERT_EQ(lines.size(), 1u);
  const auto json = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "message", "files", "ok"}));
  EXPECT_EQ(json["message"], "sync done");
  EXPECT_EQ(json["files"], 12);
  EXPECT_EQ(json["ok"], true);
}

TEST_F(LogRouterTest, RedactionReachesFilesAndBus) {
  auto router = init_log_router(config());
  ASSERT_TRUE(router.has_value());
  LogBus::global().clear();
  log(Level::Warn, "git", "push https://alice:hunter2@example.com/r.git failed",
      {{"header", std::string("Authorization: Bearer tok-abc")},
       {"env", DebugText{"GITHUB_TOKEN=ghp_secret1"}},
       {"code", std::int64_t{128}}});
  ASSERT_TRUE(router->wait_until_written(60s));

  const std::string text = read_file(channel_file("git"));
  for (const char* secret : {"hunter2", "tok-abc", "ghp_secret1"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  const auto json = nlohmann::json::parse(split_lines(text).at(0));
  EXPECT_EQ(json["message"], "push https://[REDACTED]@example.com/r.git failed");
  EXPECT_EQ(json["header"], "Authorization: [REDACTED]");
  EXPECT_EQ(json["env"], "GITHUB_TOKEN=[REDACTED]");
  EXPECT_EQ(json["code"], 128);

  const auto records = LogBus::global().snapshot();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "push https://[REDACTED]@example.com/r.git failed");
  EXPECT_EQ(records[0].fields.at("header"), "Authorization: [REDACTED]");
  EXPECT_EQ(records[0].fields.at("env"), "GITHUB_TOKEN=[REDACTED]");
  EXPECT_EQ(records[0].fields.at("code"), "128");
}

// Many threads log into all three channels while a subscriber follows the
// bus: every line lands whole and in per-thread order across rotated files,
// and the subscriber sees ids in order with every gap reported as a lag.
TEST_F(LogRouterTest, ConcurrentLoggingLosesAndTearsNothing) {
  LogRouterConfig cfg = config();
  cfg.max_file_size = 64 * 1024;
  cfg.max_files = 1000;  // keep every archive so every line can be counted
  auto router = init_log_router(cfg);
  ASSERT_TRUE(router.has_value());

  constexpr int kThreads = 8, kPerThread = 2000;
  constexpr std::uint64_t kTotal = kThreads * kPerThread;
  log(Level::Info, "app", "start-marker");
  const std::uint64_t first_id = LogBus::global().snapshot().back().id + 1;

  auto rx = LogBus::global().subscribe();
  std::atomic<bool> subscriber_in_order{true};
  std::uint64_t received = 0, missed = 0;
  std::thread subscriber([&] {
    std::uint64_t expected = first_id;
    while (expected < first_id + kTotal) {
      auto r = rx.recv(60s);
      if (r) {
        if (r->id != expected) subscriber_in_order = false;
        expected = r->id + 1;
        ++received;
      } else if (r.error().kind == RecvError::Kind::Lagged) {
        missed += r.error().missed;
        expected += r.error().missed;
      } else {
        subscriber_in_order = false;
        return;
      }
    }
  });

  const std::string pad(40, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        log(Level::Info, kChannels[i % 3].name, "concurrent",
            {{"thread", std::int64_t{t}}, {"seq", std::int64_t{i}}, {"pad", pad}});
      }
    });
  }
  for (auto& th : threads) th.join();
  subscriber.join();
  ASSERT_TRUE(router->wait_until_written(120s));

  EXPECT_TRUE(subscriber_in_order);
  EXPECT_EQ(received + missed, kTotal);

  std::uint64_t lines_seen = 0;
  bool rotated = false;
  for (const Channel& channel : kChannels) {
    // Oldest archive first, the current file last.
    std::vector<std::pair<int, fs::path>> files;
    for (const auto& entry : fs::directory_iterator(dir_.path() / "logs" / std::string(channel.folder))) {
      const std::string name = entry.path().filename().string();
      if (name == "desktop.log") {
        files.emplace_back(0, entry.path());
      } else if (name.starts_with("desktop.") && name.ends_with(".log")) {
        files.emplace_back(std::stoi(name.substr(8)), entry.path());
      }
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    rotated = rotated || files.size() > 1;
    std::vector<int> next_seq(kThreads, -1);
    for (const auto& [index, path] : files) {
      if (index != 0) {
        EXPECT_LE(fs::file_size(path), cfg.max_file_size) << path;
      }
      for (const std::string& line : split_lines(read_file(path))) {
        const auto json = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << line;
        ++lines_seen;
        if (!json.contains("thread")) continue;  // the start marker
        const int t = json.at("thread").get<int>();
        const int seq = json.at("seq").get<int>();
        EXPECT_EQ(seq % 3, static_cast<int>(&channel - kChannels.data()));
        EXPECT_GT(seq, next_seq[t]) << "thread " << t;
        next_seq[t] = seq;
      }
    }
  }
  EXPECT_TRUE(rotated);
  EXPECT_EQ(lines_seen, kTotal + 1);  // plus the start marker
}

TEST_F(LogRouterTest, DroppingTheHandleDrainsAndAllowsARestart) {
  {
    auto router = init_log_router(config());
    ASSERT_TRUE(router.has_value());
    auto second = init_log_router(config());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, LogInitError::Kind::AlreadyInitialized);
    for (int i = 0; i < 1000; ++i) log(Level::Info, "app", "first run " + std::to_string(i));
  }
  // Every queued line was written out before the handle went away.
  EXPECT_EQ(split_lines(read_file(channel_file("app"))).size(), 1000u);
  log(Level::Info, "app", "while stopped");

  auto again = init_log_router(config());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->prefix("app"), "desktop");
  log(Level::Info, "app", "second run");
  ASSERT_TRUE(again->wait_until_written(60s));
  const std::string text = read_file(channel_file("app"));
  EXPECT_EQ(split_lines(text).size(), 1001u);
  EXPECT_EQ(text.find("while stopped"), std::string::npos);
  EXPECT_NE(text.find("second run"), std::string::npos);
}

TEST_F(LogRouterTest, ForeignCollectorGivesAlreadyInitializedAndFreesTheLocks) {
  struct Foreign : Collector {
    void collect(const Event&) override {}
  };
  auto foreign = std::make_shared<Foreign>();
  ASSERT_TRUE(install_collector(foreign));
  auto router = init_log_router(config());
  uninstall_collector(foreign.get());
  ASSERT_FALSE(router.has_value());
  EXPECT_EQ(router.error().kind, LogInitError::Kind::AlreadyInitialized);
  EXPECT_FALSE(router.error().message().empty());

  auto next = init_log_router(config());
  ASSERT_TRUE(next.has_value());
  for (const Channel& channel : kChannels) EXPECT_EQ(next->prefix(channel.name), "desktop");
}

struct ObstacleCase {
  const char* name;
  void (*prepare)(const fs::path& root);  // root is the data folder; logs go to root/"logs"
  LogInitError::Kind kind;
  const char* prefix;
};

const ObstacleCase kObstacles[] = {
    {"logs_is_a_file", [](const fs::path& root) { write_file(root / "logs", "x"); },
     LogInitError::Kind::LogDirectory, "failed to create log directory: "},
    {"git_folder_is_a_file",
     [](const fs::path& root) {
       fs::create_directories(root / "logs");
       write_file(root / "logs" / "git", "x");
     },
     LogInitError::Kind::RollingWriter, "failed to create rolling writer: "},
    {"vossel_log_is_a_folder",
     [](const fs::path& root) { fs::create_directories(root / "logs" / "vossel" / "desktop.log"); },
     LogInitError::Kind::RollingWriter, "failed to create rolling writer: "},
    {"app_lock_is_a_folder",
     [](const fs::path& root) { fs::create_directories(root / "logs" / "app" / "desktop.lock"); },
     LogInitError::Kind::RollingWriter, "failed to create rolling writer: "},
};

TEST_F(LogRouterTest, UnusableLogFolderIsAnErrorNotACrash) {
  for (const ObstacleCase& c : kObstacles) {
    SCOPED_TRACE(c.name);
    TempDir root;
    c.prepare(root.path());
    auto router = init_log_router(LogRouterConfig{.log_dir = root.path() / "logs"});
    ASSERT_FALSE(router.has_value());
    EXPECT_EQ(router.error().kind, c.kind);
    EXPECT_TRUE(router.error().message().starts_with(c.prefix)) << router.error().message();
    EXPECT_TRUE(no_collector_installed());
  }
  // Permission bits do not stop root; for other users a read-only folder is one more obstacle.
  if (::geteuid() != 0) {
    const fs::path logs = dir_.path() / "logs";
    fs::create_directories(logs);
    ::chmod(logs.c_str(), 0555);
    auto router = init_log_router(config());
    ::chmod(logs.c_str(), 0755);
    ASSERT_FALSE(router.has_value());
    EXPECT_EQ(router.error().kind, LogInitError::Kind::RollingWriter);
  }
}

TEST_F(LogRouterTest, FailureMidwayReleasesEarlierChannels) {
  fs::create_directories(dir_.path() / "logs" / "vossel" / "desktop.log");
  ASSERT_FALSE(init_log_router(config()).has_value());
  fs::remove(dir_.path() / "logs" / "vossel" / "desktop.log");
  auto router = init_log_router(config());
  ASSERT_TRUE(router.has_value()) << router.error().message();
  for (const Channel& channel : kChannels) EXPECT_EQ(router->prefix(channel.name), "desktop");
}

TEST_F(LogRouterTest, SecondProcessOnTheSameFolderGetsPidFiles) {
  auto router = init_log_router(config());
  ASSERT_TRUE(router.has_value());
  log(Level::Info, "app", "from the parent");
  ASSERT_TRUE(router->wait_until_written(60s));

  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
  env_storage.push_back(std::string(kChildEnv) + "=" + (dir_.path() / "logs").string());
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=-*";
  char* argv[] = {exe.data(), filter.data(), nullptr};

  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 2400 && done == 0; ++i) {
    done = ::waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(50ms);
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "child did not finish";
  }
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::string child_prefix = "desktop-" + std::to_string(child);
  for (const Channel& channel : kChannels) {
    SCOPED_TRACE(std::string(channel.name));
    EXPECT_TRUE(fs::exists(channel_file(channel.folder, child_prefix + ".lock")));
    const auto child_lines = split_lines(read_file(channel_file(channel.folder, child_prefix + ".log")));
    ASSERT_EQ(child_lines.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(child_lines[0])["message"], "from the child");
    EXPECT_EQ(read_file(channel_file(channel.folder)).find("from the child"), std::string::npos);
  }
  EXPECT_NE(read_file(channel_file("app")).find("from the parent"), std::string::npos);
}

TEST_F(LogRouterTest, VerboseFlagIsPublishedAtStart) {
  for (bool verbose : {true, false}) {
    LogRouterConfig cfg = config();
    cfg.verbose = verbose;
    auto router = init_log_router(cfg);
    ASSERT_TRUE(router.has_value());
    EXPECT_EQ(verbose_logging(), verbose);
  }
}

TEST(VerboseFromEnvironment, OnlyExactlyVerbose) {
  struct Case {
    const char* value;  // nullptr: unset
    bool verbose;
  };
  const Case cases[] = {
      {"verbose", true}, {"Verbose", false}, {"1", false}, {"", false}, {"verbose ", false},
      {"\xff\xfe", false}, {nullptr, false},
  };
  const char* saved = std::getenv("TW2_LOG");
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("TW2_LOG", c.value, 1);
    } else {
      ::unsetenv("TW2_LOG");
    }
    EXPECT_EQ(verbose_requested_by_environment(), c.verbose) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(application_log_router_config("/data").verbose, c.verbose);
  }
  if (restore) {
    ::setenv("TW2_LOG", restore->c_str(), 1);
  } else {
    ::unsetenv("TW2_LOG");
  }
}

TEST(ApplicationConfig, UsesTheDataFolderLogs) {
  EXPECT_EQ(log_folder("/data"), fs::path("/data/logs"));
  const LogRouterConfig cfg = application_log_router_config("/data");
  EXPECT_EQ(cfg.log_dir, fs::path("/data/logs"));
  EXPECT_EQ(cfg.file_prefix, "desktop");
  EXPECT_EQ(cfg.max_file_size, 1'048'576u);
  EXPECT_EQ(cfg.max_files, 5u);
}

}  // namespace
}  // namespace tw2::logging
