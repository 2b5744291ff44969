/*
 * Runs the background loads and the watcher refresh over disk-backed test providers and checks
 * three results: the order in which slices are published, the exact text on standard error, and
 * what the service state holds afterwards. The fixture helpers drive one coroutine to its end per
 * call and hand back the captured error text, while the publisher callback records slice kinds in
 * a shared vector. Provider subclasses hold back or fail one operation to force an overlap, then
 * pass the call on to the disk-backed base where a real answer is wanted. The last two tests drive
 * the branch load gate directly.
 */
#include "tw2/vossel_service/background_loads.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tw2/git_service/arena_tree.hpp"
#include "disk_providers_fixture.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::vossel_service {
namespace {

namespace fs = std::filesystem;
using test::DiskProviders;

// Members are initialised in declaration order, so the directory has to stay first: the service
// state and the providers take its path. The gate is shared by all refreshes of one test.
class BackgroundLoads : public ::testing::Test {
 protected:
  tw2::testing::TempDir dir;
  std::shared_ptr<VosselService> service = std::make_shared<VosselService>(std::make_shared<VosselState>(dir.path()), nullptr);
  std::shared_ptr<DiskProviders> providers = std::make_shared<DiskProviders>(dir.path());
  std::shared_ptr<BranchLoadGate> gate = std::make_shared<BranchLoadGate>();
  std::vector<SliceKind> published;
  // The callback captures the fixture itself, so it must not outlive it. A kind published twice is
  // recorded twice, which is how the tests see the second Tree.
  SlicePublisher publisher() {
    return [this](SliceKind k) { published.push_back(k); };
  }
  // The temporary stream closes at the end of the statement, so the content is on disk before a
  // load reads it. Opening truncates, so a second call for the same path replaces the content.
  void file(const std::string& path, const std::string& content = "x") {
    fs::create_directories((dir.path() / path).parent_path());
    std::ofstream(dir.path() / path) << content;
  }
  // Does not clear the recorded slices, so a test that runs it twice clears them itself. The
  // spawned coroutine counts as work for the context, so run() returns only once it has ended and
  // get() does not block; get() rethrows whatever escaped the coroutine.
  std::string run_background() {
    ::testing::internal::CaptureStderr();
    asio::io_context io;
    auto f = asio::co_spawn(io, run_background_loads(service, providers, publisher()), asio::use_future);
    io.run();
    f.get();
    return ::testing::internal::GetCapturedStderr();
  }
  // Clears the record first, so the expectations after a refresh cover that refresh alone.
  std::string refresh(WatcherBatch batch) {
    published.clear();
    ::testing::internal::CaptureStderr();
    asio::io_context io;
    auto f = asio::co_spawn(io, refresh_after_fs_events(service, providers, gate, std::move(batch), publisher()),
                            asio::use_future);
    io.run();
    f.get();
    return ::testing::internal::GetCapturedStderr();
  }
};

// Tree is expected twice: first for the listing, and again at the end once the sizes are in. The
// content "12345" is five bytes, hence size 5.
TEST_F(BackgroundLoads, LoadsEverySliceThenTheFileSizes) {
  file("art/a.png", "12345");
  EXPECT_EQ(run_background(), "");
  EXPECT_EQ(published, (std::vector<SliceKind>{SliceKind::Tree, SliceKind::Changes, SliceKind::PullState,
                                               SliceKind::History, SliceKind::Branches, SliceKind::Tree}));
  auto tree = service->state().tree.read();
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(git_service::arena_tree_lookup_path(*tree, "art/a.png")->size, 5u);
  EXPECT_TRUE(git_service::arena_tree_lookup_path(*tree, "art/a.png")->mtime.has_value());
}

TEST_F(BackgroundLoads, FailuresGoToStandardErrorAndTheRestFollowsTheTable) {
  providers->fail_listing = true;
  providers->fail_branches = true;
  const std::string err = run_background();
  EXPECT_NE(err.find("background vossel load_tree failed: dump failed\n"), std::string::npos) << err;
  EXPECT_NE(err.find("background vossel load_branches failed: branch list failed\n"), std::string::npos) << err;
  // A failed listing takes away both Tree publications and a failed branch list takes away
  // Branches, yet the three slices between them still arrive.
  EXPECT_EQ(published, (std::vector<SliceKind>{SliceKind::Changes, SliceKind::PullState, SliceKind::History}));

  published.clear();
  providers->fail_listing = false;
  providers->fail_status = true;
  EXPECT_NE(run_background().find("background vossel load_changes failed: status failed\n"), std::string::npos);
  // With the status failing, neither PullState nor History follows and Tree comes only once. The
  // branch failure is still switched on from the first half.
  EXPECT_EQ(published, (std::vector<SliceKind>{SliceKind::Tree}));
}

// A status that fails with the text the test gives.
class StatusFailingWith : public DiskProviders {
 public:
  StatusFailingWith(fs::path root, std::string text) : DiskProviders(std::move(root)), text_(std::move(text)) {}
  // Replaces the base read entirely, so the given text is the only source of the error in both the
  // loads and the refresh.
  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> status(bool) override {
    co_return std::unexpected(vcs::VcsError::internal(text_));
  }

 private:
  std::string text_;
};

TEST_F(BackgroundLoads, AFailureLineKeepsEveryByteOfTheErrorAndEndsInALineFeed) {
  file("art/a.png");
  // The explicit length 13 (6 + 1 + 6) keeps the embedded zero byte; built from the literal alone,
  // the string would end after "status". The second text holds bytes that cannot occur in valid
  // UTF-8.
  const std::string texts[] = {std::string("status\0failed", 13), "status \xff\xfe failed"};
  for (const std::string& text : texts) {
    // The helpers read this member when called, so swapping it redirects both of them.
    providers = std::make_shared<StatusFailingWith>(dir.path(), text);
    EXPECT_EQ(run_background(), "background vossel load_changes failed: " + text + "\n");
    // A batch is a list of paths followed by the rescan flag. Comparing for equality also rules
    // out any second line.
    EXPECT_EQ(refresh({{dir.path() / "art" / "a.png"}, false}), "vossel watcher: refresh failed: " + text + "\n");
  }
}

// A listing that blocks its thread, as the engine's does, until a status has
// been asked for (or a bound passes: a load that asks only afterwards).
class ListingAwaitingStatus : public DiskProviders {
 public:
  using DiskProviders::DiskProviders;
  bool status_came_first = false;
  // The flag is set under the mutex, so a listing about to sleep cannot miss the notification. The
  // lock is released before the co_await, so it is not held across a suspension.
  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> status(bool scan) override {
    {
      std::lock_guard lock(mutex_);
      asked_ = true;
    }
    asked_cv_.notify_all();
    // The qualified call bypasses virtual dispatch; an unqualified one would re-enter this
    // override.
    auto reading = DiskProviders::status(scan);
    co_return co_await std::move(reading);
  }
  asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> listing(
      std::optional<std::string> revision) override {
    {
      std::unique_lock lock(mutex_);
      // wait_for returns the value of the predicate: true at once if the status was already asked
      // for, false if 20 seconds pass without it.
      status_came_first = asked_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return asked_; });
    }
    auto listed = DiskProviders::listing(std::move(revision));
    co_return co_await std::move(listed);
  }

 private:
  std::mutex mutex_;
  std::condition_variable asked_cv_;
  bool asked_ = false;
};

TEST_F(BackgroundLoads, TheStatusIsReadWhileTheTreeIsListedAndTheTreeIsStillPublishedFirst) {
  file("art/a.png", "12345");
  auto overlapping = std::make_shared<ListingAwaitingStatus>(dir.path());
  overlapping->next_status.branch_name = "main";
  VosselStatusEntry changed;
  changed.path = "art/a.png";
  changed.status = VosselFileStatus::Modified;
  overlapping->next_status.entries.push_back(changed);
  providers = overlapping;
  EXPECT_EQ(run_background(), "");
  EXPECT_TRUE(overlapping->status_came_first);
  // One call proves that the overlapping read is the one used for the changes, not an extra read
  // in front of it.
  EXPECT_EQ(overlapping->status_calls.load(), 1);
  EXPECT_EQ(published, (std::vector<SliceKind>{SliceKind::Tree, SliceKind::Changes, SliceKind::PullState,
                                               SliceKind::History, SliceKind::Branches, SliceKind::Tree}));
  auto changes = service->state().changes.read();
  ASSERT_TRUE(changes.has_value());
  const git_service::TreeNode* node = git_service::arena_tree_lookup_path(changes->tree, "art/a.png");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->size, 5u);
  EXPECT_FALSE(service->state().loading_from_cache.load());
}

// A status read that answers only after the tree has been published (or a
// bound passes), so the changes side is still waiting when the tree side ends.
class StatusAfterTheTree : public DiskProviders {
 public:
  using DiskProviders::DiskProviders;
  void tree_published() {
    {
      std::lock_guard lock(mutex_);
      published_ = true;
    }
    published_cv_.notify_all();
  }
  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> status(bool scan) override {
    {
      std::unique_lock lock(mutex_);
      // The result is ignored because the read goes on either way. Once set, the flag stays set,
      // so each test round needs a new provider.
      published_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return published_; });
    }
    auto reading = DiskProviders::status(scan);
    co_return co_await std::move(reading);
  }

 private:
  std::mutex mutex_;
  std::condition_variable published_cv_;
  bool published_ = false;
};

// The text of what `loads` throws, taken on the thread it ends on (empty
// when nothing is thrown).
asio::awaitable<std::string> text_thrown_by(asio::awaitable<void> loads) {
  try {
    // The exception text is copied into a string while the exception is still alive, so only a
    // plain string crosses to the waiting thread.
    co_await std::move(loads);
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  co_return std::string();
}

// The program runs the loads on a pool of threads. A window that throws at
// the tree's publication ends the tree side while the changes side still
// waits; the group then stops the changes side, which must not happen from
// one thread while that side resumes on another.
TEST_F(BackgroundLoads, ATreePublicationThatThrowsEndsTheLoadsOnAPoolOfThreads) {
  file("art/a.png", "12345");
  // Several threads let the tree side and the changes side truly run at once; repeated rounds give
  // the interleaving more chances to vary.
  asio::thread_pool pool(4);
  for (int round = 0; round < 8; ++round) {
    auto waiting = std::make_shared<StatusAfterTheTree>(dir.path());
    SlicePublisher throwing = [waiting](SliceKind kind) {
      if (kind != SliceKind::Tree) return;
      // The waiting status has to be released before the throw, otherwise it would sit out its
      // 20-second bound.
      waiting->tree_published();
      throw std::runtime_error("the window went away");
    };
    ::testing::internal::CaptureStderr();
    auto loads = asio::co_spawn(pool, text_thrown_by(run_background_loads(service, waiting, throwing)),
                                asio::use_future);
    const std::string thrown = loads.get();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(thrown, "the window went away") << "round " << round;
  }
  // Waits until the pool has no work left, before the fixture's service goes away.
  pool.join();
}

TEST_F(BackgroundLoads, WatcherRefreshPublishesWhatTheBatchWarrants) {
  file("art/a.png");
  // Loads the tree first, so that "art" counts as a known folder in the refreshes below.
  run_background();
  // A saved file inside a known folder.
  file("art/a.png", "changed");
  EXPECT_EQ(refresh({{dir.path() / "art" / "a.png"}, false}), "");
  EXPECT_EQ(published, (std::vector<SliceKind>{SliceKind::Changes, SliceKind::PullState}));
  // A new folder.
  fs::create_directories(dir.path() / "music");
  refresh({{dir.path() / "music"}, false});
  EXPECT_EQ(published, (std::vector<SliceKind>{SliceKind::Changes, SliceKind::PullState, SliceKind::Tree}));
  // The rescan flag.
  refresh({{}, true});
  EXPECT_EQ(published, (std::vector<SliceKind>{SliceKind::Changes, SliceKind::PullState, SliceKind::Tree}));
  // The view file.
  fs::create_directories(dir.path() / ".vossel");
  std::ofstream(dir.path() / ".vossel" / "view") << "/art\n";
  refresh({{dir.path() / ".vossel" / "view"}, false});
  EXPECT_EQ(published, (std::vector<SliceKind>{SliceKind::Changes, SliceKind::PullState, SliceKind::Tree,
                                               SliceKind::Sparse}));
  // A path outside the working copy whose parent does not exist is ignored.
  refresh({{"/nonexistent-folder-h53/x"}, false});
  // Even an ignored path leaves Changes and PullState published; only Tree is missing.
  EXPECT_EQ(published, (std::vector<SliceKind>{SliceKind::Changes, SliceKind::PullState}));
}

TEST_F(BackgroundLoads, AHeadMovedOutsideReloadsHistoryAndBranches) {
  providers->next_status.branch_id = std::string(32, 'b');
  providers->next_status.local_revision_number = 4;
  run_background();
  // The background loads stored revision 4, so 5 counts as a moved head. The batch is empty and
  // asks for no rescan, so Tree, History and Branches come from the move alone.
  providers->next_status.local_revision_number = 5;
  providers->fail_branches = true;
  // The branch list fails here, yet nothing is written and Branches is still published.
  EXPECT_EQ(refresh({{}, false}), "");
  EXPECT_EQ(published, (std::vector<SliceKind>{SliceKind::Changes, SliceKind::PullState, SliceKind::Tree,
                                               SliceKind::History, SliceKind::Branches}));
  providers->fail_status = true;
  EXPECT_NE(refresh({{}, false}).find("vossel watcher: refresh failed: status failed\n"), std::string::npos);
  EXPECT_TRUE(published.empty());
}

// A branch list that stays in flight until the test lets it go.
class HeldBranchList : public DiskProviders {
 public:
  using DiskProviders::DiskProviders;
  // Optional because the timer needs the test's io_context; it must be emplaced before a branch
  // reload starts.
  std::optional<asio::steady_timer> hold;
  asio::awaitable<std::expected<void, vcs::VcsError>> reload_branches(VosselService& service) override {
    asio::error_code ignored;
    // Cancelling ends the wait with an error code. Redirecting it into a variable keeps it from
    // being thrown, so the list goes on.
    co_await hold->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    auto listed = DiskProviders::reload_branches(service);
    co_return co_await std::move(listed);
  }
};

TEST_F(BackgroundLoads, ABranchReloadOverlappingOneInFlightWaitsForItInsteadOfListingAgain) {
  asio::io_context io;
  auto held = std::make_shared<HeldBranchList>(dir.path());
  held->hold.emplace(io, asio::steady_timer::time_point::max());
  auto first = asio::co_spawn(io, gate->load_branches(*service, *held), asio::use_future);
  auto second = asio::co_spawn(io, gate->load_branches(*service, *held), asio::use_future);
  // Posted last, so it queues behind the start of both loads. A cancel that ran before the wait
  // began would release nothing, and the timer does not expire by itself.
  asio::post(io, [&] { held->hold->cancel(); });
  io.run();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_EQ(held->branch_calls.load(), 1);
  EXPECT_TRUE(service->state().branches.is_loaded());
}

TEST_F(BackgroundLoads, AFailedBranchReloadIsNotTakenAsFreshByTheNextOne) {
  providers->fail_branches = true;
  asio::io_context io;
  // The closure has a name because the coroutine uses its captures by reference through it; a
  // temporary closure would be gone before io.run() resumes the body.
  auto both = [&]() -> asio::awaitable<std::pair<bool, bool>> {
    auto first = co_await gate->load_branches(*service, *providers);
    auto second = co_await gate->load_branches(*service, *providers);
    co_return std::pair{first.has_value(), second.has_value()};
  };
  auto f = asio::co_spawn(io, both(), asio::use_future);
  io.run();
  EXPECT_EQ(f.get(), (std::pair{false, false}));
  // Two calls show that the second load listed again instead of reusing the failed result.
  EXPECT_EQ(providers->branch_calls.load(), 2);
}

}  // namespace
}  // namespace tw2::vossel_service
