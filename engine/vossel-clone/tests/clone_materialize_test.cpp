/*
 * Drives the step that puts a clone's files in place, without a repository or a tree walk: entries
 * are queued by hand, the queue is closed, and the result, the shared progress counters and the
 * captured log are checked. The fixture's run method does the wiring and reads the probe and
 * progress fields when it is called, so a test has to set them first. The last test instead
 * finishes a walk that has already failed and inspects the event it reports.
 */
#include "vossel/clone/clone_materialize.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "call_context.hpp"
#include "vossel/state_data/file_change_probe.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::clone {
namespace {

namespace fs = std::filesystem;

// Files queued by hand into the materializer. In a dry run nothing is read
// or written, so entries need no stored content; a folder where a file goes
// still fails that file.
struct Materializer : ::testing::Test {
  vossel::testing::TempDir dir;
  fs::path target = dir / "target";
  state::test::CallContext call;
  std::shared_ptr<CloneProgress> progress = std::make_shared<CloneProgress>();
  // Counts runs of the store_modified_times step, which is due once per call of run, even when
  // files failed.
  int stored = 0;

  void SetUp() override {
    fs::create_directories(target);
    call.context->dry_run = true;
  }

  // Stays null unless a test brings its own comparison; run passes it on to the target handles as
  // it is.
  std::shared_ptr<state_data::FileProbe> probe;

  // Queues a one-byte file entry per path and materializes them with at most `most` in flight.
  // try_send does not wait and its result is dropped, so the paths of one call must fit into
  // kFileQueueCapacity.
  CloneResult<void> run(const std::vector<std::string>& paths, std::size_t most = clone_file_task_limit()) {
    // The coroutine reaches its captures through this temporary lambda, which lives until call.run
    // has returned because both belong to one full expression.
    return call.run([&]() -> asio::awaitable<CloneResult<void>> {
      working_copy::OsFilesystemProvider provider(target.string());
      auto operation = co_await provider.start_filesystem_operation();
      if (!operation) co_return std::unexpected(CloneError(std::move(operation).error()));
      auto handles = std::make_shared<CloneTargetHandles>();
      handles->operation = *operation;
      handles->probe = probe;
      auto [files, queue] = storage::make_bounded_channel<CloneFileEntry>(kFileQueueCapacity);
      for (const auto& p : paths) {
        state::Node node;
        node.flags = state::node_flags::File;
        node.size = 1;
        (void)files.try_send(CloneFileEntry{path::vossel_path_value_from_str(p), node, {}});
      }
      // Dropping the sender is what ends the queue; while it is held, the consumer cannot tell
      // that no more files will come.
      files.reset();
      MaterializeInputs in;
      in.files = std::move(queue);
      in.target = handles;
      in.progress = progress;
      in.most_in_flight = most;
      in.store_modified_times = [this](CloneResultCollector&) -> asio::awaitable<void> {
        ++stored;
        co_return;
      };
      // The outcome is kept instead of returned at once, so that the filesystem operation is
      // finished after a failure too.
      CloneResult<void> out = co_await materialize_cloned_content(std::move(in));
      (void)co_await working_copy::finish_filesystem_operation(*operation);
      co_return out;
    }());
  }
};

TEST_F(Materializer, AnEmptyQueueSucceedsAndStoresOnce) {
  auto out = run({});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(progress->file_inflight->available(), 0u);
}

TEST_F(Materializer, TheGrantFollowsTheBacklogWhileTheWalkRunsAndTheMostOnceItEnded) {
  struct Case {
    bool done;
    std::size_t most;
    std::size_t granted;
  };
  // Five files are queued each time. While the walk is not done, a limit of 10,000 grants 105 and
  // a limit of 3 caps the grant at 3; once done is set, the full 1,000 is granted although only
  // five files exist.
  for (const Case c : {Case{false, 10'000, 4 + 101}, Case{false, 3, 3}, Case{true, 1'000, 1'000}}) {
    progress = std::make_shared<CloneProgress>();
    progress->done = c.done;
    auto out = run({"a", "b", "c", "d", "e"}, c.most);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(progress->file_inflight->available(), c.granted) << c.done << " " << c.most;
    EXPECT_EQ(progress->files_done, 5u);
    EXPECT_EQ(progress->files_in_flight, 0u);
  }
}

TEST_F(Materializer, EveryFileIsTriedAndTheFirstFailureReturned) {
  fs::create_directories(target / "b");
  fs::create_directories(target / "d");
  vossel::testing::LogCapture log(base::kLogError);
  // One file at a time keeps the queue's order, so "b" is sure to fail before "d" and its error is
  // the one returned.
  auto out = run({"a", "b", "c", "d", "e"}, 1);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "File already exist in file system: b");
  EXPECT_EQ(log.count("Clone could not materialize content: File already exist in file system: "), 2u);
  // These are a, c and e: a failure neither stops the later files nor counts as done.
  EXPECT_EQ(progress->files_done, 3u);
  EXPECT_EQ(stored, 1);
}

TEST_F(Materializer, AFileTaskThatThrowsIsARecursionTaskFailure) {
  // Replacing files forced: the existing one goes straight to the comparison,
  // which throws inside the file's task.
  call.context->filter_bypass = true;
  { std::ofstream(target / "a") << "x"; }
  probe = std::make_shared<state_data::FileProbe>();
  probe->compare = [](const state::Node&, const state::PathValue&)
      -> asio::awaitable<state::StateResult<state_data::ContentComparison>> {
    // The co_return below is never reached but makes this lambda a coroutine, so the exception is
    // raised when the comparison is awaited and not when it is called.
    throw std::runtime_error("comparer broke");
    co_return std::unexpected(state::internal_error("unreachable"));
  };
  vossel::testing::LogCapture log(base::kLogError);
  auto out = run({"a", "b"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Recursion task failed");
  EXPECT_EQ(log.count("comparer broke"), 1u);
  EXPECT_EQ(progress->files_done, 1u);
}

TEST_F(Materializer, TheFinalReportCarriesDoneAndTheCountersInOrder) {
  // Each counter gets a different value, so that two swapped fields in the report would show.
  progress->files_done = 1;
  progress->files_unchanged = 2;
  progress->files_replaced = 3;
  progress->files_queued = 4;
  progress->files_in_flight = 5;
  progress->bytes_written = 7;
  progress->bytes_queued = 8;
  auto walked = call.run([&]() -> asio::awaitable<CloneResult<void>> {
    auto executor = co_await asio::this_coro::executor;
    auto walk = new_clone_tree_walk(executor, nullptr, nullptr, nullptr, CountMode{});
    fail_clone_tree_walk(*walk, CloneError::internal("walk failed"));
    CloneResult<void> out = co_await finish_clone_walk_with_progress(walk, progress);
    co_return out;
  }());
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().display(), "walk failed");
  const auto events = call.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, kCloneProgressEvent);
  const auto* counters = events[0].payload_as<CloneProgressCounters>();
  ASSERT_NE(counters, nullptr);
  // The sixth field is compared with itself and so accepts any value. The closing 1 is the done
  // flag, which the test never sets: finishing the walk does, even though the walk failed.
  EXPECT_EQ(*counters, (CloneProgressCounters{1, 2, 3, 4, 5, counters->content_reads_in_flight, 7, 8, 1}));
}

}  // namespace
}  // namespace vossel::clone
