/*
 * Runs the whole login flow against a scripted in-memory backend and checks its pure helpers: the
 * choice of auth path, the URL filter and the poll interval. A test sets up a FakeLogin and a
 * request, and run_login drives login_to_remote to its end on the main runtime. Events reach the
 * test through a call relay whose callback fills a Captured. What the login did to the outside
 * world is read from the fake's counters and lists. Captured may be read once run_login has
 * returned, since the relay's task has been waited for by then.
 */
#include "vossel/interface/login.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "vossel/base/runtime.hpp"
#include "vossel/interface/call_relay.hpp"
#include "vossel/interface/process_setup.hpp"
#include "vossel/storage/context_carry.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::interface {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The remote, the identity provider and the token store in one, scripted by
// the test; its clock moves only when the login sleeps.
class FakeLogin final : public LoginBackend {
 public:
  AuthEnvironment env{"grpcs://127.0.0.1:4/auth", std::nullopt, "Environment { auth }"};
  // The last two values are the poll interval and the lifetime of the session: by default a login
  // may wait 60 seconds in steps of one second.
  LoginSession session{"https://127.0.0.1/login", "", 1000ms, 60000ms};
  // Answers are taken from the front, one per poll. An empty script answers Approved, so a test
  // lists just the answers that come before the approval.
  std::deque<PollAnswer::Kind> polls;
  std::optional<StoredIdentity> stored;
  // store_token does not add to this list, so a test of reuse has to fill both names and stored
  // itself.
  std::vector<std::string> names;
  std::vector<std::string> opened;
  std::vector<milliseconds> sleeps;
  int sessions = 0, refreshes = 0, stores = 0;
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point() + 1000s;
  // The wall clock stands still: sleep moves the steady clock alone. Expiry times in the tests are
  // therefore judged against 1,000,000, however long the login waited.
  std::int64_t unix_ms = 1'000'000;

  asio::awaitable<LoginResult<AuthEnvironment>> environment(const std::string&) override { co_return env; }
  asio::awaitable<LoginResult<LoginSession>> start_session(const SelectedAuthPath&, const std::string& state,
                                                           const std::string&) override {
    ++sessions;
    // The state has the text form of a random UUID: 36 characters with the version digit 4 at
    // index 14, after two groups of 8 and 4 digits and their hyphens.
    EXPECT_EQ(state.size(), 36u);
    EXPECT_EQ(state[14], '4');
    co_return session;
  }
  asio::awaitable<LoginResult<PollAnswer>> poll_session(const SelectedAuthPath&, const LoginSession&) override {
    PollAnswer a;
    a.kind = polls.empty() ? PollAnswer::Kind::Approved : polls.front();
    if (!polls.empty()) polls.pop_front();
    if (a.kind == PollAnswer::Kind::Approved) a.token = {"token-of-ada", "refresh"};
    co_return a;
  }
  std::vector<std::string> stored_identities(const std::string&) override { return names; }
  asio::awaitable<LoginResult<std::optional<StoredIdentity>>> read_identity(const std::string&,
                                                                            const std::string&) override {
    co_return stored;
  }
  asio::awaitable<LoginResult<Identity>> refresh_identity(const std::string&, const std::string&) override {
    ++refreshes;
    // Needs a stored identity: the optional is read without a check, so a test that leads here
    // must have set stored.
    Identity fresh = stored->identity;
    // The new expiry is 1,000,000 + 3,600,000 = 4,600,000, well past the fake's fixed wall clock.
    fresh.expires_ms = unix_ms + 3'600'000;
    co_return fresh;
  }
  // Drops the nine characters of "token-of-", so "token-of-ada" gives the user "ada". A token
  // shorter than nine characters would make substr throw.
  LoginResult<std::string> decode_token(const std::string& token) override { return token.substr(9); }
  LoginResult<void> verify_token_for_host(const std::string&, const std::string&) override { return {}; }
  asio::awaitable<LoginResult<void>> store_token(const std::string&, const TokenAnswer& answer) override {
    ++stores;
    // The login reads the identity back after storing it, so the answer is kept where
    // read_identity finds it. It expires at 1,001,000, one second ahead of the fixed wall clock,
    // and so still counts as valid.
    stored = StoredIdentity{Identity{"ada", std::nullopt, std::nullopt, answer.identity_token, unix_ms + 1000, false},
                            std::nullopt};
    co_return LoginResult<void>{};
  }
  LoginResult<void> open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  std::chrono::steady_clock::time_point now() override { return clock; }
  std::int64_t unix_now_ms() override { return unix_ms; }
  asio::awaitable<void> sleep(milliseconds d) override {
    sleeps.push_back(d);
    clock += d;
    co_return;
  }
};

struct Captured {
  std::vector<std::uint32_t> kinds;
  std::vector<std::string> urls;
};

// Results come in two layers: block_on reports whether the coroutine ran to its end, and the
// LoginResult inside says whether the login succeeded. A failed login is thus an ordinary return
// value here, for the test to judge.
LoginResult<Identity> run_login(FakeLogin& fake, LoginRequest request, Captured* captured = nullptr) {
  // The callback answers 0 to each event, also when the test passed no Captured and the event is
  // dropped.
  CallRelay relay = spawn_relay_task(VosselEventCallback([captured](const storage::EngineEvent& event) {
    if (captured) {
      captured->kinds.push_back(event.kind);
      if (const auto* url = event.payload_as<LoginUrlEvent>()) captured->urls.emplace_back(url->url.view());
    }
    return storage::EventAnswer{0};
  }));
  std::optional<LoginResult<Identity>> result;
  {
    // The relay hangs on the execution context, so the context has to be current while the login
    // is wrapped and run. The block ends the scope and drops this reference before the relay is
    // closed.
    auto context = make_execution_context();
    attach_relay(*context, relay);
    storage::ExecutionContextScope scope(context);
    auto r = base::main_runtime_handle().block_on(storage::carry_execution_context(login_to_remote(fake, std::move(request))));
    EXPECT_TRUE(r.has_value());
    result = std::move(*r);
  }
  // Closing comes first so that the relay's task can finish what was sent and end. Without the
  // wait the test could read Captured, which has no lock, while the callback still writes to it.
  relay.close_sending();
  EXPECT_TRUE(relay.task->wait_for(10s));
  return std::move(*result);
}

LoginRequest request_for(bool no_browser = false, bool reuse = false) {
  LoginRequest r;
  r.remote = "grpcs://127.0.0.1:4";
  r.host = "127.0.0.1";
  r.no_browser = no_browser;
  r.reuse = reuse;
  return r;
}

// In Auto mode an advertised gRPC service wins over OIDC unless the server marks OIDC as
// preferred: "svc" with plain gives Grpc, "svc" with preferred gives Oidc. An explicit mode
// overrides that preference and fails when the server does not offer it, even if the other path
// exists.
TEST(SelectAuthPath, TheTableOfServicesAndModes) {
  const OidcSettings plain{"https://idp", "c", false}, preferred{"https://idp", "c", true};
  struct Case {
    std::optional<std::string> service;
    std::optional<OidcSettings> oidc;
    AuthMode mode;
    // No path means that the selection must fail with the text in error.
    std::optional<AuthPath> path;
    std::string error;
  } cases[] = {
      {"svc", std::nullopt, AuthMode::Oidc, std::nullopt, "auth mode 'oidc': the server advertises no OIDC issuer"},
      {"svc", std::nullopt, AuthMode::Auto, AuthPath::Grpc, ""},
      {"svc", std::nullopt, AuthMode::Grpc, AuthPath::Grpc, ""},
      {"svc", plain, AuthMode::Oidc, AuthPath::Oidc, ""},
      {"svc", preferred, AuthMode::Auto, AuthPath::Oidc, ""},
      {"svc", preferred, AuthMode::Grpc, AuthPath::Grpc, ""},
      {"svc", plain, AuthMode::Auto, AuthPath::Grpc, ""},
      {"", plain, AuthMode::Auto, AuthPath::Oidc, ""},
      {std::nullopt, plain, AuthMode::Oidc, AuthPath::Oidc, ""},
      {std::nullopt, plain, AuthMode::Grpc, std::nullopt, "auth mode 'grpc': the server advertises no gRPC auth service"},
      {std::nullopt, std::nullopt, AuthMode::Auto, std::nullopt, "No authentication configured on server"},
  };
  for (const auto& c : cases) {
    auto selected = select_auth_path(c.mode, AuthEnvironment{c.service, c.oidc, ""});
    if (c.path) {
      ASSERT_TRUE(selected) << selected.error();
      EXPECT_EQ(selected->path, *c.path);
    } else {
      ASSERT_FALSE(selected);
      EXPECT_EQ(selected.error(), c.error);
    }
  }
}

TEST(LoginUrl, OnlyHttpsOrLoopbackHttpIsOpened) {
  const std::pair<const char*, bool> cases[] = {
      {"https://idp.example/device", true}, {"HTTPS://idp/x", true},       {"http://127.0.0.1:8080/x", true},
      {"http://localhost/x", true},         {"http://[::1]:9/x", true},     {"http://idp.example/x", false},
      {"http://127.0.0.1.evil/x", false},   {"file:///etc/passwd", false},  {"javascript:alert(1)", false},
      {"-https://x", false},                {"http://user@127.0.0.1/", true},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(login_url_may_be_opened(url), allowed) << url;
}

// One second is a lower bound, not a rounding step: 1500 ms stays 1500 ms.
TEST(LoginPolling, ShortIntervalsBecomeOneSecond) {
  EXPECT_EQ(effective_poll_interval(0ms), 1000ms);
  EXPECT_EQ(effective_poll_interval(400ms), 1000ms);
  EXPECT_EQ(effective_poll_interval(1500ms), 1500ms);
}

TEST(Login, SlowDownAddsFiveSecondsEachTimeThenTheTokenIsStoredAndReadBack) {
  FakeLogin fake;
  fake.polls = {PollAnswer::Kind::SlowDown, PollAnswer::Kind::SlowDown, PollAnswer::Kind::Pending};
  Captured captured;
  auto identity = run_login(fake, request_for(), &captured);
  ASSERT_TRUE(identity) << identity.error().display();
  EXPECT_EQ(identity->user, "ada");
  // The interval starts at 1000 ms. The first SlowDown makes it 6000, the second 11000, and
  // Pending leaves it there; the fourth poll finds the script empty and is approved. The waits add
  // up to 28 seconds, within the session's 60.
  EXPECT_EQ(fake.sleeps, (std::vector<milliseconds>{6000ms, 11000ms, 11000ms}));
  EXPECT_EQ(fake.opened, std::vector<std::string>{"https://127.0.0.1/login"});
  EXPECT_EQ(fake.stores, 1);
  // One polling event goes with each of the three waits; the approving poll sends none.
  EXPECT_EQ(std::count(captured.kinds.begin(), captured.kinds.end(), kLoginPollingEvent), 3);
  EXPECT_EQ(std::count(captured.kinds.begin(), captured.kinds.end(), kLoginUrlEvent), 0);
}

TEST(Login, ASessionTooShortForOneIntervalExpiresWithoutAPollingEvent) {
  FakeLogin fake;
  fake.session.lifetime = 500ms;
  // A second poll would be approved by the empty script, so the expected failure also shows that
  // the login did not poll again after the lifetime ran out.
  fake.polls = {PollAnswer::Kind::Pending};
  Captured captured;
  auto identity = run_login(fake, request_for(), &captured);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().display(), "Login session expired before it was approved");
  EXPECT_EQ(std::count(captured.kinds.begin(), captured.kinds.end(), kLoginPollingEvent), 0);
}

TEST(Login, NoBrowserStartsNothingAndSendsTheUrl) {
  FakeLogin fake;
  Captured captured;
  auto identity = run_login(fake, request_for(true), &captured);
  ASSERT_TRUE(identity) << identity.error().display();
  EXPECT_TRUE(fake.opened.empty());
  EXPECT_EQ(captured.urls, std::vector<std::string>{"https://127.0.0.1/login"});
}

TEST(Login, ALoginUrlThatIsNotHttpsIsNeverOpened) {
  FakeLogin fake;
  // Plain http is accepted for loopback hosts alone, and this host is not one. The login fails as
  // a whole instead of going on without a browser.
  fake.session.url = "http://idp.example/login";
  auto identity = run_login(fake, request_for());
  ASSERT_FALSE(identity);
  EXPECT_TRUE(fake.opened.empty());
}

TEST(Login, ReuseReturnsAUsableIdentityAndRefreshesAnExpiredOne) {
  struct Case {
    const char* name;
    std::int64_t token_expiry;
    // The outer optional says whether there is a refresh token, the inner one whether that token
    // has an expiry. An empty inner value counts as usable, an empty outer one forces a new
    // session.
    std::optional<std::optional<std::int64_t>> refresh_expiry;
    int sessions, refreshes;
    bool fresh_token;
  } cases[] = {
      {"valid token", 2'000'000, std::nullopt, 0, 0, false},
      {"expired token, valid refresh", 10, std::optional<std::int64_t>(9'000'000), 0, 1, true},
      {"expired token, refresh without expiry", 10, std::optional<std::int64_t>(), 0, 1, true},
      {"expired token and refresh", 10, std::optional<std::int64_t>(20), 1, 0, false},
      {"expired token, no refresh", 10, std::nullopt, 1, 0, false},
  };
  for (const auto& c : cases) {
    FakeLogin fake;
    fake.names = {"ada"};
    fake.stored = StoredIdentity{Identity{"ada", "Ada", std::nullopt, "t", c.token_expiry, false}, c.refresh_expiry};
    auto identity = run_login(fake, request_for(false, true));
    ASSERT_TRUE(identity) << c.name << ": " << identity.error().display();
    EXPECT_EQ(fake.sessions, c.sessions) << c.name;
    EXPECT_EQ(fake.refreshes, c.refreshes) << c.name;
    // The refreshed identity itself has to be returned, not the expired one that was found in the
    // store.
    if (c.fresh_token) EXPECT_GT(identity->expires_ms, fake.unix_ms) << c.name;
  }
}

// The session is approved, but with nothing stored there is no identity to read back, so the login
// ends in an error.
TEST(Login, BypassingTheTokenStoreStoresNothingAndFindsNoUser) {
  FakeLogin fake;
  LoginRequest r = request_for();
  r.settings.bypass_token_store = true;
  auto identity = run_login(fake, r);
  ASSERT_FALSE(identity);
  EXPECT_EQ(fake.stores, 0);
  EXPECT_EQ(identity.error().display(), "Unable to load user info");
}

}  // namespace
}  // namespace vossel::interface
