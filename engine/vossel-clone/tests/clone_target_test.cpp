#include "vossel/clone/clone_target.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "repository_fixture.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/repository/call_cancellation.hpp"
#include "vossel/repository/file_probe.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::clone {
namespace {

namespace fs = std::filesystem;
using repository::SharedRepository;
using repository::test::RepositoryCall;

// A repository whose one commit holds "dir/a.txt" ("alpha", executable) and
// "b.txt" ("bravo"); the targets are written into another folder.
struct CloneTargets : ::testing::Test {
  RepositoryCall call;
  fs::path work = call.dir / "work";
  fs::path target = call.dir / "target";
  state::Node a_node, b_node;

  void SetUp() override {
    fs::create_directories(work / "dir");
    fs::create_directories(target);
    ASSERT_TRUE(call.create(work).ok());
    vossel::testing::write_file(work / "dir" / "a.txt", "alpha");
    ::chmod((work / "dir" / "a.txt").c_str(), 0755);
    vossel::testing::write_file(work / "b.txt", "bravo");
    auto staged = call.run(file::stage(work, file::VosselFileStageArgs{{work.string()}, 1, 0}));
    ASSERT_EQ(staged.code, 0);
    error_set::free_error_record(staged);
    auto nodes = call.with_repository<std::vector<state::Node>>(
        work, [](SharedRepository repo) -> asio::awaitable<std::vector<state::Node>> {
          commit::CommitRequest request;
          request.message = "m";
          auto committed = co_await commit::run_commit_in_filesystem_operation(
              repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions)));
          if (!committed) co_return std::vector<state::Node>{};
          auto opened = co_await state::open_state_header(*repo->access, *committed);
          if (!opened) co_return std::vector<state::Node>{};
          const auto open_link = state::local_store_link_opener(repo->record->stores.immutable);
          std::vector<state::Node> out;
          for (const char* path : {"dir/a.txt", "b.txt"}) {
            auto found = co_await state::find_node_by_path(**opened, *repo->access, path, open_link);
            if (!found) co_return std::vector<state::Node>{};
            auto node = co_await state::read_state_node(**opened, *repo->access, found->node);
            if (!node) co_return std::vector<state::Node>{};
            out.push_back(*node);
          }
          co_return out;
        });
    ASSERT_EQ(nodes.size(), 2u);
    a_node = nodes[0];
    b_node = nodes[1];
  }

  // Runs the task for `path` with `node` into the target folder.
  CloneResult<std::optional<std::uint64_t>> materialise(const std::string& path, const state::Node& node,
                                                        std::shared_ptr<CloneProgress> progress,
                                                        bool keep_existing = false,
                                                        std::function<state_data::ContentComparer(
                                                            state_data::ContentComparer)> wrap_compare = {}) {
    return call.with_repository<CloneResult<std::optional<std::uint64_t>>>(
        work,
        [&](SharedRepository repo) -> asio::awaitable<CloneResult<std::optional<std::uint64_t>>> {
          working_copy::OsFilesystemProvider provider(target.string());
          auto operation = co_await provider.start_filesystem_operation();
          if (!operation) co_return std::unexpected(CloneError(std::move(operation).error()));
          CloneFileTask task;
          task.path = path::vossel_path_value_from_str(path);
          task.node = node;
          task.operation = *operation;
          task.key_form.repository_id = repo->id();
          task.store = read::ReadContext{.store = repo->record->stores.immutable,
                                         .partition = repo->id(),
                                         .settings = {},
                                         .peer = nullptr,
                                         .retry = {}};
          task.probe = std::make_shared<state_data::FileProbe>();
          task.probe->records = repository::modified_time_repository_of(*repo);
          write::StoredContentSource source;
          source.store = repo->record->stores.immutable;
          source.partition = repo->id();
          task.probe->compare = state_data::stored_content_comparer(source, target);
          if (wrap_compare) task.probe->compare = wrap_compare(std::move(task.probe->compare));
          task.keep_existing = keep_existing;
          task.progress = progress;
          progress->files_queued.fetch_add(1);
          progress->files_in_flight.fetch_add(1);
          auto out = co_await check_clone_target_files(std::move(task));
          (void)co_await working_copy::finish_filesystem_operation(*operation);
          co_return out;
        },
        repository::AccessMode::Read);
  }
};

TEST_F(CloneTargets, AnEmptyTargetGetsTheContentAndEachNewFolderOnce) {
  auto progress = std::make_shared<CloneProgress>();
  ASSERT_TRUE(materialise("dir/a.txt", a_node, progress));
  ASSERT_TRUE(materialise("b.txt", b_node, progress));
  EXPECT_EQ(vossel::testing::read_file(target / "dir" / "a.txt"), "alpha");
  EXPECT_EQ(vossel::testing::read_file(target / "b.txt"), "bravo");
  EXPECT_NE(fs::status(target / "dir" / "a.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(progress->files_done, 2u);
  EXPECT_EQ(progress->bytes_written, 10u);
  EXPECT_EQ(progress->files_in_flight, 0u);
  EXPECT_TRUE(progress->parent_created(parent_folder_key("dir")));

  // The same files again are identical: left alone and counted unchanged.
  auto again = std::make_shared<CloneProgress>();
  ASSERT_TRUE(materialise("dir/a.txt", a_node, again));
  EXPECT_EQ(again->files_unchanged, 1u);
  EXPECT_EQ(again->files_done, 1u);
  EXPECT_EQ(again->bytes_written, 0u);
}

TEST_F(CloneTargets, WhatStandsInTheWayAsATable) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    bool force;
    bool dry_run;
    bool ok;
    std::string message;
    std::string content_after;  // of the target path; "<dir>" for a folder, "<link>" for a link
  };
  const std::string refused = "File already exist in file system: b.txt";
  const std::vector<Case> cases = {
      {"other content", [](const fs::path& p) { vossel::testing::write_file(p, "other!"); }, false, false, false,
       refused, "other!"},
      {"other content, forced", [](const fs::path& p) { vossel::testing::write_file(p, "other!"); }, true, false, true,
       "", "bravo"},
      {"other content, forced dry run", [](const fs::path& p) { vossel::testing::write_file(p, "other!"); }, true, true,
       true, "", "other!"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inner"); }, false, false, false, refused,
       "<dir>"},
      {"a folder, forced", [](const fs::path& p) { fs::create_directories(p / "inner"); }, true, false, true, "",
       "bravo"},
      {"a link", [&](const fs::path& p) { fs::create_symlink(work / "b.txt", p); }, false, false, false, refused,
       "<link>"},
      {"a link, forced", [&](const fs::path& p) { fs::create_symlink(work / "b.txt", p); }, true, false, true, "",
       "bravo"},
  };
  for (const Case& c : cases) {
    fs::remove_all(target);
    fs::create_directories(target);
    c.prepare(target / "b.txt");
    call.call.context->filter_bypass = c.force;
    call.call.context->dry_run = c.dry_run;
    vossel::testing::LogCapture log(base::kLogInfo);
    auto progress = std::make_shared<CloneProgress>();
    auto out = materialise("b.txt", b_node, progress);
    call.call.context->filter_bypass = false;
    call.call.context->dry_run = false;
    EXPECT_EQ(out.has_value(), c.ok) << c.name;
    if (!out) {
      EXPECT_EQ(out.error().display(), c.message) << c.name;
      EXPECT_EQ(log.count("5 File already exist in file system and not identical b.txt"), 1u) << c.name;
    } else if (c.force) {
      EXPECT_EQ(progress->files_replaced, 1u) << c.name;
      EXPECT_EQ(progress->files_done, 1u) << c.name;
    }
    const fs::path p = target / "b.txt";
    const std::string seen = fs::is_symlink(p) ? "<link>" : fs::is_directory(p) ? "<dir>" : vossel::testing::read_file(p);
    EXPECT_EQ(seen, c.content_after) << c.name;
  }
}

// The file system's clock as a freshly written file shows it, in milliseconds.
std::uint64_t file_system_now(const fs::path& scratch) {
  vossel::testing::write_file(scratch, "t");
  struct stat info {};
  if (::stat(scratch.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

void set_file_time(const fs::path& file, std::uint64_t millis) {
  const timespec at{static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1'000'000};
  const timespec both[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), both, 0), 0);
}

// A same-size save that lands right after the comparison read the identical
// target, in the clock tick of the time read before, keeps that time. The tick
// is over when the record would be made, and the record would pass the
// user's bytes as the cloned ones. The tick is set a little ahead of the clock
// so that it stands for "now" however fast the task runs; with and without
// force, which compares without asking for a record.
TEST_F(CloneTargets, ASaveInTheTickOfTheComparisonGetsNoRecord) {
  const fs::path file = target / "b.txt";
  const fs::path scratch = call.dir / "clock";
  for (const bool force : {false, true}) {
    vossel::testing::write_file(file, "bravo");
    const std::uint64_t tick = file_system_now(scratch) + 250;
    set_file_time(file, tick);
    auto saves_after_reading = [&](state_data::ContentComparer real) -> state_data::ContentComparer {
      return [&, real](const state::Node& node,
                       const state::PathValue& path)
                       -> asio::awaitable<state::StateResult<state_data::ContentComparison>> {
        auto compared = co_await real(node, path);
        vossel::testing::write_file(file, "BRAVO");
        set_file_time(file, tick);
        // Waits on the clock itself: the task goes on once the tick is over.
        for (int i = 0; i < 100000 && file_system_now(scratch) <= tick; ++i) std::this_thread::yield();
        co_return compared;
      };
    };
    call.call.context->filter_bypass = force;
    auto progress = std::make_shared<CloneProgress>();
    auto out = materialise("b.txt", b_node, progress, false, saves_after_reading);
    call.call.context->filter_bypass = false;
    ASSERT_TRUE(out) << force << ": " << out.error().display();
    EXPECT_EQ(progress->files_unchanged, 1u) << force;
    EXPECT_FALSE(*out) << force << ": a record of " << out->value_or(0);
    EXPECT_EQ(vossel::testing::read_file(file), "BRAVO") << force;
  }
}

TEST_F(CloneTargets, AStatusThatCannotBeReadFailsTheFile) {
  // A parent that is a link to itself: the target's status fails with a
  // loop, which is not "not found".
  fs::create_symlink("dir", target / "dir");
  auto progress = std::make_shared<CloneProgress>();
  auto looped = materialise("dir/a.txt", a_node, progress);
  ASSERT_FALSE(looped);
  EXPECT_TRUE(vossel::testing::has_context(looped.error(), "Failed to read the target dir/a.txt"));
  EXPECT_TRUE(fs::is_symlink(target / "dir"));
  EXPECT_EQ(progress->files_done, 0u);
}

TEST_F(CloneTargets, AFileWhereTheParentFolderGoesFailsTheFile) {
  vossel::testing::write_file(target / "dir", "a file");
  auto progress = std::make_shared<CloneProgress>();
  auto blocked = materialise("dir/a.txt", a_node, progress);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(vossel::testing::has_context(blocked.error(), "Failed to create directory dir as parent of dir/a.txt"));
  EXPECT_EQ(vossel::testing::read_file(target / "dir"), "a file");
}

TEST_F(CloneTargets, AForcedCloneDeletesNothingBelowALinkedFolder) {
  // "dir" leads out of the target folder to a file that differs from the node.
  const fs::path outside = call.dir / "outside";
  fs::create_directories(outside);
  vossel::testing::write_file(outside / "a.txt", "not alpha");
  fs::create_directory_symlink(outside, target / "dir");
  call.call.context->filter_bypass = true;
  auto progress = std::make_shared<CloneProgress>();
  auto out = materialise("dir/a.txt", a_node, progress);
  call.call.context->filter_bypass = false;
  ASSERT_FALSE(out);
  EXPECT_TRUE(vossel::testing::has_context(out.error(), "Failed to create directory dir as parent of dir/a.txt"));
  EXPECT_EQ(vossel::testing::read_file(outside / "a.txt"), "not alpha");
  EXPECT_TRUE(fs::is_symlink(target / "dir"));
  EXPECT_EQ(progress->files_replaced, 0u);
  EXPECT_EQ(progress->files_done, 0u);
}

// Counts the forced clone's failed deletes and cancels the call at the first:
// the cancellation arrives between two attempts, as the log line and the wait
// run in one handler.
struct CancellingSink {
  static inline std::atomic<int> failed_deletes{0};
  static inline base::CancelSource* cancel = nullptr;
  static void sink(std::uint32_t, const char*, std::size_t, const char* message, std::size_t length) {
    if (!std::string_view(message, length).starts_with("Unable to delete existing file odd.: ")) return;
    if (++failed_deletes == 1 && cancel) cancel->cancel();
  }
};

// A name the disk is never asked to delete ("odd.") fails every attempt; a
// clone cancelled after the first makes no second and says it was cancelled.
TEST_F(CloneTargets, ACancelledForcedCloneStopsDeletingTheTarget) {
  struct Case {
    bool cancel;
    int attempts;
    std::string message;
  };
  const std::vector<Case> cases = {
      {false, 11, "Failed to force delete existing file odd."},
      {true, 1, std::string("Failed to force delete existing file odd.: ") + kCloneCancelledText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cancel);
    vossel::testing::write_file(target / "odd.", "other!");
    base::CancelSource source;
    repository::attach_call_cancellation(call.call.context, source.token());
    CancellingSink::failed_deletes = 0;
    CancellingSink::cancel = c.cancel ? &source : nullptr;
    const auto previous_level = base::max_log_level();
    base::set_max_log_level(base::kLogInfo);
    const auto previous_sink = base::install_vossel_log_sink(&CancellingSink::sink);
    call.call.context->filter_bypass = true;
    auto progress = std::make_shared<CloneProgress>();
    auto out = materialise("odd.", b_node, progress);
    call.call.context->filter_bypass = false;
    base::install_vossel_log_sink(previous_sink);
    base::set_max_log_level(previous_level);
    repository::attach_call_cancellation(call.call.context, base::CancelToken{});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), c.message);
    EXPECT_EQ(CancellingSink::failed_deletes.load(), c.attempts);
    EXPECT_EQ(progress->files_replaced, 0u);
    EXPECT_EQ(progress->files_done, 0u);
    EXPECT_EQ(vossel::testing::read_file(target / "odd."), "other!");
  }
}

TEST_F(CloneTargets, KeepExistingLeavesAnyTargetAlone) {
  vossel::testing::write_file(target / "b.txt", "other!");
  auto progress = std::make_shared<CloneProgress>();
  auto out = materialise("b.txt", b_node, progress, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(vossel::testing::read_file(target / "b.txt"), "other!");
  EXPECT_EQ(progress->files_done, 0u);
}

// Tasks that need the same new folder: one holds the claim to make it, the
// others wait; a holder that made it ends their waits, one that failed hands
// the claim to the next.
TEST(ParentClaims, OneTaskMakesAFolderWhileTheOthersWaitForItsOutcome) {
  // Each step runs what it made ready; poll stops the context once idle.
  asio::io_context io;
  CloneProgress progress;
  const std::uint64_t key = parent_folder_key("dir");
  enum class Got { Pending, Claim, Made };
  std::vector<Got> got(3, Got::Pending);
  std::vector<std::optional<CloneProgress::ParentClaim>> claims(3);
  for (std::size_t i = 0; i < got.size(); ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto claim = co_await progress.claim_parent(key);
          got[i] = claim ? Got::Claim : Got::Made;
          claims[i] = std::move(claim);
        },
        asio::detached);
  }
  io.restart();
  io.poll();
  EXPECT_EQ(std::count(got.begin(), got.end(), Got::Claim), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), Got::Pending), 2);

  // The holder fails: the claim passes to one of the waiters.
  const auto first = std::find(got.begin(), got.end(), Got::Claim) - got.begin();
  claims[first].reset();
  io.restart();
  io.poll();
  EXPECT_EQ(std::count(got.begin(), got.end(), Got::Claim), 2);
  EXPECT_EQ(std::count(got.begin(), got.end(), Got::Pending), 1);

  // The new holder makes the folder: the last waiter is told so.
  std::size_t second = 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] == Got::Claim && claims[i].has_value() && static_cast<std::ptrdiff_t>(i) != first) second = i;
  progress.add_created_parent(key);
  claims[second].reset();
  io.restart();
  io.poll();
  EXPECT_EQ(std::count(got.begin(), got.end(), Got::Made), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), Got::Pending), 0);

  // Once made, a claim is never handed out again.
  bool later = true;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { later = (co_await progress.claim_parent(key)).has_value(); },
      asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(later);
}

}  // namespace
}  // namespace vossel::clone
