#include "tw2/testing/inotify_watches.hpp"
#include "tw2/testing/temp_dir.hpp"
#include "tw2/vcs/project_watcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "../src/project_watcher_filter.hpp"

namespace tw2::vcs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using WatchClock = std::chrono::steady_clock;
using file_events::EventKind;

// Generous: the machine running the tests may be slow and busy.
constexpr auto kWait = 30s;

using TempFolder = tw2::testing::TempDir;


void write_watched_file(const fs::path& path, const std::string& text = "x") {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void touch_new_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

std::set<fs::path> paths_of(std::initializer_list<fs::path> paths) { return std::set<fs::path>(paths); }

// An io_context running on two threads, as the program's runtime would.
class Runtime {
 public:
  Runtime() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// What the handler received, with arrival times; thread-safe.
class BatchLog {
 public:
  struct Entry {
    WatchClock::time_point at;
    WatchBatch batch;
  };

  WatchHandler handler() {
    return [this](WatchBatch batch) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mutex_);
        batches_.push_back({WatchClock::now(), std::move(batch)});
      }
      changed_.notify_all();
      co_return;
    };
  }

  bool wait_for_count(std::size_t count, std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return batches_.size() >= count; });
  }

  bool wait_until(const std::function<bool(const std::vector<Entry>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return done(batches_); });
  }

  std::vector<Entry> entries() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return batches_.size();
  }

 private:
  std::mutex mutex_;  // guards batches_
  std::condition_variable changed_;
  std::vector<Entry> batches_;
};

WatchConfig vossel_config() {
  WatchConfig config;
  config.root = ".vossel";
  config.state_files = {"current", "staged", "view"};
  return config;
}

// A project folder with a ".vossel" state folder, watched while the object lives.
struct WatchedProject {
  Runtime runtime;  // first: outlives the watcher
  TempFolder folder;
  fs::path project = folder.path() / "project";
  fs::path state = project / ".vossel";
  BatchLog log;
  std::shared_ptr<WatchSuppressionCounter> suppression = std::make_shared<WatchSuppressionCounter>(0);
  std::optional<ProjectWatcher> watcher;

  WatchedProject() { fs::create_directories(state / "sub"); }

  void start(WatchConfig config = vossel_config()) {
    auto started = start_project_watcher(project, std::move(config), log.handler(), suppression, runtime.executor());
    ASSERT_TRUE(started) << started.error().message();
    watcher.emplace(std::move(*started));
  }
};

// ---- Relevance of paths ----

TEST(IsWatchedPath, FollowsTheStateFolderRules) {
  WatchConfig config;
  config.root = "/p/.git";
  config.state_files = {"HEAD", "index"};
  config.state_prefixes = {"refs/"};
  config.nested_state_prefix = "modules/";

  struct Case {
    const char* path;
    bool watched;
  };
  const Case cases[] = {
      {"/p/src/main.c", true},                    // ordinary working-copy path
      {"/p/.git/HEAD", true},                     // a state file
      {"/p/.git/index", true},
      {"/p/.git/index.lock", false},              // state files count exactly
      {"/p/.git/refs/heads/main", true},          // under a state prefix
      {"/p/.git/objects/ab/cdef", false},         // anything else in the state folder
      {"/p/.git/sub/HEAD", false},                // a state file name deeper down does not count
      {"/p/.git", false},                         // the state folder itself
      {"/p/.git/modules/lib/HEAD", true},         // a nested repository's state file
      {"/p/.git/modules/a/b/refs/tags/v1", true}, // a nested repository's state prefix
      {"/p/.git/modules/lib/objects/x", false},   // other files of a nested repository
      {"/p/.git/modulesHEAD", false},
      {"/elsewhere/.git/HEAD", true},             // the same state folder reached through another path
      {"/elsewhere/.git/objects/x", false},
      {"/p/vendor/.git/config", false},           // a nested ancestor named like the state folder
      {"/p/.gitignore", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_watched_path(c.path, config), c.watched);
  }

  config.nested_state_prefix.reset();
  EXPECT_FALSE(is_watched_path("/p/.git/modules/lib/HEAD", config));
}

TEST(WatchPathSet, HoldsAtMostTheLimitThenOnlyTheOverflowFlag) {
  WatchPathSet set;
  for (std::size_t i = 0; i < kWatchBatchPathLimit; ++i) set.insert("/p/f" + std::to_string(i));
  set.insert("/p/f0");  // a duplicate adds nothing, so nothing overflows
  EXPECT_FALSE(set.overflowed);
  EXPECT_EQ(set.paths.size(), kWatchBatchPathLimit);

  set.insert("/p/one-too-many");
  EXPECT_TRUE(set.overflowed);
  EXPECT_TRUE(set.paths.empty());
  set.insert("/p/later");
  EXPECT_TRUE(set.paths.empty());
}

TEST(WatchPathSet, SortsComponentByComponent) {
  WatchPathSet set;
  for (const char* p : {"/p/a-b", "/p/a/z", "/p/a"}) set.insert(p);
  // Plain text order would put "/p/a-b" before "/p/a/z".
  EXPECT_EQ(std::vector<fs::path>(set.paths.begin(), set.paths.end()),
            (std::vector<fs::path>{"/p/a", "/p/a/z", "/p/a-b"}));
}

TEST(WatchConfig, DefaultsToAQuietPeriodOf300MsAndADeadlineOf2s) {
  const WatchConfig config;
  EXPECT_EQ(config.quiet_period, 300ms);
  EXPECT_EQ(config.batch_deadline, 2000ms);
}

// ---- The filter of one platform event ----

TEST(FilterWatchEvent, KeepsRelevantPathsOfConsideredEvents) {
  WatchConfig config = vossel_config();
  config.root = "/p/.vossel";
  using Paths = std::vector<fs::path>;
  struct Case {
    const char* what;
    file_events::EventResult event;
    std::optional<RawWatchBatch> expected;
  };
  const Case cases[] = {
      {"modify", file_events::Event{EventKind::Modify, {"/p/a"}}, RawWatchBatch{{}, Paths{"/p/a"}}},
      {"create", file_events::Event{EventKind::Create, {"/p/a"}}, RawWatchBatch{Paths{"/p/a"}, Paths{"/p/a"}}},
      {"remove", file_events::Event{EventKind::Remove, {"/p/a"}}, RawWatchBatch{Paths{"/p/a"}, Paths{"/p/a"}}},
      {"rename", file_events::Event{EventKind::Rename, {"/p/a", "/p/b"}},
       RawWatchBatch{Paths{"/p/a", "/p/b"}, Paths{"/p/a", "/p/b"}}},
      {"access", file_events::Event{EventKind::Access, {"/p/a"}}, std::nullopt},
      {"other", file_events::Event{EventKind::Other, {"/p/a"}}, std::nullopt},
      {"state file", file_events::Event{EventKind::Create, {"/p/.vossel/current"}},
       RawWatchBatch{{}, Paths{"/p/.vossel/current"}}},
      {"state file saved by rename", file_events::Event{EventKind::Rename, {"/p/.vossel/current.tmp", "/p/.vossel/current"}},
       RawWatchBatch{{}, Paths{"/p/.vossel/current"}}},
      {"other state folder file", file_events::Event{EventKind::Modify, {"/p/.vossel/sub/x"}}, std::nullopt},
      {"queue overflow", std::unexpected(file_events::WatchError{file_events::WatchErrorKind::QueueOverflow, "/p", {}}),
       RawWatchBatch{{}, {}, true}},
      {"watch limit reached",
       std::unexpected(file_events::WatchError{file_events::WatchErrorKind::WatchLimitReached, "/p/x",
                                               std::make_error_code(std::errc::no_space_on_device)}),
       RawWatchBatch{{}, {}, true}},
      {"other error", std::unexpected(file_events::WatchError{file_events::WatchErrorKind::AddWatchFailed, "/p/x", {}}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto raw = filter_watch_event(c.event, config);
    ASSERT_EQ(raw.has_value(), c.expected.has_value());
    if (!raw) continue;
    EXPECT_EQ(raw->structural, c.expected->structural);
    EXPECT_EQ(raw->changed, c.expected->changed);
    EXPECT_EQ(raw->overflowed, c.expected->overflowed);
  }
}

// ---- The running watcher, on real files ----

TEST(ProjectWatcher, TwoQuickWritesToOneFileGiveOneBatchWithThePathOnce) {
  WatchedProject p;
  write_watched_file(p.project / "a.txt", "0");
  WatchConfig config = vossel_config();
  config.quiet_period = 1s;  // leaves room for a slow machine between the two writes
  p.start(config);

  write_watched_file(p.project / "a.txt", "1");
  std::this_thread::sleep_for(50ms);
  write_watched_file(p.project / "a.txt", "2");

  ASSERT_TRUE(p.log.wait_for_count(1));
  EXPECT_FALSE(p.log.wait_for_count(2, 2s));
  const auto batch = p.log.entries().front().batch;
  EXPECT_EQ(batch.changed.paths, paths_of({p.project / "a.txt"}));
  EXPECT_TRUE(batch.structural.paths.empty());
  EXPECT_FALSE(batch.changed.overflowed);
  EXPECT_FALSE(batch.structural.overflowed);
}

TEST(ProjectWatcher, ARenamePutsBothPathsInBothSets) {
  WatchedProject p;
  write_watched_file(p.project / "old.txt");
  p.start();

  fs::rename(p.project / "old.txt", p.project / "new.txt");

  ASSERT_TRUE(p.log.wait_for_count(1));
  const auto batch = p.log.entries().front().batch;
  const auto both = paths_of({p.project / "old.txt", p.project / "new.txt"});
  EXPECT_EQ(batch.structural.paths, both);
  EXPECT_EQ(batch.changed.paths, both);
}

TEST(ProjectWatcher, TheProjectFolderRenamedAwayGivesAStructuralBatchForIt) {
  WatchedProject p;
  p.start();
  const fs::path project = fs::canonical(p.project);

  fs::rename(p.project, p.folder.path() / "moved");

  ASSERT_TRUE(p.log.wait_until([&](const auto& entries) {
    return std::ranges::any_of(entries, [&](const auto& e) { return e.batch.structural.paths.contains(project); });
  }));
}

TEST(ProjectWatcher, OnlyStateFilesOfTheStateFolderCount) {
  WatchedProject p;
  p.start();

  write_watched_file(p.state / "sub" / "other");
  write_watched_file(p.state / "scratch");
  write_watched_file(p.state / "current");

  ASSERT_TRUE(p.log.wait_for_count(1));
  EXPECT_FALSE(p.log.wait_for_count(2, 2s));
  const auto batch = p.log.entries().front().batch;
  EXPECT_EQ(batch.changed.paths, paths_of({p.state / "current"}));
  EXPECT_TRUE(batch.structural.paths.empty());
}

TEST(ProjectWatcher, AWriteInsideTheStateFolderAloneGivesNoBatch) {
  WatchedProject p;
  p.start();
  write_watched_file(p.state / "sub" / "other");
  EXPECT_FALSE(p.log.wait_for_count(1, 2s));
}

TEST(ProjectWatcher, ContinuousActivityGivesABatchAtEachDeadline) {
  WatchedProject p;
  WatchConfig config = vossel_config();
  config.quiet_period = 500ms;
  config.batch_deadline = 1s;
  p.start(config);

  // An event every 100 ms never leaves 500 ms of quiet: only the deadline lets batches out.
  const auto activity = 6s;
  const auto start = WatchClock::now();
  int events = 0;
  while (WatchClock::now() - start < activity) {
    write_watched_file(p.project / ("f" + std::to_string(events % 3)), std::to_string(events));
    ++events;
    std::this_thread::sleep_for(100ms);
  }
  const auto end = WatchClock::now();

  ASSERT_TRUE(p.log.wait_for_count(1));
  int during_activity = 0;
  for (const auto& e : p.log.entries()) {
    if (e.at < end) ++during_activity;
  }
  EXPECT_GE(during_activity, 3);
  // Batches gather several events each.
  EXPECT_LE(static_cast<int>(p.log.count()), events / 2);
}

TEST(ProjectWatcher, PathCountsUpToTheLimitAreDeliveredBeyondItOnlyTheFlag) {
  for (const std::size_t files : {kWatchBatchPathLimit, kWatchBatchPathLimit + 1}) {
    SCOPED_TRACE(files);
    WatchedProject p;
    fs::create_directories(p.project / "many");
    WatchConfig config = vossel_config();
    config.quiet_period = 1s;
    config.batch_deadline = 20s;
    p.start(config);

    for (std::size_t i = 0; i < files; ++i) touch_new_file(p.project / "many" / ("f" + std::to_string(i)));

    ASSERT_TRUE(p.log.wait_for_count(1));
    EXPECT_FALSE(p.log.wait_for_count(2, 2s));
    const auto batch = p.log.entries().front().batch;
    const bool over = files > kWatchBatchPathLimit;
    EXPECT_EQ(batch.structural.overflowed, over);
    EXPECT_EQ(batch.changed.overflowed, over);
    EXPECT_EQ(batch.structural.paths.size(), over ? 0u : files);
    EXPECT_EQ(batch.changed.paths.size(), over ? 0u : files);
  }
}

TEST(ProjectWatcher, EventsWhileSuppressedNeverReachTheHandler) {
  WatchedProject p;
  p.start();

  p.suppression->store(1);
  write_watched_file(p.project / "own-write.txt");
  write_watched_file(p.state / "current");
  // Once the watcher watches a folder made after both writes, it has read
  // them, however late its thread ran.
  fs::create_directory(p.project / "after-own-writes");
  ASSERT_TRUE(tw2::testing::wait_until_watched_by_every_watcher_of(p.project, p.project / "after-own-writes", kWait));
  p.suppression->store(0);
  EXPECT_FALSE(p.log.wait_for_count(1, 1s));

  write_watched_file(p.project / "theirs.txt");
  ASSERT_TRUE(p.log.wait_for_count(1));
  EXPECT_EQ(p.log.entries().front().batch.changed.paths, paths_of({p.project / "theirs.txt"}));
}

TEST(ProjectWatcher, PathsAreCanonicalWhenTheProjectIsReachedThroughALink) {
  WatchedProject p;
  const fs::path link = p.folder.path() / "link";
  fs::create_directory_symlink(p.project, link);
  auto started = start_project_watcher(link, vossel_config(), p.log.handler(), p.suppression, p.runtime.executor());
  ASSERT_TRUE(started) << started.error().message();

  write_watched_file(link / "a.txt");
  write_watched_file(link / ".vossel" / "staged");

  // The two writes may come in one batch or two.
  std::set<fs::path> changed;
  std::set<fs::path> structural;
  const auto expected_changed = paths_of({p.project / "a.txt", p.state / "staged"});
  EXPECT_TRUE(p.log.wait_until([&](const std::vector<BatchLog::Entry>& entries) {
    changed.clear();
    structural.clear();
    for (const auto& e : entries) {
      changed.insert(e.batch.changed.paths.begin(), e.batch.changed.paths.end());
      structural.insert(e.batch.structural.paths.begin(), e.batch.structural.paths.end());
    }
    return changed == expected_changed;
  }));
  EXPECT_EQ(structural, paths_of({p.project / "a.txt"}));
}

TEST(ProjectWatcher, ReleasingTheWatcherDropsPendingPathsAndEndsTheDebounceTask) {
  TempFolder folder;
  asio::io_context io;
  BatchLog log;
  WatchConfig config = vossel_config();
  config.quiet_period = 20s;  // nothing can fall due during the test
  auto started = start_project_watcher(folder.path(), config, log.handler(), nullptr, io.get_executor());
  ASSERT_TRUE(started) << started.error().message();
  std::optional<ProjectWatcher> watcher(std::move(*started));
  // No work guard: run() returns only once the debounce task has ended.
  auto ran = std::async(std::launch::async, [&] { io.run(); });

  write_watched_file(folder.path() / "a.txt");
  std::this_thread::sleep_for(200ms);  // usually seen by now
  watcher.reset();

  ASSERT_EQ(ran.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(log.count(), 0u);
}

TEST(ProjectWatcher, StartFailsWhenTheProjectFolderIsMissing) {
  TempFolder folder;
  asio::io_context io;
  BatchLog log;
  auto started =
      start_project_watcher(folder.path() / "missing", vossel_config(), log.handler(), nullptr, io.get_executor());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, file_events::WatchErrorKind::NotADirectory);
  // The debounce task that was started ends at once.
  io.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace tw2::vcs
