// Opening a Vossel project through the bridge: the service library's opener
// builds the project's service (from its snapshot when one is usable), a
// project that cannot be read fails its opening and leaves nothing behind,
// and the open-time load publishes every state slot.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <set>

#include "../src/project_service.hpp"
#include "bridge_command_fixture.hpp"
#include "tw2/commands/open_project.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"

namespace tw2::vossel_bridge::test {
namespace {

using namespace bridge_fixture;
using namespace std::chrono_literals;

// The identity the command would resolve for a project of nobody in particular.
const commands::VosselUserIdentity kOpener{"tw2", std::nullopt};

// The slice names a project's state hook heard, from any thread.
class HeardSlices {
 public:
  commands::VosselProjectService::StateHook hook() {
    return [this](const std::vector<std::pair<std::string, json>>& slices) {
      {
        std::lock_guard lock(mutex_);
        for (const auto& [name, payload] : slices) heard_.insert(name);
      }
      changed_.notify_all();
    };
  }
  bool wait_for(const std::set<std::string>& names) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] {
      return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return heard_.contains(n); });
    });
  }
  std::set<std::string> heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> heard_;
};

class BridgeOpening : public BridgeCommandFixture {
 protected:
  // Makes a local Vossel project without opening it; its record.
  projects::ProjectRecord made(const fs::path& folder) {
    auto created = h.ok("create_project", {{"name", folder.filename().string()}, {"path", folder.string()}, {"vcs", "vossel"}});
    auto row = h.context.db->get_project_by_id(created.value("id", std::string()));
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : projects::ProjectRecord{};
  }
};

TEST_F(BridgeOpening, AProjectThatCannotBeReadFailsItsOpeningAndLeavesNothingOpen) {
  const fs::path folder = work / "reel";
  const auto row = made(folder);
  put_file(folder / "a.txt", "a");
  // Still a Vossel folder, but one whose repository the engine cannot read.
  fs::rename(folder / ".vossel", work / "reel-repository");
  fs::create_directories(folder / ".vossel");

  auto direct = bridge.backend->build_project_service(row, kOpener);
  ASSERT_FALSE(direct.has_value()) << "a repository that cannot be read opens nothing";
  EXPECT_FALSE(direct.error().empty());
  EXPECT_EQ(message_of(h.error("open_project", {{"projectId", row.id}})), direct.error())
      << "the command answers with the first load's text";
  EXPECT_EQ(h.context.registry->get(row.id), nullptr);
  auto read = bridge.read_stored_file(row.id, std::string(64, '0'), "a.txt");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), commands::not_open_text(row.id)) << "the bridge holds no service of it";

  fs::remove_all(folder / ".vossel");
  fs::rename(work / "reel-repository", folder / ".vossel");
  EXPECT_TRUE(h.call("open_project", {{"projectId", row.id}}).ok) << "a later opening starts afresh";
  EXPECT_NE(h.context.registry->get(row.id), nullptr);
}

TEST_F(BridgeOpening, TheOpenTimeLoadPublishesEveryStateSlot) {
  const fs::path folder = work / "cut";
  const auto row = made(folder);
  put_file(folder / "shots" / "a.txt", "a");
  // Made before the service: the service's end waits for its loads, whose
  // later publications still reach the hook after the wait below.
  HeardSlices heard;
  auto service = bridge.backend->build_project_service(row, kOpener);
  ASSERT_TRUE(service.has_value()) << service.error();
  // The tree is loaded before the service is handed out.
  auto entries = (*service)->list_folder_entries("");
  ASSERT_TRUE(entries.has_value()) << entries.error().display();
  (*service)->set_state_hook(heard.hook());
  (*service)->start_refresh();
  EXPECT_TRUE(heard.wait_for({"tree", "changes", "pull_state", "history", "branches"}))
      << "heard only " << json(heard.heard()).dump();
  EXPECT_FALSE((*service)->snapshot_loaded());
}

// A load that ends by a throw has failed to load the changes: a reader
// waiting for them goes on instead of waiting for a load that is over.
TEST_F(BridgeOpening, AReaderOfTheChangesGoesOnWhenTheOpenTimeLoadThrows) {
  const fs::path folder = work / "grade";
  const auto row = made(folder);
  put_file(folder / "a.txt", "a");
  auto service = bridge.backend->build_project_service(row, kOpener);
  ASSERT_TRUE(service.has_value()) << service.error();
  auto project = std::dynamic_pointer_cast<BridgeProjectService>(*service);
  ASSERT_NE(project, nullptr);
  project->set_state_hook([](const std::vector<std::pair<std::string, json>>&) {
    throw std::runtime_error("the window went away");
  });
  project->start_refresh();
  project->wait_for_first_changes();
  project->set_state_hook(nullptr);
  auto work = project->exclusive();
  auto changes = project->load_changes(true);
  EXPECT_TRUE(changes.has_value()) << "the project stays usable after the failed load";
}

TEST_F(BridgeOpening, ASavedSnapshotIsShownAtTheNextOpeningWithoutReadingTheRepository) {
  // The program's bridge knows the data folder its snapshots are kept in.
  VosselBridge keeping = make_vossel_bridge({h.context.data_dir});
  const fs::path folder = work / "edit";
  const std::string id = create_local(folder);
  put_file(folder / "shots" / "a.txt", "a");
  commit(id, "first", {"shots/a.txt"});
  auto row = h.context.db->get_project_by_id(id);
  ASSERT_TRUE(row && *row);
  auto first = keeping.backend->build_project_service(**row, kOpener);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE((*first)->snapshot_loaded()) << "nothing saved yet";
  EXPECT_EQ(h.ok("save_project_snapshot", {{"projectId", id}}), json(nullptr));

  // Shown from the snapshot: the repository is not read at the opening.
  fs::rename(folder / ".vossel", work / "edit-repository");
  auto second = keeping.backend->build_project_service(**row, kOpener);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE((*second)->snapshot_loaded());
  auto entries = (*second)->list_folder_entries("");
  ASSERT_TRUE(entries.has_value()) << entries.error().display();
  std::set<std::string> names;
  for (const auto& entry : *entries) names.insert(entry.value("path", std::string()));
  EXPECT_TRUE(names.contains("shots")) << json(names).dump();
  fs::rename(work / "edit-repository", folder / ".vossel");

  // Until a load has replaced what the snapshot shows, actions refuse to run on it.
  operations::RepoHandle handle;
  handle.kind = commands::ProjectKind::Vossel;
  handle.project_id = id;
  auto refused = keeping.operations->branch_create(handle, "feature", false, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<vcs::vcs_errors::StateNotReady>()) << refused.error().display();
  EXPECT_EQ(refused.error().display(), "state not ready: still loading from cache");
  commands::OperationContext context;
  auto restored = keeping.side->restore_version(handle, std::string(64, '0'), "shots/a.txt", "shots/a.txt", false,
                                                context);
  ASSERT_FALSE(restored.has_value());
  EXPECT_TRUE(restored.error().is<vcs::vcs_errors::StateNotReady>()) << restored.error().display();
  ASSERT_TRUE(keeping.operations->refresh_working_state(handle).has_value());
  auto created = keeping.operations->branch_create(handle, "feature", false, {});
  EXPECT_TRUE(created.has_value()) << created.error().display();

  // A damaged snapshot is discarded: the state is loaded again.
  put_file(h.context.data_dir / "vcs-cache" / (id + "-vossel.snap"), "damaged");
  auto third = keeping.backend->build_project_service(**row, kOpener);
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_FALSE((*third)->snapshot_loaded());
}

TEST_F(BridgeOpening, TheOpeningRunsUnderTheIdentityItIsGiven) {
  const fs::path folder = work / "who";
  const auto row = made(folder);
  put_file(folder / "a.txt", "a");
  auto service = bridge.backend->build_project_service(row, {"alice", "carol"});
  ASSERT_TRUE(service.has_value()) << service.error();
  // In place before the opening's first load, not set after it.
  const auto identity = (*service)->environment_identity();
  EXPECT_EQ(identity.user_name, "alice");
  EXPECT_EQ(identity.account_user, "carol");
}

TEST_F(BridgeOpening, TheServiceKeptOfTwoFirstOpeningsIsTheOneFound) {
  const fs::path folder = work / "pair";
  const auto row = made(folder);
  put_file(folder / "a.txt", "a");
  auto kept = bridge.backend->build_project_service(row, kOpener);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  {
    // The other opening built its service after this one and lost the registry.
    auto dropped = bridge.backend->build_project_service(row, kOpener);
    ASSERT_TRUE(dropped.has_value()) << dropped.error();
  }
  operations::RepoHandle handle;
  handle.kind = commands::ProjectKind::Vossel;
  handle.project_id = row.id;
  auto refreshed = bridge.operations->refresh_working_state(handle);
  EXPECT_TRUE(refreshed.has_value()) << refreshed.error().display();
}

// An operation that began before its project was closed goes on with the
// service it began with, also once the project is opened again elsewhere;
// its handle holds the registration it was resolved in.
TEST_F(BridgeOpening, AHandleKeepsTheRegistrationItWasResolvedIn) {
  const std::string id = create_local(work / "first");
  put_file(work / "first" / "a.txt", "a");
  made(work / "second");
  put_file(work / "second" / "b.txt", "b");
  auto handle = vcs_env->projects->resolve_project_repo(id, std::nullopt);
  ASSERT_TRUE(handle.has_value());
  auto changed_paths = [&](const operations::RepoHandle& of) {
    std::set<std::string> out;
    auto changes = bridge.operations->working_changes(of);
    EXPECT_TRUE(changes.has_value()) << changes.error().display();
    if (changes)
      for (const auto& e : *changes) out.insert(e.path);
    return out;
  };
  ASSERT_TRUE(h.call("relink_project_folder", {{"projectId", id}, {"path", (work / "second").string()}}).ok);
  ASSERT_EQ(h.context.registry->get(id), nullptr);
  EXPECT_TRUE(changed_paths(*handle).contains("a.txt"));
  ASSERT_TRUE(h.call("open_project", {{"projectId", id}}).ok);
  EXPECT_EQ(changed_paths(*handle), (std::set<std::string>{"a.txt"}));
  // A handle made from the id alone reaches the project as it is open now.
  handle->project.reset();
  EXPECT_EQ(changed_paths(*handle), (std::set<std::string>{"b.txt"}));
}

TEST_F(BridgeOpening, ALocalProjectOpenedByTheCommandReachesThePagesWithItsLoads) {
  const fs::path folder = work / "solo";
  const auto row = made(folder);
  ASSERT_FALSE(row.remote_url.has_value());
  put_file(folder / "a.txt", "a");
  ASSERT_TRUE(h.call("open_project", {{"projectId", row.id}}).ok);
  for (const char* slice : {"vcs://state/tree", "vcs://state/changes", "vcs://state/history"})
    EXPECT_TRUE(h.wait_for_event(slice)) << slice;
  for (const auto& e : h.events()) EXPECT_NE(e.name, "vcs://state/sparse") << "not shown for Vossel projects";
}

// One folder added twice, through a link and through its real path, gives two
// projects with a service each; their flows reach the same working copy, so
// one's operation keeps the other's engine calls waiting.
TEST_F(BridgeOpening, TwoProjectsOfOneFolderShareItsWorkLock) {
  const fs::path real = work / "real";
  const auto first = made(real);
  fs::create_directory_symlink(real, work / "link");
  put_file(real / "a.txt", "a");
  const auto second = made(work / "link");
  ASSERT_NE(first.id, second.id) << "the link was taken for the folder already added";
  ASSERT_TRUE(h.call("open_project", {{"projectId", first.id}}).ok);
  ASSERT_TRUE(h.call("open_project", {{"projectId", second.id}}).ok);
  auto service_of = [&](const std::string& id) {
    auto open = h.context.registry->get(id);
    return open ? std::dynamic_pointer_cast<BridgeProjectService>(open->vossel) : nullptr;
  };
  auto a = service_of(first.id);
  auto b = service_of(second.id);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->work_mutex().get(), b->work_mutex().get());
  auto work_lock = a->exclusive();
  auto taken = std::async(std::launch::async, [&] {
    const bool got = b->work_mutex()->try_lock();
    if (got) b->work_mutex()->unlock();
    return got;
  });
  EXPECT_FALSE(taken.get()) << "an operation of the second project could run inside the first one's";
}

TEST(WorkingCopyWorkMutex, EverySpellingOfAFolderGetsItsOneLock) {
  const fs::path top = fs::temp_directory_path() / ("tw2-work-lock-" + std::to_string(::getpid()));
  fs::remove_all(top);
  fs::create_directories(top / "real");
  fs::create_directory_symlink(top / "real", top / "link");
  const auto held = working_copy_work_mutex(top / "real");
  const std::string real = (top / "real").string();
  for (const std::string& spelling : {real + "/", top.string() + "//real", top.string() + "/./real",
                                      (top / "link").string(), (top / "link").string() + "/",
                                      fs::relative(top / "real", fs::current_path()).string()})
    EXPECT_EQ(working_copy_work_mutex(spelling).get(), held.get()) << spelling;
  fs::create_directories(top / "other");
  EXPECT_NE(working_copy_work_mutex(top / "other").get(), held.get());
  fs::remove_all(top);
}

}  // namespace
}  // namespace tw2::vossel_bridge::test
