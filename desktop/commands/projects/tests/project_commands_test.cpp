#include "tw2/commands/projects/project_commands.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/commands/testing/fake_vossel.hpp"
#include "tw2/git_service/state_publication.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/logging/log_record.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands {
namespace {

using nlohmann::json;
using testing::CommandHarness;
using testing::FakeVosselBackend;
namespace fs = std::filesystem;

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

void git_init(const fs::path& dir) {
  fs::create_directories(dir);
  sh("git init -q -b main " + q(dir));
}

void git_commit(const fs::path& dir) {
  std::ofstream(dir / "a.txt") << "a";
  sh("git -C " + q(dir) + " add a.txt && git -C " + q(dir) +
     " -c user.name=t -c user.email=t@t commit -qm one");
}

class ProjectCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = std::make_shared<FakeVosselBackend>();
    h.context.vossel = backend;
    h.context.git = git::GitRunnerConfig{};
    install_project_commands(h.dispatcher(), h.context);
  }
  fs::path vossel_folder(const std::string& name) {
    auto dir = h.dir.path() / name;
    fs::create_directories(dir / ".vossel");
    std::ofstream(dir / ".vossel" / "identity") << "abc123";
    return dir;
  }
  std::string add_row(const std::string& name, const fs::path& path, std::optional<std::string> remote = {},
                      bool vossel = true) {
    return h.context.db->insert_project(name, path.string(), remote, vossel).value().id;
  }
  CommandHarness h;
  std::shared_ptr<FakeVosselBackend> backend;
};

TEST_F(ProjectCommands, ListReportsAvailabilityAndKeepsThePathOfAMissingFolder) {
  EXPECT_EQ(h.ok("list_projects"), json::array());
  auto good = vossel_folder("good");
  auto plain = h.dir.path() / "plain";
  fs::create_directories(plain);
  add_row("b", good);
  add_row("B", h.dir.path() / "gone");
  add_row("c", plain);
  add_row("d", "");
  auto worktree = h.dir.path() / "wt";
  fs::create_directories(worktree);
  std::ofstream(worktree / ".git") << "gitdir: /somewhere/.git/worktrees/wt\n";
  add_row("e", worktree, {}, false);
  auto list = h.ok("list_projects");
  ASSERT_EQ(list.size(), 5u);
  std::vector<std::pair<std::string, bool>> seen;
  for (auto& e : list) seen.emplace_back(e["name"], e["folder_available"]);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"B", false}, {"b", true}, {"c", false}, {"d", false}, {"e", true}}));
  EXPECT_EQ(list[0]["path"], (h.dir.path() / "gone").string());
  EXPECT_EQ(h.context.db->list_project_rows().value()[0].path, (h.dir.path() / "gone").string());
  for (auto key : {"id", "name", "path", "remote_url", "created_at", "vcs_type", "server_project_id", "workspace_id"})
    EXPECT_TRUE(list[0].contains(key)) << key;
  EXPECT_EQ(h.ok("list_workspace_projects"), json::array());
  // A folder name that is not UTF-8 does not fail the list.
  auto odd = h.dir.path() / "caf\xe9";
  fs::create_directories(odd / ".vossel");
  add_row("odd", odd);
  // Nor does a remote read from a folder's configuration.
  add_row("odd remote", good, "https://example.com/caf\xe9.git");
  auto again = h.ok("list_projects");
  ASSERT_EQ(again.size(), 7u);
  EXPECT_NE(again.dump().find("caf\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(again[6]["remote_url"], "https://example.com/caf\xEF\xBF\xBD.git");
}

TEST_F(ProjectCommands, OpenArgumentErrorsAndRefusals) {
  struct Case { json payload; std::string error; };
  auto missing = vcs::new_uuid_v4();
  auto git = h.dir.path() / "gitproj";
  git_init(git);
  auto git_id = add_row("G", git, {}, false);
  auto gone_id = add_row("Gone", h.dir.path() / "nothing");
  std::vector<Case> cases = {
      {json::object(), "command open_project missing required key projectId"},
      {{{"projectId", nullptr}}, "invalid args `projectId` for command `open_project`: invalid type: null, expected a formatted UUID string"},
      {{{"projectId", 5}}, "invalid args `projectId` for command `open_project`: invalid type: integer `5`, expected a formatted UUID string"},
      {{{"projectId", missing}}, "project " + missing + " not found"},
      {{{"projectId", gone_id}}, "project folder is not available for Gone"},
      {{{"projectId", git_id}}, "This build of Tarnwick does not support Git projects."},
  };
  for (const auto& c : cases) EXPECT_EQ(h.error("open_project", c.payload), c.error) << c.payload.dump();
  EXPECT_TRUE(h.context.registry->all().empty());
}

TEST_F(ProjectCommands, OpenDetectsAndStoresTheKindOfAnUntypedRow) {
  auto git = h.dir.path() / "g";
  git_init(git);
  auto vossel = vossel_folder("v");
  auto gid = add_row("g", git), vid = add_row("v", vossel);
  // Rows an older program left without a kind.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((h.context.data_dir / "db" / "projects.db").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "UPDATE projects SET vcs_type = NULL", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  ASSERT_FALSE(h.context.db->get_project_by_id(gid).value()->vcs_type);
  EXPECT_EQ(h.error("open_project", {{"projectId", gid}}), "This build of Tarnwick does not support Git projects.");
  EXPECT_EQ(h.context.db->get_project_by_id(gid).value()->vcs_type, vcs::VcsKind::Git);
  EXPECT_TRUE(h.ok("open_project", {{"projectId", vid}}).is_null());
  EXPECT_EQ(h.context.db->get_project_by_id(vid).value()->vcs_type, vcs::VcsKind::Vossel);
  ASSERT_EQ(backend->services.size(), 1u);
  EXPECT_EQ(backend->services[0]->refreshes, 1);
  EXPECT_EQ(backend->services[0]->notifications, 0);  // no remote: no server work
}

TEST_F(ProjectCommands, OpenSetsTheIdentityOfALocalProjectBeforeItsFirstRefresh) {
  std::ofstream(h.context.data_dir / "application.ini") << "[vossel]\nuser_name =  alice \n";
  ASSERT_TRUE(h.ok("open_project", {{"projectId", add_row("L", vossel_folder("l"))}}).is_null());
  ASSERT_EQ(backend->services.size(), 1u);
  const auto& service = *backend->services[0];
  EXPECT_EQ(service.user_name, "alice");
  EXPECT_FALSE(service.account_user);
  EXPECT_FALSE(service.linked);
  EXPECT_EQ(service.identity_sets, 1);
  ASSERT_TRUE(service.build_identity) << "the opening itself runs under the identity";
  EXPECT_EQ(service.build_identity->user_name, "alice");
  EXPECT_EQ(service.refreshes_at_identity, 0);
  EXPECT_EQ(service.refreshes, 1);
}

TEST_F(ProjectCommands, OpeningTwiceKeepsOneEntryAndOneNotificationTask) {
  auto id = add_row("V", vossel_folder("v"), "vossel://host/abc123");
  EXPECT_TRUE(h.ok("open_project", {{"projectId", id}}).is_null());
  EXPECT_TRUE(h.ok("open_project", {{"projectId", id}}).is_null());
  EXPECT_EQ(backend->services.size(), 1u);
  EXPECT_EQ(backend->services[0]->notifications, 1);
  EXPECT_FALSE(backend->services[0]->user_name.empty());
  // The state hook publishes five of the seven slices; the listener names the project.
  std::vector<std::pair<std::string, json>> all;
  for (auto slice : {"history", "changes", "branches", "tree", "repo_info", "pull_state", "sparse"}) all.emplace_back(slice, json::object());
  backend->services[0]->state_hook(all);
  backend->services[0]->connection("online");
  std::vector<std::string> names;
  for (auto& e : h.events()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"vcs://state/history", "vcs://state/changes", "vcs://state/branches",
                                             "vcs://state/tree", "vcs://state/pull_state", "vossel-server-connection"}));
  EXPECT_EQ(h.events().back().payload, (json{{"projectId", id}, {"state", "online"}}));
  auto entry = h.context.registry->get(id);
  ASSERT_TRUE(entry);
  entry->active->store(false);
  EXPECT_EQ(h.error("open_project", {{"projectId", id}}), "operation not yet supported on Vossel projects");
}

TEST_F(ProjectCommands, TheConnectionListenerReportsEachStateByItsName) {
  auto id = add_row("V", vossel_folder("v"), "vossel://host/abc123");
  EXPECT_TRUE(h.ok("open_project", {{"projectId", id}}).is_null());
  const std::pair<std::string, std::string> cases[] = {{"unknown", "unknown"},
                                                       {"online", "online"},
                                                       {"offline", "offline"},
                                                       {"authentication", "authentication"},
                                                       {"reconnecting", "unknown"}};
  for (const auto& [reported, shown] : cases) {
    backend->services[0]->connection(reported);
    ASSERT_FALSE(h.events().empty());
    EXPECT_EQ(h.events().back().name, "vossel-server-connection");
    EXPECT_EQ(h.events().back().payload, (json{{"projectId", id}, {"state", shown}})) << reported;
  }
}

TEST_F(ProjectCommands, TheStateHookPublishesThroughTheProjectsEventBatch) {
  auto id = add_row("V", vossel_folder("v"));
  ASSERT_TRUE(h.ok("open_project", {{"projectId", id}}).is_null());
  ASSERT_EQ(backend->services.size(), 1u);
  auto names = [&] {
    std::vector<std::string> out;
    for (auto& e : h.events()) out.push_back(e.name);
    return out;
  };
  const git_service::AppEventSink app{h.context.emit, h.context.window_exists};
  git_service::begin_state_event_batch(id);
  backend->services[0]->state_hook({{"changes", json::object()}, {"tree", json::object()}, {"changes", json::object()},
                                    {"sparse", json::object()}});
  EXPECT_TRUE(names().empty()) << "held back while the batch is open";
  // The server's lock notices are no state slice: they pass at once.
  backend->services[0]->state_hook({{"locks", json{{"projectId", id}, {"repo", ""}}}});
  EXPECT_EQ(names(), std::vector<std::string>{"vcs://state/locks"});
  git_service::end_state_event_batch(app, id);
  EXPECT_EQ(names(), (std::vector<std::string>{"vcs://state/locks", "vcs://state/changes", "vcs://state/tree"}));
  EXPECT_EQ(h.events().back().payload, (json{{"projectId", id}, {"repo", ""}}));
}

// Answers whether a server runs authentication from a fixed set of servers.
class AuthServers : public VosselAuthEngine {
 public:
  std::string server_address(const std::string& remote) override { return remote; }
  std::expected<bool, std::string> probe_auth_service(const std::string& remote) override {
    return remote.find("guarded") != std::string::npos;
  }
  bool has_identity(const std::string&) override { return false; }
  std::optional<std::string> held_identity(const std::string&) override { return std::nullopt; }
  std::int32_t interactive_login(const std::string&, const std::function<void(const LoginEvent&)>&) override {
    return 1;
  }
};

TEST_F(ProjectCommands, TokenHookFillsAMissingAccountUserUnderTheOpenedUserName) {
  auto auth = std::make_shared<VosselAuthState>(std::make_shared<AuthServers>(), nullptr, nullptr);
  h.context.vossel_auth = auth;
  std::ofstream(h.context.data_dir / "application.ini") << "[vossel]\nuser_name =  alice \n";
  auto open = h.ok("open_project", {{"projectId", add_row("V", vossel_folder("v"), "vossel://open/abc123")}});
  auto guarded = h.ok("open_project", {{"projectId", add_row("W", vossel_folder("w"), "vossel://guarded/abc123")}});
  ASSERT_TRUE(open.is_null() && guarded.is_null());
  ASSERT_EQ(backend->services.size(), 2u);
  auto& service = *backend->services[0];
  auto& refused = *backend->services[1];
  ASSERT_TRUE(service.token_hook && refused.token_hook);
  EXPECT_EQ(service.user_name, "alice");
  EXPECT_FALSE(service.account_user);

  // Nothing cached: the identity is left alone.
  int sets = service.identity_sets;
  EXPECT_TRUE(service.token_hook(false).has_value());
  EXPECT_EQ(service.identity_sets, sets);

  auth->store_token({"  carol ", 0});
  EXPECT_TRUE(service.token_hook(true).has_value());
  EXPECT_EQ(service.user_name, "alice");
  EXPECT_EQ(service.account_user, "carol");
  EXPECT_EQ(service.identity_sets, sets + 1);

  // An account user already held is not replaced.
  auth->store_token({"dave", 0});
  EXPECT_TRUE(service.token_hook(false).has_value());
  EXPECT_EQ(service.account_user, "carol");

  // A failing freshness check ends with its text and leaves the identity as it was.
  int refused_sets = refused.identity_sets;
  EXPECT_EQ(refused.token_hook(true).error(), kNoAccountText);
  EXPECT_EQ(refused.identity_sets, refused_sets);
  EXPECT_FALSE(refused.account_user);
}

// A server of "guarded" addresses asks for a sign-in; the interactive one
// succeeds as `user` (shows its page, names the user) unless `refuse`.
class SigningServers : public VosselAuthEngine {
 public:
  std::string server_address(const std::string& remote) override { return remote; }
  std::expected<bool, std::string> probe_auth_service(const std::string& remote) override {
    return remote.find("guarded") != std::string::npos;
  }
  bool has_identity(const std::string& remote) override { return held_identity(remote).has_value(); }
  std::optional<std::string> held_identity(const std::string&) override {
    std::lock_guard lock(mutex);
    return held;
  }
  std::int32_t interactive_login(const std::string&, const std::function<void(const LoginEvent&)>& on_event) override {
    ++logins;
    on_event(LoginEvent{static_cast<std::int32_t>(LoginEvent::Kind::LoginPage), "https://guarded/login/1", 0, {}});
    if (refuse) {
      on_event(LoginEvent{static_cast<std::int32_t>(LoginEvent::Kind::Error), "Not authenticated", 0, {}});
      on_event(LoginEvent{static_cast<std::int32_t>(LoginEvent::Kind::Complete), {}, 16, {}});
      return 16;
    }
    on_event(LoginEvent{static_cast<std::int32_t>(LoginEvent::Kind::Identity), user, 0, {}});
    on_event(LoginEvent{static_cast<std::int32_t>(LoginEvent::Kind::Complete), {}, 0, {}});
    std::lock_guard lock(mutex);
    held = user;
    return 0;
  }
  std::mutex mutex;
  std::optional<std::string> held;  // guarded by mutex
  std::string user = "alice";
  bool refuse = false;
  int logins = 0;
};

TEST_F(ProjectCommands, ACreationOnASigningServerRunsAsTheSignedInUserAndSignsInOnlyWhenRefused) {
  auto engine = std::make_shared<SigningServers>();
  std::vector<std::string> shown;
  h.context.vossel_auth = std::make_shared<VosselAuthState>(
      engine, [&shown](const std::string& event, const json&) { shown.push_back(event); }, nullptr);
  int tried = 0;
  backend->while_materializing = [&](const MaterializeRequest& request) {
    ++tried;
    ASSERT_TRUE(request.identity && request.sign_in);
    if (request.server_url == std::optional<std::string>("vossel://guarded")) {
      // No sign-in before the server refuses: the calls run as the product.
      EXPECT_EQ(engine->logins, 0);
      EXPECT_EQ(request.identity(), std::nullopt);
      // Refused: the person signs in, and the next attempt runs as them.
      EXPECT_TRUE(request.sign_in().has_value());
      EXPECT_EQ(engine->logins, 1);
      EXPECT_EQ(shown, (std::vector<std::string>{"vossel-login-url", "vossel-login-done"}));
      EXPECT_EQ(request.identity(), std::optional<std::string>("alice"));
      // A sign-in that fails ends the creation with its words.
      engine->refuse = true;
      std::optional<std::string> was;
      {
        std::lock_guard lock(engine->mutex);
        was = std::exchange(engine->held, std::nullopt);
      }
      EXPECT_EQ(request.sign_in().error(),
                "vossel interactive login failed (call status 16, complete Some(16)): Not authenticated");
      std::lock_guard lock(engine->mutex);
      engine->held = was;
    } else {
      // A server without sign-in names no one, whoever is signed in elsewhere.
      EXPECT_EQ(request.identity(), std::nullopt);
      {
        std::lock_guard lock(engine->mutex);
        engine->held.reset();
      }
      // One that has nothing to offer says so instead of retrying in vain.
      EXPECT_EQ(request.sign_in().error(), "The server refused the request, and no new sign-in was made.");
    }
  };
  backend->server = "vossel://guarded";
  ASSERT_TRUE(h.ok("create_project", {{"name", "G"}, {"path", (h.dir.path() / "g").string()}, {"serverUrl", "vossel://guarded"}})
                  .is_object());
  backend->server = "vossel://open";
  ASSERT_TRUE(h.ok("create_project", {{"name", "O"}, {"path", (h.dir.path() / "o").string()}, {"serverUrl", "vossel://open"}})
                  .is_object());
  EXPECT_EQ(tried, 2);
  backend->while_materializing = nullptr;
}

TEST_F(ProjectCommands, ServerNoticesReachThePagesWithTheProjectAndWhetherThePushWasTheUsersOwn) {
  auto engine = std::make_shared<SigningServers>();
  engine->held = "alice";
  h.context.vossel_auth = std::make_shared<VosselAuthState>(engine, nullptr, nullptr);
  auto id = add_row("V", vossel_folder("v"), "vossel://guarded/abc123");
  ASSERT_TRUE(h.ok("open_project", {{"projectId", id}}).is_null());
  ASSERT_EQ(backend->services.size(), 1u);
  auto& listener = backend->services[0]->notice_listener;
  ASSERT_TRUE(listener);
  const std::string branch(32, 'a');
  listener(ServerNotice{"branch_pushed", "bob", branch, 7, false});
  listener(ServerNotice{"branch_pushed", "alice", branch, 8, false});
  listener(ServerNotice{"branch_pushed", "tw2", branch, 9, true});
  listener(ServerNotice{"branch_created", "", branch, 0, false});
  std::vector<json> notices;
  for (auto& e : h.events())
    if (e.name == "vossel-notification") notices.push_back(e.payload);
  ASSERT_EQ(notices.size(), 4u);
  EXPECT_EQ(notices[0], (json{{"projectId", id}, {"kind", "branch_pushed"}, {"user", "bob"}, {"branch", branch},
                              {"revisionNumber", 7}, {"own", false}}));
  // The signed-in user's own push, by the token's name or the project's identity.
  EXPECT_EQ(notices[1]["own"], true);
  EXPECT_EQ(notices[2]["own"], true);
  EXPECT_EQ(notices[3]["kind"], "branch_created");
  EXPECT_EQ(notices[3]["own"], false);
}

TEST_F(ProjectCommands, ConcurrentFirstOpeningsRegisterOneServiceAndStopTheOther) {
  auto id = add_row("V", vossel_folder("v"), "vossel://host/abc123");
  std::vector<std::thread> openers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    openers.emplace_back([&] { ok += h.call("open_project", {{"projectId", id}}).ok; });
  for (auto& t : openers) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(h.context.registry->all().size(), 1u);
  int started = 0, stopped_unstarted = 0;
  for (auto& s : backend->services) {
    started += s->notifications;
    stopped_unstarted += s->notifications == 0 && s->stops > 0;
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(stopped_unstarted, static_cast<int>(backend->services.size()) - 1);
}

TEST_F(ProjectCommands, WithoutAVosselBackendOpeningSaysSo) {
  h.context.vossel = nullptr;
  auto id = add_row("V", vossel_folder("v"));
  EXPECT_EQ(h.error("open_project", {{"projectId", id}}), kNoVosselBackendText);
}

TEST_F(ProjectCommands, ClonePreflightAnswersWhatTheBackendFindsInTheWay) {
  const std::string folder = (h.dir.path() / "target").string();
  backend->in_the_way = {"shots/a.txt"};
  EXPECT_EQ(h.ok("preflight_vossel_clone", {{"url", "vossel://host/team/castle"}, {"path", folder}}),
            (json{"shots/a.txt"}));
  EXPECT_EQ(h.error("preflight_vossel_clone", {{"url", "vossel://host/team/castle"}}),
            "command preflight_vossel_clone missing required key path");
  h.context.vossel = nullptr;
  EXPECT_EQ(h.error("preflight_vossel_clone", {{"url", "vossel://host/team/castle"}, {"path", folder}}),
            kNoVosselBackendText);
}

TEST_F(ProjectCommands, CreateInANewFolderMakesTheRowAndReportsTheOperation) {
  auto folder = h.dir.path() / "new";
  auto reply = h.ok("create_project", {{"name", "Castle"}, {"path", folder.string()}, {"vcs", "vossel"}});
  EXPECT_EQ(reply["name"], "Castle");
  EXPECT_EQ(reply["vcs_type"], "vossel");
  EXPECT_TRUE(reply["registration_error"].is_null());
  EXPECT_TRUE(reply.contains("registration_error"));
  auto rows = h.context.db->list_project_rows().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, reply["id"].get<std::string>());
  auto events = h.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().name, "op:started");
  EXPECT_EQ(events.front().payload["title"], "Creating project");
  EXPECT_EQ(events.front().payload["cancelable"], false);
  EXPECT_EQ(events.front().payload["projectId"], std::string(vcs::kNilUuid));
  EXPECT_EQ(events.back().name, "op:finished");
  // The new project opens.
  EXPECT_TRUE(h.ok("open_project", {{"projectId", reply["id"]}}).is_null());
  // Creating again over the same folder links the row instead of adding one.
  h.ok("create_project", {{"name", "Castle 2"}, {"path", folder.string() + "/"}});
  EXPECT_EQ(h.context.db->list_project_rows().value().size(), 1u);
}

TEST_F(ProjectCommands, CreateRefusals) {
  auto git = h.dir.path() / "g";
  git_init(git);
  struct Case { json payload; std::string error; };
  std::string p = (h.dir.path() / "x").string();
  std::vector<Case> cases = {
      {{{"path", p}}, "command create_project missing required key name"},
      {{{"name", "n"}, {"path", p}, {"workspaceId", "nope"}},
       "invalid args `workspaceId` for command `create_project`: UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `n` at 1"},
      {{{"name", "n"}, {"path", p}, {"vcs", "svn"}},
       "invalid args `vcs` for command `create_project`: unknown variant `svn`, expected `git` or `vossel`"},
      // Of two bad arguments the first in reading order is the one reported.
      {{{"name", "n"}, {"path", p}, {"vcs", "svn"}, {"workspaceId", "nope"}},
       "invalid args `vcs` for command `create_project`: unknown variant `svn`, expected `git` or `vossel`"},
      {{{"name", "n"}, {"path", p}, {"sparse", "true"}},
       "invalid args `sparse` for command `create_project`: invalid type: string \"true\", expected a boolean"},
      {{{"name", "n"}, {"path", p}, {"remoteUrl", "vossel://h/r"}, {"serverUrl", "vossel://h"}},
       "cannot both clone a remote URL and create a repository on a server"},
      {{{"name", "n"}, {"path", p}, {"serverUrl", "https://h"}}, "the server must be a Vossel server address"},
      {{{"name", "n"}, {"path", p}, {"serverUrl", "vossel://h"}, {"provisionVossel", true}},
       "cannot both provision a repository and create one on a given server"},
      {{{"name", "n"}, {"path", git.string()}},
       "This folder is a Git repository. This version of Tarnwick works with Vossel repositories only."},
      // Asked for a new Git repository, it makes none (and no Vossel one in its place).
      {{{"name", "n"}, {"path", p}, {"vcs", "git"}}, "this build of Tarnwick has no Git support"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.error("create_project", c.payload), c.error) << c.payload.dump();
  EXPECT_TRUE(h.context.db->list_project_rows().value().empty());
  // A server address with blanks and an upper-case scheme passes; its title says so.
  auto reply = h.ok("create_project", {{"name", "3D Assets!"}, {"path", p}, {"serverUrl", " GRPCS://host "}});
  ASSERT_EQ(backend->requests.size(), 1u);
  EXPECT_TRUE(backend->requests[0].repository_path->starts_with("tarnwick/repo-3d-assets-"));
  EXPECT_EQ(backend->requests[0].server_url, "GRPCS://host") << "the blanks stay out of the address";
  EXPECT_EQ(h.events().front().payload["title"], "Creating repository on server");
}

TEST_F(ProjectCommands, AServerAddressAfterAnyAsciiBlankIsAVosselAddress) {
  for (std::string server : {"\vGRPCS://h/r", "\f vossel://h/r"}) {
    auto folder = h.dir.path() / ("s" + std::to_string(backend->requests.size()));
    auto reply = h.ok("create_project", {{"name", "n"}, {"path", folder.string()}, {"serverUrl", server}});
    EXPECT_EQ(reply["path"], folder.string()) << server;
    EXPECT_EQ(backend->requests.back().server_url, server.substr(server.find_first_not_of("\v\f "))) << server;
  }
  EXPECT_EQ(backend->requests.size(), 2u);
}

TEST_F(ProjectCommands, CreateComparesTheFoldersRemoteByItsRepositoryKey) {
  backend->server = "vossel://Host.example:7000/";
  const std::string folder = vossel_folder("linked").string();  // remote: vossel://Host.example:7000/abc123
  struct Case { std::optional<std::string> server; std::string url, error; };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "vossel://host.example:7000/other",
            "URL vossel://host.example:7000/other does not match the folder's configured remote vossel://Host.example:7000/abc123"},
           {std::nullopt, "vossel://host.example/abc123",
            "URL vossel://host.example/abc123 does not match the folder's configured remote vossel://Host.example:7000/abc123"},
           // Equal texts from which no repository key can be read do not match either.
           {"plain", "plain/abc123", "URL plain/abc123 does not match the folder's configured remote plain/abc123"},
           // The text reaches the page: neither address keeps its password or token.
           {"vossel://user:s3cret@Host.example:7000/", "vossel://user:s3cret@host.example:7000/other",
            "URL vossel://host.example:7000/other does not match the folder's configured remote vossel://Host.example:7000/abc123"},
           {"grpcs://oauth2:s3cret@Host.example:7000/", "https://user:s3cret@host.example/other",
            "URL https://host.example/other does not match the folder's configured remote grpcs://Host.example:7000/abc123"}}) {
    if (c.server) backend->server = c.server;
    EXPECT_EQ(h.error("create_project", {{"name", "L"}, {"path", folder}, {"remoteUrl", c.url}}), c.error) << c.url;
  }
  EXPECT_TRUE(h.context.db->list_project_rows().value().empty());
  backend->server = "vossel://Host.example:7000/";
  auto reply = h.ok("create_project", {{"name", "L"}, {"path", folder}, {"remoteUrl", "GRPCS://host.example:7000/abc123/"}});
  EXPECT_EQ(reply["path"], folder);
}

// A folder that already holds a repository is linked: nothing is created on
// the server, so no server path is made up and no creation is claimed.
TEST_F(ProjectCommands, LinkingAFolderWithAServerAddressStoresNoMadeUpRemote) {
  for (std::optional<std::string> server : {std::optional<std::string>(), std::optional<std::string>("vossel://h")}) {
    backend->server = server;
    const auto folder = vossel_folder(server ? "configured" : "plain").string();
    ::testing::internal::CaptureStderr();
    auto reply = h.ok("create_project", {{"name", "Linked"}, {"path", folder}, {"serverUrl", "vossel://h"}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reply["remote_url"].is_null()) << reply.dump();
    EXPECT_EQ(err.find("server create succeeded"), std::string::npos) << err;
  }
  EXPECT_EQ(h.context.db->list_project_rows().value().size(), 2u);
}

TEST_F(ProjectCommands, CreateTitlesFollowTheFolderAndTheRemote) {
  auto reply = h.ok("create_project", {{"name", "n"}, {"path", (h.dir.path() / "empty").string()}, {"remoteUrl", "vossel://h/abc123"}});
  auto events = h.events();
  EXPECT_EQ(events.front().payload["title"], "Cloning");
  EXPECT_EQ(events.front().payload["cancelable"], true);
  EXPECT_EQ(reply["remote_url"], "vossel://h/abc123");
}

// The warnings of the "app" channel, as the log files and the log bus see them.
class WarningCollector : public logging::Collector {
 public:
  void collect(const logging::Event& event) override {
    if (event.level != logging::Level::Warn || event.target != "app") return;
    std::lock_guard lock(mutex_);
    messages_.push_back(logging::make_log_record(event, 0).message);
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

TEST_F(ProjectCommands, AFailedFreshTokenBeforeCreatingIsOneWarningAndTheCreationGoesOn) {
  h.context.vossel_auth = std::make_shared<VosselAuthState>(std::make_shared<AuthServers>(), nullptr, nullptr);
  auto warnings = std::make_shared<WarningCollector>();
  ASSERT_TRUE(logging::install_collector(warnings));
  auto reply = h.ok("create_project", {{"name", "n"}, {"path", (h.dir.path() / "empty").string()},
                                       {"remoteUrl", "vossel://guarded/abc123"}});
  logging::uninstall_collector(warnings.get());
  EXPECT_EQ(reply["remote_url"], "vossel://guarded/abc123");
  EXPECT_EQ(warnings->messages(),
            std::vector<std::string>{"vossel ensure_fresh before create failed (continuing): " + std::string(kNoAccountText)});
}

TEST_F(ProjectCommands, AFailedDatabaseWriteReportsItsErrorAndARetryReusesTheClonedFolder) {
  backend->server = "vossel://h";
  const auto folder = (h.dir.path() / "clone").string();
  auto exec = [&](const char* sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((h.context.data_dir / "db" / "projects.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  };
  exec("CREATE TRIGGER refuse BEFORE INSERT ON projects BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  const json request = {{"name", "n"}, {"path", folder}, {"remoteUrl", "vossel://h/abc123"}};
  auto failed = h.error("create_project", request);
  EXPECT_TRUE(failed.starts_with("store error: ")) << failed;
  EXPECT_NE(failed.find("disk is full"), std::string::npos) << failed;
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / ".vossel"));  // the clone stays
  EXPECT_TRUE(h.context.db->list_project_rows().value().empty());
  EXPECT_EQ(h.events().back().name, "op:failed");

  exec("DROP TRIGGER refuse");
  auto reply = h.ok("create_project", request);
  EXPECT_EQ(reply["remote_url"], "vossel://h/abc123");
  EXPECT_EQ(h.context.db->list_project_rows().value().size(), 1u);
}

TEST_F(ProjectCommands, RenameTrimsAndRefusesBlankNames) {
  auto id = add_row("a", vossel_folder("v"));
  EXPECT_EQ(h.error("set_project_name", {{"projectId", id}, {"name", " \u3000 "}}), "A project name cannot be empty");
  EXPECT_TRUE(h.ok("set_project_name", {{"projectId", id}, {"name", "  Tower\u00a0"}}).is_null());
  EXPECT_EQ(h.context.db->get_project_by_id(id).value()->name, "Tower");
  EXPECT_TRUE(h.ok("set_project_name", {{"projectId", vcs::new_uuid_v4()}, {"name", "x"}}).is_null());
  EXPECT_TRUE(h.ok("set_project_remote_url", {{"projectId", id}, {"remoteUrl", " vossel://h/r "}}).is_null());
  EXPECT_EQ(h.context.db->get_project_by_id(id).value()->remote_url, "vossel://h/r");
  EXPECT_TRUE(h.ok("set_project_remote_url", {{"projectId", id}, {"remoteUrl", "  "}}).is_null());
  EXPECT_FALSE(h.context.db->get_project_by_id(id).value()->remote_url);
}

TEST_F(ProjectCommands, DeleteClosesForgetsAndRemovesSnapshots) {
  auto id = add_row("V", vossel_folder("v"));
  h.ok("open_project", {{"projectId", id}});
  EXPECT_EQ(h.error("is_snapshot_loaded", {{"projectId", vcs::new_uuid_v4()}}).substr(0, 8), "project ");
  EXPECT_EQ(h.ok("is_snapshot_loaded", {{"projectId", id}}), false);
  EXPECT_TRUE(h.ok("save_project_snapshot", {{"projectId", id}}).is_null());
  auto snap = snapshot_path(h.context.data_dir, id, ProjectKind::Vossel);
  ASSERT_TRUE(fs::exists(snap));
  EXPECT_EQ(fs::file_size(snap), 9u);
  EXPECT_TRUE(h.ok("save_project_snapshot", {{"projectId", id}}).is_null());
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(snap.parent_path())) ++files;
  EXPECT_EQ(files, 1u);  // replaced, no temporary left
  std::vector<std::string> forgotten;
  h.context.forget_project = [&](const std::string& p) { forgotten.push_back(p); };
  EXPECT_EQ(h.ok("delete_project", {{"projectId", id}}), true);
  EXPECT_FALSE(fs::exists(snap));
  EXPECT_FALSE(h.context.registry->get(id));
  EXPECT_EQ(forgotten, std::vector<std::string>{id});
  EXPECT_EQ(h.ok("delete_project", {{"projectId", id}}), false);
  EXPECT_EQ(h.error("open_project", {{"projectId", id}}), "project " + id + " not found");
}

TEST_F(ProjectCommands, RelinkChecksKindAndTheRealRemote) {
  auto git = h.dir.path() / "g";
  git_init(git);
  sh("git -C " + q(git) + " remote add origin https://example.com/team/castle.git");
  auto vossel = vossel_folder("v");
  auto plain = h.dir.path() / "plain";
  fs::create_directories(plain);
  auto vid = add_row("V", h.dir.path() / "old");
  auto gid = add_row("G", h.dir.path() / "old", "git@example.com:team/other.git", false);
  auto gid_same = add_row("G2", h.dir.path() / "old", "ssh://git@example.com/team/castle", false);
  auto untyped = add_row("U", h.dir.path() / "old");
  ASSERT_TRUE(h.context.db->set_project_vcs_type(untyped, true));
  struct Case { std::string id; fs::path path; std::string error; };
  for (const auto& c : std::vector<Case>{{vid, git, "This folder is not a Vossel repository"},
                                         {vid, plain, "This folder is not a Vossel repository"},
                                         {gid, git, "This is not the right Git repository"}})
    EXPECT_EQ(h.error("relink_project_folder", {{"projectId", c.id}, {"path", c.path.string()}}), c.error);
  EXPECT_TRUE(h.ok("relink_project_folder", {{"projectId", gid_same}, {"path", git.string()}}).is_null());
  EXPECT_TRUE(h.ok("relink_project_folder", {{"projectId", vid}, {"path", vossel.string()}}).is_null());
  auto row = h.context.db->get_project_by_id(vid).value().value();
  EXPECT_EQ(row.path, vossel.string());
  EXPECT_EQ(row.vcs_type, vcs::VcsKind::Vossel);
}

// A folder without origin relinks, but one whose origin cannot be read is
// refused: it could be another repository's folder.
TEST_F(ProjectCommands, RelinkRefusesAFolderWhoseRemoteCannotBeRead) {
  auto git = h.dir.path() / "g";
  git_init(git);
  auto id = add_row("G", h.dir.path() / "old", "https://example.com/team/castle.git", false);
  EXPECT_TRUE(h.ok("relink_project_folder", {{"projectId", id}, {"path", git.string()}}).is_null());

  sh("git -C " + q(git) + " remote add origin https://example.com/team/other.git");
  auto bin = h.dir.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "git") << "#!/bin/sh\n"
                                "for a; do [ \"$a\" = remote ] && { echo 'fatal: bad config line 1' >&2; exit 128; }; done\n"
                                "exec git \"$@\"\n";
  fs::permissions(bin / "git", fs::perms::owner_all);
  h.context.git->git_path = bin / "git";
  ASSERT_TRUE(h.context.db->set_project_path_and_vcs_type(id, (h.dir.path() / "old").string(), false));
  const auto refused = h.error("relink_project_folder", {{"projectId", id}, {"path", git.string()}});
  EXPECT_NE(refused.find("bad config line 1"), std::string::npos) << refused;
  EXPECT_EQ(h.context.db->get_project_by_id(id).value().value().path, (h.dir.path() / "old").string());
}

TEST_F(ProjectCommands, RecloneRefusalsAndTheStoredPathIsTheOneUsed) {
  auto gid = add_row("G", h.dir.path() / "old", "https://example.com/r.git", false);
  auto vid = add_row("V", h.dir.path() / "old", "vossel://h/abc123");
  auto none = add_row("N", h.dir.path() / "old");
  auto blank = add_row("B", h.dir.path() / "old", "\xC2\xA0", false);
  auto full = h.dir.path() / "full";
  fs::create_directories(full);
  std::ofstream(full / "x") << "x";
  auto holding = vossel_folder("holding");
  struct Case { std::string id; std::string path; std::string error; };
  backend->in_the_way = {"1", "2", "3", "4", "5", "6", "7"};
  for (const auto& c : std::vector<Case>{
           {none, full.string(), "This project has no repository URL to download from."},
           {blank, full.string(), "This project has no repository URL to download from."},
           {gid, "   ", "Choose a folder to download the project into."},
           // An ideographic space is white space too: it names no folder.
           {gid, "\xE3\x80\x80 ", "Choose a folder to download the project into."},
           {gid, holding.string(), "This folder already holds a repository. Link it instead of downloading."},
           {gid, full.string(), "This folder is not empty. Pick an empty folder."},
           {vid, full.string(), "This folder already contains files the repository would replace: 1, 2, 3, 4, 5 and 2 more. Move them somewhere else, or choose an empty folder."}})
    EXPECT_EQ(h.error("reclone_project_folder", {{"projectId", c.id}, {"path", c.path}}), c.error) << c.path;
  backend->in_the_way.clear();
  auto target = h.dir.path() / "target";
  auto reply = h.ok("reclone_project_folder", {{"projectId", vid}, {"path", "  " + target.string() + " "}, {"sparse", true}});
  EXPECT_EQ(reply["path"], target.string());
  EXPECT_EQ(h.context.db->get_project_by_id(vid).value()->path, target.string());
  EXPECT_TRUE(backend->requests.back().sparse);
}

// The system reads a path only up to a NUL byte: the folder checked, the one
// cloned into and the one stored would not be the same.
TEST_F(ProjectCommands, APathHoldingANulByteNamesNoFolder) {
  auto plain = h.dir.path() / "plain";
  fs::create_directories(plain);
  auto vid = add_row("V", h.dir.path() / "old");
  auto gid = add_row("G", h.dir.path() / "old", "https://example.com/r.git", false);
  const std::string nul("\0", 1);
  EXPECT_EQ(h.error("relink_project_folder", {{"projectId", vid}, {"path", plain.string() + nul}}),
            "This folder is not a Vossel repository");
  auto target = h.dir.path() / "target";
  EXPECT_EQ(h.error("reclone_project_folder", {{"projectId", gid}, {"path", target.string() + nul + "x"}}),
            "Choose a folder to download the project into.");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(backend->requests.empty());
  for (const auto& id : {vid, gid})
    EXPECT_EQ(h.context.db->get_project_by_id(id).value()->path, (h.dir.path() / "old").string());
  // Probed, such a path is a folder that does not exist, whatever lies before the NUL.
  std::ofstream(plain / "file") << "x";
  auto git = h.dir.path() / "g";
  git_init(git);
  for (const auto& folder : {plain, git})
    EXPECT_EQ(h.ok("detect_local_repo", {{"path", folder.string() + nul}}),
              (json{{"vcs_type", nullptr}, {"remote_url", nullptr}, {"empty", true}}))
        << folder;
}

TEST_F(ProjectCommands, DetectLocalRepoAndRepoInfo) {
  EXPECT_EQ(h.ok("detect_local_repo", {{"path", (h.dir.path() / "missing").string()}}),
            (json{{"vcs_type", nullptr}, {"remote_url", nullptr}, {"empty", true}}));
  auto git = h.dir.path() / "g";
  git_init(git);
  sh("git -C " + q(git) + " remote add origin https://example.com/r.git");
  EXPECT_EQ(h.ok("detect_local_repo", {{"path", git.string()}}),
            (json{{"vcs_type", "git"}, {"remote_url", nullptr}, {"empty", false}}));
  // A Git entry registered by the program's Git side.
  auto project = std::make_shared<OpenProject>();
  project->id = vcs::new_uuid_v4();
  project->root = git;
  h.context.registry->replace(project);
  auto info = h.ok("get_repo_info", {{"projectId", project->id}});
  EXPECT_EQ(info, (json{{"branch", "main"}, {"detached", false}, {"head", nullptr}, {"upstream", nullptr}}));
  git_commit(git);
  sh("git -C " + q(git) + " checkout -q --detach");
  info = h.ok("get_repo_info", {{"projectId", project->id}});
  EXPECT_TRUE(info["branch"].is_null());
  EXPECT_EQ(info["detached"], true);
  EXPECT_EQ(info["head"].get<std::string>().size(), 40u);
  // A nested repository is named by its one spelling only.
  git_init(git / "sub");
  EXPECT_EQ(h.ok("get_repo_info", {{"projectId", project->id}, {"repo", "sub"}})["branch"], "main");
  // One too long for the system to look at is refused the same way.
  for (const std::string& bad :
       std::vector<std::string>{"../x", "./sub", "sub/", "/sub", "sub//", "missing", std::string(300, 'n')})
    EXPECT_EQ(h.error("get_repo_info", {{"projectId", project->id}, {"repo", bad}}), "Invalid repository id: " + bad);
  auto vid = add_row("V", vossel_folder("v"));
  h.ok("open_project", {{"projectId", vid}});
  EXPECT_EQ(h.ok("get_repo_info", {{"projectId", vid}}),
            (json{{"branch", "main"}, {"detached", false}, {"head", nullptr}, {"upstream", nullptr}}));
  EXPECT_EQ(h.error("get_repo_info", {{"projectId", vid}, {"repo", "../x"}}), "Invalid repository id: ../x");
  EXPECT_EQ(h.error("get_repo_info", {{"projectId", vid}, {"repo", "sub"}}), "Vossel projects have no submodules.");
}

}  // namespace
}  // namespace tw2::commands

namespace tw2::commands {
namespace {

// Saves of one project may overlap (the command runs spawned, the shutdown
// flush beside it): the file left is always one whole snapshot.
TEST(StateSnapshotFile, OverlappingSavesLeaveOneWholeSnapshot) {
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) /
                                       ("snap-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  const auto path = snapshot_path(folder, "123e4567-e89b-12d3-a456-426614174000", ProjectKind::Git);
  const std::string a(3 << 20, 'a'), b(1 << 20, 'b');
  for (int round = 0; round < 20; ++round) {
    std::expected<void, std::string> first, second;
    std::thread writer([&] { first = write_state_snapshot(a, path, ProjectKind::Git); });
    second = write_state_snapshot(b, path, ProjectKind::Git);
    writer.join();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    std::ifstream in(path, std::ios::binary);
    const std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(left == a || left == b) << "round " << round << ": a torn file of " << left.size() << " bytes";
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path.parent_path())) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";
  std::filesystem::remove_all(folder);
}

TEST(StateSnapshotFile, AFailedWriteRepliesTheSystemText) {
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) /
                                       ("snap-fail-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  for (const auto& [kind, prefix] : {std::pair{ProjectKind::Git, "IO error: "},
                                     std::pair{ProjectKind::Vossel, "vossel snapshot write: "}}) {
    const auto path = snapshot_path(folder, "123e4567-e89b-12d3-a456-426614174000", kind);
    // A folder where the file belongs: the file cannot replace it.
    std::filesystem::create_directories(path);
    auto written = write_state_snapshot("state", path, kind);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::string(prefix) + std::error_code(EISDIR, std::system_category()).message());
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder / "vcs-cache")) ++entries;
  EXPECT_EQ(entries, 2u) << "no temporary file is left behind";
  std::filesystem::remove_all(folder);
}

// The folder is made before the state is encoded: a blocked folder is the
// error even when the encoding fails too, and a free one is made regardless.
TEST(StateSnapshotFile, TheFolderComesBeforeTheEncoding) {
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) /
                                       ("snap-order-" + std::to_string(::getpid()));
  OpenProject project;
  project.id = "123e4567-e89b-12d3-a456-426614174000";
  project.kind = ProjectKind::Git;
  project.git_snapshot = [] {
    return std::expected<std::string, std::string>(std::unexpected("serialization error: path contains invalid UTF-8 characters"));
  };
  for (const bool blocked : {true, false}) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    if (blocked) std::ofstream(folder / "vcs-cache") << "not a folder";
    auto saved = save_open_project_snapshot(folder, project);
    ASSERT_FALSE(saved);
    if (blocked) {
      EXPECT_TRUE(saved.error().starts_with("IO error: ")) << saved.error();
    } else {
      EXPECT_EQ(saved.error(), "serialization error: path contains invalid UTF-8 characters");
      EXPECT_TRUE(std::filesystem::is_directory(folder / "vcs-cache"));
    }
  }
  std::filesystem::remove_all(folder);
}

TEST_F(ProjectCommands, RepoInfoFallsBackToTheStateUpstreamCandidates) {
  auto git = h.dir.path() / "g";
  git_init(git);
  git_commit(git);
  sh("git -C " + q(git) + " update-ref refs/remotes/origin/trunk HEAD");
  auto project = std::make_shared<OpenProject>();
  project->id = vcs::new_uuid_v4();
  project->root = git;
  h.context.registry->replace(project);
  std::vector<std::string> candidates;
  std::vector<std::string> asked;
  h.context.upstream_candidates = [&](const std::string& project_id, const std::string& repo_id) {
    asked.push_back(project_id + ":" + repo_id);
    return candidates;
  };
  struct Case {
    std::vector<std::string> candidates;
    json upstream;
  };
  for (const auto& c : std::vector<Case>{{{}, nullptr},
                                         {{"origin/none", "origin/trunk"}, "origin/trunk"},
                                         {{"--all", "origin/none"}, nullptr}}) {
    candidates = c.candidates;
    EXPECT_EQ(h.ok("get_repo_info", {{"projectId", project->id}})["upstream"], c.upstream) << c.candidates.size();
  }
  EXPECT_EQ(asked, std::vector<std::string>(3, project->id + ":"));
  // A configured upstream wins; the candidates are not asked for.
  sh("git -C " + q(git) + " update-ref refs/remotes/origin/main HEAD");
  sh("git -C " + q(git) + " remote add origin https://example.com/r.git && git -C " + q(git) +
     " config branch.main.remote origin && git -C " + q(git) + " config branch.main.merge refs/heads/main");
  candidates = {"origin/trunk"};
  asked.clear();
  EXPECT_EQ(h.ok("get_repo_info", {{"projectId", project->id}})["upstream"], "origin/main");
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace tw2::commands
