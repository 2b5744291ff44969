// An opened Vossel project's own tasks on a working copy of N files (in N/20
// folders, one of them changed), through the service library as the bridge
// runs them:
//   open      the service opened (`open_vossel_service`) and its background
//             load started, to the first publication of the changes slot;
//             without a snapshot (the tree loads at the opening) and with the
//             snapshot the previous close left (warm: the program's usual
//             opening);
//   watcher   one file rewritten and its event handed to the watcher refresh
//             (`refresh_after_fs_events`, the routine the file watcher calls
//             per batch), to the changes slot published; and, alternating
//             with it, the full scanning changes load the refresh ran before
//             it read only the batch's scopes.
// Each against `git status --porcelain` of the same tree in a git working
// copy, for scale. Targets: open under 1 s warm, watcher under 100 ms.
// Every round waits out the stores the previous round's calls kept open.
//
//   vossel_open_watcher_bench [--files=N (100000)] [--rounds=R] [--part=open|watcher (both)]

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "bench_support.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/store_retention.hpp"
#include "tw2/vossel_service/changes_load.hpp"
#include "tw2/vossel_service/project_opener.hpp"
#include "tw2/vossel_service/vossel_snapshot.hpp"
#include "vossel/client/call.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/globals.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/client/storage.hpp"
#include "vossel/testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace client = ::vossel::client;
namespace vs = tw2::vossel_service;

std::string content_of(int i, int version) {
  char text[48];
  std::snprintf(text, sizeof text, "file %07d version %02d\n", i, version);
  return text;
}

fs::path file_of(const fs::path& root, int i) {
  return root / ("d" + std::to_string(i / 20)) / ("f" + std::to_string(i) + ".txt");
}

void write_tree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    if (i % 20 == 0) fs::create_directories(file_of(root, i).parent_path());
    ::vossel::testing::write_file(file_of(root, i), content_of(i, 0));
  }
}

bool engine_ok(client::VosselCall call) { return call.wait() == 0; }

// A committed Vossel working copy of the tree, made offline.
bool make_working_copy(const fs::path& root) {
  client::VosselGlobals globals = client::globals_for(root.string(), "bench");
  globals.local = 1;
  client::EventLog log;
  return engine_ok(client::repository::create(globals, client::repository::VosselRepositoryCreateArgs{}, log.callback())) &&
         engine_ok(client::file::stage(globals, client::file::VosselFileStageArgs{{root.string()}, 1, 0}, log.callback())) &&
         engine_ok(client::revision::commit(globals, client::revision::VosselRevisionCommitArgs{.message = "bench"},
                                            log.callback()));
}

template <class T>
T run_here(asio::awaitable<T> work) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return done.get();
}

// The first publication of the changes slot after `arm`.
class ChangesPublished {
 public:
  vs::SlicePublisher publisher() {
    return [this](vs::SliceKind kind) {
      if (kind != vs::SliceKind::Changes) return;
      std::lock_guard lock(mutex_);
      if (!at_) at_ = std::chrono::steady_clock::now();
      done_.notify_all();
    };
  }
  void arm() {
    std::lock_guard lock(mutex_);
    at_.reset();
  }
  std::optional<std::chrono::steady_clock::time_point> wait() {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, std::chrono::minutes(5), [&] { return at_.has_value(); });
    return at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<std::chrono::steady_clock::time_point> at_;
};

void wait_out_store_retention() {
  std::this_thread::sleep_for(tw2::vossel::kFlowStoreRetention + std::chrono::milliseconds(500));
}

// One opening to its first changes slot; the tasks are stopped afterwards,
// outside the measured time.
bench::Run open_once(const fs::path& root, const fs::path& data_dir, const tw2::vcs::ProjectId& project) {
  bench::Run run;
  ChangesPublished changes;
  std::optional<vs::OpenedVosselService> opened;
  std::unique_ptr<vs::VosselProjectTasks> tasks;
  std::chrono::steady_clock::time_point start;
  run = bench::time_in_process([&] {
    start = std::chrono::steady_clock::now();
    vs::VosselServiceOpening opening;
    opening.root = root;
    opening.data_dir = data_dir;
    opening.project = project;
    auto made = run_here(vs::open_vossel_service(std::move(opening)));
    if (!made) {
      std::fprintf(stderr, "open: %s\n", made.error().c_str());
      return false;
    }
    opened = std::move(*made);
    tasks = std::make_unique<vs::VosselProjectTasks>(*opened, changes.publisher());
    tasks->start_background_loads();
    return changes.wait().has_value();
  });
  if (auto at = changes.wait()) run.wall = std::chrono::duration<double>(*at - start).count();
  tasks.reset();
  if (opened && !data_dir.empty()) {
    if (auto saved = vs::save_vossel_snapshot(opened->service->state(), data_dir, project); !saved) {
      std::fprintf(stderr, "snapshot: %s\n", saved.error().c_str());
      run.ok = false;
    }
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = std::stoi(bench::take_flag(argc, argv, "files").value_or("100000"));
  const int rounds = bench::take_rounds(argc, argv);
  const std::string part = bench::take_flag(argc, argv, "part").value_or("both");
  const fs::path work = bench::make_work_dir("tw2-vossel-open-watcher-bench");
  if (work.empty()) return 1;
  bench::use_git_lfs_config(work);
  ::setenv("VOSSEL_GLOBAL_PATH", (work / "global").c_str(), 1);
  tw2::vossel::set_machine_offline_for_testing(true);
  const fs::path ours = work / "ours";
  const fs::path theirs = work / "git";
  write_tree(ours, files);
  write_tree(theirs, files);
  if (!make_working_copy(ours)) return 1;
  if (!bench::git(theirs, {"init", "-q"}) || !bench::git(theirs, {"add", "-A"}) ||
      !bench::git(theirs, {"commit", "-q", "-m", "bench"}))
    return 1;
  ::vossel::testing::write_file(file_of(ours, 1), content_of(1, 1));
  ::vossel::testing::write_file(file_of(theirs, 1), content_of(1, 1));
  bench::print_machine_load("before");
  auto git_status = [&] { return bench::time_children([&] { return bench::git(theirs, {"status", "--porcelain"}); }); };

  int status = 0;
  tw2::vcs::ProjectId project;
  project.bytes.fill(0x5a);
  const fs::path data_dir = work / "data";
  for (const bool warm : {false, true}) {
    if (part == "watcher") break;
    // The warm rounds open from the snapshot the round before them saved.
    if (warm) (void)open_once(ours, data_dir, project);
    std::vector<bench::Pair> pairs;
    for (int round = 0; round < rounds; ++round) {
      wait_out_store_retention();
      bench::Pair p;
      p.baseline = git_status();
      p.engine = open_once(ours, warm ? data_dir : fs::path(), project);
      pairs.push_back(p);
      if (!p.engine.ok || !p.baseline.ok) break;
    }
    bench::report_pairs(std::to_string(files), warm ? "open to changes (snapshot)" : "open to changes (no snapshot)",
                        pairs, false);
    status |= pairs.empty() || !pairs.back().engine.ok ? 1 : 0;
  }

  // The watcher: one project open for every round; its initial load done.
  if (part != "open") {
    vs::VosselServiceOpening opening;
    opening.root = ours;
    auto made = run_here(vs::open_vossel_service(std::move(opening)));
    if (!made) return 1;
    vs::OpenedVosselService opened = std::move(*made);
    ChangesPublished changes;
    {
      vs::VosselProjectTasks tasks(opened, changes.publisher());
      tasks.start_background_loads();
      if (!changes.wait()) return 1;
    }
    auto gate = std::make_shared<vs::BranchLoadGate>();
    // One file rewritten and its changes slot refreshed, either by the
    // watcher refresh (`scoped`) or by the full scanning changes load that
    // the refresh ran before it read only the batch's scopes.
    int next_file = 2;
    auto refresh_once = [&](bool scoped) {
      const int i = next_file++;
      ::vossel::testing::write_file(file_of(ours, i), content_of(i, 1));
      changes.arm();
      std::chrono::steady_clock::time_point start;
      bench::Run run = bench::time_in_process([&] {
        start = std::chrono::steady_clock::now();
        if (scoped) {
          run_here(vs::refresh_after_fs_events(opened.service, opened.providers, gate,
                                               vs::WatcherBatch{{file_of(ours, i)}, false}, changes.publisher()));
        } else {
          auto loaded = run_here(vs::load_changes(*opened.service, *opened.providers, true));
          if (!loaded) return false;
          changes.publisher()(vs::SliceKind::Changes);
        }
        return changes.wait().has_value();
      });
      if (auto at = changes.wait()) run.wall = std::chrono::duration<double>(*at - start).count();
      return run;
    };
    std::vector<bench::Pair> pairs, against_full;
    for (int round = 0; round < rounds; ++round) {
      wait_out_store_retention();
      bench::Pair p, q;
      p.baseline = git_status();
      // Alternating which side goes first.
      if (round % 2 == 0) {
        q.baseline = refresh_once(false);
        wait_out_store_retention();
        q.engine = refresh_once(true);
      } else {
        q.engine = refresh_once(true);
        wait_out_store_retention();
        q.baseline = refresh_once(false);
      }
      p.engine = q.engine;
      pairs.push_back(p);
      against_full.push_back(q);
      if (!p.engine.ok || !p.baseline.ok || !q.baseline.ok) break;
    }
    bench::report_pairs(std::to_string(files), "watcher refresh of one file", pairs, false);
    bench::report_pairs(std::to_string(files), "watcher refresh (scoped) against a full changes load", against_full,
                        false);
    status |= pairs.empty() || !pairs.back().engine.ok || !against_full.back().baseline.ok ? 1 : 0;
  }
  bench::print_machine_load("after");
  client::storage::close_all_storage_handles();
  bench::remove_work_dir(work);
  return status;
}
