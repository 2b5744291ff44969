/*
 * Runs the engine-backed providers against working copies that the tests write and commit, then
 * compares what arrives in the service's state slots with what is on disk. The loads are reached
 * through the service, through the coroutines driven by run_to_end, or through an opened project's
 * background tasks. The last test puts a scripted branch list entry in the engine's place, so that
 * two reloads overlap in a fixed order.
 */
#include "tw2/vossel_service/engine_load_providers.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "loads_fixture.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/vossel_service/background_loads.hpp"
#include "tw2/vossel_service/history_load.hpp"
#include "tw2/vossel_service/project_opener.hpp"
#include "tw2/vossel/clone_engine_entry.hpp"
#include "tw2/vossel/read_branch_reload.hpp"
#include "tw2/vossel/read_branches.hpp"
#include "tw2/vossel_service/tree_load.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/events.hpp"

namespace tw2::vossel_service::test {
namespace {

struct EngineLoads : EngineServiceFixture {};

TEST_F(EngineLoads, TheServiceLoadsARealWorkingCopyThroughThem) {
  write_file(work / "art" / "a.txt", "a");
  const std::string first = commit_all(work, "first");
  write_file(work / "art" / "a.txt", "changed");
  write_file(work / "new.txt", "n");
  auto providers = std::make_shared<EngineLoadProviders>(work, service->environment());
  // load_changes takes no providers, so they must be installed before it is called; load_tree
  // further down gets them as an argument.
  service->set_load_providers(providers);

  ASSERT_TRUE(service->load_changes(true).has_value());
  const auto changes = service->state().changes.read();
  ASSERT_TRUE(changes.has_value());
  // The result points into the tree held by changes, so changes has to outlive it.
  const auto* edited = git_service::arena_tree_lookup_path(changes->tree, "art/a.txt");
  ASSERT_NE(edited, nullptr);
  EXPECT_EQ(edited->status, git::WorkingCopyFileStatus::Kind::Modified);
  const auto* added = git_service::arena_tree_lookup_path(changes->tree, "new.txt");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->kind, git::TreeNodeKind::File) << "new files take their kind from the disk";

  ASSERT_TRUE(run_to_end(load_tree(*service, *providers)).has_value());
  const auto tree = service->state().tree.read();
  ASSERT_TRUE(tree.has_value());
  EXPECT_NE(git_service::arena_tree_lookup_path(*tree, "art/a.txt"), nullptr);

  ASSERT_TRUE(service->reload_service_history().has_value());
  const auto history = service->state().history.read();
  ASSERT_TRUE(history.has_value());
  // Only the commit counts: the later edit of a.txt and the new file are uncommitted and add no
  // revision.
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().commit.id, first);
}

TEST_F(EngineLoads, AFileMovedOnDiskIsPairedWithItsRecordedPath) {
  write_file(work / "shots" / "take.txt", "the take's content");
  commit_all(work, "first");
  // rename does not create missing parent folders, so the target folder has to exist first.
  std::filesystem::create_directories(work / "final");
  std::filesystem::rename(work / "shots" / "take.txt", work / "final" / "take.txt");
  auto providers = std::make_shared<EngineLoadProviders>(work, service->environment());
  service->set_load_providers(providers);
  ASSERT_TRUE(service->load_changes(true).has_value());
  const auto changes = service->state().changes.read();
  ASSERT_TRUE(changes.has_value());
  // The key is the new path and the value the recorded one.
  const std::map<std::string, std::string> moved{{"final/take.txt", "shots/take.txt"}};
  EXPECT_EQ(changes->renames, moved) << "the engine's hash of the new file matches the recorded one";
  EXPECT_EQ(service->recorded_disk_moves().size(), 1u);
}

TEST_F(EngineLoads, TheBranchReloadShowsEachBranchsCreatorAndTimeCurrentFirst) {
  namespace client = ::vossel::client;
  write_file(work / "a.txt", "on main");
  commit_all(work, "on main");
  // Each branch gets a commit of its own after it is created, so that its row has a last commit to
  // show.
  for (const std::string name : {"b", "a"}) {
    auto [created, events] = run([&](client::VosselEventCallback cb) {
      return client::branch::create(local_globals(work), client::branch::VosselBranchCreateArgs{name, "", ""}, cb);
    });
    ASSERT_EQ(created, 0) << name;
    write_file(work / "a.txt", "on " + name);
    commit_all(work, "on " + name);
  }
  // b is neither the newest branch nor the first by name, so it can lead the list only by being
  // the current one.
  auto [switched, events] = run([&](client::VosselEventCallback cb) {
    return client::branch::switch_branch(local_globals(work), client::branch::VosselBranchSwitchArgs{"b", "", 0, 0}, cb);
  });
  ASSERT_EQ(switched, 0);
  EngineLoadProviders providers(work, service->environment());
  BranchLoadGate gate;
  auto loaded = run_to_end(gate.load_branches(*service, providers));
  ASSERT_TRUE(loaded) << loaded.error().display();
  const auto branches = service->state().branches.read();
  ASSERT_TRUE(branches);
  std::vector<std::string> names;
  for (const git::BranchInfo& b : *branches) {
    names.push_back(b.name);
    EXPECT_EQ(b.last_commit_name, std::optional<std::string>("tester")) << b.name;
    EXPECT_TRUE(b.last_commit_date) << b.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "main"}));
  EXPECT_TRUE(branches->front().is_current);
}

TEST_F(EngineLoads, AnOpenedProjectsTasksFillEverySlotFromTheEngine) {
  write_file(work / "art" / "a.txt", "a");
  const std::string first = commit_all(work, "first");
  write_file(work / "new.txt", "n");
  VosselServiceOpening opening;
  opening.root = work;
  opening.environment = service->environment();
  auto opening_result = run_to_end(open_vossel_service(std::move(opening)));
  ASSERT_TRUE(opening_result.has_value()) << opening_result.error();
  auto opened = std::move(*opening_result);
  EXPECT_TRUE(opened.service->state().tree.is_loaded()) << "no snapshot: the tree loads at the opening";
  std::vector<SliceKind> published;
  // The callback may run on the threads of the loads, so the list needs a lock while the tasks
  // live.
  std::mutex published_mutex;
  {
    VosselProjectTasks tasks(opened, [&](SliceKind kind) {
      std::lock_guard lock(published_mutex);
      published.push_back(kind);
    });
    tasks.start_background_loads();
    // The checks below rely on the started loads having published by the time stop returns. The
    // tasks are also gone by then, which is why published can be read without its mutex.
    tasks.stop();
  }
  VosselState& state = opened.service->state();
  EXPECT_TRUE(state.changes.is_loaded() && state.current_branch.is_loaded() && state.history.is_loaded() &&
              state.pull_state.is_loaded() && state.branches.is_loaded());
  const auto history = state.history.read();
  ASSERT_TRUE(history && !history->empty());
  EXPECT_EQ(history->front().commit.id, first);
  const auto branches = state.branches.read();
  ASSERT_TRUE(branches && !branches->empty());
  // At least one notice for each of the five slots checked above; a slot that is published twice
  // does not fail the test.
  EXPECT_GE(published.size(), 5u);
}

// The history load keys its parent cache by the head: listed and stored
// branches must agree that a branch without revisions has none.
TEST_F(EngineLoads, ABranchWithoutRevisionsIsListedWithoutAHead) {
  EngineLoadProviders providers(work, service->environment());
  auto listed = run_to_end(providers.branch_list());
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "main");
  EXPECT_EQ(listed->front().head, "");
  write_file(work / "a.txt", "a");
  const std::string first = commit_all(work, "first");
  // The same providers object is asked again, so the head must be read anew and not kept from the
  // first answer.
  listed = run_to_end(providers.branch_list());
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().head, first);
}

// Two reloads overlap: the one that listed the branches first ends last and
// must not put its older list back over the newer one.
TEST_F(EngineLoads, ABranchReloadThatListedEarlierAndEndsLaterLeavesTheNewerList) {
  namespace client = ::vossel::client;
  // One byte fills both id and head: main is identical in the two lists, and feature differs from
  // it in both fields.
  auto row = [](std::uint8_t id, std::string name, bool current) {
    client::BranchListEntry e;
    e.id.fill(id);
    e.name = std::move(name);
    e.head.fill(id);
    e.is_current = current;
    return e;
  };
  const std::vector<client::BranchListEntry> before = {row(1, "main", true)};
  const std::vector<client::BranchListEntry> after = {row(1, "main", true), row(2, "feature", false)};
  // A two-way handshake: older_listed tells the test that the first reload has its rows, and
  // release_older lets that reload go on.
  std::promise<void> older_listed, release_older;
  std::shared_future<void> older_released = release_older.get_future().share();
  std::atomic<int> local_calls{0};
  vossel::install_branch_list_entry([&](client::VosselGlobals globals, vossel::VosselBranchListArgs,
                                        client::VosselEventCallback callback) {
    // Remote listings end at once without rows and are not counted, so local_calls numbers the
    // local listings alone.
    if (globals.remote) return vossel::resolved_engine_call(0, {}, callback);
    // The first local listing belongs to the older reload, because the test starts the newer one
    // only after older_listed is set.
    const bool older = local_calls.fetch_add(1) == 0;
    for (const auto& r : older ? before : after) callback(client::VosselEvent{vossel::kBranchEntryKind, r});
    auto call = vossel::resolved_engine_call(0, {}, callback);
    // The rows are already delivered here, so holding back the return makes this reload the one
    // that listed first and ends last.
    if (older) {
      older_listed.set_value();
      older_released.wait();
    }
    return call;
  });
  std::optional<std::expected<void, vcs::VcsError>> older_result;
  std::thread older(
      [&] { older_result = vossel::load_branches(*service, vossel::LogScope{}, std::chrono::seconds(5)); });
  // Without this wait the newer reload could list first and be taken for the older one.
  older_listed.get_future().wait();
  auto newer = vossel::load_branches(*service, vossel::LogScope{}, std::chrono::seconds(5));
  // Released only after the newer reload has returned, so its list is already stored when the
  // older one finishes.
  release_older.set_value();
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the process.
  older.join();
  // The installed function refers to locals of this test, so it must be taken out before they go.
  vossel::install_branch_list_entry({});
  ASSERT_TRUE(newer) << newer.error().display();
  ASSERT_TRUE(older_result && *older_result);

  const auto branches = service->state().branches.read();
  ASSERT_TRUE(branches);
  std::vector<std::string> names;
  for (const git::BranchInfo& b : *branches) names.push_back(b.name);
  EXPECT_EQ(names, (std::vector<std::string>{"main", "feature"}));
}

}  // namespace
}  // namespace tw2::vossel_service::test
