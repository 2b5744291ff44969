/*
 * Opens projects in temporary folders, from a snapshot or by a first load, and runs the background
 * tasks over the result. An opening runs on a short-lived context in the test's own thread, so the
 * helper returns only once the opening is done, while loads it started early may go on elsewhere.
 * Providers that block at their start show what began when and what the opening did not wait for.
 * The tasks report through a publisher that records slice numbers, and the tests compare their
 * order. After stop() nothing may start or be published, so most checks on the slices follow it.
 */
#include "tw2/vossel_service/project_opener.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "disk_providers_fixture.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/testing/temp_dir.hpp"
#include "tw2/vossel_service/vossel_snapshot.hpp"

namespace tw2::vossel_service::test {
namespace {

using namespace std::chrono_literals;

// The context is gone when this returns, so whatever the opening leaves running cannot depend on
// it. A reported failure comes back as text; an exception is rethrown by get().
std::expected<OpenedVosselService, std::string> try_open_for_test(VosselServiceOpening opening) {
  asio::io_context io;
  auto f = asio::co_spawn(io, open_vossel_service(std::move(opening)), asio::use_future);
  io.run();
  return f.get();
}

template <class T>
T run_for_test(asio::awaitable<T> work) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return f.get();
}

// Throws because gtest's ASSERT macros work only in functions that return void. The exception ends
// the test and carries the opening's own error.
OpenedVosselService open_for_test(VosselServiceOpening opening) {
  auto opened = try_open_for_test(std::move(opening));
  if (!opened) throw std::runtime_error("the project did not open: " + opened.error());
  return std::move(*opened);
}

// Accepts each commit and does nothing: the tests look at how many hooks a service keeps and who
// owns them, not at calls.
class RecordingCommitHook final : public vossel::CommitHook {
 public:
  std::expected<void, vcs::VcsError> before_commit(const vossel::CommitHookContext&) override { return {}; }
  std::expected<void, std::string> after_commit(const vossel::CommitHookContext&, const std::string&,
                                                const std::vector<std::string>&) override {
    return {};
  }
};

// Slices as the tasks publish them, from any thread.
class PublishedSlices {
 public:
  // The function keeps a bare `this`, so the tests declare this object before the tasks that
  // publish into it; the tasks are then destroyed first.
  SlicePublisher publisher() {
    return [this](SliceKind kind) {
      {
        std::lock_guard lock(mutex_);
        slices_.push_back(static_cast<std::uint8_t>(kind));
      }
      changed_.notify_all();
    };
  }
  // Counts all slices since the beginning, so a slice that was published before the call satisfies
  // it too.
  bool wait_for(std::uint8_t slice, std::size_t times = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] {
      return static_cast<std::size_t>(std::count(slices_.begin(), slices_.end(), slice)) >= times;
    });
  }
  // Returns a copy, because a task may still be adding slices. Call it after the tasks have
  // stopped to get the final list.
  std::vector<std::uint8_t> slices() {
    std::lock_guard lock(mutex_);
    return slices_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> slices_;
};

struct ProjectOpener : ::testing::Test {
  tw2::testing::TempDir dir;
  // Snapshots go into a folder of their own, so they do not turn up among the project's files.
  tw2::testing::TempDir data;
  std::filesystem::path root = dir.path();
  const vcs::ProjectId project{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  // Initialised from `root`, which in turn comes from `dir`: the three have to stay declared in
  // this order.
  std::shared_ptr<DiskProviders> providers = std::make_shared<DiskProviders>(root);

  // Each call gives a new opening over the same providers, so their counters and failure switches
  // carry over from one opening to the next. A test that wants no snapshot clears data_dir.
  VosselServiceOpening opening() {
    VosselServiceOpening o;
    o.root = root;
    o.data_dir = data.path();
    o.project = project;
    o.providers = providers;
    return o;
  }
  void file(const std::string& path) {
    std::filesystem::create_directories((root / path).parent_path());
    std::ofstream(root / path) << "x";
  }
};

TEST_F(ProjectOpener, WithoutASnapshotTheTreeLoadsFirstAndASavedOneIsShownAtOnce) {
  file("a.txt");
  auto first = open_for_test(opening());
  EXPECT_FALSE(first.from_snapshot);
  EXPECT_TRUE(first.service->state().tree.is_loaded()) << "the tree loads before the service is handed out";
  EXPECT_FALSE(first.service->state().loading_from_cache);
  EXPECT_EQ(first.service->load_providers(), providers) << "the back end's reloads use the project's loads";
  // This pair exists only in memory and in the snapshot, so finding it again after the second
  // opening shows that the snapshot was read.
  first.service->state().set_remote_head(std::string(32, 'b'), std::string(64, 'c'));
  ASSERT_TRUE(save_vossel_snapshot(first.service->state(), data.path(), project).has_value());

  // An opening that needed a fresh listing would now fail, so the loaded tree below can only come
  // from the snapshot.
  providers->fail_listing = true;
  auto second = open_for_test(opening());
  EXPECT_TRUE(second.from_snapshot);
  EXPECT_TRUE(second.service->state().loading_from_cache) << "actions wait for the first real load";
  EXPECT_TRUE(second.service->state().tree.is_loaded());
  EXPECT_EQ(second.service->state().remote_head_for(std::string(32, 'b')), std::string(64, 'c'));

  std::ofstream(vossel_snapshot_path(data.path(), project), std::ios::trunc) << "damaged";
  // The third opening has to fall back on a real listing, so listing must work again.
  providers->fail_listing = false;
  auto third = open_for_test(opening());
  EXPECT_FALSE(third.from_snapshot) << "a damaged snapshot is discarded";
  EXPECT_TRUE(third.service->state().tree.is_loaded());
}

TEST_F(ProjectOpener, AFailedFirstLoadFailsTheOpeningAndKeepsNothing) {
  file("a.txt");
  providers->fail_listing = true;
  auto hook = std::make_shared<RecordingCommitHook>();
  bool promotions_read = false;
  auto o = opening();
  o.commit_hooks = {hook};
  o.login_hook = [](bool) -> asio::awaitable<std::expected<bool, vcs::VcsError>> { co_return true; };
  o.pending_promotions = [&]() -> std::expected<std::vector<PendingReplay>, std::string> {
    promotions_read = true;
    return std::vector<PendingReplay>{};
  };
  auto opened = try_open_for_test(std::move(o));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), vcs::VcsError::internal("dump failed").display()) << "the first load's own text";
  // The opening took over the list inside `o`, so the test's own pointer is the only owner left if
  // nothing of the service survived.
  EXPECT_EQ(hook.use_count(), 1) << "the service and its hook list are released";
  EXPECT_FALSE(promotions_read) << "no promotion starts for a project that did not open";

  // A usable snapshot opens without waiting for an engine call, so the
  // failing engine does not stop it.
  providers->fail_listing = false;
  // A snapshot can only be saved from a loaded state, so one opening has to succeed before listing
  // is made to fail again.
  auto first = open_for_test(opening());
  ASSERT_TRUE(save_vossel_snapshot(first.service->state(), data.path(), project).has_value());
  providers->fail_listing = true;
  auto cached = try_open_for_test(opening());
  ASSERT_TRUE(cached.has_value()) << cached.error();
  EXPECT_TRUE(cached->from_snapshot);
}

TEST_F(ProjectOpener, PendingPromotionsStartOldestFirstAndTheOpeningDoesNotWaitForThem) {
  file("a.txt");
  // The third row expects nothing to start, yet the opening itself still has to succeed: an
  // unreadable list is no reason to refuse the project.
  struct Case {
    const char* name;
    bool unreadable;
    bool own_start;  // the caller's starter; else a thread each
    std::vector<std::string> started;
  };
  const Case cases[] = {
      {"three rows, the caller's starter", false, true, {"first", "second", "third"}},
      {"three rows, a thread each", false, false, {"first", "second", "third"}},
      {"an unreadable list", true, true, {}},
  };
  // Shared with the replays' threads, which may end after the test's case.
  struct Replays {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> ran;  // guarded by mutex
    bool release = false;          // guarded by mutex
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto replays = std::make_shared<Replays>();
    std::vector<PendingReplay> held;  // the caller's starter keeps them
    auto o = opening();
    o.data_dir.clear();
    o.pending_promotions = [&c, replays]() -> std::expected<std::vector<PendingReplay>, std::string> {
      if (c.unreadable) return std::unexpected(std::string("no cache"));
      std::vector<PendingReplay> out;
      for (const char* name : {"first", "second", "third"})
        out.push_back([replays, name = std::string(name)] {
          // The name is recorded before the wait, so a test can see that a replay has begun while
          // it is still blocked.
          std::unique_lock lock(replays->mutex);
          replays->ran.push_back(name);
          replays->changed.notify_all();
          // Each replay waits for the test: the opening must not.
          replays->changed.wait(lock, [&] { return replays->release; });
        });
      return out;
    };
    // Only stores the replays and runs none, so `held` shows how many were handed over, and in
    // which order.
    if (c.own_start) o.start_replay = [&held](PendingReplay replay) { held.push_back(std::move(replay)); };
    auto opened = try_open_for_test(std::move(o));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    if (c.own_start) {
      EXPECT_EQ(held.size(), c.started.size());
      {
        std::lock_guard lock(replays->mutex);
        // Set before the replays run below. They run on this thread, and the first would otherwise
        // wait for a release that nobody else can give.
        replays->release = true;
      }
      for (auto& replay : held) replay();
      // Taken only after the loop, because each replay locks the same mutex.
      std::lock_guard lock(replays->mutex);
      EXPECT_EQ(replays->ran, c.started) << "in the order read";
    } else {
      std::unique_lock lock(replays->mutex);
      ASSERT_TRUE(replays->changed.wait_for(lock, 20s, [&] { return replays->ran.size() == c.started.size(); }))
          << "every replay runs while the others still wait: none is awaited";
      // Separate threads may record their names in any order, so only the set is compared. The
      // expected names are already in alphabetical order.
      std::vector<std::string> sorted = replays->ran;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(sorted, (std::vector<std::string>{"first", "second", "third"}));
      // Lets the blocked threads end. They own `replays` themselves, so it does not matter if they
      // finish after this case.
      replays->release = true;
      replays->changed.notify_all();
    }
  }
}

TEST_F(ProjectOpener, AStateGivenForHooksBuiltBeforeTheOpeningIsTheServicesAndIsFilled) {
  file("a.txt");
  auto given = std::make_shared<VosselState>(root);
  auto o = opening();
  o.data_dir.clear();
  o.state = given;
  auto opened = open_for_test(std::move(o));
  // Compares pointers: the service has to use this very object, since a copy would leave earlier
  // hooks with an empty state.
  EXPECT_EQ(opened.service->shared_state(), given) << "a hook holding it sees what the service loads";
  EXPECT_TRUE(given->tree.is_loaded());
}

TEST_F(ProjectOpener, HooksThatBringNewCredentialsWakeTheNotificationLoop) {
  struct Case {
    bool login_answer;
    bool auth_installed;
    bool auth_answer;
    bool woken;
  };
  // One hook runs per row: the auth hook where it is installed, else the login hook. An answer of
  // true wakes the loop and false does not; in the last two rows the login answer plays no part
  // because that hook is not called.
  const Case cases[] = {{true, false, false, true}, {false, false, false, false}, {false, true, true, true},
                        {false, true, false, false}};
  for (const Case& c : cases) {
    auto o = opening();
    o.data_dir.clear();
    o.login_hook = [answer = c.login_answer](bool) -> asio::awaitable<std::expected<bool, vcs::VcsError>> {
      co_return answer;
    };
    if (c.auth_installed)
      o.auth_hook = [answer = c.auth_answer](bool) -> asio::awaitable<std::expected<bool, vcs::VcsError>> {
        co_return answer;
      };
    o.commit_hooks = {std::make_shared<RecordingCommitHook>(), nullptr};
    auto opened = open_for_test(std::move(o));
    // The list passed in also held a null pointer, which the service has to leave out.
    EXPECT_EQ(opened.service->commit_hooks().size(), 1u);
    EXPECT_EQ(opened.service->auth_hook_handle() != nullptr, c.auth_installed);
    asio::io_context io;
    // Holding the handle keeps the function alive until run() is over; the coroutine reads its
    // captured answer from it.
    auto login = opened.service->login_hook_handle();
    ASSERT_TRUE(login);
    std::future<std::expected<bool, vcs::VcsError>> ran =
        c.auth_installed ? asio::co_spawn(io, (*opened.service->auth_hook_handle())(false), asio::use_future)
                         : asio::co_spawn(io, (*login)(false), asio::use_future);
    io.run();
    EXPECT_TRUE(ran.get().has_value());
    // Nobody listens to the signal in this test, so a wake-up stays pending and can be read
    // afterwards.
    EXPECT_EQ(opened.service->sign_in_signal()->pending(), c.woken)
        << c.login_answer << c.auth_installed << c.auth_answer;
  }
}

TEST_F(ProjectOpener, TheBackgroundLoadPublishesEverySliceInItsOrder) {
  file("a.txt");
  auto o = opening();
  o.data_dir.clear();
  auto opened = open_for_test(std::move(o));
  PublishedSlices published;
  VosselProjectTasks tasks(opened, published.publisher());
  tasks.start_background_loads();
  ASSERT_TRUE(published.wait_for(2)) << "branches come last";
  // Stopped before the list is read, so that no late slice can change what is compared.
  tasks.stop();
  auto slices = published.slices();
  // Guards the iterator arithmetic below, which would run past the end of a shorter list.
  ASSERT_GE(slices.size(), 5u);
  EXPECT_EQ(std::vector<std::uint8_t>(slices.begin(), slices.begin() + 5), (std::vector<std::uint8_t>{3, 1, 5, 0, 2}));
  for (std::size_t i = 5; i < slices.size(); ++i) EXPECT_EQ(slices[i], 3) << "then only the tree's sizes";
  // The baseline for the two calls below, which come after stop() and must not reach the
  // providers.
  const int status_calls = providers->status_calls;
  tasks.start_background_loads();
  tasks.refresh_after_watcher_batch(WatcherBatch{{root / "a.txt"}, true});
  EXPECT_EQ(providers->status_calls, status_calls) << "nothing starts after stop";
}

// A working copy whose listing waits at its start until the test lets it go.
class HeldListingProviders final : public DiskProviders {
 public:
  using DiskProviders::DiskProviders;
  // A promise takes a single value, so a second listing through the same object would throw. The
  // test makes a new object for each case.
  std::promise<void> started;
  std::promise<void> release;

  asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> listing(
      std::optional<std::string> revision) override {
    started.set_value();
    // Blocks the whole thread instead of suspending the coroutine. A listing run on the test's
    // thread would never return, as the release comes from there.
    released_.wait();
    auto listed = DiskProviders::listing(std::move(revision));
    co_return co_await std::move(listed);
  }

 private:
  // Taken from `release`, so it has to be declared after it.
  std::shared_future<void> released_ = release.get_future().share();
};

// The lookup stays inside with_value, so only the answer leaves it and no pointer into the tree is
// kept.
bool opener_tree_has_path(const VosselState& state, const std::string& path) {
  bool found = false;
  state.tree.with_value([&](const ArenaTree& tree) { found = git_service::arena_tree_lookup_path(tree, path) != nullptr; });
  return found;
}

TEST_F(ProjectOpener, TheListingStartsWhileTheSnapshotIsReadAndTheSlicesKeepTheirOrder) {
  file("a.txt");
  struct Case {
    const char* name;
    bool fail_listing;
    std::vector<std::uint8_t> published;
  };
  const Case cases[] = {
      {"a listing", false, {3, 1, 5, 0, 2}},
      {"a failed listing publishes no tree", true, {1, 5, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left this file behind. It has to go before the snapshot is saved, or
    // finding it later would no longer point to the new listing.
    std::filesystem::remove(root / "b.txt");
    auto first = open_for_test(opening());
    ASSERT_TRUE(save_vossel_snapshot(first.service->state(), data.path(), project).has_value());
    file("b.txt");  // on disk, not in the snapshot

    auto held = std::make_shared<HeldListingProviders>(root);
    held->fail_listing = c.fail_listing;
    auto o = opening();
    o.providers = held;
    // The listing is held until later, so returning from here already shows that the opening did
    // not wait for it.
    auto opened = open_for_test(std::move(o));
    ASSERT_TRUE(opened.from_snapshot);
    // The background load has not started: only the opener can have started the listing.
    ASSERT_EQ(held->started.get_future().wait_for(20s), std::future_status::ready) << "the opener starts the listing";
    EXPECT_TRUE(opener_tree_has_path(opened.service->state(), "a.txt")) << "the snapshot is applied while the listing runs";
    EXPECT_FALSE(opener_tree_has_path(opened.service->state(), "b.txt"));

    PublishedSlices published;
    VosselProjectTasks tasks(opened, published.publisher());
    tasks.start_background_loads();
    // Released only after the background load has begun, so that load has to pick up the listing
    // the opener started.
    held->release.set_value();
    ASSERT_TRUE(published.wait_for(2)) << "branches come last";
    tasks.stop();
    auto slices = published.slices();
    ASSERT_GE(slices.size(), c.published.size());
    // With a failed listing the tree's slice 3 is missing and the others keep their order: 1, 5,
    // 0, 2.
    EXPECT_EQ(std::vector<std::uint8_t>(slices.begin(), slices.begin() + c.published.size()), c.published);
    EXPECT_EQ(opener_tree_has_path(opened.service->state(), "b.txt"), !c.fail_listing) << "the listing wins over the snapshot";
    // Holds in both cases: a failed listing also ends the time in which the state counts as
    // cached.
    EXPECT_FALSE(opened.service->state().loading_from_cache);
  }
}

// A working copy whose status waits at its start until the test lets it go.
class HeldStatusProviders final : public DiskProviders {
 public:
  using DiskProviders::DiskProviders;
  // Can be set once, so a second status read through the same object would throw.
  std::promise<void> started;
  std::promise<void> release;

  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> status(bool scan) override {
    started.set_value();
    // Holds the thread that runs the status, so an opening that waited for it would never return
    // to the test.
    released_.wait();
    auto read = DiskProviders::status(scan);
    co_return co_await std::move(read);
  }

 private:
  std::shared_future<void> released_ = release.get_future().share();
};

TEST_F(ProjectOpener, AnOpeningThatListsTheTreeStartsTheStatusAndTheBackgroundLoadListsNoMore) {
  file("a.txt");
  struct Case {
    const char* name;
    bool damaged_snapshot;  // else no snapshot file at all
  };
  const Case cases[] = {{"no snapshot", false}, {"a damaged snapshot", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that is not there is no error, so the first case passes through here as
    // well.
    std::filesystem::remove(vossel_snapshot_path(data.path(), project));
    if (c.damaged_snapshot) {
      // No snapshot has been saved in this test, so the folder for it may not exist yet.
      std::filesystem::create_directories(vossel_snapshot_path(data.path(), project).parent_path());
      std::ofstream(vossel_snapshot_path(data.path(), project)) << "damaged";
    }
    auto held = std::make_shared<HeldStatusProviders>(root);
    auto o = opening();
    o.providers = held;
    // Returns while the status is held: the opening waits for its tree only.
    auto opened = open_for_test(std::move(o));
    ASSERT_FALSE(opened.from_snapshot);
    EXPECT_TRUE(opener_tree_has_path(opened.service->state(), "a.txt"));
    ASSERT_EQ(held->started.get_future().wait_for(20s), std::future_status::ready)
        << "the status starts before the background load does";

    PublishedSlices published;
    VosselProjectTasks tasks(opened, published.publisher());
    tasks.start_background_loads();
    held->release.set_value();
    ASSERT_TRUE(published.wait_for(2)) << "branches come last";
    tasks.stop();
    auto slices = published.slices();
    ASSERT_GE(slices.size(), 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(slices.begin(), slices.begin() + 5), (std::vector<std::uint8_t>{3, 1, 5, 0, 2}))
        << "the opening's tree is still published first";
    // Both counts stay at one because the background load takes over what the opening has begun
    // instead of asking again.
    EXPECT_EQ(held->listing_calls, 1) << "the opening's listing is the background load's";
    EXPECT_EQ(held->status_calls, 1);
    EXPECT_TRUE(opened.service->state().changes.is_loaded());
  }
}

TEST_F(ProjectOpener, TheWatcherRefreshesAfterAFolderAppearsButNotDuringOwnWrites) {
  file("a.txt");
  auto o = opening();
  // Without a snapshot the opening loads the tree itself and starts a status early, which has to
  // be out of the way before calls are counted.
  o.data_dir.clear();
  auto opened = open_for_test(std::move(o));
  // The status the opening started for the background load is over first.
  ASSERT_TRUE(opened.early);
  ASSERT_TRUE(run_for_test(opened.early->take_status()).has_value());
  const int opening_calls = providers->status_calls;
  PublishedSlices published;
  // On the heap so that the test can destroy the tasks, and with them the watcher, before it reads
  // the slices.
  auto tasks = std::make_unique<VosselProjectTasks>(opened, published.publisher());
  {
    // Stands for a write by the project itself. It ends with this block, before the watcher
    // starts, so the new folder below is not skipped as well.
    auto guard = opened.service->operation_guard();
    tasks->refresh_after_watcher_batch(WatcherBatch{{root / "a.txt"}, true});
  }
  EXPECT_EQ(providers->status_calls, opening_calls) << "a batch during the project's own write is skipped";
  ASSERT_TRUE(tasks->start_watcher().has_value());
  std::filesystem::create_directories(root / "new-folder");
  ASSERT_TRUE(published.wait_for(3)) << "a new folder reloads the tree";
  EXPECT_GE(providers->status_calls, opening_calls + 1);
  tasks.reset();
  const auto slices = published.slices();
  // A refresh publishes the tree's slice 3 last, while the background load starts with it. The
  // skipped batch added nothing, so the list begins with 1.
  EXPECT_EQ(std::vector<std::uint8_t>(slices.begin(), slices.begin() + 3), (std::vector<std::uint8_t>{1, 5, 3}));
}

TEST_F(ProjectOpener, TheNotificationTaskEndsWithTheTasks) {
  auto o = opening();
  o.data_dir.clear();
  auto opened = open_for_test(std::move(o));
  struct Attempts {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;  // guarded by mutex
  };
  auto attempts = std::make_shared<Attempts>();
  NotificationLoopDeps deps;
  // Counts the request and drops it without opening a stream, so the loop goes on to its next
  // attempt after the back-off of 1 ms.
  deps.subscribe = [attempts](SubscriptionRequest) {
    {
      std::lock_guard lock(attempts->mutex);
      ++attempts->count;
    }
    attempts->changed.notify_all();
  };
  deps.machine_offline = [] { return false; };
  NotificationLoopTiming timing;
  timing.backoff = [](std::size_t) -> std::chrono::steady_clock::duration { return 1ms; };
  timing.network_poll = 1ms;
  VosselProjectTasks tasks(opened, {});
  tasks.start_notifications(deps, timing);
  // Started twice, stopped once: a loop that stop() missed would go on raising the same counter.
  tasks.start_notifications(deps, timing);
  {
    std::unique_lock lock(attempts->mutex);
    ASSERT_TRUE(attempts->changed.wait_for(lock, 20s, [&] { return attempts->count >= 3; }));
  }
  tasks.stop();
  int after = 0;
  {
    std::lock_guard lock(attempts->mutex);
    after = attempts->count;
  }
  EXPECT_GE(after, 3);
  std::lock_guard lock(attempts->mutex);
  EXPECT_EQ(attempts->count, after) << "no attempt after stop";
}

}  // namespace
}  // namespace tw2::vossel_service::test
