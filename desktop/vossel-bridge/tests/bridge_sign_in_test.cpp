// The sign-in through the commands, as the program installs it: the sign-in
// state over the engine's sign-in, against the loopback host's identity
// provider (device authorization, approved by the host's device plan).

#include <any>
#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>

#include "../src/bridge_projects.hpp"
#include "../src/project_service.hpp"
#include "../src/sign_in.hpp"
#include "../src/timeline_seam.hpp"
#include "bridge_command_fixture.hpp"
#include "tw2/commands/timeline/vossel_ops.hpp"
#include "tw2/logging/event.hpp"
#include "vossel/auth/base64.hpp"

namespace tw2::vossel_bridge::bridge_sign_in_test {
namespace {

using namespace bridge_fixture;

// The host outlives the commands' project services, whose last refresh may
// still be talking to it while the fixture is taken down.
struct SignInHost {
  ::vossel::testing::TempDir host_folder;
  ::vossel::host::HostProcess host{VOSSEL_HOST_PROGRAM, host_folder.path()};
};

class BridgeSignInCommands : public SignInHost, public BridgeCommandFixture {
 protected:
  BridgeSignInCommands() {
    // A token store of the test's own; its sealing key in the fallback file.
    env.set("VOSSEL_AUTH_PATH", (work / "auth").string());
    env.set("VOSSEL_AUTH_STORE", std::nullopt);
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tw2-sign-in-test-bus");
    env.set("VOSSEL_TLS_CA_FILE", host.ca_file());
    h.context.vossel_auth = auth;
    timeline->db = h.context.db;
    timeline->vossel = bridge.timeline;
    timeline->vossel_auth = auth;
    commands::timeline::install_vossel_ops_commands(h.dispatcher(), timeline);
  }

  std::string server_project() {
    return create({{"name", "Film"}, {"path", (work / "film").string()}, {"serverUrl", host.grpc_url()}});
  }
  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard lock(said->mutex);
    return said->emitted;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(said->mutex);
    return said->opened;
  }

  // Shared with the sign-in state's callbacks, which the project services
  // (held by the base fixture) may still call while this fixture goes.
  struct SignInSaid {
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> emitted;
    std::vector<std::string> opened;
    std::function<void()> on_login_page;  // what the person does on the page before signing in
  };
  std::shared_ptr<SignInSaid> said = std::make_shared<SignInSaid>();
  commands::VosselAuthState::Emit record_event = [said = said](const std::string& event, const json& payload) {
    std::lock_guard lock(said->mutex);
    said->emitted.emplace_back(event, payload);
  };
  std::shared_ptr<commands::timeline::TimelineEnv> timeline = std::make_shared<commands::timeline::TimelineEnv>();
  std::shared_ptr<commands::VosselAuthState> auth = std::make_shared<commands::VosselAuthState>(
      bridge.sign_in, record_event,
      [said = said](const std::string& url) -> std::expected<void, std::string> {
        std::function<void()> on_page;
        {
          std::lock_guard lock(said->mutex);
          said->opened.push_back(url);
          on_page = said->on_login_page;
        }
        if (on_page) on_page();
        return {};
      });
};

TEST_F(BridgeSignInCommands, ADeviceSignInAtTheIdentityProviderEndsTheNeedToSignIn) {
  // The server names only its identity provider: the sign-in is a device one.
  host.grpc_environment({{"auth_url", ""}});
  const std::string id = server_project();
  EXPECT_EQ(h.ok("vossel_needs_login", {{"projectId", id}}), true);
  EXPECT_TRUE(events().empty());

  host.identity_device({{"pending", 1}, {"then", "token"}, {"user", "alice"}});
  EXPECT_EQ(h.ok("vossel_login", {{"projectId", id}}), true);
  const auto seen = events();
  ASSERT_EQ(seen.size(), 2u) << json(seen).dump();
  EXPECT_EQ(seen[0].first, "vossel-login-url");
  const std::string url = seen[0].second.value("url", std::string());
  EXPECT_TRUE(url.starts_with(host.issuer() + "/activate")) << url;
  EXPECT_EQ(seen[0].second.value("userCode", std::string()), "WDJB-MJHT");
  EXPECT_EQ(seen[1], (std::pair<std::string, json>{"vossel-login-done", json::object()}));
  {
    std::lock_guard lock(said->mutex);
    EXPECT_EQ(said->opened, std::vector<std::string>{url});
  }
  EXPECT_EQ(h.ok("vossel_needs_login", {{"projectId", id}}), false);
  // The provider was asked twice: pending once, then the token.
  std::size_t polls = 0;
  for (const auto& r : host.record()) polls += r.value("path", std::string()) == "/token";
  EXPECT_EQ(polls, 2u);
}

TEST_F(BridgeSignInCommands, ASignInLetsOneOperationOfTheOpenProjectThatWaitsForItGoOn) {
  host.grpc_environment({{"auth_url", ""}});
  const std::string id = server_project();
  auto seam = std::dynamic_pointer_cast<BridgeTimelineSeam>(bridge.timeline);
  ASSERT_TRUE(seam);
  auto project = seam->projects()->find(id);
  ASSERT_TRUE(project);
  const auto signal = project->service().sign_in_signal();
  std::atomic<int> woken{0};
  auto waiting = signal->listen([&] { ++woken; });
  auto second = signal->listen([&] { ++woken; });

  host.identity_device({{"then", "access_denied"}});
  EXPECT_FALSE(h.call("vossel_login", {{"projectId", id}}).ok);
  EXPECT_EQ(woken.load(), 0) << "a failed sign-in wakes nobody";

  host.identity_device({{"then", "token"}, {"user", "alice"}});
  EXPECT_EQ(h.ok("vossel_login", {{"projectId", id}}), true);
  EXPECT_EQ(woken.load(), 1) << "one waiting operation goes on";
  EXPECT_TRUE(waiting->woken());
  EXPECT_FALSE(second->woken());
  EXPECT_FALSE(signal->pending());
}

TEST_F(BridgeSignInCommands, ARefusedDeviceSignInFailsAfterItsEventsAndKeepsTheNeed) {
  host.grpc_environment({{"auth_url", ""}});
  const std::string id = server_project();
  host.identity_device({{"then", "access_denied"}});
  EXPECT_EQ(message_of(h.error("vossel_login", {{"projectId", id}})),
            "vossel interactive login failed (call status 16, complete Some(16)): Not authenticated");
  const auto seen = events();
  ASSERT_EQ(seen.size(), 2u) << json(seen).dump();
  EXPECT_EQ(seen[0].first, "vossel-login-url");
  EXPECT_EQ(seen[1].first, "vossel-login-done");
  EXPECT_EQ(h.ok("vossel_needs_login", {{"projectId", id}}), true);
}

TEST_F(BridgeSignInCommands, AServerWithoutSignInNeedsNoneAndOffersNoLogin) {
  const std::string id = server_project();
  host.grpc_environment({{"auth_url", ""}, {"issuer", ""}});
  // A state that has not asked this server yet.
  auth = std::make_shared<commands::VosselAuthState>(bridge.sign_in, record_event, nullptr);
  h.context.vossel_auth = auth;
  timeline->vossel_auth = auth;
  EXPECT_EQ(h.ok("vossel_needs_login", {{"projectId", id}}), false);
  EXPECT_EQ(h.ok("vossel_login", {{"projectId", id}}), false);
  EXPECT_TRUE(events().empty());
}

// The server refuses the copy's sign-in (it ran out) until the person signs
// in again: the operation offers the login page and, once the person has
// signed in there, goes on.
struct RefusedCase {
  const char* command;
  std::vector<const char*> refused;  // the server's calls that refuse the token
  friend void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.command; }
};

class RefusedSignIn : public BridgeSignInCommands, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSignIn, TheOperationOffersALoginAndGoesOnOnceSignedIn) {
  const RefusedCase& c = GetParam();
  const bool pull = std::string_view(c.command) != "push";
  host.grpc_environment({{"auth_url", ""}});
  const std::string id = server_project();
  const fs::path first = work / "film";
  host.identity_device({{"then", "token"}, {"user", "alice"}});
  ASSERT_EQ(h.ok("vossel_login", {{"projectId", id}}), true);
  put_file(first / "notes.txt", "one\n");
  h.ok("commit", {{"projectId", id}, {"message", "first"}, {"selection", all_selection()}});
  h.ok("push", {{"projectId", id}});
  if (pull) {
    auto row = h.context.db->get_project_by_id(id);
    ASSERT_TRUE(row && *row && (*row)->remote_url);
    const fs::path second = work / "copy";
    const std::string b = create({{"name", "Copy"}, {"path", second.string()}, {"remoteUrl", *(*row)->remote_url}});
    put_file(second / "other.txt", "b's\n");
    h.ok("commit", {{"projectId", b}, {"message", "b"}, {"selection", all_selection()}});
    h.ok("push", {{"projectId", b}});
  } else {
    put_file(first / "notes.txt", "two\n");
    h.ok("commit", {{"projectId", id}, {"message", "second"}, {"selection", all_selection()}});
  }

  for (const char* method : c.refused)
    host.grpc_fault({{"method", method}, {"code", 16}, {"message", "token expired"}, {"count", -1}});
  {
    std::lock_guard lock(said->mutex);
    said->on_login_page = [this] {
      host.grpc_reset();
      host.clear_record();
    };
  }
  const std::size_t pages = opened().size();
  const auto done = h.call(c.command, {{"projectId", id}});
  EXPECT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(opened().size(), pages + 1) << "one login page";
  if (pull) {
    EXPECT_EQ(file_text(first / "other.txt"), "b's\n");
  } else {
    std::size_t pushes = 0;
    for (const auto& call : host.record()) pushes += call.value("path", std::string()).ends_with("/BranchPush");
    EXPECT_GE(pushes, 1u) << "the push reached the server after the sign-in";
  }
}

INSTANTIATE_TEST_SUITE_P(ServerOperations, RefusedSignIn,
                         ::testing::Values(RefusedCase{"push", {"BranchPush"}},
                                           RefusedCase{"vossel_sync_working_copy", {"BranchGet", "RevisionList"}},
                                           RefusedCase{"merge_or_rebase", {"BranchGet", "RevisionList"}}),
                         [](const auto& info) { return std::string(info.param.command); });

class CloneWarnings : public logging::Collector {
 public:
  void collect(const logging::Event& event) override {
    if (event.level != logging::Level::Warn) return;
    std::lock_guard lock(mutex_);
    for (const logging::Field& f : event.fields)
      if (f.name == "message")
        if (const auto* t = std::get_if<logging::DebugText>(&f.value)) text_ += t->text + "\n";
  }
  std::string texts() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

TEST_F(BridgeSignInCommands, ACloneWithoutAFreshTokenIsWarnedAboutAndGoesOn) {
  // The project is pushed while the server runs no sign-in (a push to one
  // that does would have the person sign in first).
  host.grpc_environment({{"auth_url", ""}, {"issuer", ""}});
  const std::string id = server_project();
  put_file(work / "film" / "a.txt", "one\n");
  h.ok("commit", {{"projectId", id}, {"message", "first"}, {"selection", all_selection()}});
  h.ok("push", {{"projectId", id}});
  auto row = h.context.db->get_project_by_id(id);
  ASSERT_TRUE(row && *row && (*row)->remote_url);
  // Then the server runs a sign-in and no identity is held: no fresh token,
  // for a sign-in state that has not asked this server yet.
  host.grpc_environment({{"auth_url", ""}});
  timeline->vossel_auth = std::make_shared<commands::VosselAuthState>(bridge.sign_in, record_event, nullptr);
  auto warnings = std::make_shared<CloneWarnings>();
  ASSERT_TRUE(logging::install_collector(warnings));
  const auto cloned = h.call("vossel_clone_repo", {{"url", *(*row)->remote_url}, {"dest", (work / "copy").string()}});
  logging::uninstall_collector(warnings.get());
  const std::string err = warnings->texts();
  EXPECT_TRUE(cloned.ok) << cloned.value.dump();
  EXPECT_EQ(file_text(work / "copy" / "a.txt"), "one\n");
  EXPECT_NE(err.find("vossel ensure_fresh before clone failed (continuing): "), std::string::npos) << err;
}

// After a sign-in the clone command runs as the signed-in user: its calls
// carry that user's token, and a server that wants another token refuses it.
TEST_F(BridgeSignInCommands, ACloneAfterTheSignInCarriesTheSignedInUsersToken) {
  host.grpc_environment({{"auth_url", ""}});
  const std::string id = server_project();
  host.identity_device({{"then", "token"}, {"user", "alice"}});
  EXPECT_EQ(h.ok("vossel_login", {{"projectId", id}}), true);
  put_file(work / "film" / "a.txt", "one\n");
  h.ok("commit", {{"projectId", id}, {"message", "first"}, {"selection", all_selection()}});
  h.ok("push", {{"projectId", id}});
  auto row = h.context.db->get_project_by_id(id);
  ASSERT_TRUE(row && *row && (*row)->remote_url);
  const std::string url = *(*row)->remote_url;
  host.clear_record();
  const auto cloned = h.call("vossel_clone_repo", {{"url", url}, {"dest", (work / "copy").string()}});
  ASSERT_TRUE(cloned.ok) << cloned.value.dump();
  EXPECT_EQ(file_text(work / "copy" / "a.txt"), "one\n");
  // The calls' tokens need not be equal (a repository's token is exchanged
  // for the sign-in's): each must be one the identity provider issued, and
  // name alice by its identity claim (its subject is the provider's own).
  auto claims_of = [](std::string_view token) -> nlohmann::json {
    const auto first = token.find('.');
    const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos) return nlohmann::json::object();
    const auto payload = ::vossel::auth::base64url_decode(token.substr(first + 1, second - first - 1));
    if (!payload) return nlohmann::json::object();
    auto claims = nlohmann::json::parse(std::string(payload->begin(), payload->end()), nullptr, false);
    return claims.is_object() ? claims : nlohmann::json::object();
  };
  std::size_t tokens = 0;
  for (const auto& call : host.record())
    if (auto a = call.value("authorization", std::string()); a.starts_with("Bearer ")) {
      ++tokens;
      const nlohmann::json claims = claims_of(std::string_view(a).substr(7));
      EXPECT_EQ(claims.value("iss", std::string()), host.issuer()) << call.dump();
      EXPECT_EQ(claims.value("identity", std::string()), "alice") << call.dump();
    }
  ASSERT_GT(tokens, 0u) << "the clone's calls carried no token";

  host.grpc_require_token("someone-else");
  EXPECT_FALSE(h.call("vossel_clone_repo", {{"url", url}, {"dest", (work / "copy3").string()}}).ok);
}

// A sign-in whose token has run out but whose refresh token has not is still
// held: the next operation goes on without a new sign-in.
TEST_F(BridgeSignInCommands, AnExpiredTokenThatCanBeRenewedAsksForNoNewSignIn) {
  host.grpc_environment({{"auth_url", ""}});
  const std::string id = server_project();
  host.identity_config({{"token_lifetime", -100}});
  host.identity_device({{"then", "token"}, {"user", "alice"}});
  ASSERT_EQ(h.ok("vossel_login", {{"projectId", id}}), true);
  host.identity_config({{"token_lifetime", 3600}});
  host.clear_record();
  const std::size_t pages = opened().size();
  EXPECT_EQ(h.ok("vossel_needs_login", {{"projectId", id}}), false);
  put_file(work / "film" / "notes.txt", "one\n");
  h.ok("commit", {{"projectId", id}, {"message", "first"}, {"selection", all_selection()}});
  const auto pushed = h.call("push", {{"projectId", id}});
  EXPECT_TRUE(pushed.ok) << pushed.value.dump();
  EXPECT_EQ(opened().size(), pages) << "no login page";
  std::size_t pushes = 0, device_grants = 0;
  for (const auto& call : host.record()) {
    pushes += call.value("path", std::string()).ends_with("/BranchPush");
    if (call.value("path", std::string()) != "/token") continue;
    for (const auto& pair : call["form"])
      device_grants += pair[0] == "grant_type" && pair[1] == "urn:ietf:params:oauth:grant-type:device_code";
  }
  EXPECT_EQ(pushes, 1u);
  EXPECT_EQ(device_grants, 0u) << "no new device sign-in";
}

// A failed completion without a message must reach the commands as no error
// event at all, so a sign-in left unfinished on its login page is told apart
// from one the engine refused with a reason.
TEST(BridgeSignInEvents, FailedCompletionSendsAnErrorOnlyWithAMessage) {
  namespace vc = ::vossel::client;
  using Kind = commands::LoginEvent::Kind;
  struct Case {
    vc::VosselCallResult done;
    std::vector<std::pair<Kind, std::string>> sent;
  };
  const Case cases[] = {
      {{5, std::nullopt, {}}, {{Kind::Complete, ""}}},
      {{5, std::string("refused"), {}}, {{Kind::Error, "refused"}, {Kind::Complete, ""}}},
      {{0, std::nullopt, {}}, {{Kind::Complete, ""}}},
  };
  for (const auto& c : cases) {
    std::vector<commands::LoginEvent> got;
    forward_login_event(vc::VosselEvent{vc::kCompletionEventKind, std::any(c.done)},
                        [&](const commands::LoginEvent& e) { got.push_back(e); });
    ASSERT_EQ(got.size(), c.sent.size()) << "status " << c.done.status;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, static_cast<std::int32_t>(c.sent[i].first));
      EXPECT_EQ(got[i].text, c.sent[i].second);
    }
    EXPECT_EQ(got.back().code, c.done.status);
  }
}

}  // namespace
}  // namespace tw2::vossel_bridge::bridge_sign_in_test
