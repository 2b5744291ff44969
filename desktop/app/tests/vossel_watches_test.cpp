// The file watcher of an open Vossel project: what the project's service
// writes into the working copy itself never reaches a refresh, not even once
// its writes are over; what another program writes does.
#include "../src/vossel_watches.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tw2/commands/testing/fake_vossel.hpp"
#include "tw2/testing/inotify_watches.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace tw2::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A service whose own working-copy writes run while `writing` is not zero.
struct WritingService final : commands::testing::FakeVosselService {
  std::shared_ptr<std::atomic<std::size_t>> writing = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<const std::atomic<std::size_t>> watch_suppression() const override { return writing; }
};

struct Refreshes {
  std::mutex mutex;  // guards batches
  std::condition_variable arrived;
  std::vector<vcs::WatchBatch> batches;

  void add(const vcs::WatchBatch& batch) {
    {
      std::lock_guard lock(mutex);
      batches.push_back(batch);
    }
    arrived.notify_all();
  }
  std::optional<vcs::WatchBatch> first() {
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, 30s, [&] { return !batches.empty(); })) return std::nullopt;
    return batches.front();
  }
};

TEST(VosselProjectWatches, TheServicesOwnWritesNeverReachARefresh) {
  // The same project opened again (a relink to its own folder) comes with a
  // new service: its writes are the ones to keep quiet.
  for (const bool opened_again : {false, true}) {
    SCOPED_TRACE(opened_again ? "opened again" : "opened once");
    vossel::testing::TempDir dir;
    const fs::path root = dir.path() / "project";
    fs::create_directories(root / ".vossel");
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    Refreshes refreshes;
    auto service = std::make_shared<WritingService>();
    {
      VosselProjectWatches watches(
          io.get_executor(), [](std::function<void()> task) { task(); },
          [&](const std::string& id, const vcs::WatchBatch& batch) {
            EXPECT_EQ(id, "p");
            refreshes.add(batch);
          });
      commands::OpenProject project;
      project.id = "p";
      project.root = root;
      project.kind = commands::ProjectKind::Vossel;
      project.vossel = opened_again ? std::make_shared<WritingService>() : service;
      watches.watch(project);
      if (opened_again) {
        project.vossel = service;
        watches.watch(project);
      }

      service->writing->store(1);
      std::ofstream(root / "own.txt") << "own";
      // Once the watcher watches a folder made after the write, it has read
      // the write's events, however late its thread ran.
      fs::create_directory(root / "after-own-write");
      EXPECT_TRUE(tw2::testing::wait_until_watched_by_every_watcher_of(root, root / "after-own-write", 30s));
      service->writing->store(0);
      // Another program's write after that: its refresh is the first one (the
      // own write's would have come with it or before it).
      std::ofstream(root / "theirs.txt") << "theirs";
      auto first = refreshes.first();
      // No ASSERT: the runner thread must still be joined below.
      EXPECT_TRUE(first) << "no refresh for another program's write";
      if (first) {
        EXPECT_EQ(first->changed.paths, std::set<fs::path>{fs::canonical(root) / "theirs.txt"});
      }
    }
    work.reset();
    io.stop();
    runner.join();
  }
}

}  // namespace
}  // namespace tw2::desktop
