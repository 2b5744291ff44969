// The loaded tree's folder listing of a Vossel project, the clone preflight
// command for a server address, and the server notifications of an open
// project (the subscription stood in for where the engine cannot give one).

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "bridge_command_fixture.hpp"
#include "../src/project_service.hpp"
#include "tw2/vossel_service/notification_handling.hpp"
#include "tw2/vossel_service/view_filter_document.hpp"
#include "tw2/commands/branches/branch_commands.hpp"
#include "tw2/commands/timeline/vossel_ops.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vossel/change_sync.hpp"
#include "tw2/vossel/read_status.hpp"
#include "tw2/vossel/shared.hpp"
#include "vossel/client/notification.hpp"
#include "vossel/config/config_record.hpp"
#include "vossel/grpc/revision_client.hpp"
#include "vossel/testing/await.hpp"

namespace tw2::vossel_bridge::bridge_server_side_test {
namespace {

using namespace bridge_fixture;
namespace client = ::vossel::client;

std::vector<std::string> names_of(const json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.value("name", std::string()) + ":" + e.value("kind", std::string()));
  return out;
}

using BridgeFolderListing = BridgeCommandFixture;

TEST_F(BridgeFolderListing, TheBrowserListsTheTreeWithTheWorkingChanges) {
  const fs::path folder = work / "local";
  const std::string id = create_local(folder);
  put_file(folder / "b.txt", "bee\n");
  put_file(folder / "shots" / "a.txt", "one\n");
  put_file(folder / "shots" / "deep" / "c.txt", "see\n");
  commit(id, "first", {"b.txt", "shots"});
  put_file(folder / "shots" / "new.txt", "new\n");
  ASSERT_TRUE(bridge.operations->refresh_working_state(handle_of(id)));

  EXPECT_EQ(names_of(h.ok("get_folder_children", {{"projectId", id}, {"path", ""}})),
            (std::vector<std::string>{"shots:Directory", "b.txt:File"}));
  const json shots = h.ok("get_folder_children", {{"projectId", id}, {"path", "shots/"}});
  EXPECT_EQ(names_of(shots), (std::vector<std::string>{"deep:Directory", "a.txt:File", "new.txt:File"})) << shots.dump();
  for (const auto& e : shots) {
    if (e.value("name", std::string()) == "a.txt") {
      EXPECT_EQ(e.value("path", std::string()), "shots/a.txt");
    }
    // A file not committed yet shows as the change it is.
    if (e.value("name", std::string()) == "new.txt") {
      EXPECT_NE(e.value("status", std::string()), "unchanged");
    }
  }
  const json entry = h.ok("get_file_entry", {{"projectId", id}, {"path", "shots/deep/c.txt"}});
  EXPECT_EQ(entry.value("path", std::string()), "shots/deep/c.txt") << entry.dump();
  EXPECT_EQ(h.ok("get_file_entry", {{"projectId", id}, {"path", "shots/none.txt"}}), json(nullptr));
  EXPECT_FALSE(h.call("get_folder_children", {{"projectId", "66666666-7777-4888-9999-aaaaaaaaaaaa"}, {"path", ""}}).ok);

  // The browser page of a folder, and every file below it in a drill-down.
  json query = {{"projectId", id},           {"path", "shots"},          {"drillDown", false},
                {"folderSortField", "name"}, {"folderSortDirection", "asc"}, {"fileSortField", "name"},
                {"fileSortDirection", "asc"}, {"filterText", ""},          {"hideHidden", false},
                {"offset", 0},               {"limit", 0}};
  // Limit 0 shows no file and still counts them all.
  const json counted = h.ok("get_browser_page", query);
  EXPECT_EQ(counted.value("files", json()), json::array()) << counted.dump();
  EXPECT_EQ(counted.value("total_file_count", 0), 2) << counted.dump();
  query["limit"] = 10;
  const json page = h.ok("get_browser_page", query);
  EXPECT_EQ(names_of(page.value("folders", json::array())), (std::vector<std::string>{"deep:Directory"})) << page.dump();
  EXPECT_EQ(names_of(page.value("files", json::array())), (std::vector<std::string>{"a.txt:File", "new.txt:File"}));
  EXPECT_EQ(page.value("total_file_count", 0), 2) << page.dump();
  query["drillDown"] = true;
  query["filterText"] = "C.T";
  const json drilled = h.ok("get_browser_page", query);
  EXPECT_EQ(names_of(drilled.value("files", json::array())), (std::vector<std::string>{"c.txt:File"})) << drilled.dump();
}

TEST_F(BridgeFolderListing, TheViewFilterTellsItsRulesAndWhatItLeavesOut) {
  const fs::path folder = work / "local";
  const std::string id = create_local(folder);
  const auto handle = handle_of(id);
  // No document: no rules, nothing left out.
  EXPECT_EQ(bridge.timeline->view_filter_rules(handle), (std::expected<std::vector<std::string>, std::string>{}));
  EXPECT_EQ(bridge.timeline->view_filter_excludes(handle, {"big/x.bin"}), std::optional<std::vector<bool>>(std::vector<bool>{false}));
  auto document = vossel_service::view_filter_path(folder);
  ASSERT_TRUE(document);
  put_file(*document, "# kept out\n/big\n!/big/keep.txt\n");
  EXPECT_EQ(bridge.timeline->view_filter_rules(handle),
            (std::expected<std::vector<std::string>, std::string>(std::vector<std::string>{"/big", "!/big/keep.txt"})));
  EXPECT_EQ(bridge.timeline->view_filter_excludes(handle, {"big/x.bin", "small.txt", "big/keep.txt"}),
            std::optional<std::vector<bool>>(std::vector<bool>{true, false, false}));
}

class BridgeWithServer : public BridgeCommandFixture {
 protected:
  // A project created on the host with shots/a.txt committed and pushed.
  std::string pushed_project() {
    const std::string id = create({{"name", "Film"}, {"path", film.string()}, {"serverUrl", host.grpc_url()}});
    put_file(film / "shots" / "a.txt", "shot one\n");
    commit(id, "first shot", {"shots"});
    EXPECT_EQ(h.ok("push", {{"projectId", id}}), json(nullptr));
    return id;
  }
  // A pushed project whose branch "feature" (one commit more, checked out)
  // is pushed too: (project id, the main branch's name, repository id).
  std::tuple<std::string, std::string, std::string> pushed_feature_branch() {
    const std::string id = pushed_project();
    const std::string main_branch = bridge.side->current_branch(handle_of(id)).value_or("");
    h.ok("create_branch", {{"projectId", id}, {"name", "feature"}, {"checkout", true}});
    put_file(film / "notes.txt", "feature\n");
    commit(id, "feature work", {"notes.txt"});
    EXPECT_EQ(h.ok("push", {{"projectId", id}}), json(nullptr));
    return {id, main_branch, bridge.backend->repository_identity(film).value_or("")};
  }
  std::string remote_of(const std::string& id) {
    auto row = h.context.db->get_project_by_id(id);
    return row && *row && (*row)->remote_url ? *(*row)->remote_url : std::string();
  }

  ::vossel::host::HostProcess host{VOSSEL_HOST_PROGRAM, work / "host"};
  fs::path film = work / "film";
};

TEST_F(BridgeWithServer, ClonePreflightNamesTheFilesInTheWay) {
  const std::string id = pushed_project();
  const std::string remote = remote_of(id);
  ASSERT_FALSE(remote.empty());
  const fs::path clear = work / "clear";
  put_file(clear / "other.txt", "mine\n");
  const fs::path taken = work / "taken";
  put_file(taken / "shots" / "a.txt", "my own\n");
  put_file(taken / "unrelated.txt", "mine\n");
  struct Case {
    std::string url;
    fs::path folder;
    std::vector<std::string> in_the_way;
  };
  for (const auto& c : std::vector<Case>{
           {remote, clear, {}},
           {"  " + remote, work / "missing", {}},
           {"https://example.invalid/repo.git", taken, {}},
       }) {
    const json found = h.ok("preflight_vossel_clone", {{"url", c.url}, {"path", c.folder.string()}});
    EXPECT_EQ(found, json(c.in_the_way)) << c.url << " into " << c.folder;
  }
  // A folder holding one of the repository's files: what it names is that file.
  const json found = h.ok("preflight_vossel_clone", {{"url", remote}, {"path", taken.string()}});
  EXPECT_EQ(found, json(std::vector<std::string>{"shots/a.txt"}));
  EXPECT_EQ(file_text(taken / "shots" / "a.txt"), "my own\n") << "a preflight changes nothing";
  EXPECT_FALSE(fs::exists(taken / ".vossel"));
}

// Stands in for the engine's subscription: each subscribe's callback is
// kept by repository path, and an unsubscribe releases it. The calls share
// the record, so a subscription outliving a failed test finds it alive.
struct NotificationStandIn {
  struct Record {
    std::mutex mutex;
    std::map<std::string, client::VosselEventCallback> callbacks;
    int subscribes = 0;
    int unsubscribes = 0;
  };
  std::shared_ptr<Record> record = std::make_shared<Record>();

  static client::VosselCall done(std::int32_t status) {
    std::promise<std::int32_t> p;
    p.set_value(status);
    return client::VosselCall(p.get_future().share());
  }
  vossel_service::NotificationCalls calls() const {
    vossel_service::NotificationCalls c;
    c.subscribe = [record = record](client::VosselGlobals globals, client::VosselEventCallback callback) {
      std::lock_guard lock(record->mutex);
      ++record->subscribes;
      record->callbacks[globals.path] = std::move(callback);
      return done(0);
    };
    c.unsubscribe = [record = record](client::VosselGlobals globals) {
      std::lock_guard lock(record->mutex);
      ++record->unsubscribes;
      record->callbacks.erase(globals.path);
      return done(0);
    };
    return c;
  }
  bool deliver(const std::string& path, const client::VosselEvent& event) {
    std::lock_guard lock(record->mutex);
    auto it = record->callbacks.find(path);
    if (it == record->callbacks.end()) return false;
    it->second(event);
    return true;
  }
  int subscribes() const {
    std::lock_guard lock(record->mutex);
    return record->subscribes;
  }
  int unsubscribes() const {
    std::lock_guard lock(record->mutex);
    return record->unsubscribes;
  }
};

// Waits for an event of the harness that `match` accepts, at most 20 s.
template <class Match>
bool harness_event_arrives(commands::testing::CommandHarness& h, std::size_t after, Match match) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto events = h.events();
    for (std::size_t i = after; i < events.size(); ++i)
      if (match(events[i])) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(BridgeWithServer, ServerNotificationsReloadTheProjectAndTellTheConnection) {
  NotificationStandIn engine;
  set_bridge_notification_calls(engine.calls());
  struct Restore {
    ~Restore() { set_bridge_notification_calls(std::nullopt); }
  } restore;
  const std::string id = pushed_project();
  const std::string root = fs::path(film).string();

  // The server is online: the loop's first probe or the subscription's
  // start tells it, whichever comes first.
  std::size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!engine.deliver(root, {client::notification::kLoopStartedEventKind, client::notification::VosselRepositoryEvent{}}) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(harness_event_arrives(h, seen, [&](const commands::testing::Event& e) {
    return e.name == "vossel-server-connection" && e.payload.value("state", std::string()) == "online" &&
           e.payload.value("projectId", std::string()) == id;
  }));
  // A push of the branch: the project's history, changes and pull state are
  // reloaded and published.
  seen = h.events().size();
  client::notification::VosselBranchPushedEvent pushed;
  pushed.revision.fill(0xab);
  pushed.revision_number = 9;
  pushed.user_id = "someone else";
  ASSERT_TRUE(engine.deliver(root, {client::notification::kBranchPushedEventKind, pushed}));
  for (const char* slice : {"vcs://state/history", "vcs://state/changes", "vcs://state/pull_state", "vcs://state/branches"})
    EXPECT_TRUE(harness_event_arrives(h, seen, [&](const commands::testing::Event& e) { return e.name == slice; }))
        << slice;
  // The pages are told who pushed (in no set order with the reloads); the
  // subscription's start told them nothing.
  EXPECT_TRUE(harness_event_arrives(h, seen, [](const commands::testing::Event& e) {
    return e.name == "vossel-notification";
  }));
  std::vector<json> notices;
  for (const auto& e : h.events())
    if (e.name == "vossel-notification") notices.push_back(e.payload);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].value("projectId", std::string()), id);
  EXPECT_EQ(notices[0].value("kind", std::string()), "branch_pushed");
  EXPECT_EQ(notices[0].value("user", std::string()), "someone else");
  EXPECT_EQ(notices[0].value("revisionNumber", 0), 9);
  EXPECT_EQ(notices[0].value("own", true), false);

  // Closing the project takes the subscription down.
  h.ok("delete_project", {{"projectId", id}});
  EXPECT_EQ(engine.subscribes(), 1);
  EXPECT_TRUE(vossel_service::wait_until_unsubscribed(vossel_service::notification_subscription_key(film),
                                                      std::chrono::seconds(10)));
  EXPECT_EQ(engine.unsubscribes(), 1);
}

TEST_F(BridgeWithServer, CheckingOutAPushedRevisionCanBePulledBack) {
  const std::string id = pushed_project();
  auto first = bridge.side->history_page(handle_of(id), 0, 1);
  ASSERT_TRUE(first && !first->empty());
  const std::string r1 = first->front().commit.id;
  put_file(film / "shots" / "a.txt", "shot one, again\n");
  const std::string r2 = commit(id, "second shot", {"shots"});
  EXPECT_EQ(h.ok("push", {{"projectId", id}}), json(nullptr));

  commands::OperationContext context;
  auto inspection = bridge.operations->inspect_checkout(handle_of(id), r1, context);
  ASSERT_TRUE(inspection) << inspection.error().display();
  EXPECT_EQ(inspection->unpushed_after, 0u);
  EXPECT_TRUE(inspection->pull_hint) << "the revision after it is on the server";
  EXPECT_EQ(h.ok("checkout_commit", {{"projectId", id}, {"commitId", r1}, {"skipConfirm", true}}), json(true));
  EXPECT_EQ(file_text(film / "shots" / "a.txt"), "shot one\n");
  // The file's history still knows the later version on the server.
  const json history = h.ok("get_file_history", {{"projectId", id}, {"path", "shots/a.txt"}});
  std::vector<std::string> ids;
  for (const auto& e : history["entries"]) ids.push_back(e.value("commit_id", std::string()));
  EXPECT_NE(std::find(ids.begin(), ids.end(), r1), ids.end()) << history.dump();
  EXPECT_NE(std::find(ids.begin(), ids.end(), r2), ids.end()) << history.dump();
}

// The names of the server's branches of the repository, or the failure.
std::vector<std::string> server_branch_names(const std::string& url, const std::string& repository_hex) {
  ::vossel::storage::Id16 id{};
  for (std::size_t i = 0; i < id.size() && 2 * i + 1 < repository_hex.size(); ++i)
    id[i] = static_cast<std::uint8_t>(std::stoi(repository_hex.substr(2 * i, 2), nullptr, 16));
  auto client = ::vossel::testing::run_await(::vossel::grpc::connect_revision_client(
      ::vossel::grpc::ServiceClientOptions{url, id, "server", "revision", false, {}}));
  if (!client) return {"no client: " + client.error().display()};
  auto branches = ::vossel::testing::run_await((*client)->branch_list(std::nullopt, false));
  if (!branches) return {"no branches: " + branches.error().display()};
  std::vector<std::string> out;
  for (const auto& branch : *branches) out.push_back(branch.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(BridgeWithServer, ABranchOnTheServerIsDeletedThereToo) {
  commands::branches::install_branch_commands(h.dispatcher(), vcs_env);
  const auto [id, main_branch, repository] = pushed_feature_branch();
  EXPECT_EQ(server_branch_names(host.grpc_url(), repository), (std::vector<std::string>{"feature", main_branch}));
  h.ok("checkout_branch", {{"projectId", id}, {"name", main_branch}});
  EXPECT_EQ(h.ok("get_branch_delete_sides", {{"projectId", id}, {"name", "feature"}}),
            json({{"local", true}, {"remote", true}}));

  EXPECT_EQ(h.ok("delete_branch", {{"projectId", id}, {"name", "feature"}, {"force", false}}),
            json({{"local", true}, {"remoteError", nullptr}}));
  EXPECT_EQ(server_branch_names(host.grpc_url(), repository), (std::vector<std::string>{main_branch}));
  std::vector<std::string> local;
  for (const auto& b : h.ok("list_branches", {{"projectId", id}})) local.push_back(b.value("name", std::string()));
  EXPECT_EQ(std::count(local.begin(), local.end(), "feature"), 0) << json(local).dump();
}

// A branch only the server has (another copy pushed it) is deleted there,
// and the copy that deleted it takes nothing of it in.
TEST_F(BridgeWithServer, ABranchOnlyTheServerHasIsDeletedThere) {
  commands::branches::install_branch_commands(h.dispatcher(), vcs_env);
  const auto [id, main_branch, repository] = pushed_feature_branch();

  const std::string other = create({{"name", "Other"}, {"path", (work / "other").string()}, {"remoteUrl", remote_of(id)}});
  h.ok("checkout_branch", {{"projectId", other}, {"name", main_branch}});
  bool remote_only = false;
  for (const auto& b : h.ok("list_branches", {{"projectId", other}}))
    if (b.value("name", std::string()) == "feature") remote_only = b.value("is_remote", false);
  ASSERT_TRUE(remote_only) << h.ok("list_branches", {{"projectId", other}}).dump();
  EXPECT_EQ(h.ok("get_branch_delete_sides", {{"projectId", other}, {"name", "feature"}}),
            json({{"local", false}, {"remote", true}}));
  EXPECT_EQ(h.ok("delete_branch", {{"projectId", other}, {"name", "feature"}, {"force", false}}),
            json({{"local", true}, {"remoteError", nullptr}}));
  EXPECT_EQ(server_branch_names(host.grpc_url(), repository), (std::vector<std::string>{main_branch}));
  // Nor does this copy now hold a branch of that name of its own.
  const json listed = h.ok("list_branches", {{"projectId", other}});
  for (const auto& b : listed) EXPECT_NE(b.value("name", std::string()), "feature") << listed.dump();
}

// The server unreachable for the archive (its branch calls answer
// UNAVAILABLE, as a server that went away does): the branch is archived
// here, the reply names the server's failure, and the server's branch stays.
TEST_F(BridgeWithServer, ABranchDeletedWhileTheServerIsUnreachableStaysThereAndTheReplySaysWhy) {
  commands::branches::install_branch_commands(h.dispatcher(), vcs_env);
  const auto [id, main_branch, repository] = pushed_feature_branch();
  h.ok("checkout_branch", {{"projectId", id}, {"name", main_branch}});

  for (const char* method : {"BranchMetadataSet", "BranchDelete", "BranchGet", "MutableCompareAndSwap", "MutableStore"})
    host.grpc_fault({{"method", method}, {"code", 14}, {"message", "unreachable"}, {"count", -1}});
  const json deleted = h.ok("delete_branch", {{"projectId", id}, {"name", "feature"}, {"force", false}});
  ASSERT_TRUE(deleted.is_object()) << deleted.dump();
  EXPECT_EQ(deleted.value("local", false), true) << deleted.dump();
  ASSERT_TRUE(deleted.contains("remoteError")) << deleted.dump();
  EXPECT_FALSE(deleted["remoteError"].is_null()) << deleted.dump();
  // Gone here; listed still as the server's alone.
  const json listed = h.ok("list_branches", {{"projectId", id}});
  bool server_only = false;
  for (const auto& b : listed)
    if (b.value("name", std::string()) == "feature") server_only = b.value("is_remote", false);
  EXPECT_TRUE(server_only) << listed.dump();

  host.grpc_reset();
  EXPECT_EQ(server_branch_names(host.grpc_url(), repository), (std::vector<std::string>{"feature", main_branch}));
}

TEST_F(BridgeWithServer, TheCloneCommandCopiesARepositoryFromTheServer) {
  auto timeline = std::make_shared<commands::timeline::TimelineEnv>();
  timeline->ops = vcs_env->operations;
  timeline->vossel = bridge.timeline;
  timeline->db = h.context.db;
  commands::timeline::install_vossel_ops_commands(h.dispatcher(), timeline);
  const std::string id = pushed_project();
  const fs::path copy = work / "copy";
  EXPECT_EQ(h.ok("vossel_clone_repo", {{"url", remote_of(id)}, {"dest", copy.string()}}), json(nullptr));
  EXPECT_EQ(file_text(copy / "shots" / "a.txt"), "shot one\n");
  EXPECT_EQ(bridge.backend->repository_identity(copy), bridge.backend->repository_identity(film));
  // A repository the server does not have is refused, and nothing is left
  // behind as if it had worked.
  const fs::path missing = work / "missing";
  EXPECT_FALSE(h.call("vossel_clone_repo", {{"url", host.grpc_url() + "/" + std::string(32, 'a')}, {"dest", missing.string()}}).ok);
  EXPECT_FALSE(bridge.backend->repository_identity(missing));
}

// Without a sign-in the clone is the person's own: the copy keeps the
// configured name (else the login name) as its identity, not the product's.
TEST_F(BridgeWithServer, TheCloneCommandRunsAsTheConfiguredUser) {
  auto timeline = std::make_shared<commands::timeline::TimelineEnv>();
  timeline->ops = vcs_env->operations;
  timeline->vossel = bridge.timeline;
  timeline->db = h.context.db;
  commands::timeline::install_vossel_ops_commands(h.dispatcher(), timeline);
  const std::string id = pushed_project();
  auto identity_of = [](const fs::path& copy) -> std::optional<std::string> {
    const auto folder = tw2::vossel::repository_state_folder(copy);
    if (!folder) return std::nullopt;
    auto config = ::vossel::config::RepositoryConfig::from_toml(file_text(*folder / "config.toml"));
    return config ? config->identity : std::nullopt;
  };
  struct Case {
    std::optional<std::string> configured;
    std::string expected;
  };
  env.set("USERNAME", std::nullopt);
  env.set("USER", "carol");
  const fs::path settings = h.context.data_dir / "application.ini";
  int n = 0;
  for (const Case& c : {Case{"  bob ", "bob"}, Case{std::nullopt, "carol"}}) {
    if (c.configured) {
      put_file(settings, "[vossel]\nuser_name = " + *c.configured + "\n");
    } else {
      fs::remove(settings);
    }
    const fs::path copy = work / ("copy" + std::to_string(++n));
    ASSERT_EQ(h.ok("vossel_clone_repo", {{"url", remote_of(id)}, {"dest", copy.string()}}), json(nullptr));
    EXPECT_EQ(file_text(copy / "shots" / "a.txt"), "shot one\n");
    EXPECT_EQ(identity_of(copy), std::optional<std::string>(c.expected)) << c.configured.value_or("(none)");
  }
}

// A sparse clone brings none of the project's top-level entries onto disk:
// its view leaves out each one it found.
TEST_F(BridgeWithServer, ASparseCloneStartsWithAlmostNothingOnDisk) {
  const std::string id = pushed_project();
  const fs::path copy = work / "sparse";
  const std::string cloned =
      create({{"name", "Sparse"}, {"path", copy.string()}, {"remoteUrl", remote_of(id)}, {"sparse", true}});
  ASSERT_FALSE(cloned.empty());
  EXPECT_TRUE(bridge.backend->repository_identity(copy));
  EXPECT_FALSE(fs::exists(copy / "shots" / "a.txt"));
  const std::string view = file_text(copy / ".vossel" / "view");
  EXPECT_NE(view.find("shots"), std::string::npos) << view;
  // Its first loads end while the server is still there.
  h.ok("delete_project", {{"projectId", cloned}});
  h.join();
}

// A sparse clone of a repository with nothing in it yet leaves nothing out:
// what is then added at the top level shows as a change.
TEST_F(BridgeWithServer, ASparseCloneOfAnEmptyRepositoryLeavesNothingOut) {
  const std::string id = create({{"name", "Film"}, {"path", film.string()}, {"serverUrl", host.grpc_url()}});
  const fs::path copy = work / "sparse";
  const std::string cloned =
      create({{"name", "Sparse"}, {"path", copy.string()}, {"remoteUrl", remote_of(id)}, {"sparse", true}});
  ASSERT_FALSE(cloned.empty());
  EXPECT_EQ(file_text(copy / ".vossel" / "view"), "");
  put_file(copy / "scene.txt", "new\n");
  auto status = vossel::backend_status_scanned(vossel::ChangeOpContext{copy, "", {}});
  ASSERT_TRUE(status.has_value()) << status.error().display();
  std::vector<std::string> paths;
  for (const auto& e : status->entries) paths.push_back(e.path);
  EXPECT_EQ(paths, std::vector<std::string>{"scene.txt"});
  h.ok("delete_project", {{"projectId", cloned}});
  h.join();
}

// The engine's own subscription, whatever it answers, never holds a project
// open: closing it returns.
TEST_F(BridgeWithServer, ClosingAProjectStopsItsServerFollowing) {
  const std::string id = pushed_project();
  h.ok("delete_project", {{"projectId", id}});
  h.join();
  EXPECT_TRUE(vossel_service::wait_until_unsubscribed(vossel_service::notification_subscription_key(film),
                                                      std::chrono::seconds(10)));
}

// The back end's call records (target "vossel"): the log name and outcome
// of each engine call by its record id, in arrival order.
class HeldListingRecords final : public logging::Collector {
 public:
  struct Call {
    std::string id, cmd, outcome;  // outcome empty: not ended
  };
  void collect(const logging::Event& event) override {
    if (event.target != "vossel") return;
    std::string ev, id, cmd, outcome;
    for (const logging::Field& f : event.fields) {
      const auto* text = std::get_if<std::string>(&f.value);
      if (text == nullptr) continue;
      if (f.name == "ev") ev = *text;
      if (f.name == "id") id = *text;
      if (f.name == "cmd") cmd = *text;
      if (f.name == "outcome") outcome = *text;
    }
    {
      std::lock_guard lock(mutex_);
      if (ev == "start") calls_.push_back({id, cmd, ""});
      if (ev == "end")
        for (Call& c : calls_)
          if (c.id == id) c.outcome = outcome;
    }
    changed_.notify_all();
  }
  // The first call of `cmd` started since the collector was installed.
  std::optional<Call> wait_started(const std::string& cmd) {
    std::unique_lock lock(mutex_);
    std::optional<Call> found;
    changed_.wait_for(lock, std::chrono::minutes(1), [&] {
      for (const Call& c : calls_)
        if (c.cmd == cmd) found = c;
      return found.has_value();
    });
    return found;
  }
  std::string outcome_of(const std::string& id) {
    std::lock_guard lock(mutex_);
    for (const Call& c : calls_)
      if (c.id == id) return c.outcome;
    return "<none>";
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

// Closing a project while its notification reload waits on a server that
// stopped answering in the middle of the call (the host holds every branch
// listing): the close cancels the waiting listing and returns, instead of
// waiting the call out. A start after a stop lists again.
TEST_F(BridgeWithServer, ClosingWhileTheNotificationReloadWaitsOnAStalledServerCancelsTheWaitingCall) {
  const std::string id = pushed_project();
  auto project = h.context.registry->get(id);
  ASSERT_TRUE(project && project->vossel);
  project->vossel->stop_notifications();
  // The subscription stood in for: its start is delivered by hand.
  struct Subscription {
    std::mutex mutex;
    std::condition_variable made;
    std::optional<client::VosselEventCallback> callback;  // guarded by mutex
  };
  auto subscription = std::make_shared<Subscription>();
  vossel_service::NotificationCalls calls;
  calls.subscribe = [subscription](client::VosselGlobals, client::VosselEventCallback callback) {
    {
      std::lock_guard lock(subscription->mutex);
      subscription->callback = std::move(callback);
    }
    subscription->made.notify_all();
    return NotificationStandIn::done(0);
  };
  calls.unsubscribe = [subscription](client::VosselGlobals) {
    std::lock_guard lock(subscription->mutex);
    subscription->callback.reset();
    return NotificationStandIn::done(0);
  };
  set_bridge_notification_calls(calls);
  struct Restore {
    ~Restore() { set_bridge_notification_calls(std::nullopt); }
  } restore;
  host.grpc_fault({{"method", "BranchList"}, {"code", 0}, {"delay_ms", 600000}, {"count", -1}});
  host.clear_record();
  auto records = std::make_shared<HeldListingRecords>();
  ASSERT_TRUE(logging::install_collector(records));
  project->vossel->start_notifications();
  std::optional<client::VosselEventCallback> started;
  {
    std::unique_lock lock(subscription->mutex);
    subscription->made.wait_for(lock, std::chrono::minutes(1), [&] { return subscription->callback.has_value(); });
    started = subscription->callback;
  }
  ASSERT_TRUE(started) << "the loop subscribes";
  (*started)({client::notification::kLoopStartedEventKind, client::notification::VosselRepositoryEvent{}});
  const auto held = records->wait_started("branch-list-remote");
  ASSERT_TRUE(held) << "the reload after the subscription's start lists the server's branches";
  // The listing reached the host, which holds it.
  bool reached = false;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       !reached && std::chrono::steady_clock::now() < deadline;)
    for (const auto& r : host.record()) reached = reached || r.value("method", "") == "BranchList";
  ASSERT_TRUE(reached);
  EXPECT_EQ(records->outcome_of(held->id), "") << "still waiting on the server";

  ASSERT_TRUE(h.context.registry->remove(id));
  project->vossel->stop_notifications();
  EXPECT_EQ(records->outcome_of(held->id), "cancelled") << "the close cancelled the listing, not waited it out";
  logging::uninstall_collector(records.get());
  // The held call ends once the host is gone.
  host.stop();
}

}  // namespace
}  // namespace tw2::vossel_bridge::bridge_server_side_test
