// Two Vossel projects made through the command layer, sharing one repository
// on the loopback host: the first is created on the server, changed,
// committed and pushed; the second clones it, changes it, commits and
// pushes; the first synchronises and sees the change.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "tw2/commands/projects/project_commands.hpp"
#include "started_engine_calls.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/commands/vcs/vcs_commands.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vossel/call_frame_test_hook.hpp"
#include "tw2/vossel/command_log.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/shared.hpp"
#include "vossel/grpc/revision_client.hpp"
#include "vossel/testing/await.hpp"
#include "tw2/vossel_bridge/vossel_bridge.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/testing/env_guard.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace tw2::vossel_bridge::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

const json kCommitAll = {{"mode", "all"}, {"excluded", json::array()}};

class BridgeEndToEnd : public ::testing::Test {
 protected:
  BridgeEndToEnd() {
    env.set("VOSSEL_GLOBAL_PATH", (work / "global").string());
    // The machine of the tests may have no network interface but loopback.
    tw2::vossel::set_machine_offline_for_testing(false);
    h.context.vossel = bridge.backend;
    commands::install_project_commands(h.dispatcher(), h.context);
    vcs_env = commands::vcs::make_vcs_command_env(h.context, h.operations, bridge.side);
    commands::vcs::install_vcs_commands(h.dispatcher(), vcs_env);
  }
  ~BridgeEndToEnd() override {
    h.join();
    tw2::vossel::set_machine_offline_for_testing(std::nullopt);
  }

  // Creates and opens a project; its id.
  std::string create(json args) {
    args["vcs"] = "vossel";
    auto created = h.ok("create_project", args);
    const std::string id = created.value("id", std::string());
    EXPECT_FALSE(id.empty()) << created.dump();
    EXPECT_TRUE(h.call("open_project", {{"projectId", id}}).ok);
    return id;
  }

  std::optional<std::string> remote_of(const std::string& id) {
    auto row = h.context.db->get_project_by_id(id);
    if (!row || !*row) return std::nullopt;
    return (*row)->remote_url;
  }

  ::vossel::testing::TempDir work;
  ::vossel::testing::EnvGuard env;
  ::vossel::host::HostProcess host{VOSSEL_HOST_PROGRAM, work / "host"};
  VosselBridge bridge = make_vossel_bridge();
  commands::testing::CommandHarness h;
  std::shared_ptr<commands::vcs::VcsCommandEnv> vcs_env;
};

// The server's newest revision of the branch named "main" (64 hex digits).
std::string server_head(const std::string& url, const std::string& repository_hex) {
  ::vossel::storage::Id16 id{};
  for (std::size_t i = 0; i < id.size() && 2 * i + 1 < repository_hex.size(); ++i)
    id[i] = static_cast<std::uint8_t>(std::stoi(repository_hex.substr(2 * i, 2), nullptr, 16));
  auto client = ::vossel::testing::run_await(
      ::vossel::grpc::connect_revision_client(::vossel::grpc::ServiceClientOptions{url, id, "server", "revision", false, {}, {}}));
  if (!client) return "no client: " + client.error().display();
  auto branches = ::vossel::testing::run_await((*client)->branch_list(std::nullopt, false));
  if (!branches) return "no branches: " + branches.error().display();
  for (const auto& branch : *branches)
    if (branch.name == "main") return tw2::vossel::hex_of_bytes(branch.latest);
  return "no main branch";
}

TEST_F(BridgeEndToEnd, AProjectCreatedOnTheServerCommitsAndPushes) {
  const fs::path first = work / "film";
  const std::string a = create({{"name", "Film"}, {"path", first.string()}, {"serverUrl", host.grpc_url()}});
  auto remote = remote_of(a);
  ASSERT_TRUE(remote) << "the server's repository is the project's remote";
  auto repository = bridge.backend->repository_identity(first);
  ASSERT_TRUE(repository);
  EXPECT_EQ(*remote, host.grpc_url() + "/" + *repository);
  EXPECT_EQ(bridge.backend->configured_server(first), host.grpc_url());
  const std::string before = server_head(host.grpc_url(), *repository);

  write_file(first / "shots" / "a.txt", "shot one\n");
  // The ignore preflight reads the changes the state loaded, as the folder
  // watcher's refresh leaves them: a new system file is proposed for ignoring.
  write_file(first / "shots" / "Thumbs.db", "x");
  ASSERT_TRUE(bridge.refresh_after_file_events(a, {first / "shots" / "a.txt", first / "shots" / "Thumbs.db"}, false,
                                               [](std::uint8_t) {}));
  EXPECT_NE(h.ok("commit_ignore_preflight", {{"projectId", a}}).dump().find("os-thumbsdb"), std::string::npos);
  fs::remove(first / "shots" / "Thumbs.db");
  EXPECT_EQ(h.ok("commit", {{"projectId", a}, {"message", "first shot"}, {"selection", kCommitAll}}),
            json({{"leftOut", json::array()}}));
  // What the state has not loaded yet is not asked of the engine.
  write_file(first / "shots" / "Thumbs.db", "x");
  EXPECT_EQ(h.ok("commit_ignore_preflight", {{"projectId", a}}), json::array());
  fs::remove(first / "shots" / "Thumbs.db");
  const operations::RepoHandle handle{commands::ProjectKind::Vossel, nullptr, "", a, "Film", nullptr, nullptr};
  auto history = bridge.side->history_page(handle, 0, 10);
  ASSERT_TRUE(history) << history.error().display();
  ASSERT_FALSE(history->empty());
  EXPECT_EQ(history->front().commit.message, "first shot");
  // The timeline commands' seam pages the same history.
  auto page = bridge.timeline->timeline_page(handle, 0, 5);
  ASSERT_TRUE(page) << page.error();
  ASSERT_FALSE(page->empty());
  EXPECT_EQ(page->front().commit.id, history->front().commit.id);
  EXPECT_TRUE(bridge.timeline->pull_state(handle).has_value());
  // The file as that revision holds it, through the command the page calls.
  write_file(first / "shots" / "a.txt", "changed since\n");
  EXPECT_EQ(h.ok("get_file_at_rev", {{"projectId", a}, {"rev", history->front().commit.id}, {"path", "shots/a.txt"}}),
            json({{"content", "shot one\n"}, {"is_binary", false}, {"size", 9}}));
  write_file(first / "shots" / "a.txt", "shot one\n");

  EXPECT_EQ(h.ok("push", {{"projectId", a}}), json(nullptr));
  EXPECT_EQ(server_head(host.grpc_url(), *repository), history->front().commit.id) << "was " << before;
  // The state events of the commit and the push reached the front end.
  std::set<std::string> events;
  for (const auto& e : h.events()) events.insert(e.name);
  for (const char* name : {"vcs://state/history", "vcs://state/changes", "vcs://state/pull_state"})
    EXPECT_TRUE(events.contains(name)) << name;
}

// Every change the working copy's status reports, one line each, for a
// failure's message.
std::string listed_changes(const std::vector<operations::VosselOperations::ChangeEntry>& changes) {
  std::string out;
  for (const auto& c : changes)
    out += c.path + " (state " + std::to_string(c.status) + (c.staged ? ", staged" : "") + ")\n";
  return out;
}

// A second project cloned from the server commits and pushes a change of its
// own; the first one, open in the same process on the same repository, sees
// no change of its own before it synchronises and gets the second one's work
// without a conflict after.
TEST_F(BridgeEndToEnd, ASecondProjectClonedFromTheServerPushesAndTheFirstSyncsItsWork) {
  const fs::path first = work / "film";
  const std::string a = create({{"name", "Film"}, {"path", first.string()}, {"serverUrl", host.grpc_url()}});
  auto remote = remote_of(a);
  ASSERT_TRUE(remote);
  auto repository = bridge.backend->repository_identity(first);
  ASSERT_TRUE(repository);
  const operations::RepoHandle first_handle{commands::ProjectKind::Vossel, nullptr, "", a, "Film", nullptr, nullptr};
  write_file(first / "shots" / "a.txt", "shot one\n");
  h.ok("commit", {{"projectId", a}, {"message", "first shot"}, {"selection", kCommitAll}});
  EXPECT_EQ(h.ok("push", {{"projectId", a}}), json(nullptr));

  const fs::path second = work / "film-copy";
  const std::string b = create({{"name", "Film copy"}, {"path", second.string()}, {"remoteUrl", *remote}});
  ASSERT_EQ(read_file(second / "shots" / "a.txt"), "shot one\n");
  // The clone's own progress reached the operation.
  bool clone_progress = false;
  for (const auto& e : h.events())
    if (e.name == "op:progress" && e.payload.dump().find("Cloning") != std::string::npos) clone_progress = true;
  EXPECT_TRUE(clone_progress);
  write_file(second / "shots" / "a.txt", "shot one, graded\n");
  write_file(second / "notes.txt", "new\n");
  const json committed = h.ok("commit", {{"projectId", b}, {"message", "grade"}, {"selection", kCommitAll}});
  EXPECT_FALSE(committed.is_null());
  EXPECT_EQ(read_file(second / "shots" / "a.txt"), "shot one, graded\n");
  EXPECT_EQ(h.ok("push", {{"projectId", b}}), json(nullptr));
  const operations::RepoHandle second_handle{commands::ProjectKind::Vossel, nullptr, "", b, "Film copy", nullptr, nullptr};
  auto pushed = bridge.side->history_page(second_handle, 0, 10);
  ASSERT_TRUE(pushed) << pushed.error().display();
  ASSERT_FALSE(pushed->empty());
  EXPECT_EQ(pushed->front().commit.message, "grade");
  EXPECT_EQ(server_head(host.grpc_url(), *repository), pushed->front().commit.id);

  // The first copy's files are as it committed them: no change of its own.
  auto before = bridge.operations->working_changes(first_handle);
  ASSERT_TRUE(before) << before.error().display();
  EXPECT_TRUE(before->empty()) << listed_changes(*before);
  EXPECT_EQ(read_file(first / "shots" / "a.txt"), "shot one\n");

  EXPECT_EQ(h.ok("vossel_sync_working_copy", {{"projectId", a}}), json({{"type", "synced"}}));
  EXPECT_EQ(read_file(first / "shots" / "a.txt"), "shot one, graded\n");
  EXPECT_EQ(read_file(first / "notes.txt"), "new\n");
  auto after = bridge.operations->working_changes(first_handle);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_TRUE(after->empty()) << listed_changes(*after);
  auto history = bridge.side->history_page(first_handle, 0, 10);
  ASSERT_TRUE(history) << history.error().display();
  ASSERT_GE(history->size(), 2u);
  EXPECT_EQ((*history)[0].commit.id, pushed->front().commit.id);
  EXPECT_EQ((*history)[0].commit.message, "grade");
  EXPECT_EQ((*history)[1].commit.message, "first shot");
}

// A download into a new folder, cancelled by the person at each event of its
// clone in turn until one run meets no cancel: a cancelled download leaves no
// folder behind, and starting the same download again into the same folder
// brings the project's files; a download the engine had completed answers
// with the project.
TEST_F(BridgeEndToEnd, ADownloadCancelledAtEachStepCanBeStartedAgainIntoTheSameFolder) {
  const fs::path first = work / "film";
  const std::string a = create({{"name", "Film"}, {"path", first.string()}, {"serverUrl", host.grpc_url()}});
  auto remote = remote_of(a);
  ASSERT_TRUE(remote);
  write_file(first / "shots" / "a.txt", "shot one\n");
  h.ok("commit", {{"projectId", a}, {"message", "first shot"}, {"selection", kCommitAll}});
  EXPECT_EQ(h.ok("push", {{"projectId", a}}), json(nullptr));

  int cancelled_runs = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE(k);
    ASSERT_LT(k, 60) << "the download never ran without meeting the cancel";
    const fs::path copy = work / ("copy-" + std::to_string(k));
    // As the page asks for a download: no kind, so the operation can be cancelled.
    const json args = {{"name", "Film copy"}, {"path", copy.string()}, {"remoteUrl", *remote}};
    int seen = 0;
    bool met = false;
    tw2::vossel::install_engine_call_event_hook([&](std::string_view name, const ::vossel::client::VosselEvent&) {
      if (name != "clone" || ++seen != k) return;
      for (const auto& running : h.operations->list())
        if (running.kind == "clone") met = h.operations->cancel(running.id).has_value();
    });
    const auto downloaded = h.call("create_project", args);
    tw2::vossel::install_engine_call_event_hook({});
    if (!downloaded.ok) {
      ASSERT_TRUE(met) << downloaded.value.dump();
      ++cancelled_runs;
      EXPECT_FALSE(fs::exists(copy)) << "a cancelled download left its folder";
      h.ok("create_project", args);
    }
    EXPECT_EQ(read_file(copy / "shots" / "a.txt"), "shot one\n");
    if (!met) break;
  }
  EXPECT_GT(cancelled_runs, 0);
}

// A folder the first copy deleted and has not committed is its own change,
// not a conflict of the sync that brings the second copy's work.
TEST_F(BridgeEndToEnd, AFolderDeletedBeforeASyncIsNoConflict) {
  const fs::path first = work / "film";
  const std::string a = create({{"name", "Film"}, {"path", first.string()}, {"serverUrl", host.grpc_url()}});
  auto remote = remote_of(a);
  ASSERT_TRUE(remote);
  const operations::RepoHandle first_handle{commands::ProjectKind::Vossel, nullptr, "", a, "Film", nullptr, nullptr};
  write_file(first / "shots" / "a.txt", "shot one\n");
  write_file(first / "old" / "x.txt", "old\n");
  h.ok("commit", {{"projectId", a}, {"message", "first shot"}, {"selection", kCommitAll}});
  EXPECT_EQ(h.ok("push", {{"projectId", a}}), json(nullptr));

  const fs::path second = work / "film-copy";
  const std::string b = create({{"name", "Film copy"}, {"path", second.string()}, {"remoteUrl", *remote}});
  write_file(second / "notes.txt", "new\n");
  h.ok("commit", {{"projectId", b}, {"message", "notes"}, {"selection", kCommitAll}});
  EXPECT_EQ(h.ok("push", {{"projectId", b}}), json(nullptr));

  fs::remove_all(first / "old");
  EXPECT_EQ(h.ok("vossel_sync_working_copy", {{"projectId", a}}), json({{"type", "synced"}}));
  EXPECT_EQ(read_file(first / "notes.txt"), "new\n");
  EXPECT_EQ(read_file(first / "shots" / "a.txt"), "shot one\n");
  auto after = bridge.operations->working_changes(first_handle);
  ASSERT_TRUE(after) << after.error().display();
  std::set<std::string> deleted;
  for (const auto& c : *after) {
    EXPECT_EQ(c.status, 3) << listed_changes(*after);
    deleted.insert(c.path);
  }
  EXPECT_EQ(deleted, std::set<std::string>({"old", "old/x.txt"})) << listed_changes(*after);
}

// The first copy changed shots/a.txt and has not committed it; the second
// copy pushes a change of its own (or none). Without `force` a server change
// to the same file stops the sync before anything is touched; with it the
// sync goes on to the engine, which refuses to overwrite the changed file and
// fails the sync, leaving the copy as it was; a change to another file syncs
// and keeps the user's; no server change is already current.
TEST_F(BridgeEndToEnd, AWorkingCopySyncStopsOnFilesChangedOnBothSidesUnlessForced) {
  struct Case {
    std::string name;
    std::optional<std::string> server_changes;  // none: the server gains nothing
    json force;
    json reply;  // the outcome, or for a failure the error's message and category
    std::string a_after, b_after;
  };
  const std::vector<Case> cases = {
      {"same file", "shots/a.txt", nullptr, {{"type", "conflicts"}, {"paths", {"shots/a.txt"}}}, "mine\n", "b\n"},
      {"same file, not forced", "shots/a.txt", false, {{"type", "conflicts"}, {"paths", {"shots/a.txt"}}}, "mine\n", "b\n"},
      {"same file, forced", "shots/a.txt", true,
       {{"message", "Commit or revert your changed files before pulling"}, {"category", "uncommitted_changes"}},
       "mine\n", "b\n"},
      {"other file", "shots/b.txt", nullptr, {{"type", "synced"}}, "mine\n", "theirs\n"},
      {"no server change", std::nullopt, nullptr, {{"type", "alreadyCurrent"}}, "mine\n", "b\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    const fs::path first = work / ("film" + tag);
    const std::string a = create({{"name", "Film " + tag}, {"path", first.string()}, {"serverUrl", host.grpc_url()}});
    auto remote = remote_of(a);
    ASSERT_TRUE(remote);
    write_file(first / "shots" / "a.txt", "a\n");
    write_file(first / "shots" / "b.txt", "b\n");
    h.ok("commit", {{"projectId", a}, {"message", "first"}, {"selection", kCommitAll}});
    ASSERT_EQ(h.ok("push", {{"projectId", a}}), json(nullptr));
    const operations::RepoHandle first_handle{commands::ProjectKind::Vossel, nullptr, "", a, "Film " + tag, nullptr, nullptr};
    auto before = bridge.side->history_page(first_handle, 0, 10);
    ASSERT_TRUE(before) << before.error().display();
    ASSERT_FALSE(before->empty());
    if (c.server_changes) {
      const fs::path second = work / ("copy" + tag);
      const std::string b = create({{"name", "Copy " + tag}, {"path", second.string()}, {"remoteUrl", *remote}});
      write_file(second / *c.server_changes, "theirs\n");
      h.ok("commit", {{"projectId", b}, {"message", "theirs"}, {"selection", kCommitAll}});
      ASSERT_EQ(h.ok("push", {{"projectId", b}}), json(nullptr));
    }
    write_file(first / "shots" / "a.txt", "mine\n");

    json args = {{"projectId", a}};
    if (!c.force.is_null()) args["force"] = c.force;
    const auto r = h.call("vossel_sync_working_copy", args);
    const bool failure = c.reply.contains("message");
    EXPECT_EQ(r.ok, !failure) << r.value.dump();
    if (!failure) {
      EXPECT_EQ(r.value, c.reply);
    } else {
      const json error = r.value.is_string() ? json::parse(r.value.get<std::string>(), nullptr, false) : r.value;
      EXPECT_EQ(error.value("message", ""), c.reply["message"]) << r.value.dump();
      EXPECT_EQ(error.value("category", ""), c.reply["category"]) << r.value.dump();
    }
    EXPECT_EQ(read_file(first / "shots" / "a.txt"), c.a_after);
    EXPECT_EQ(read_file(first / "shots" / "b.txt"), c.b_after);
    auto after = bridge.side->history_page(first_handle, 0, 10);
    ASSERT_TRUE(after) << after.error().display();
    ASSERT_FALSE(after->empty());
    // The history may also list the server's newer revisions once the copy
    // has heard of them (a notification, the conflict check): the copy's own
    // revision is the first one that is not only on the server.
    auto own_head = [](const std::vector<git::TimelineCommit>& page) {
      const auto it = std::find_if(page.begin(), page.end(), [](const auto& e) { return !e.is_remote_only; });
      return it == page.end() ? std::string() : it->commit.id;
    };
    if (failure || c.reply["type"] == "conflicts" || c.reply["type"] == "alreadyCurrent")
      EXPECT_EQ(own_head(*after), own_head(*before)) << "the working copy stayed where it was";
    else
      EXPECT_EQ(after->front().commit.message, "theirs");
    auto changes = bridge.operations->working_changes(first_handle);
    ASSERT_TRUE(changes) << changes.error().display();
    std::set<std::string> changed;
    for (const auto& ch : *changes) changed.insert(ch.path);
    EXPECT_EQ(changed, std::set<std::string>({"shots/a.txt"})) << listed_changes(*changes);
  }
}

// The second copy moves shots/a.txt, which the first copy changed and has
// not committed. The server check names a moved file at its new path only,
// so the move does not stop the sync there; the engine then refuses to
// carry the changed file away, and the copy stays as it was.
TEST_F(BridgeEndToEnd, AWorkingCopySyncOverAFileTheServerMovedKeepsTheLocalChange) {
  const fs::path first = work / "film";
  const std::string a = create({{"name", "Film"}, {"path", first.string()}, {"serverUrl", host.grpc_url()}});
  auto remote = remote_of(a);
  ASSERT_TRUE(remote);
  write_file(first / "shots" / "a.txt", "a\n");
  write_file(first / "shots" / "b.txt", "b\n");
  h.ok("commit", {{"projectId", a}, {"message", "first"}, {"selection", kCommitAll}});
  ASSERT_EQ(h.ok("push", {{"projectId", a}}), json(nullptr));
  const fs::path second = work / "copy";
  const std::string b = create({{"name", "Copy"}, {"path", second.string()}, {"remoteUrl", *remote}});
  fs::rename(second / "shots" / "a.txt", second / "shots" / "c.txt");
  h.ok("commit", {{"projectId", b}, {"message", "moved"}, {"selection", kCommitAll}});
  ASSERT_EQ(h.ok("push", {{"projectId", b}}), json(nullptr));
  write_file(first / "shots" / "a.txt", "mine\n");

  const auto r = h.call("vossel_sync_working_copy", {{"projectId", a}});
  ASSERT_FALSE(r.ok) << r.value.dump();
  const json error = r.value.is_string() ? json::parse(r.value.get<std::string>(), nullptr, false) : r.value;
  EXPECT_EQ(error.value("message", ""), "Commit or revert your changed files before pulling") << r.value.dump();
  EXPECT_EQ(error.value("category", ""), "uncommitted_changes") << r.value.dump();
  EXPECT_EQ(read_file(first / "shots" / "a.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(first / "shots" / "c.txt"));
}

TEST_F(BridgeEndToEnd, ALocalProjectCommitsWithoutAServer) {
  const fs::path folder = work / "local";
  const std::string id = create({{"name", "Local"}, {"path", folder.string()}});
  EXPECT_FALSE(remote_of(id));
  write_file(folder / "a.txt", "one\n");
  write_file(folder / "sub" / "c.txt", "three\n");
  write_file(folder / "sub" / "d.txt", "four\n");
  write_file(folder / "b.txt", "two\n");
  EXPECT_EQ(h.ok("commit", {{"projectId", id},
                            {"message", "all but b"},
                            {"selection", {{"mode", "all"}, {"excluded", {"b.txt", "sub/d.txt"}}}}}),
            json({{"leftOut", json::array()}}));
  const operations::RepoHandle handle{commands::ProjectKind::Vossel, nullptr, "", id, "Local", nullptr, nullptr};
  auto history = bridge.side->history_page(handle, 0, 10);
  ASSERT_TRUE(history) << history.error().display();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().commit.message, "all but b");
  // The excluded file stays a change of the working copy.
  auto changes = bridge.operations->working_changes(handle);
  ASSERT_TRUE(changes) << changes.error().display();
  bool b_left = false, d_left = false;
  for (const auto& c : *changes) {
    EXPECT_NE(c.path, "a.txt") << "a.txt was committed";
    EXPECT_NE(c.path, "sub/c.txt") << "sub/c.txt was committed";
    b_left = b_left || (c.path == "b.txt" && c.status == 6);
    d_left = d_left || (c.path == "sub/d.txt" && c.status == 6);
  }
  EXPECT_TRUE(b_left) << listed_changes(*changes);
  EXPECT_TRUE(d_left) << "a file excluded in a new folder stays out of the commit\n" << listed_changes(*changes);
  // Nothing selected that changed: the commit command's own refusal.
  EXPECT_FALSE(h.call("commit", {{"projectId", id}, {"message", "again"}, {"selection", {{"mode", "paths"}, {"paths", {"a.txt"}}}}}).ok);
}

TEST_F(BridgeEndToEnd, AnExcludedFolderKeepsEveryChangeBelowIt) {
  const fs::path folder = work / "local";
  const std::string id = create({{"name", "Local"}, {"path", folder.string()}});
  write_file(folder / "a.txt", "one\n");
  write_file(folder / "keep" / "c.txt", "three\n");
  write_file(folder / "keep" / "deep" / "d.txt", "four\n");
  write_file(folder / "keeper.txt", "five\n");
  EXPECT_EQ(h.ok("commit", {{"projectId", id},
                            {"message", "all but the folder"},
                            {"selection", {{"mode", "all"}, {"excluded", {"keep"}}}}}),
            json({{"leftOut", json::array()}}));
  const operations::RepoHandle handle{commands::ProjectKind::Vossel, nullptr, "", id, "Local", nullptr, nullptr};
  auto changes = bridge.operations->working_changes(handle);
  ASSERT_TRUE(changes) << changes.error().display();
  std::set<std::string> left;
  for (const auto& c : *changes)
    if (c.status != 0 && c.status != 7) left.insert(c.path);
  EXPECT_TRUE(left.contains("keep/c.txt")) << listed_changes(*changes);
  EXPECT_TRUE(left.contains("keep/deep/d.txt")) << listed_changes(*changes);
  EXPECT_FALSE(left.contains("a.txt")) << listed_changes(*changes);
  EXPECT_FALSE(left.contains("keeper.txt")) << listed_changes(*changes);
}

// The root chosen as a path stands for every change below it, as on the Git side.
TEST_F(BridgeEndToEnd, TheRootChosenAsAPathCommitsEveryChange) {
  const fs::path folder = work / "local";
  const std::string id = create({{"name", "Local"}, {"path", folder.string()}});
  write_file(folder / "a.txt", "one\n");
  write_file(folder / "sub" / "b.txt", "two\n");
  EXPECT_EQ(h.ok("commit", {{"projectId", id}, {"message", "root"}, {"selection", {{"mode", "paths"}, {"paths", {""}}}}}),
            json({{"leftOut", json::array()}}));
  const operations::RepoHandle handle{commands::ProjectKind::Vossel, nullptr, "", id, "Local", nullptr, nullptr};
  auto changes = bridge.operations->working_changes(handle);
  ASSERT_TRUE(changes) << changes.error().display();
  for (const auto& c : *changes) EXPECT_TRUE(c.status == 0 || c.status == 7) << listed_changes(*changes);
}

using tw2::vossel_bridge::testing::StartedEngineCalls;

TEST_F(BridgeEndToEnd, AFileAboveTheTextLimitIsReadOnlyAsFarAsItsHead) {
  const fs::path folder = work / "large";
  const std::string id = create({{"name", "Large"}, {"path", folder.string()}, {"serverUrl", host.grpc_url()}});
  // Text up to the last byte, which is no UTF-8: only a whole read sees it.
  std::string large(3'000'000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7919 % 26));
  large.back() = '\xff';
  write_file(folder / "big.txt", large);
  write_file(folder / "small.txt", "small\n");
  EXPECT_EQ(h.ok("commit", {{"projectId", id}, {"message", "large"}, {"selection", kCommitAll}}),
            json({{"leftOut", json::array()}}));
  const operations::RepoHandle handle{commands::ProjectKind::Vossel, nullptr, "", id, "Large", nullptr, nullptr};
  auto history = bridge.side->history_page(handle, 0, 1);
  ASSERT_TRUE(history) << history.error().display();
  ASSERT_FALSE(history->empty());
  const std::string rev = history->front().commit.id;
  const json head_only = {{"content", nullptr}, {"is_binary", false}, {"size", large.size()}};

  auto calls = std::make_shared<StartedEngineCalls>();
  ASSERT_TRUE(tw2::logging::install_collector(calls));
  const json at_rev = h.ok("get_file_at_rev", {{"projectId", id}, {"rev", rev}, {"path", "big.txt"}});
  tw2::logging::uninstall_collector(calls.get());
  EXPECT_EQ(at_rev, head_only) << "the full size, no text";
  // The head came by one ranged read (which must yield exactly the head's
  // length); the file was never written out whole.
  const auto started = calls->started();
  EXPECT_EQ(std::count(started.begin(), started.end(), "storage-get-file-range"), 1);
  for (const auto& name : started) EXPECT_EQ(name.find("file-write"), std::string::npos) << name;

  EXPECT_EQ(h.ok("get_file_at_rev", {{"projectId", id}, {"rev", rev}, {"path", "small.txt"}}),
            json({{"content", "small\n"}, {"is_binary", false}, {"size", 6}}));
  // The working copy is judged from its head too, as a Git working copy is.
  EXPECT_EQ(h.ok("get_working_copy_file", {{"projectId", id}, {"path", "big.txt"}}), head_only);
  EXPECT_EQ(h.ok("get_working_copy_file", {{"projectId", id}, {"path", "small.txt"}}),
            json({{"content", "small\n"}, {"is_binary", false}, {"size", 6}}));
}

TEST_F(BridgeEndToEnd, ProjectPathsOfAnUnopenedProjectAreRefused) {
  operations::RepoHandle handle{commands::ProjectKind::Vossel, nullptr, "", "66666666-7777-4888-9999-aaaaaaaaaaaa", "X", nullptr, nullptr};
  auto changes = bridge.operations->working_changes(handle);
  ASSERT_FALSE(changes);
  EXPECT_EQ(changes.error().display(), commands::not_open_text(handle.project_id));
  commands::OperationContext context;
  auto undo = bridge.operations->undo_plan(handle, {}, context);
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().display(), commands::not_open_text(handle.project_id));
}

}  // namespace
}  // namespace tw2::vossel_bridge::test
