/*
 * Tests the clone tree walk, its materializer, the count walk and the subtree size task against
 * real temporary folders and stores. `CloneWalks` commits a small working copy and writes the tree
 * into a second folder, so folders, files, progress counters and events are checked end to end.
 * `BlockWalks` builds trees node by node, can damage single nodes, and reads the file queue itself
 * where the materializer would. In both, the walk must be waited for and then released before the
 * reader of the queue can come to its end. The last test races a failure on a second thread
 * against the waiter.
 */
#include "vossel/clone/clone_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <map>
#include <thread>

#include "call_context.hpp"
#include "repository_fixture.hpp"
#include "tree_builder.hpp"
#include "vossel/clone/clone_materialize.hpp"
#include "vossel/clone/clone_size.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/filter/filter_rule_set.hpp"
#include "vossel/repository/file_probe.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::clone {
namespace {

namespace fs = std::filesystem;
using repository::SharedRepository;
using repository::test::RepositoryCall;

// Runs the walk over `tree` and the materializer into `operation`; the
// walk's error first, else the materializer's.
asio::awaitable<CloneResult<void>> walk_and_materialize(state::SharedState tree,
                                                        std::shared_ptr<const state::StoreAccess> access,
                                                        std::shared_ptr<CloneTargetHandles> target,
                                                        std::shared_ptr<CloneProgress> progress,
                                                        std::shared_ptr<const filter::RepositoryFilter> filter = nullptr) {
  auto executor = co_await asio::this_coro::executor;
  auto [files, queue] = storage::make_bounded_channel<CloneFileEntry>(kFileQueueCapacity);
  // `files` is the sending end of the channel and moves into the walk, while `queue`, the
  // receiving end, goes to the materializer. The two sides share only the channel, `target` and
  // `progress`.
  auto walk = new_clone_tree_walk(executor, tree, access, filter, CloneMode{target, progress, std::move(files)});
  auto submitted = co_await submit_clone_walk_root(walk);
  if (!submitted) co_return submitted;
  MaterializeInputs in;
  in.files = std::move(queue);
  in.target = target;
  in.progress = progress;
  state::TaskGroup<CloneResult<void>> writer(executor);
  // The writer starts before the walk is awaited because the channel is bounded: a tree with more
  // files than the capacity needs a reader while the walk is still queueing.
  writer.spawn(materialize_cloned_content(std::move(in)));
  CloneResult<void> walked = co_await finish_clone_walk_with_progress(walk, progress);
  // Drops this function's hold on the walk and with it the sending end of the channel. The
  // materializer reads until the channel ends, so awaiting the writer first could wait forever.
  walk.reset();
  // The writer is awaited before `walked` is looked at, so a failed walk still lets the files
  // already queued reach the disk. `AFileWhereAFolderGoesFailsThatFolder` relies on this when it
  // reads top.txt.
  auto written = co_await writer.next();
  if (!walked) co_return walked;
  co_return std::move(**written);
}

// A committed tree three folders deep; walks are written into `target`.
struct CloneWalks : ::testing::Test {
  // Must stay the first member: `work` and `target` are initialised from `call.dir`, and members
  // are initialised in the order of their declaration.
  RepositoryCall call;
  fs::path work = call.dir / "work";
  fs::path target = call.dir / "target";

  void SetUp() override {
    fs::create_directories(work / "a" / "b" / "c");
    fs::create_directories(work / "empty" / "inner");
    fs::create_directories(target);
    ASSERT_TRUE(call.create(work).ok());
    vossel::testing::write_file(work / "top.txt", "top");
    vossel::testing::write_file(work / "a" / "one.txt", "one\n");
    // The length is given because the leading zero byte would otherwise end the string at once.
    // The literal holds seven characters, so the eighth byte is its terminating zero; the byte
    // total in the first test counts all eight.
    vossel::testing::write_file(work / "a" / "b" / "two.bin", std::string("\0\x01\xff two", 8));
    vossel::testing::write_file(work / "a" / "b" / "c" / "three.txt", std::string(70'000, 'x'));
    // Thirty files n0 to n29, each holding its own number: ten of one byte and twenty of two, 50
    // bytes in all. With the four files above that makes the 34 files the counters are checked
    // against.
    for (int i = 0; i < 30; ++i) vossel::testing::write_file(work / "a" / ("n" + std::to_string(i)), std::to_string(i));
    auto staged = call.run(file::stage(work, file::VosselFileStageArgs{{work.string()}, 1, 0}));
    ASSERT_EQ(staged.code, 0);
    error_set::free_error_record(staged);
  }

  // Commits what is staged and clones the committed state's tree into the target.
  CloneResult<void> walk(std::shared_ptr<CloneProgress> progress, state::LinkOpener open_link = {}) {
    // Two file-system operations follow one another here. The commit runs in its own over `work`;
    // the clone then opens a second one on `target`, so the tree is read from the store and not
    // copied from the working copy.
    return call.with_repository<CloneResult<void>>(work, [&](SharedRepository repo) -> asio::awaitable<CloneResult<void>> {
      commit::CommitRequest request;
      request.message = "m";
      auto committed = co_await commit::run_commit_in_filesystem_operation(
          repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions)));
      if (!committed) co_return std::unexpected(CloneError::internal("commit failed"));
      auto opened = co_await state::open_state_header(*repo->access, *committed);
      if (!opened) co_return std::unexpected(CloneError(std::move(opened).error()));
      working_copy::OsFilesystemProvider provider(target.string());
      auto operation = co_await provider.start_filesystem_operation();
      if (!operation) co_return std::unexpected(CloneError(std::move(operation).error()));
      auto handles = std::make_shared<CloneTargetHandles>();
      handles->operation = *operation;
      handles->key_form.repository_id = repo->id();
      handles->open_link = std::move(open_link);
      // The result is kept so that the operation on the target is finished whether the clone
      // worked or not. The outcome of finishing is dropped, and the test sees the clone's own
      // error.
      CloneResult<void> out = co_await walk_and_materialize(*opened, repo->access, handles, progress);
      (void)co_await working_copy::finish_filesystem_operation(*operation);
      co_return out;
    });
  }
};

TEST_F(CloneWalks, AnEmptyFolderGetsTheTreeByteForByte) {
  auto progress = std::make_shared<CloneProgress>();
  auto out = walk(progress);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(vossel::testing::working_tree_listing(target), vossel::testing::working_tree_listing(work));
  EXPECT_TRUE(fs::is_directory(target / "empty" / "inner"));
  EXPECT_EQ(progress->files_done, 34u);
  EXPECT_EQ(progress->files_queued, 34u);
  EXPECT_EQ(progress->files_in_flight, 0u);
  // Every queued byte must also have been written: a file that was queued with one size and
  // written with another would show up here even if the file counts agree.
  EXPECT_EQ(progress->bytes_queued, progress->bytes_written.load());
  // top.txt, one.txt, two.bin and three.txt give 3 + 4 + 8 + 70,000, and the numbered files add 10
  // + 40, so the total is 70,065.
  EXPECT_EQ(progress->bytes_written, 3u + 4u + 8u + 70'000u + 10u + 20u * 2u);
  EXPECT_TRUE(progress->done);
  // The grant never passes the backlog plus 101 while the walk runs, nor the limit.
  EXPECT_GE(progress->file_inflight->available(), 1u);
  EXPECT_LE(progress->file_inflight->available(), clone_file_task_limit());
  const auto events = call.events();
  ASSERT_FALSE(events.empty());
  // The last event of the call must carry the finished counters. A progress event sent after the
  // final one, or a final one sent before `done` is set, fails these checks.
  const auto* last = events.back().payload_as<CloneProgressCounters>();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->done, 1u);
  EXPECT_EQ(last->files_queued, 34u);
}

TEST_F(CloneWalks, ADryRunMakesNoFolderAndWritesNoFile) {
  // The switch is on for the commit inside `walk` as well. That commit still has to yield a stored
  // revision, or there would be no tree for the dry clone to go through.
  call.call.context->dry_run = true;
  vossel::testing::LogCapture log(base::kLogWarn);
  auto progress = std::make_shared<CloneProgress>();
  auto out = walk(progress);
  // Reset before the first ASSERT, since a failing ASSERT returns from the test at once and would
  // leave the switch on.
  call.call.context->dry_run = false;
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(fs::is_empty(target));
  // A dry run goes through the same counting as a real one: all 34 files are reported as done
  // although the target stays empty.
  EXPECT_EQ(progress->files_done, 34u);
  EXPECT_EQ(log.count("3 a/b/c"), 1u);
  EXPECT_EQ(log.count("3 empty/inner"), 1u);
}

TEST_F(CloneWalks, EveryFailureWaitsForTheRestAndTheFirstIsReturned) {
  // Folders where two files go: both fail, every other file is written.
  fs::create_directories(target / "top.txt");
  fs::create_directories(target / "a" / "one.txt");
  vossel::testing::LogCapture log(base::kLogError);
  auto progress = std::make_shared<CloneProgress>();
  auto out = walk(progress);
  ASSERT_FALSE(out);
  // Only the start of the message is compared. Two files fail, and either of them may be the
  // first, so the path at the end is not fixed.
  EXPECT_TRUE(out.error().display().starts_with("File already exist in file system: ")) << out.error().display();
  EXPECT_EQ(log.count("Clone could not materialize content: File already exist in file system"), 2u);
  EXPECT_EQ(vossel::testing::read_file(target / "a" / "b" / "c" / "three.txt"), std::string(70'000, 'x'));
  // 34 files less the two blocked ones. A failed file must not count as done, but it must still
  // leave the in-flight count, which is why that has to be back at 0.
  EXPECT_EQ(progress->files_done, 32u);
  EXPECT_EQ(progress->files_in_flight, 0u);
}

TEST_F(CloneWalks, AFileWhereAFolderGoesFailsThatFolder) {
  vossel::testing::write_file(target / "a", "in the way");
  auto progress = std::make_shared<CloneProgress>();
  auto out = walk(progress);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().display().find("Failed to create directory a"), std::string::npos) << out.error().display();
  // The failure of folder a does not undo or stop its neighbours: top.txt lies in the root and is
  // written all the same.
  EXPECT_EQ(vossel::testing::read_file(target / "top.txt"), "top");
  EXPECT_EQ(progress->files_in_flight, 0u);
}

TEST_F(CloneWalks, AnEmptyFolderThatCannotBeMadeIsLoggedAsTheFilesAre) {
  fs::create_directories(target / "empty");
  vossel::testing::write_file(target / "empty" / "inner", "in the way");
  vossel::testing::LogCapture log(base::kLogError);
  auto progress = std::make_shared<CloneProgress>();
  auto out = walk(progress);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Failed to create directory empty/inner");
  // The newline after the path is part of the search text, so the count also proves that the
  // message ends there with nothing added behind it.
  EXPECT_EQ(log.count("Clone could not materialize content: Failed to create directory empty/inner\n"), 1u);
  EXPECT_EQ(vossel::testing::read_file(target / "empty" / "inner"), "in the way");
}

TEST(ClonePermits, AClosedSemaphoreGivesNoPermitAndTheLimitFitsTheOpenFiles) {
  EXPECT_GE(clone_file_task_limit(), 1u);
  EXPECT_LE(clone_file_task_limit(), 10'000u);
  state::test::CallContext call;
  auto semaphore = std::make_shared<PermitSemaphore>(0);
  semaphore->add_permits(1);
  // Uses up the only permit. The second `acquire` below therefore finds none left and would have
  // to wait, were it not for `close`, which makes it return false.
  const bool first = call.run(semaphore->acquire());
  semaphore->close();
  const bool second = call.run(semaphore->acquire());
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(semaphore->closed());
}

// Walks over trees built node by node in a local store; files go to a queue
// that the test reads instead of the materializer.
struct BlockWalks : ::testing::Test {
  vossel::testing::TempDir dir;
  fs::path target = dir / "target";
  state::test::CallContext call;
  std::shared_ptr<store::ImmutableStorage> store = state::test::open_store(dir / "store");
  std::shared_ptr<const state::StoreAccess> access = state::local_store_access(store, state::test::kRepository);
  state::SharedState tree;

  // Also called again from within a test, once per hostile name. It has to bring the target folder
  // back and replace `tree` with a fresh one, so that no node of an earlier round is left in it.
  void SetUp() override {
    fs::create_directories(target);
    tree = state::test::run_on_pool(state::open_state_header(*access, state::Hash32{})).value();
  }
  // With the default `flags` the node is a directory; tests pass `node_flags::File` for a file.
  // Whether a new node goes to the front or the back of its parent's child chain is not something
  // to rely on.
  state::NodeId add(const std::string& name, state::NodeId parent, std::uint16_t flags = 0) {
    return state::test::add_test_node(*tree, *access, name, parent, flags);
  }

  // A count walk from the root: its result and the directories it counted.
  std::pair<CloneResult<void>, std::uint64_t> count_walk(std::shared_ptr<const filter::RepositoryFilter> filter,
                                                         std::uint32_t depth_limit) {
    // The lambda is a coroutine that reads its captures through the closure object. That temporary
    // lives until the end of the full expression, so `call.run` must finish the coroutine within
    // this same statement.
    return call.run([&]() -> asio::awaitable<std::pair<CloneResult<void>, std::uint64_t>> {
      auto executor = co_await asio::this_coro::executor;
      CountMode mode;
      mode.block_loads = std::make_shared<PermitSemaphore>(4);
      mode.depth_limit = depth_limit;
      // The counter is held apart from the walk, so it can be read after the walk has ended and
      // whatever became of `mode`.
      auto visited = mode.visited_directories;
      auto walk = new_clone_tree_walk(executor, tree, access, filter, mode);
      auto submitted = co_await submit_clone_walk_root(walk, {}, {}, 0);
      if (!submitted) co_return std::pair{std::move(submitted), std::uint64_t{0}};
      CloneResult<void> walked = co_await wait_for_clone_tree_walk(walk);
      co_return std::pair{std::move(walked), visited->load()};
    }());
  }

  struct Run {
    CloneResult<void> result;
    std::vector<std::string> files;  // sorted
    std::shared_ptr<CloneProgress> progress = std::make_shared<CloneProgress>();
  };
  // `submit` replaces the root item; `drop_queue` closes the file queue first.
  Run run(std::shared_ptr<const filter::RepositoryFilter> filter = nullptr,
          std::function<void(const SharedCloneTreeWalk&)> submit = {}, bool drop_queue = false,
          base::CancelToken cancel = {}) {
    Run out;
    out.result = call.run([&]() -> asio::awaitable<CloneResult<void>> {
      auto executor = co_await asio::this_coro::executor;
      working_copy::OsFilesystemProvider provider(target.string());
      auto operation = co_await provider.start_filesystem_operation();
      if (!operation) co_return std::unexpected(CloneError(std::move(operation).error()));
      auto handles = std::make_shared<CloneTargetHandles>();
      handles->operation = *operation;
      auto [files, queue] = storage::make_bounded_channel<CloneFileEntry>(kFileQueueCapacity);
      // Closes the receiving end before the walk exists, so that the first attempt to queue a file
      // already finds the channel closed.
      if (drop_queue) queue.close_and_discard();
      auto walk = new_clone_tree_walk(executor, tree, access, filter, CloneMode{handles, out.progress, std::move(files)},
                                      cancel);
      // A `submit` callback takes over the whole job of giving the walk work. It must submit an
      // item or fail the walk, because the wait below ends only when the walk does.
      if (submit) {
        submit(walk);
      } else {
        auto submitted = co_await submit_clone_walk_root(walk);
        if (!submitted) co_return submitted;
      }
      // Unlike in `walk_and_materialize`, nothing reads the queue while the walk runs. The files
      // of a test must therefore fit into `kFileQueueCapacity`; the largest tree here queues 1200.
      CloneResult<void> walked = co_await wait_for_clone_tree_walk(walk);
      // Releases the sending end held by the walk. Without this the loop below would empty the
      // queue and then wait for another entry instead of receiving the end of the channel.
      walk.reset();
      for (;;) {
        auto entry = co_await queue.receive();
        if (!entry) break;
        out.files.emplace_back(path::path_ref_as_str(entry->path));
      }
      (void)co_await working_copy::finish_filesystem_operation(*operation);
      co_return walked;
    }());
    // The order in which files are queued is not part of what is tested, so the list is sorted and
    // tests can compare it with a fixed one.
    std::sort(out.files.begin(), out.files.end());
    return out;
  }
};

TEST_F(BlockWalks, ARootWithoutChildrenCompletesAtOnce) {
  auto out = run();
  ASSERT_TRUE(out.result) << out.result.error().display();
  EXPECT_TRUE(out.files.empty());
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(BlockWalks, AChainAcrossBlocksVisitsEveryNodeOnce) {
  const auto folder = add("wide", state::ROOT_NODE);
  std::vector<std::string> expected;
  for (int i = 0; i < 1200; ++i) {
    const std::string name = "f" + std::to_string(i);
    add(name, folder, state::node_flags::File);
    expected.push_back("wide/" + name);
  }
  // Sorted as text to match `run`: "wide/f10" comes before "wide/f2", so the order in which the
  // names were made would not compare equal.
  std::sort(expected.begin(), expected.end());
  auto out = run();
  ASSERT_TRUE(out.result) << out.result.error().display();
  EXPECT_EQ(out.files, expected);
  EXPECT_EQ(out.progress->files_queued, 1200u);
}

// A damaged sibling chain that leads back through another block would queue
// its files again and again.
TEST_F(BlockWalks, AChainThatLoopsBackThroughAnotherBlockFailsTheWalk) {
  const auto folder = add("wide", state::ROOT_NODE);
  std::vector<state::NodeId> files;
  for (int i = 0; i < 1200; ++i) files.push_back(add("f" + std::to_string(i), folder, state::node_flags::File));
  state::NodeId head = 0;
  // Changes nothing in the node; the callback is only used to read which file the folder's chain
  // starts with.
  state::test::poke_test_node(*tree, *access, folder, [&](state::Node& n) { head = n.child; });
  // The tail is whichever end of the list is not the head, so the test holds whether new nodes are
  // put at the front or at the back of the chain.
  const state::NodeId tail = head == files.front() ? files.back() : files.front();
  // Guards the point of the test. If both ends lay in one block, the loop made below would not
  // lead back through another block.
  ASSERT_NE(state::block_index_of(head), state::block_index_of(tail));
  state::test::poke_test_node(*tree, *access, tail, [&](state::Node& n) { n.sibling = head; });
  auto out = run();
  ASSERT_FALSE(out.result);
  EXPECT_TRUE(vossel::testing::has_context(out.result.error(), "invalid node hierarchy in revision state"))
      << out.result.error().display();
}

TEST_F(BlockWalks, AWrongParentFailsTheWalk) {
  const auto folder = add("dir", state::ROOT_NODE);
  const auto file = add("f", folder, state::node_flags::File);
  // The folder's chain still leads to the file, but the file names a different parent. The walk
  // compares the two and must stop rather than queue a file that may belong elsewhere.
  state::test::poke_test_node(*tree, *access, file, [](state::Node& n) { n.parent = 77; });
  auto out = run();
  ASSERT_FALSE(out.result);
  EXPECT_TRUE(vossel::testing::has_context(out.result.error(), "invalid node hierarchy in revision state"))
      << out.result.error().display();
}

TEST_F(BlockWalks, EmptyAndFilteredOutDirectoriesAreMadeAndExcludedOnesAreReported) {
  add("empty", state::ROOT_NODE);
  const auto kept = add("kept", state::ROOT_NODE);
  add("skip", kept, state::node_flags::File);
  const auto gone = add("gone", state::ROOT_NODE);
  add("x", gone, state::node_flags::File);
  add("top", state::ROOT_NODE, state::node_flags::File);
  auto filter = std::make_shared<filter::RepositoryFilter>();
  filter->view = filter::parse_path_filter("gone/\nkept/skip\n", "view").value();
  auto out = run(filter);
  ASSERT_TRUE(out.result) << out.result.error().display();
  EXPECT_EQ(out.files, std::vector<std::string>{"top"});
  EXPECT_TRUE(fs::is_directory(target / "empty"));
  EXPECT_TRUE(fs::is_directory(target / "kept"));  // in view, every child left out: made empty
  EXPECT_FALSE(fs::exists(target / "gone"));
  auto reported = state::test::path_events(call.events());
  std::sort(reported.begin(), reported.end());
  // gone/x is missing on purpose: an excluded directory is reported once by its own path, and what
  // lies below it is not walked. An excluded file in a kept directory is reported by itself.
  EXPECT_EQ(reported, (std::vector<std::pair<int, std::string>>{{1, "gone"}, {1, "kept/skip"}}));
}

// Names a server's tree may hold that are no path component, stored in
// place of a plain name of the same length as a damaged or hostile store
// would hand them over: the walk refuses them, and nothing lands in the
// engine's folder, beside the target or at an absolute path.
TEST_F(BlockWalks, AStoredNameThatIsNoPathComponentFailsTheWalkAndWritesNothing) {
  const fs::path absolute = dir / "abs";
  const std::string hostile[] = {"..",      ".",        ".vossel", ".VOSSEL",           "vossel~1",
                                 ".kvt",    "a/b",      "x\\y",    std::string("x\0y", 3), "dir.",
                                 "c:d",     absolute.string()};
  for (const std::string& name : hostile) {
    SCOPED_TRACE(::testing::PrintToString(name));
    fs::remove_all(target);
    SetUp();
    // A harmless name of the same length goes in first. The hostile bytes can then replace it in
    // place, with the stored offset and length still right.
    const auto folder = add(std::string(name.size(), 'q'), state::ROOT_NODE);
    add("evil", folder, state::node_flags::File);
    {
      auto block = state::test::run_on_pool(
          state::get_state_node_block_with_names(*tree, *access, state::block_index_of(folder)));
      ASSERT_TRUE(block);
      // Held only within this inner scope. It has to be released before `run`, since the walk
      // reads the names of this same block.
      std::unique_lock guard((*block)->lock);
      const state::Node n = (*block)->content.image.node(state::slot_of(folder));
      auto& names = (*block)->content.names;
      // `std::copy` does not check its target, so the name's range must be known to lie inside the
      // name table before it is overwritten.
      ASSERT_LE(n.name_offset + n.name_length, names.size());
      std::copy(name.begin(), name.end(), names.begin() + n.name_offset);
    }
    auto out = run();
    ASSERT_FALSE(out.result);
    EXPECT_TRUE(vossel::testing::has_context(out.result.error(), "Failed to deserialize node name"))
        << out.result.error().display();
    EXPECT_TRUE(out.files.empty());
    EXPECT_TRUE(fs::is_empty(target));
    // With the folder name "..", target/../evil is this path, so the file would have landed beside
    // the target. The absolute name is covered by the next check, because joining an absolute path
    // replaces the left side.
    EXPECT_FALSE(fs::exists(dir / "evil"));
    EXPECT_FALSE(fs::exists(absolute));
  }
}

TEST_F(BlockWalks, ADryRunMakesNoEmptyDirectory) {
  add("empty", state::ROOT_NODE);
  call.context->dry_run = true;
  auto out = run();
  call.context->dry_run = false;
  ASSERT_TRUE(out.result) << out.result.error().display();
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(BlockWalks, AClosedFileQueueFailsTheWalk) {
  add("f", state::ROOT_NODE, state::node_flags::File);
  auto out = run(nullptr, {}, true);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().display(), "Recursion task failed");
}

TEST_F(BlockWalks, OnlyTheFirstFailureIsKeptAndCancellationEndsWithoutError) {
  auto failed = run(nullptr, [](const SharedCloneTreeWalk& walk) {
    fail_clone_tree_walk(*walk, CloneError::internal("first"));
    fail_clone_tree_walk(*walk, CloneError::internal("second"));
  });
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().display(), "first");

  add("f", state::ROOT_NODE, state::node_flags::File);
  base::CancelSource source;
  source.cancel();
  // Starts at a value the walk would not give, so the 0 expected below proves that the callback
  // ran and read the counter.
  std::uint64_t outstanding = 99;
  auto cancelled = run(nullptr, [&](const SharedCloneTreeWalk& walk) {
    CloneWalkItem item;
    item.first_node = 1;
    submit_clone_walk_item(walk, item);
    // An item submitted after the cancellation must not be counted as outstanding. The failure
    // reported next must be dropped too, so the walk ends as a success with no files.
    outstanding = walk->outstanding.load();
    fail_clone_tree_walk(*walk, CloneError::internal("after the cancellation"));
  }, false, source.token());
  ASSERT_TRUE(cancelled.result) << cancelled.result.error().display();
  EXPECT_EQ(outstanding, 0u);
  EXPECT_TRUE(cancelled.files.empty());
}

TEST_F(BlockWalks, DependenciesAreFollowedOnceAndByTag) {
  const auto a = add("a", state::ROOT_NODE, state::node_flags::File);
  const auto b = add("b", state::ROOT_NODE, state::node_flags::File);
  const auto lib = add("lib", state::ROOT_NODE);
  const auto shared = add("shared", lib, state::node_flags::File);
  const auto other = add("other", state::ROOT_NODE, state::node_flags::File);
  add("unrelated", state::ROOT_NODE, state::node_flags::File);
  auto dependency = std::make_shared<DependencyContext>();
  dependency->recursive = true;
  dependency->tags = {"texture"};
  dependency->read_dependencies = [=](state::State&, const state::StoreAccess&,
                                      state::NodeId node) -> asio::awaitable<CloneResult<std::vector<DependencyEntry>>> {
    std::vector<DependencyEntry> out;
    // Only "texture" is wanted, so `shared` is followed and `other`, tagged "mesh", is not. For b
    // one matching tag among several is enough.
    if (node == a) out = {{{"texture"}, shared}, {{"mesh"}, other}};
    if (node == b) out = {{{"x", "texture"}, shared}};
    co_return out;
  };
  auto out = run(nullptr, [&](const SharedCloneTreeWalk& walk) {
    // Held while both roots go in, as the clone does: a root walked to its
    // end first would end the walk before the second is submitted.
    walk->outstanding.fetch_add(1);
    for (auto [node, path] : {std::pair{a, "a"}, std::pair{b, "b"}}) {
      // The roots are marked as visited before they are submitted, so a dependency that leads back
      // to one of them does not queue it a second time.
      dependency->visit(node);
      CloneWalkItem item;
      // The item starts at the file itself and not at the head of a folder's chain. Its siblings
      // are not followed, which is why "unrelated" is missing from the result.
      item.first_node = node;
      item.expected_parent = state::INVALID_NODE;
      item.parent_path = path;
      item.depth = 0;
      item.dependency = dependency;
      submit_clone_walk_item(walk, std::move(item));
    }
    // Gives back the extra count taken above. Without it the count would not reach zero and the
    // wait in `run` would not return.
    release_clone_walk_item(*walk);
  });
  ASSERT_TRUE(out.result) << out.result.error().display();
  EXPECT_EQ(out.files, (std::vector<std::string>{"a", "b", "lib/shared"}));
  EXPECT_TRUE(fs::is_directory(target / "lib"));
  std::size_t discovered = 0;
  for (const auto& e : call.events()) discovered += e.kind == kDependencyEvent ? 1 : 0;
  // Both a and b lead to `shared`, but the second arrival finds it visited: one event and one
  // queued file.
  EXPECT_EQ(discovered, 1u);
}

TEST_F(BlockWalks, ADependencyOutsideTheTreeFailsTheWalkAndQueuesNothingForIt) {
  const auto a = add("a", state::ROOT_NODE, state::node_flags::File);
  const auto loose = add("loose", state::ROOT_NODE, state::node_flags::File);
  // Damaged data: the target's parent chain never reaches the root.
  state::test::poke_test_node(*tree, *access, loose, [](state::Node& n) { n.parent = state::INVALID_NODE; });
  auto dependency = std::make_shared<DependencyContext>();
  dependency->recursive = true;
  dependency->read_dependencies = [=](state::State&, const state::StoreAccess&, state::NodeId node)
      -> asio::awaitable<CloneResult<std::vector<DependencyEntry>>> {
    std::vector<DependencyEntry> out;
    // The entry has no tags and the context asks for none, so it is followed. The failure then
    // comes from resolving its path and not from the tag check.
    if (node == a) out = {{{}, loose}};
    co_return out;
  };
  auto out = run(nullptr, [&](const SharedCloneTreeWalk& walk) {
    dependency->visit(a);
    CloneWalkItem item;
    item.first_node = a;
    item.expected_parent = state::INVALID_NODE;
    item.parent_path = "a";
    item.depth = 0;
    item.dependency = dependency;
    // No extra count is held here, since this is the only item submitted and nothing can come too
    // late.
    submit_clone_walk_item(walk, std::move(item));
  });
  EXPECT_EQ(out.files, (std::vector<std::string>{"a"}));
  ASSERT_FALSE(out.result);
  EXPECT_NE(out.result.error().display().find("Resolving dependency path"), std::string::npos)
      << out.result.error().display();
}

TEST_F(BlockWalks, ACountWalkCountsDirectoriesDownToItsLimit) {
  const auto one = add("one", state::ROOT_NODE);
  const auto two = add("two", one);
  add("three", two);
  add("file", one, state::node_flags::File);
  auto counted = count_walk(nullptr, 1);
  ASSERT_TRUE(counted.first) << counted.first.error().display();
  // The limit itself is included. "three" would be at depth 2 and is left out, and "file" is not a
  // directory, so the count is 2.
  EXPECT_EQ(counted.second, 2u);  // "one" at depth 0, "two" at depth 1
}

TEST_F(BlockWalks, ACountWalkLeavesOutWhatTheFilterExcludes) {
  const auto kept = add("kept", state::ROOT_NODE);
  add("inner", kept);
  const auto gone = add("gone", state::ROOT_NODE);
  add("deep", gone);
  auto filter = std::make_shared<filter::RepositoryFilter>();
  filter->view = filter::parse_path_filter("gone/\n", "view").value();
  auto counted = count_walk(filter, 5);
  ASSERT_TRUE(counted.first) << counted.first.error().display();
  EXPECT_EQ(counted.second, 2u);  // "kept" and "kept/inner"
  EXPECT_EQ(state::test::path_events(call.events()), (std::vector<std::pair<int, std::string>>{{1, "gone"}}));
}

}  // namespace
}  // namespace vossel::clone

namespace vossel::clone {
namespace {

TEST_F(BlockWalks, TheSizeTaskSumsFilesAndHonoursTheFilterSwitch) {
  const auto kept = add("kept", state::ROOT_NODE);
  add("skip", kept, state::node_flags::File);
  const auto gone = add("gone", state::ROOT_NODE);
  add("x", gone, state::node_flags::File);
  add("top", state::ROOT_NODE, state::node_flags::File);
  auto filter = std::make_shared<filter::RepositoryFilter>();
  filter->view = filter::parse_path_filter("gone/\n", "view").value();
  vossel::testing::LogCapture log(base::kLogInfo);
  auto sizes = call.run([&]() -> asio::awaitable<std::pair<CloneResult<SubtreeSizes>, CloneResult<SubtreeSizes>>> {
    auto executor = co_await asio::this_coro::executor;
    // Both tasks are started before either is awaited, so they can overlap on the same tree; their
    // results must not mix.
    auto local = spawn_subtree_size_task(executor, tree, access, filter, false);
    auto filtered = spawn_subtree_size_task(executor, tree, access, filter, true);
    auto a = co_await local.result();
    auto b = co_await filtered.result();
    co_return std::pair{std::move(a), std::move(b)};
  }());
  ASSERT_TRUE(sizes.first) << sizes.first.error().display();
  ASSERT_TRUE(sizes.second) << sizes.second.error().display();
  // The expected byte sums equal the lengths of the file names: skip, x and top give 4 + 1 + 3 =
  // 8. The filtered task leaves out gone/x and gets two files with 7 bytes.
  EXPECT_EQ(*sizes.first, (SubtreeSizes{3, 4 + 1 + 3}));
  EXPECT_EQ(*sizes.second, (SubtreeSizes{2, 4 + 3}));
  EXPECT_EQ(log.count("2 Calculating local size"), 1u);
  EXPECT_EQ(log.count("2 Calculating filtered size"), 1u);

  base::CancelSource aborted;
  aborted.cancel();
  auto stopped = call.run(calculate_subtree_sizes(tree, access, nullptr, false, aborted.token()));
  ASSERT_FALSE(stopped);
  // Cancellation is an error here, whereas a cancelled clone walk ends without one: a partial sum
  // must not be taken for the size of the tree.
  EXPECT_EQ(stopped.error().display(), "Subtree size task aborted");
}

// Working offline needs the whole tree: a tree that cannot even be summed
// fails the caching task as one whose metadata cannot be fetched does.
TEST_F(BlockWalks, ASizeTaskThatCachesForOfflineFailsAsCachingWhenTheSumFails) {
  const auto folder = add("dir", state::ROOT_NODE);
  add("f", folder, state::node_flags::File);
  // Points the folder at a child far beyond the two nodes added, so the sum fails as soon as it
  // enters the folder.
  state::test::poke_test_node(*tree, *access, folder, [](state::Node& n) { n.child = 0x7FFFFFF0; });
  auto failed = call.run([&]() -> asio::awaitable<CloneResult<SubtreeSizes>> {
    auto executor = co_await asio::this_coro::executor;
    co_return co_await spawn_subtree_size_task(executor, tree, access, nullptr, false, true).result();
  }());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(vossel::testing::has_context(failed.error(), "Calculating subtree size")) << failed.error().display();
  EXPECT_TRUE(vossel::testing::has_context(failed.error(), "Failed to cache file metadata for working offline"))
      << failed.error().display();
}

// A failure racing the waiter's look at the walk: the waiter runs on this
// thread while another fails the walk and releases its last item. Whatever
// the interleaving, the waiter must never see that walk end in success.
TEST(WalkEnds, AFailureRacingTheWaiterIsNeverSeenAsSuccess) {
  constexpr int kRounds = 50'000;
  asio::io_context io;
  // Hands each walk to the second thread exactly once: `exchange` takes the pointer and leaves
  // null, so a round cannot be picked up twice.
  std::atomic<CloneTreeWalk*> handed{nullptr};
  std::atomic<int> finished{0};
  std::thread failer([&] {
    for (int round = 1; round <= kRounds; ++round) {
      CloneTreeWalk* walk = nullptr;
      while ((walk = handed.exchange(nullptr)) == nullptr) std::this_thread::yield();
      // Sweeps the failure across the waiter's look from one round to the next.
      for (int spin = round % 512; spin > 0; --spin) (void)walk->halted.load();
      // The failure must be recorded before the last item is released. The other way round the
      // walk would be complete without an error for a moment, and a success seen then would be
      // correct.
      fail_clone_tree_walk(*walk, CloneError::internal("lost"));
      release_clone_walk_item(*walk);
      // Tells the main thread that the raw pointer is no longer used. The main thread waits for
      // this before its `walk` goes out of scope, which may destroy the walk.
      finished.store(round);
    }
  });
  int successes = 0;
  for (int round = 1; round <= kRounds; ++round) {
    auto walk = new_clone_tree_walk(io.get_executor(), nullptr, nullptr, nullptr, CountMode{});
    // Stands for one item still being worked on. No real item is submitted, so the null tree and
    // access are not needed.
    walk->outstanding.store(1);
    std::optional<CloneResult<void>> seen;
    // Handed over before the waiter is spawned, so the failure can fall before, during or after
    // the waiter's look at the walk.
    handed.store(walk.get());
    asio::co_spawn(io, wait_for_clone_tree_walk(walk), [&](std::exception_ptr, CloneResult<void> out) { seen = out; });
    // `run` returns once the context has no work left and leaves it stopped. Without `restart` the
    // next `run` would return at once and the waiter would not go on.
    io.restart();
    io.run();
    while (finished.load() < round) std::this_thread::yield();
    // The first `run` may have come back before the other thread woke the waiter. By now the
    // failure and the release are both done, so running again lets the waiter finish.
    while (!seen) {
      io.restart();
      io.run();
    }
    // The arrow looks through the optional, so `has_value` asks whether the walk's own result was
    // a success and not whether a result arrived.
    successes += seen->has_value() ? 1 : 0;
  }
  failer.join();
  EXPECT_EQ(successes, 0);
}

}  // namespace
}  // namespace vossel::clone
