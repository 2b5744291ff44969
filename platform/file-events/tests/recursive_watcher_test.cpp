/*
 * Runs the watcher against real folders and the real kernel queue. A test changes a temporary tree
 * from its own thread while the watcher's thread hands results to a Recorder, which stores them
 * under a lock and wakes the waiting test. Expected events are awaited with a long limit; for
 * events that must not come, the test first calls settle() or stops the watcher, then looks at
 * what was recorded.
 */
#include "tw2/file_events/recursive_watcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tw2/testing/temp_dir.hpp"
#include "vossel/testing/few_descriptors.hpp"
#include "vossel/testing/signal_storm.hpp"

namespace tw2::file_events {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the machine running the tests may be slow and busy.
constexpr auto kWait = 20s;

using tw2::testing::TempDir;

// The stream is closed on return, so by then the kernel has queued the events of this write for a
// folder under watch.
void write_file(const fs::path& path, const std::string& text = "x") {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Keeps the contents, so on an existing file it causes Modify and no Create.
void append_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// Collects what the watcher reports; thread-safe.
class Recorder {
 public:
  // The callback holds `this`: the recorder must outlive the watcher that was given it.
  EventCallback callback() {
    return [this](const EventResult& result) {
      std::lock_guard lock(mutex_);
      results_.push_back(result);
      changed_.notify_all();
    };
  }

  // Waits until some recorded result satisfies `match`.
  bool wait_for(const std::function<bool(const EventResult&)>& match) {
    std::unique_lock lock(mutex_);
    // Searches from the first result on each wake-up, so an event that came before the call counts
    // too, and the order of two events is not checked by waiting for one after the other.
    return changed_.wait_for(lock, kWait, [&] { return std::any_of(results_.begin(), results_.end(), match); });
  }

  // The paths must agree in number and order: a rename inside the tree matches as {from, to} and
  // not as either path alone.
  bool wait_for_event(EventKind kind, std::vector<fs::path> paths) {
    return wait_for([&](const EventResult& r) { return r && r->kind == kind && r->paths == paths; });
  }

  // A copy, so the caller can walk it without the lock while the watcher goes on recording.
  std::vector<EventResult> snapshot() {
    std::lock_guard lock(mutex_);
    return results_;
  }

  bool any_path_within(const fs::path& dir) {
    for (const auto& r : snapshot()) {
      if (!r) continue;
      for (const auto& p : r->paths) {
        auto rel = p.lexically_relative(dir);
        // For `dir` /t/out, /t/out/f gives "f" and /t/out itself gives ".", and both count as
        // within; /t/root/f gives "../root/f" and does not.
        if (!rel.empty() && *rel.begin() != "..") return true;
      }
    }
    return false;
  }

 private:
  std::mutex mutex_;  // guards results_
  std::condition_variable changed_;
  std::vector<EventResult> results_;
};

// A watched folder and an unwatched sibling, so that a rename between the two crosses the border
// of the tree without leaving the temporary folder.
struct WatchedTree {
  TempDir dir;
  fs::path root = dir.path() / "root";
  fs::path outside = dir.path() / "outside";
  Recorder recorder;
  // Declared last and so destroyed first: its destructor joins the thread before the recorder and
  // the folders go.
  std::unique_ptr<RecursiveWatcher> watcher;

  WatchedTree() {
    fs::create_directories(root);
    fs::create_directories(outside);
  }
  // A failed ASSERT leaves only this function, not the test that called it; `watcher` then stays
  // null.
  void start(WatchOptions options = {}) {
    auto started = watch_recursive(root, recorder.callback(), options);
    ASSERT_TRUE(started) << started.error().message();
    watcher = std::move(*started);
  }
  // Events arrive in order: once a fresh sentinel's creation is seen, every
  // event caused before it has been seen too.
  void settle() {
    // Static, so that no name comes twice: a repeated sentinel would match the recorded Create of
    // an earlier call and end the wait at once. A rename half still waiting for its partner goes
    // out before the sentinel, because the sentinel's record flushes it.
    static int counter = 0;
    const fs::path sentinel = root / ("sentinel-" + std::to_string(++counter));
    write_file(sentinel);
    ASSERT_TRUE(recorder.wait_for_event(EventKind::Create, {sentinel}));
  }
};

// One row of the operation table. `prepare` may be null and runs before the watch starts, `act`
// runs under the watch, and `paths` gives the exact list the event must carry.
struct OperationCase {
  const char* name;
  std::function<void(const fs::path& root, const fs::path& outside)> prepare;
  std::function<void(const fs::path& root, const fs::path& outside)> act;
  EventKind kind;
  std::function<std::vector<fs::path>(const fs::path& root, const fs::path& outside)> paths;
};

class RecursiveWatcherOperations : public ::testing::TestWithParam<OperationCase> {};

TEST_P(RecursiveWatcherOperations, ReportsTheOperationWithAbsolutePaths) {
  const auto& c = GetParam();
  WatchedTree tree;
  if (c.prepare) c.prepare(tree.root, tree.outside);
  // Started only after `prepare`, so the files made there cause no events that could be taken for
  // those of `act`.
  tree.start();
  c.act(tree.root, tree.outside);
  const auto expected = c.paths(tree.root, tree.outside);
  for (const auto& p : expected) EXPECT_TRUE(p.is_absolute());
  // Other events may come as well: writing a new file gives Modify besides Create.
  EXPECT_TRUE(tree.recorder.wait_for_event(c.kind, expected)) << c.name;
}

// A rename with both ends in the tree expects two paths, old one first. With one end outside it
// expects just the path inside, whether the entry left or arrived.
const OperationCase kOperations[] = {
    {"create_file", nullptr, [](auto& r, auto&) { write_file(r / "a.txt"); }, EventKind::Create,
     [](auto& r, auto&) { return std::vector<fs::path>{r / "a.txt"}; }},
    {"modify_file", [](auto& r, auto&) { write_file(r / "a.txt"); },
     [](auto& r, auto&) { append_file(r / "a.txt", "more"); }, EventKind::Modify,
     [](auto& r, auto&) { return std::vector<fs::path>{r / "a.txt"}; }},
    {"modify_in_subfolder", [](auto& r, auto&) { fs::create_directories(r / "s/t"); write_file(r / "s/t/f"); },
     [](auto& r, auto&) { append_file(r / "s/t/f", "more"); }, EventKind::Modify,
     [](auto& r, auto&) { return std::vector<fs::path>{r / "s/t/f"}; }},
    {"remove_file", [](auto& r, auto&) { write_file(r / "a.txt"); }, [](auto& r, auto&) { fs::remove(r / "a.txt"); },
     EventKind::Remove, [](auto& r, auto&) { return std::vector<fs::path>{r / "a.txt"}; }},
    {"remove_folder", [](auto& r, auto&) { fs::create_directories(r / "d"); },
     [](auto& r, auto&) { fs::remove(r / "d"); }, EventKind::Remove,
     [](auto& r, auto&) { return std::vector<fs::path>{r / "d"}; }},
    {"rename_inside", [](auto& r, auto&) { write_file(r / "a.txt"); },
     [](auto& r, auto&) { fs::rename(r / "a.txt", r / "b.txt"); }, EventKind::Rename,
     [](auto& r, auto&) { return std::vector<fs::path>{r / "a.txt", r / "b.txt"}; }},
    {"rename_across_folders", [](auto& r, auto&) { fs::create_directories(r / "x/y"); write_file(r / "a.txt"); },
     [](auto& r, auto&) { fs::rename(r / "a.txt", r / "x/y/a.txt"); }, EventKind::Rename,
     [](auto& r, auto&) { return std::vector<fs::path>{r / "a.txt", r / "x/y/a.txt"}; }},
    {"rename_out_of_tree", [](auto& r, auto&) { write_file(r / "a.txt"); },
     [](auto& r, auto& o) { fs::rename(r / "a.txt", o / "a.txt"); }, EventKind::Rename,
     [](auto& r, auto&) { return std::vector<fs::path>{r / "a.txt"}; }},
    {"rename_into_tree", [](auto&, auto& o) { write_file(o / "a.txt"); },
     [](auto& r, auto& o) { fs::rename(o / "a.txt", r / "a.txt"); }, EventKind::Rename,
     [](auto& r, auto&) { return std::vector<fs::path>{r / "a.txt"}; }},
};

// The row's name becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores and wants no duplicates.
INSTANTIATE_TEST_SUITE_P(Cases, RecursiveWatcherOperations, ::testing::ValuesIn(kOperations),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecursiveWatcher, ARenameInsideTheTreeIsOneEvent) {
  WatchedTree tree;
  write_file(tree.root / "a.txt");
  tree.start();
  fs::rename(tree.root / "a.txt", tree.root / "b.txt");
  // Once the sentinel is seen, a second event for the same rename would have been recorded too, so
  // the count below is final.
  tree.settle();
  int renames = 0;
  for (const auto& r : tree.recorder.snapshot()) {
    if (r && r->kind == EventKind::Rename) ++renames;
  }
  EXPECT_EQ(renames, 1);
}

TEST(RecursiveWatcher, EntriesOfANewFolderAreReportedEvenWhenMadeBeforeItsWatch) {
  WatchedTree tree;
  tree.start();
  // Made as fast as possible: the file usually exists before the watcher has
  // seen the folders, so only the scan can report it.
  fs::create_directories(tree.root / "a/b/c");
  write_file(tree.root / "a/b/c/early.txt");
  EXPECT_TRUE(tree.recorder.wait_for_event(EventKind::Create, {tree.root / "a/b/c/early.txt"}));
  // Usually the same scan reports this folder: handling the Create of `a` lists the tree below it
  // and meets a/b, a/b/c and the file in turn.
  EXPECT_TRUE(tree.recorder.wait_for_event(EventKind::Create, {tree.root / "a/b/c"}));

  // And the new folder stays watched.
  append_file(tree.root / "a/b/c/early.txt", "later");
  // A scan reports nothing but Create, so a Modify can come only from a watch on the folder.
  EXPECT_TRUE(tree.recorder.wait_for_event(EventKind::Modify, {tree.root / "a/b/c/early.txt"}));
}

TEST(RecursiveWatcher, ARenamedFolderIsFollowedUnderItsNewName) {
  WatchedTree tree;
  fs::create_directories(tree.root / "old/inner");
  tree.start();
  fs::rename(tree.root / "old", tree.root / "new");
  ASSERT_TRUE(tree.recorder.wait_for_event(EventKind::Rename, {tree.root / "old", tree.root / "new"}));
  write_file(tree.root / "new/inner/f.txt");
  // `inner` keeps its watch through the rename of its parent; what must change is the recorded
  // path, from old/inner to new/inner, or the event would name a path that is gone.
  EXPECT_TRUE(tree.recorder.wait_for_event(EventKind::Create, {tree.root / "new/inner/f.txt"}));
}

// After each change of a folder's identity, a file written inside it is still
// reported under the folder's present name.
TEST(RecursiveWatcher, AFolderIsFollowedThroughEachChangeOfItsName) {
  // In `name_swapped` the folder first called `b` ends as `a`, so the file goes to a/inb. A table
  // that kept or mixed up the old paths would report it under another name, and the wait would run
  // out.
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> prepare;
    std::function<void(const fs::path& root, const fs::path& outside)> act;
    const char* written;  // relative to the root
  };
  const Case cases[] = {
      {"removed_and_made_again", [](auto& r, auto&) { fs::create_directories(r / "d/inner"); },
       [](auto& r, auto&) { fs::remove_all(r / "d"); fs::create_directories(r / "d/inner"); }, "d/inner/f"},
      {"renamed_twice", [](auto& r, auto&) { fs::create_directories(r / "a/inner"); },
       [](auto& r, auto&) { fs::rename(r / "a", r / "b"); fs::rename(r / "b", r / "c"); }, "c/inner/f"},
      {"renamed_into_a_sibling",
       [](auto& r, auto&) {
         fs::create_directories(r / "a/inner");
         fs::create_directories(r / "x");
       },
       [](auto& r, auto&) { fs::rename(r / "a", r / "x/a"); }, "x/a/inner/f"},
      {"parent_renamed", [](auto& r, auto&) { fs::create_directories(r / "p/q/s"); },
       [](auto& r, auto&) { fs::rename(r / "p", r / "pp"); }, "pp/q/s/f"},
      {"moved_in_deep", [](auto&, auto& o) { fs::create_directories(o / "m/n/o"); },
       [](auto& r, auto& o) { fs::rename(o / "m", r / "m"); }, "m/n/o/f"},
      {"name_swapped", [](auto& r, auto&) { fs::create_directories(r / "a/ina"); fs::create_directories(r / "b/inb"); },
       [](auto& r, auto&) { fs::rename(r / "a", r / "t"); fs::rename(r / "b", r / "a"); fs::rename(r / "t", r / "b"); },
       "a/inb/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedTree tree;
    c.prepare(tree.root, tree.outside);
    tree.start();
    c.act(tree.root, tree.outside);
    // All changes of `act`, with the scans they start, are handled before the file is written. Its
    // Create must then come from a watch under the right path and not from a late scan.
    tree.settle();
    write_file(tree.root / c.written);
    EXPECT_TRUE(tree.recorder.wait_for_event(EventKind::Create, {tree.root / c.written}));
  }
}

TEST(RecursiveWatcher, ManyFoldersMadeQuicklyAreAllWatched) {
  WatchedTree tree;
  tree.start();
  constexpr int kFolders = 300;
  for (int i = 0; i < kFolders; ++i) {
    fs::create_directories(tree.root / std::to_string(i) / "inner");
    write_file(tree.root / std::to_string(i) / "inner/early");
  }
  for (int i = 0; i < kFolders; ++i) {
    // These files may be found by a scan or by a watch, depending on how far the watcher's thread
    // has got; either is accepted here.
    ASSERT_TRUE(tree.recorder.wait_for_event(EventKind::Create, {tree.root / std::to_string(i) / "inner/early"})) << i;
  }
  for (int i = 0; i < kFolders; ++i) append_file(tree.root / std::to_string(i) / "inner/early", "later");
  for (int i = 0; i < kFolders; ++i) {
    // Needs a working watch on each `inner`, which the Create events above do not show by
    // themselves.
    ASSERT_TRUE(tree.recorder.wait_for_event(EventKind::Modify, {tree.root / std::to_string(i) / "inner/early"})) << i;
  }
}

TEST(RecursiveWatcher, AFolderMovedOutIsNoLongerWatchedAndOneMovedInIs) {
  WatchedTree tree;
  fs::create_directories(tree.root / "leaving/inner");
  fs::create_directories(tree.outside / "arriving/inner");
  tree.start();

  fs::rename(tree.root / "leaving", tree.outside / "left");
  fs::rename(tree.outside / "arriving", tree.root / "arrived");
  // The arriving folder has another cookie than the leaving one, so its record flushes the waiting
  // half of `leaving` first. When this Rename is seen, the watches of the folder that left are
  // already dropped.
  ASSERT_TRUE(tree.recorder.wait_for_event(EventKind::Rename, {tree.root / "arrived"}));
  write_file(tree.outside / "left/inner/f.txt");
  write_file(tree.root / "arrived/inner/g.txt");
  EXPECT_TRUE(tree.recorder.wait_for_event(EventKind::Create, {tree.root / "arrived/inner/g.txt"}));
  tree.settle();
  EXPECT_FALSE(tree.recorder.any_path_within(tree.outside));
  EXPECT_TRUE(tree.recorder.wait_for_event(EventKind::Rename, {tree.root / "leaving"}));
}

// The half of a rename whose far end is outside the tree goes out alone
// after a short wait, however often signals cut that wait short.
TEST(RecursiveWatcher, ARenameHalfGoesOutWhileSignalsKeepComing) {
  WatchedTree tree;
  write_file(tree.root / "leaving");
  tree.start();
  vossel::testing::SignalStorm storm;
  storm.wait_until_handled();
  fs::rename(tree.root / "leaving", tree.outside / "left");
  // No settle() here: the sentinel's record would flush the half and hide a wait that never ends.
  // With no further change in the tree, only the deadline can release it. After each interrupted
  // poll the watcher works out the time left anew, until it is 0 and poll returns at once.
  EXPECT_TRUE(tree.recorder.wait_for_event(EventKind::Rename, {tree.root / "leaving"}));
}

// The watched path no longer names the tree: for a receiver the project went,
// which a rename or removal of the root says and "other" would not.
TEST(RecursiveWatcher, TheRootRenamedOrRemovedIsReportedForTheRoot) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> act;
    EventKind kind;
  };
  const Case cases[] = {
      {"renamed", [](auto& r, auto& o) { fs::rename(r, o / "moved-root"); }, EventKind::Rename},
      {"removed", [](auto& r, auto&) { fs::remove_all(r); }, EventKind::Remove},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedTree tree;
    fs::create_directories(tree.root / "sub");
    tree.start();
    c.act(tree.root, tree.outside);
    // The watch on the root itself reports this, since the folder above it is not watched.
    // Removing the tree also gives a Remove for `sub`, which the wait passes over.
    EXPECT_TRUE(tree.recorder.wait_for_event(c.kind, {tree.root}));
  }
}

TEST(RecursiveWatcher, SymbolicLinksToFoldersAreNotFollowed) {
  WatchedTree tree;
  fs::create_directory_symlink(tree.outside, tree.root / "link");
  tree.start();
  write_file(tree.outside / "f.txt");
  tree.settle();
  // The link was made before the watch started and so has no Create of its own; that matters
  // because any_path_within() counts the folder itself.
  EXPECT_FALSE(tree.recorder.any_path_within(tree.root / "link"));
  EXPECT_FALSE(tree.recorder.any_path_within(tree.outside));
}

TEST(RecursiveWatcher, AccessIsReportedOnlyWhenAskedFor) {
  for (const bool report_access : {false, true}) {
    SCOPED_TRACE(report_access);
    WatchedTree tree;
    write_file(tree.root / "a.txt", "content");
    tree.start(WatchOptions{.report_access = report_access});
    { std::ifstream in(tree.root / "a.txt"); std::string s; in >> s; }
    tree.settle();
    bool saw_access = false;
    for (const auto& r : tree.recorder.snapshot()) {
      // The path is compared because other accesses are reported too when asked for: the watcher's
      // own listing of the root at the start, and the opening of the sentinel.
      if (r && r->kind == EventKind::Access && r->paths == std::vector<fs::path>{tree.root / "a.txt"}) saw_access = true;
    }
    EXPECT_EQ(saw_access, report_access);
  }
}

TEST(RecursiveWatcher, StartFailsOnAMissingFolderOrAFile) {
  TempDir dir;
  write_file(dir.path() / "file");
  for (const auto& target : {dir.path() / "missing", dir.path() / "file"}) {
    auto started = watch_recursive(target, [](const EventResult&) {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, WatchErrorKind::NotADirectory);
    // The text must name the folder, or a user with several watches could not tell which one
    // failed.
    EXPECT_NE(started.error().message().find(target.string()), std::string::npos);
  }
}

TEST(RecursiveWatcher, QueueOverflowIsReportedAsAnError) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  limit_file >> limit;
  ASSERT_GT(limit, 0);
  // The loop below makes two writes for each of limit + 8192 rounds: 49152 writes at a limit of
  // 16384.
  if (limit > (1 << 20)) GTEST_SKIP() << "max_queued_events is too large to overflow quickly: " << limit;

  WatchedTree tree;
  write_file(tree.root / "a");
  write_file(tree.root / "b");
  fs::create_directories(tree.root / "renamed-unseen/inner");
  // The first callback holds the watcher's thread so the kernel queue fills up.
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool blocked = false;
  bool release = false;
  auto record = tree.recorder.callback();
  // The lambda refers to the gate variables and `record` above; `started` is declared after them,
  // so the watcher is stopped before they go.
  auto started = watch_recursive(tree.root, [&](const EventResult& r) {
    {
      std::unique_lock lock(gate_mutex);
      if (!release) {
        blocked = true;
        gate_changed.notify_all();
        // The time limit lets the test end when an ASSERT below returns early: destroying the
        // watcher joins this thread, and nobody would set `release` any more.
        gate_changed.wait_for(lock, kWait, [&] { return release; });
      }
    }
    record(r);
  });
  ASSERT_TRUE(started) << started.error().message();

  const int fd_a = ::open((tree.root / "a").c_str(), O_WRONLY | O_APPEND);
  const int fd_b = ::open((tree.root / "b").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd_a, 0);
  ASSERT_GE(fd_b, 0);
  // One Modify brings the watcher's thread into the gate. Only when `blocked` is seen is it
  // certain that nobody reads the queue while it is being filled.
  ASSERT_EQ(::write(fd_a, "x", 1), 1);
  {
    std::unique_lock lock(gate_mutex);
    ASSERT_TRUE(gate_changed.wait_for(lock, kWait, [&] { return blocked; }));
  }
  // Alternating files keeps the kernel from merging identical neighbours.
  for (long i = 0; i < limit + 8192; ++i) {
    ASSERT_EQ(::write(fd_a, "x", 1), 1);
    ASSERT_EQ(::write(fd_b, "x", 1), 1);
  }
  ::close(fd_a);
  ::close(fd_b);
  // The queue is full: the kernel drops these events.
  fs::create_directories(tree.root / "made-unseen/inner");
  // With this rename lost, the watcher's table goes on naming renamed-unseen until the tree is
  // watched again.
  fs::rename(tree.root / "renamed-unseen", tree.root / "renamed-now");
  {
    // Set under the lock, so the change cannot fall between the waiter's check and its sleep and
    // be missed.
    std::lock_guard lock(gate_mutex);
    release = true;
  }
  gate_changed.notify_all();
  EXPECT_TRUE(tree.recorder.wait_for([](const EventResult& r) {
    return !r && r.error().kind == WatchErrorKind::QueueOverflow;
  }));
  // The watch goes on after an overflow.
  write_file(tree.root / "after");
  EXPECT_TRUE(tree.recorder.wait_for_event(EventKind::Create, {tree.root / "after"}));
  // Folders that came or moved while events were lost are followed from then on.
  for (const auto& inside : {tree.root / "made-unseen/inner/f", tree.root / "renamed-now/inner/f"}) {
    // The tree is watched again before the overflow error goes out, so both folders have watches
    // under their present names by now. That pass reports no Create for them, which is why the
    // test looks for a file made inside.
    write_file(inside);
    EXPECT_TRUE(tree.recorder.wait_for_event(EventKind::Create, {inside})) << inside;
  }
}

TEST(RecursiveWatcher, NoCallbackRunsAfterTheWatcherIsDestroyed) {
  WatchedTree tree;
  tree.start();
  write_file(tree.root / "before");
  // Shows that events do arrive, so that the silence after the stop means something.
  ASSERT_TRUE(tree.recorder.wait_for_event(EventKind::Create, {tree.root / "before"}));
  tree.watcher.reset();
  // Taken after reset() has joined the thread; events still queued at that moment are not
  // delivered, so the number is final.
  const auto count = tree.recorder.snapshot().size();
  for (int i = 0; i < 20; ++i) write_file(tree.root / ("after-" + std::to_string(i)));
  // Gives a callback that wrongly still runs the time to show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tree.recorder.snapshot().size(), count);
}

using vossel::testing::FewDescriptors;

// A folder the watcher could not list for want of descriptors is listed
// again once they are back: what is made below it is then reported.
TEST(RecursiveWatcher, AFolderListedWhileDescriptorsRanOutIsWatchedOnceTheyAreBack) {
  struct Case {
    const char* name;
    bool at_start;  // the folder is there when the watch starts; else it is moved in later
  };
  for (const Case c : {Case{"moved in", false}, Case{"there at the start", true}}) {
    SCOPED_TRACE(c.name);
    WatchedTree tree;
    const fs::path inner = tree.root / "a" / "b";
    if (c.at_start) {
      fs::create_directories(inner);
      // The inotify instance and the wake-up descriptor, and not one more.
      FewDescriptors few(2);
      // Both descriptors are used up when the root is to be listed, so the listing fails. The
      // start still succeeds and the root is noted for another listing; `a` and `b` have no watch
      // until then.
      tree.start();
    } else {
      tree.start();
      fs::create_directories(tree.outside / "a" / "b");
      FewDescriptors few(0);
      fs::rename(tree.outside / "a", tree.root / "a");
      // This Rename goes out after the attempt to list `a`, so waiting for it keeps the shortage
      // in place until that attempt has failed. The watch on `a` itself needs no descriptor of its
      // own.
      ASSERT_TRUE(tree.recorder.wait_for_event(EventKind::Rename, {tree.root / "a"}));
    }
    // Checked here because a failed ASSERT inside start() does not end this test.
    ASSERT_TRUE(tree.watcher);
    write_file(inner / "f");
    // `b` may have no watch yet when the file is made. The repeated listing, due 250 ms after the
    // failed one, then adds that watch, lists `b` and reports the file as Create.
    EXPECT_TRUE(tree.recorder.wait_for_event(EventKind::Create, {inner / "f"}));
    // Watched, not only found by the listing: a later change is reported too.
    write_file(inner / "g");
    EXPECT_TRUE(tree.recorder.wait_for_event(EventKind::Create, {inner / "g"}));
  }
}

}  // namespace
}  // namespace tw2::file_events
