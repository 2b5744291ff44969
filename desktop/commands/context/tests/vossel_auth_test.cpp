/*
 * Tests the sign-in decisions of VosselAuthState against a scripted engine, without a server or a
 * browser. Each Fixture wires a state to an engine whose answers a test sets by hand, and records
 * the events sent and the addresses opened. The tests cover remembered advertisements, token
 * freshness, log texts, the memo of offers, login outcomes and the address filter. Since a state
 * remembers what a server said, a case that needs another answer takes a new Fixture.
 */
#include "tw2/commands/vossel_auth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "tw2/logging/event.hpp"
#include "tw2/logging/scrub.hpp"

namespace tw2::commands {
namespace {

// Plays back preset answers and counts probes and logins, so a test can tell a remembered answer
// from a new question.
class ScriptedEngine : public VosselAuthEngine {
 public:
  std::string server_address(const std::string& remote) override {
    auto s = remote;
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }
  std::expected<bool, std::string> probe_auth_service(const std::string&) override {
    ++probes;
    // Counted above before failing, so attempts on an unreachable server show up in probes.
    if (unreachable) return std::unexpected(std::string("connection refused"));
    return auth;
  }
  bool has_identity(const std::string&) override { return held.has_value(); }
  std::optional<std::string> held_identity(const std::string&) override { return held; }
  std::int32_t interactive_login(const std::string&, const std::function<void(const LoginEvent&)>& on) override {
    ++logins;
    // Events are delivered on the calling thread, before the status is returned.
    for (const auto& e : script) on(e);
    return status;
  }
  bool auth = true, unreachable = false;
  std::optional<std::string> held;
  std::vector<LoginEvent> script;
  std::int32_t status = 0;
  int probes = 0, logins = 0;
};

// The callbacks in state capture this, so a Fixture must stay where it was made. state is declared
// last: it is built from engine, and it is destroyed before the lists its callbacks write to.
struct Fixture {
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::string> opened;
  VosselAuthState state{engine, [this](const std::string& e, const nlohmann::json& p) { events.emplace_back(e, p); },
                        [this](const std::string& url) -> std::expected<void, std::string> {
                          opened.push_back(url);
                          return {};
                        }};
};

TEST(VosselAuth, AdvertisementIsRememberedAndFreshnessFollowsTheRules) {
  Fixture f;
  f.engine->auth = false;
  // Even a forced refresh has nothing to do on a server without auth.
  EXPECT_EQ(f.state.ensure_fresh("vossel://h/r", true).value(), false);
  EXPECT_EQ(f.state.ensure_fresh("vossel://h/r/", true).value(), false);
  // The two spellings map to one address, so the second call used the remembered answer.
  EXPECT_EQ(f.engine->probes, 1);
  Fixture g;
  EXPECT_EQ(g.state.ensure_fresh("vossel://h", true).error(), kNoAccountText);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // 650 seconds is over the limit of 600 with room for a slow test run.
  g.state.store_token({"ada", now + 650});
  EXPECT_EQ(g.state.ensure_fresh("vossel://h", false).value(), false);
  // With 100 seconds left the token no longer counts, and no identity is held to fall back on.
  g.state.store_token({"ada", now + 100});
  EXPECT_EQ(g.state.ensure_fresh("vossel://h", false).error(), kNoAccountText);
  g.engine->held = "id";
  // The token is still near its end; the held identity alone lets the call pass.
  EXPECT_EQ(g.state.ensure_fresh("vossel://h", false).value(), false);
  EXPECT_EQ(g.state.read_vossel_auth_cache(), "ada");
  Fixture u;
  u.engine->unreachable = true;
  EXPECT_EQ(u.state.check_auth_advertised("vossel://x"), AuthAdvertisement::Unreachable);
  EXPECT_EQ(u.state.check_auth_advertised("vossel://x"), AuthAdvertisement::Unreachable);
  // Two calls and two probes: a failed probe is not remembered.
  EXPECT_EQ(u.engine->probes, 2);
}

// The messages of the "app" target, as the log files would hold them.
class AppMessages : public logging::Collector {
 public:
  void collect(const logging::Event& event) override {
    if (event.target != "app") return;
    for (const auto& f : event.fields)
      if (const auto* text = std::get_if<logging::DebugText>(&f.value); text && f.name == "message") {
        std::lock_guard lock(mutex_);
        // Scrubbed as for the log files, so the test sees what would be written there. The lock
        // covers events that arrive from other threads.
        messages_.push_back(logging::scrub_text(text->text));
      }
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// One case logs a failed probe and the other a server without auth. Both lines must still name the
// remote, but without its user information.
TEST(VosselAuth, LogLinesNameTheRemoteWithoutItsPasswordOrToken) {
  auto log = std::make_shared<AppMessages>();
  // The collector is installed for the whole process, so it is taken out again before the messages
  // are judged.
  ASSERT_TRUE(logging::install_collector(log));
  struct Case { bool unreachable; const char* remote; const char* shown; };
  const Case cases[] = {{true, "vossel://user:s3cret@x/r", "could not ask vossel://x/r whether"},
                        {false, "vossels://oauth2:s3cret@y/r", "vossels://y/r runs no auth service"}};
  for (const auto& c : cases) {
    Fixture f;
    f.engine->unreachable = c.unreachable;
    f.engine->auth = false;
    // The unreachable case logs in check_auth_advertised, while a server without auth is only
    // logged by the login offer.
    if (c.unreachable)
      EXPECT_EQ(f.state.check_auth_advertised(c.remote), AuthAdvertisement::Unreachable);
    else
      EXPECT_EQ(f.state.offer_vossel_login(c.remote, LoginOfferMode::Always).value(), false);
  }
  logging::uninstall_collector(log.get());
  const auto messages = log->messages();
  for (const auto& c : cases) {
    auto shows = [&](const std::string& m) { return m.find(c.shown) != std::string::npos; };
    // Checked first in its own right: without any lines the search for the password below would
    // pass trivially.
    EXPECT_TRUE(std::ranges::any_of(messages, shows)) << c.shown;
  }
  for (const auto& m : messages) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
}

TEST(VosselAuth, LoginMemo) {
  Fixture f;
  EXPECT_TRUE(f.state.record_login_offer("s", std::nullopt));
  // An offer without an identity is allowed but leaves no record.
  EXPECT_FALSE(f.state.login_was_offered("s"));
  EXPECT_TRUE(f.state.record_login_offer("s", "a"));
  EXPECT_FALSE(f.state.record_login_offer("s", "a"));
  // Another identity on the same server gets its own offer and replaces the one on record.
  EXPECT_TRUE(f.state.record_login_offer("s", "b"));
  EXPECT_TRUE(f.state.login_was_offered("s"));
}

// Each block scripts one course of a login and checks the result, the events and the opened
// addresses. The expected texts are matched in full.
TEST(VosselAuth, InteractiveLoginOutcomes) {
  using K = LoginEvent::Kind;
  // Builds an event with an empty user code, so a test of device sign-in has to set that field
  // itself.
  auto ev = [](K k, std::string text = {}, std::int32_t code = 0) { return LoginEvent{static_cast<std::int32_t>(k), text, code, {}}; };
  {
    Fixture f;
    f.engine->script = {ev(K::LoginPage, "https://id.example/login"), ev(K::Identity, "u1"), ev(K::Complete, "", 0)};
    EXPECT_EQ(f.state.offer_vossel_login("vossel://h", LoginOfferMode::Always).value(), true);
    EXPECT_EQ(f.opened, std::vector<std::string>{"https://id.example/login"});
    ASSERT_EQ(f.events.size(), 2u);
    EXPECT_EQ(f.events[0].first, "vossel-login-url");
    // Compared whole, which also shows that userCode is left out when there is no code.
    EXPECT_EQ(f.events[0].second, nlohmann::json({{"url", "https://id.example/login"}}));
    EXPECT_EQ(f.events[1].first, "vossel-login-done");
  }
  {
    // A device sign-in names the code the page asks for.
    Fixture f;
    LoginEvent page = ev(K::LoginPage, "https://id.example/activate");
    page.user_code = "WDJB-MJHT";
    f.engine->script = {page, ev(K::Identity, "u1"), ev(K::Complete, "", 0)};
    EXPECT_EQ(f.state.offer_vossel_login("vossel://h", LoginOfferMode::Always).value(), true);
    ASSERT_EQ(f.events.size(), 2u);
    EXPECT_EQ(f.events[0].second,
              nlohmann::json({{"url", "https://id.example/activate"}, {"userCode", "WDJB-MJHT"}}));
  }
  {
    Fixture f;
    // Three pages are announced and only the loopback address may be opened. The third starts with
    // 127. but is a name, not an address.
    f.engine->script = {ev(K::LoginPage, "http://evil.example/login"), ev(K::LoginPage, "http://127.0.0.1:8080/x"),
                        ev(K::LoginPage, "http://127.evil.com/x")};
    // No Complete event came but a page was shown, so the text speaks of an unfinished sign-in and
    // not of a call status.
    EXPECT_EQ(f.state.offer_vossel_login("vossel://h", LoginOfferMode::Always).error(),
              "Signing in was not completed. Start the operation again to get a fresh login page.");
    EXPECT_EQ(f.opened, std::vector<std::string>{"http://127.0.0.1:8080/x"});
  }
  {
    Fixture f;
    // The status stays 3 for the rest of this block, while the script changes.
    f.engine->status = 3;
    f.engine->script = {ev(K::Error, "x")};
    EXPECT_EQ(f.state.offer_vossel_login("vossel://h", LoginOfferMode::Always).error(),
              "vossel interactive login failed (call status 3, complete None): x");
    // Complete carries code 5 but no Error event came, so the text uses its filler for the missing
    // message.
    f.engine->script = {ev(K::Complete, "", 5)};
    EXPECT_EQ(f.state.offer_vossel_login("vossel://h", LoginOfferMode::Always).error(),
              "vossel interactive login failed (call status 3, complete Some(5)): no error event");
    // Complete with code 0 outweighs the status of 3; what fails here is the lack of an Identity
    // event.
    f.engine->script = {ev(K::Complete, "", 0)};
    EXPECT_EQ(f.state.offer_vossel_login("vossel://h", LoginOfferMode::Always).error(),
              "vossel login succeeded but reported no identity");
  }
  {
    Fixture f;
    f.engine->held = "id";
    EXPECT_EQ(f.state.offer_vossel_login("vossel://h", LoginOfferMode::IfNoIdentity).value(), false);
    // The held identity ended the offer before the engine was asked to log in.
    EXPECT_EQ(f.engine->logins, 0);
    f.engine->script = {ev(K::Identity, "u"), ev(K::Complete)};
    // The first refusal of this identity: it goes on record and the login runs.
    EXPECT_EQ(f.state.offer_vossel_login("vossel://h", LoginOfferMode::AfterRefusal).value(), true);
    // The same identity is refused again, so no second login starts and the count below stays at
    // 1.
    EXPECT_EQ(f.state.offer_vossel_login("vossel://h", LoginOfferMode::AfterRefusal).value(), false);
    EXPECT_EQ(f.engine->logins, 1);
    f.engine->auth = false;
    // A new state is needed, as the first one already remembers this address as having auth.
    Fixture none;
    none.engine->auth = false;
    EXPECT_EQ(none.state.offer_vossel_login("vossel://h", LoginOfferMode::Always).value(), false);
    // An offer that never starts a login sends no events, not even vossel-login-done.
    EXPECT_TRUE(none.events.empty());
  }
}

// Pairs each accepted form with look-alikes: a loopback address as user information, as the start
// of a longer name, or behind a backslash. The bare scheme, empty text and other schemes are
// refused too.
TEST(VosselAuth, OnlyHttpsAndLoopbackHttpAddressesAreOpened) {
  struct Case {
    std::string_view url;
    bool openable;
  };
  const Case cases[] = {
      {"https://id.example/login", true},
      {"HTTPS://id.example/login", true},
      {"https://", false},
      {"", false},
      {"http://localhost:8080/cb", true},
      {"http://[::1]:8080/cb", true},
      {"http://127.0.0.1/cb", true},
      {"http://evil.example/login", false},
      {"http://127.evil.com/x", false},
      {"http://127.0.0.1@evil.example/x", false},
      {"http://localhost.evil.example/x", false},
      // Browsers read a backslash as the end of the host: this one goes to evil.example.
      {"http://evil.example\\@127.0.0.1/x", false},
      {"http://evil.example\\@localhost/x", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_login_url(c.url), c.openable) << c.url;
}

}  // namespace
}  // namespace tw2::commands
