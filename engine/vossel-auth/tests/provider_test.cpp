// Against the identity provider of vossel-host (HTTPS on 127.0.0.1 with its
// test CA): discovery and its refusals, device sign-in, refresh once under
// concurrency, token exchange, client credentials, revocation, the provider's
// failures, and that no secret reaches a log line, an event or an error.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <thread>

#include "auth_test_support.hpp"
#include "vossel/auth/discovery.hpp"
#include "vossel/auth/jwt_claims.hpp"
#include "vossel/auth/sign_in.hpp"
#include "vossel/auth/token_store.hpp"
#include "vossel/auth/user_token.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/testing/child_process.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::auth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Child role of the device sign-in test. The check runs while this constant is initialized; in the
// role, alice's token is loaded from the store and written to standard output as one line. 1 means
// no token could be loaded, 2 a short write.
const bool reader_role = vossel::testing::run_child_role("VOSSEL_AUTH_TEST_ROLE", "reader", [] {
  auto token = load_user_token("127.0.0.1", std::getenv("VOSSEL_AUTH_TEST_ISSUER"), "alice");
  if (!token) return 1;
  const std::string line = *token + "\n";
  return ::write(1, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 2;
});

// Child role for the test with several refreshing processes. It prints the login token it ends up
// with as one line, so the parent can compare the answers of all children.
const bool refresher_role = vossel::testing::run_child_role("VOSSEL_AUTH_TEST_ROLE", "refresher", [] {
  Oidc oidc;
  oidc.issuer = std::getenv("VOSSEL_AUTH_TEST_ISSUER");
  oidc.client_id = "vossel-cli";
  oidc.scopes = {"openid"};
  const AuthSettings s{oidc.issuer, build_oidc_flows(oidc)};
  // The child reports that it is ready only after its settings are built, then blocks until its
  // standard input is closed. The parent can so gather all children at this point and release them
  // nearly together.
  vossel::testing::tell_parent('r');
  vossel::testing::wait_for_stdin_eof();
  auto tokens = resolve_request_tokens(PartitionId{}, "127.0.0.1", "alice", "", "", s);
  if (tokens.exchange_error) return 1;
  const std::string line = tokens.authentication_token + "\n";
  return ::write(1, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 2;
});

// All tests of the suite share one provider process, whose plans, faults and record are reset for
// each test. What a test stores on the client's side goes to the store of StoreFixture. The oidc
// member is a fresh copy per test and may be changed before flows are built from it.
class ProviderTest : public testing::StoreFixture {
 protected:
  static void SetUpTestSuite() {
    host_folder_ = new vossel::testing::TempDir();
    host_ = new vossel::host::HostProcess(VOSSEL_HOST_PROGRAM, host_folder_->path());
  }
  static void TearDownTestSuite() {
    // The provider goes before the folder it runs on.
    delete host_;
    delete host_folder_;
  }
  void SetUp() override {
    StoreFixture::SetUp();
    env.set("VOSSEL_TLS_CA_FILE", host_->ca_file());
    // Configuration, device plan and faults set by an earlier test are dropped, and the record is
    // emptied so that the request counts in a test start from zero.
    host_->identity_reset();
    host_->clear_record();
    oidc.issuer = host_->issuer();
    oidc.client_id = "vossel-cli";
    oidc.scopes = {"openid"};
    oidc.resource_template = "repo:{id}";
  }

  // Flows are built anew from oidc at each call, so a test that changes oidc has to call this
  // again, or build_oidc_flows itself, to see the change.
  AuthSettings settings() const { return AuthSettings{host_->issuer(), build_oidc_flows(oidc)}; }

  // The wait callback does nothing, so polls follow each other without delay; tests that care
  // about pacing replace it. The events vector is held by pointer and has to outlive the request.
  SignInRequest sign_in_request(std::vector<SignInEvent>* events = nullptr) const {
    SignInRequest r;
    r.settings = settings();
    r.host = "127.0.0.1";
    r.no_browser = true;
    r.wait = [](std::chrono::seconds) {};
    if (events) r.on_event = [events](const SignInEvent& e) { events->push_back(e); };
    return r;
  }

  std::vector<json> received(const std::string& path) const {
    std::vector<json> out;
    for (const auto& r : host_->record())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  // Gives the first field of that name, or an empty string when there is none. A comparison with
  // "" therefore holds for an absent field and for an empty one alike.
  static std::string form(const json& request, const std::string& name) {
    for (const auto& pair : request["form"])
      if (pair[0] == name) return pair[1];
    return {};
  }
  // Returns alice's login token in the clear. A token map that cannot be loaded and a missing
  // record both give an empty string, which is what the checks for "nothing stored" look at.
  std::string stored_access_token() {
    auto map = load_token_map_file();
    if (!map) return {};
    const IdentityToken* rec = find_identity_token(&*map, host_->issuer(), "alice");
    if (!rec) return {};
    return *open_sealed_token(*token_encryption_key(), rec->token);
  }

  static vossel::testing::TempDir* host_folder_;
  static vossel::host::HostProcess* host_;
  Oidc oidc;
};
vossel::testing::TempDir* ProviderTest::host_folder_ = nullptr;
vossel::host::HostProcess* ProviderTest::host_ = nullptr;

TEST_F(ProviderTest, DiscoveryIsFetchedOncePerIssuerForConcurrentCallers) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { ok += get_discovery_document(host_->issuer()).has_value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(received("/.well-known/openid-configuration").size(), 1u);
  // A ninth call, after the threads are done, has to be answered without a request: the count of
  // fetches below is still one.
  auto doc = get_discovery_document(host_->issuer());
  EXPECT_EQ((*doc)->token_endpoint, host_->issuer() + "/token");
  EXPECT_EQ(received("/.well-known/openid-configuration").size(), 1u);
}

// Realms 0 to 15 fill the cache with 16 documents. Touching realm 0 leaves realm 1 the oldest, so
// realm 16 pushes realm 1 out. Realm 0 then still counts one fetch, while asking for realm 1 again
// raises its count to two.
TEST_F(ProviderTest, DiscoveryCacheEvictsTheLeastRecentlyUsedDocument) {
  // Each realm path is an issuer of its own on the same provider, and so takes its own place in
  // the cache.
  auto realm = [&](int i) { return host_->issuer() + "/realm-" + std::to_string(i); };
  auto fetched = [&](int i) {
    std::size_t n = 0;
    for (const auto& r : host_->record()) n += r["path"] == "/realm-" + std::to_string(i) + "/.well-known/openid-configuration";
    return n;
  };
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(get_discovery_document(realm(i))) << i;
  ASSERT_TRUE(get_discovery_document(realm(0)));  // realm 1 is now the least recently used
  ASSERT_TRUE(get_discovery_document(realm(16)));
  ASSERT_TRUE(get_discovery_document(realm(0)));
  EXPECT_EQ(fetched(0), 1u);
  ASSERT_TRUE(get_discovery_document(realm(1)));
  EXPECT_EQ(fetched(1), 2u);
  // Issuers are compared exactly: the document names the issuer without the final slash, so asking
  // with one is a mismatch rather than the same issuer.
  EXPECT_EQ(get_discovery_document(host_->issuer() + "/").error().kind, DiscoveryError::Kind::IssuerMismatch);
}

TEST_F(ProviderTest, DiscoveryRefusals) {
  const std::string issuer = host_->issuer();
  struct Case {
    json config;
    json fault;
    DiscoveryError::Kind kind;
    std::string message;
  } cases[] = {
      {{{"issuer_override", "https://other.example"}}, nullptr, DiscoveryError::Kind::IssuerMismatch,
       "OIDC discovery document from '" + issuer + "' names the issuer 'https://other.example'"},
      {{{"http_token_endpoint", true}}, nullptr, DiscoveryError::Kind::InsecureEndpoint,
       "OIDC discovery document for '" + issuer + "' advertises a token_endpoint that does not use https"},
      {json::object(), {{"endpoint", "discovery"}, {"kind", "redirect"}}, DiscoveryError::Kind::CrossOriginRedirect,
       "OIDC discovery for '" + issuer + "' was redirected to another origin, 'https://localhost:" +
           std::to_string(host_->port()) + "'"},
      // The redirect is judged before its body is read.
      {json::object(), {{"endpoint", "discovery"}, {"kind", "redirect"}, {"size", 1048577}},
       DiscoveryError::Kind::CrossOriginRedirect,
       "OIDC discovery for '" + issuer + "' was redirected to another origin, 'https://localhost:" +
           std::to_string(host_->port()) + "'"},
      {json::object(), {{"endpoint", "discovery"}, {"kind", "oversized"}}, DiscoveryError::Kind::Oversized,
       "OIDC discovery document for '" + issuer + "' exceeds 1048576 bytes"},
      {json::object(), {{"endpoint", "discovery"}, {"kind", "status"}, {"status", 404}, {"body", "gone"}},
       DiscoveryError::Kind::Status, "OIDC discovery for '" + issuer + "' answered HTTP 404"},
  };
  for (const auto& c : cases) {
    host_->identity_reset();
    if (!c.config.empty()) host_->identity_config(c.config);
    if (!c.fault.is_null()) host_->identity_fault(c.fault);
    // A cached document would be returned without a request, and the case's configuration or fault
    // would never be met.
    clear_discovery_cache();
    auto doc = get_discovery_document(issuer);
    ASSERT_FALSE(doc) << c.message;
    EXPECT_EQ(doc.error().kind, c.kind) << c.message;
    EXPECT_EQ(doc.error().message(), c.message);
    // The mapped error only puts the step in front; the text of the discovery error itself stays
    // whole.
    EXPECT_EQ(map_discovery_error(doc.error()).display(), "discovering the provider's endpoints: " + c.message);
  }
  // A failed discovery leaves no entry: the next request fetches again.
  clear_discovery_cache();
  host_->identity_reset();
  host_->identity_fault({{"endpoint", "discovery"}, {"kind", "status"}, {"status", 500}, {"count", 1}});
  // The counter keeps running over the life of the process, so the test works with differences.
  // The failed fetch and the repeated one make started + 2, and the refused issuers further down
  // must leave it there.
  const auto started = discovery_requests_started();
  EXPECT_FALSE(get_discovery_document(issuer));
  EXPECT_EQ(discovery_cache_size(), 0u);
  host_->identity_reset();
  EXPECT_TRUE(get_discovery_document(issuer));
  EXPECT_EQ(discovery_requests_started(), started + 2);
  EXPECT_EQ(discovery_cache_size(), 1u);
  EXPECT_EQ(get_discovery_document(issuer + "?x=1").error().kind, DiscoveryError::Kind::InvalidIssuer);
  // A bare "#" is an empty fragment, still a fragment: refused before any request.
  for (const std::string& bad : {issuer + "#", issuer + "/#", issuer + "?"}) {
    auto refused = get_discovery_document(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, DiscoveryError::Kind::InvalidIssuer) << bad;
  }
  EXPECT_EQ(discovery_requests_started(), started + 2);
  EXPECT_EQ(discovery_cache_size(), 1u);
  EXPECT_EQ(get_discovery_document("http://id.example").error().kind, DiscoveryError::Kind::InsecureIssuer);
  // Nothing is expected to listen on port 1, so the connection itself fails. That counts as a lost
  // connection, unlike the refusals above, which are about the issuer or its document.
  auto closed = get_discovery_document("https://127.0.0.1:1");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(map_discovery_error(closed.error()).is<error_set::Disconnected>());
}

TEST_F(ProviderTest, DeviceSignInStoresTheTokenSealedForAnotherProcess) {
  // Two pending answers and then the token make three polls, which is the number of /token
  // requests expected below.
  host_->identity_device({{"pending", 2}, {"then", "token"}});
  std::vector<SignInEvent> events;
  auto who = login_to_remote(sign_in_request(&events));
  ASSERT_TRUE(who) << who.error().display();
  EXPECT_EQ(who->user, "alice");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].kind, SignInEvent::Kind::VerificationAddress);
  EXPECT_EQ(events[0].user_code, "WDJB-MJHT");
  EXPECT_EQ(received("/token").size(), 3u);
  auto device = received("/device");
  ASSERT_EQ(device.size(), 1u);
  // The configuration asks for openid alone; offline_access is added by the sign-in, as the scope
  // that asks a provider for a refresh token.
  EXPECT_EQ(form(device[0], "scope"), "openid offline_access");

  const std::string token = stored_access_token();
  ASSERT_FALSE(token.empty());
  std::ifstream in(store() / "tokenstore.toml");
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(file.find(token), std::string::npos);
  // The part after the last dot is the token's signature. Looking for it separately also catches a
  // token that was written in pieces.
  EXPECT_EQ(file.find(token.substr(token.rfind('.') + 1)), std::string::npos);

  vossel::testing::ChildOptions options;
  options.role_variable = "VOSSEL_AUTH_TEST_ROLE";
  options.role = "reader";
  // The child is told the issuer and nothing of the token or its key. It can print the same token
  // only if what the sign-in wrote is enough for another process to unseal it.
  options.env = {"VOSSEL_AUTH_TEST_ISSUER=" + host_->issuer()};
  vossel::testing::ChildProcess reader(options);
  std::string line;
  ASSERT_TRUE(reader.read_until(line, "\n"));
  EXPECT_EQ(reader.wait(), 0);
  EXPECT_EQ(line, token + "\n");
}

TEST_F(ProviderTest, DeviceSignInOutcomes) {
  // plan is what the provider answers to the poll, code and message what the sign-in reports for
  // it.
  struct Case {
    json plan;
    std::int32_t code;
    std::string message;
  } cases[] = {
      {{{"then", "access_denied"}}, 16, "polling auth session: Not authenticated"},
      {{{"then", "expired_token"}}, -1, "polling auth session: Login session expired before it was approved"},
      {{{"then", "other_error"}}, -1,
       "polling auth session: OIDC token endpoint refused the device code grant: other_error"},
  };
  for (const auto& c : cases) {
    host_->identity_device(c.plan);
    auto outcome = sign_in_entry(sign_in_request());
    EXPECT_EQ(outcome.code, c.code) << c.message;
    // For code 16 the entry point gives the bare message without the step in front; the other
    // codes keep the whole text.
    if (c.code == 16) EXPECT_EQ(outcome.message, "Not authenticated");
    else EXPECT_EQ(outcome.message, c.message);
  }
  host_->identity_device({{"slow_down", 1}, {"then", "token"}});
  std::vector<std::chrono::seconds> waits;
  SignInRequest request = sign_in_request();
  // The callback records the requested waits instead of sleeping, so the pacing can be checked
  // without losing time.
  request.wait = [&](std::chrono::seconds s) { waits.push_back(s); };
  ASSERT_TRUE(login_to_remote(request));
  ASSERT_EQ(waits.size(), 1u);
  // slow_down lengthens the polling interval by five seconds: 1 + 5 = 6. There is a single wait
  // because the first poll is made at once and the second one already gets the token.
  EXPECT_EQ(waits[0], std::chrono::seconds(6));
  EXPECT_EQ(sign_in_entry(sign_in_request()).code, 0);
}

// The address shown to the user comes from the provider: the one handed on
// (the complete one when given) must be a secure web page.
TEST_F(ProviderTest, DeviceVerificationAddressIsCheckedByTheOneHandedOn) {
  const std::string refused = "OIDC device authorization answered with a verification URL that is not https";
  // In the first case the short address would pass, but the complete one carries a user name and
  // is the one handed on, so the answer is refused. In the last case it is the other way round:
  // the short http address does not matter beside a complete https one.
  struct Case {
    const char* what;
    json uri, complete;
    std::string address;  // empty: refused
  } cases[] = {
      {"user name in an https address", "https://id.example/a", "https://user@id.example/c", ""},
      {"plain http to localhost from an https issuer", "http://localhost/a", nullptr, ""},
      {"insecure short address beside a secure complete one", "http://x.example/a", "https://id.example/c",
       "https://id.example/c"},
  };
  auto flows = build_oidc_flows(oidc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The answer deliberately has no interval, and the accepted case below has to fall back to 5
    // seconds. A null complete address stands in the JSON as null, which leaves the short address
    // as the one to judge.
    const json answer = {{"device_code", "dc"},
                         {"user_code", "u"},
                         {"verification_uri", c.uri},
                         {"verification_uri_complete", c.complete},
                         {"expires_in", 60}};
    // With status 200 the fault stands in for the endpoint's normal answer, so the client reads
    // this body as a successful one.
    host_->identity_fault({{"endpoint", "device"}, {"kind", "status"}, {"status", 200}, {"body", answer.dump()}});
    vossel::testing::LogCapture log(base::kLogError, "vossel_transport::auth::oidc::device");
    auto started = flows->start_device_authorization(host_->issuer(), "state");
    if (c.address.empty()) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().display(), refused);
      // A refusal leaves one line at error level for this log target, and an accepted address
      // leaves none.
      EXPECT_EQ(log.lines().size(), 1u);
      continue;
    }
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(started->verification_uri, c.address);
    EXPECT_EQ(started->interval_seconds, 5u) << "no interval in the answer";
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST_F(ProviderTest, AWaitThatWouldOutliveTheSessionFailsBeforeItIsAnnounced) {
  // Each wait is longer than the session. Pending: 5 seconds against 2. Slow down: 1 + 5 = 6
  // against 5, though the interval of 1 alone would fit. Ten billion seconds are 10^19
  // nanoseconds, above the signed 64-bit limit of about 9.2 * 10^18, and the largest interval does
  // not even fit a signed count of seconds.
  struct Case {
    const char* what;
    json config, plan;
  } cases[] = {
      {"pending", {{"device_expires_in", 2}, {"interval", 5}}, {{"pending", 1}, {"then", "token"}}},
      {"slow down", {{"device_expires_in", 5}, {"interval", 1}}, {{"slow_down", 1}, {"then", "token"}}},
      // Intervals that overflow the clock's nanoseconds, or the seconds count itself.
      {"interval of ten billion seconds",
       {{"device_expires_in", 60}, {"interval", 10'000'000'000ull}},
       {{"pending", 1}, {"then", "token"}}},
      {"largest interval",
       {{"device_expires_in", 60}, {"interval", std::numeric_limits<std::uint64_t>::max()}},
       {{"pending", 1}, {"then", "token"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_->identity_reset();
    host_->identity_config(c.config);
    host_->identity_device(c.plan);
    std::vector<SignInEvent> events;
    SignInRequest request = sign_in_request(&events);
    int waits = 0;
    // Counting without sleeping shows whether a wait was begun at all: the failure has to come
    // before the callback and before a Pending event.
    request.wait = [&](std::chrono::seconds) { ++waits; };
    auto outcome = sign_in_entry(request);
    EXPECT_EQ(outcome.code, -1);
    EXPECT_EQ(outcome.message, "Login session expired before it was approved");
    EXPECT_EQ(waits, 0);
    for (const auto& e : events) EXPECT_NE(e.kind, SignInEvent::Kind::Pending);
  }
  // A slow down within the lifetime announces the longer wait.
  host_->identity_reset();
  host_->identity_device({{"slow_down", 1}, {"then", "token"}});
  std::vector<SignInEvent> events;
  auto signed_in = login_to_remote(sign_in_request(&events));
  ASSERT_TRUE(signed_in) << signed_in.error().display();
  EXPECT_EQ(signed_in->user, "alice");
  EXPECT_EQ(signed_in->display, "User alice");
  std::vector<std::chrono::seconds> announced;
  for (const auto& e : events)
    if (e.kind == SignInEvent::Kind::Pending) announced.push_back(e.interval);
  // The announced interval is the lengthened one, 1 + 5 = 6, and not the one that held before the
  // slow down.
  EXPECT_EQ(announced, std::vector<std::chrono::seconds>{std::chrono::seconds(6)});
}

// A CA file setting that cannot be loaded is this machine's fault, not an
// unreachable provider: discovery and sign-in name the setting, the path and
// what is wrong with the file, and nothing reaches the provider. A file of
// several CAs trusts each of them.
TEST_F(ProviderTest, ACaFileSettingThatCannotBeLoadedIsNamedAsSuch) {
  const fs::path dir = tmp.path() / "ca-files";
  // The last part of the path is made as a directory too, which gives a folder where a file is
  // expected.
  fs::create_directories(dir / "folder.pem");
  std::ofstream(dir / "empty.pem").flush();
  std::ofstream(dir / "garbage.pem") << "not a certificate\n";
  {
    std::ifstream host_ca(host_->ca_file());
    // The first 200 characters hold the opening line of the PEM block but not its end, so the file
    // looks like a certificate and still yields none.
    std::ofstream(dir / "cut.pem") << std::string(std::istreambuf_iterator<char>(host_ca), {}).substr(0, 200);
  }
  struct Case {
    fs::path file;
    const char* why;
  } cases[] = {
      {dir / "missing.pem", "there is no such file"},
      {dir / "folder.pem", "it is a folder"},
      {dir / "empty.pem", "it is empty"},
      {dir / "garbage.pem", "it holds no certificate that can be read"},
      {dir / "cut.pem", "it holds no certificate that can be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    // The setting is changed before the cache is cleared and the fetch made, so the fetch has to
    // load the case's file. The emptied record lets the last check of the round show that no
    // request arrived.
    env.set("VOSSEL_TLS_CA_FILE", c.file.string());
    host_->clear_record();
    clear_discovery_cache();
    const std::string text =
        "the CA file named by VOSSEL_TLS_CA_FILE (" + c.file.string() + ") cannot be used: " + c.why;
    auto doc = get_discovery_document(host_->issuer());
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().kind, DiscoveryError::Kind::Request);
    const auto mapped = map_discovery_error(doc.error());
    // A lost connection would send the user to look at the network or the provider, so this
    // failure must not be of that kind.
    EXPECT_FALSE(mapped.is<error_set::Disconnected>()) << mapped.display();
    EXPECT_EQ(mapped.display(), "discovering the provider's endpoints: OIDC discovery request for '" +
                                    host_->issuer() + "' failed: " + text);
    auto outcome = sign_in_entry(sign_in_request());
    EXPECT_NE(outcome.message.find(text), std::string::npos) << outcome.message;
    EXPECT_TRUE(host_->record().empty());
  }
  std::ofstream several(dir / "several.pem");
  // The system's CAs are written first and the provider's own CA last. Discovery can succeed only
  // if the certificates after the first one in the file are used as well.
  for (const fs::path& part : {fs::path("/etc/ssl/certs/ca-certificates.crt"), fs::path(host_->ca_file())}) {
    std::ifstream in(part);
    several << in.rdbuf();
  }
  // Closing flushes the stream; the file has to be complete before the next request loads it.
  several.close();
  env.set("VOSSEL_TLS_CA_FILE", (dir / "several.pem").string());
  clear_discovery_cache();
  EXPECT_TRUE(get_discovery_document(host_->issuer()));
}

TEST_F(ProviderTest, SignInFailuresCarryTheStepTheyFailedIn) {
  // A token for other domains only.
  host_->identity_config({{"root_domains", json::array({"other.example"})}});
  host_->identity_device({{"then", "token"}});
  auto outcome = sign_in_entry(sign_in_request());
  // rfind with position 0 matches at the start only, so the step has to open the message.
  EXPECT_EQ(outcome.message.rfind("verifying JWT usage for remote: ", 0), 0u) << outcome.message;
  EXPECT_TRUE(stored_access_token().empty()) << "nothing stored";
  // No device authorization at the issuer.
  host_->identity_reset();
  host_->identity_config({{"device", false}});
  // The document cached by the first sign-in still advertises the device endpoint, and with it the
  // sign-in would not notice the changed configuration.
  clear_discovery_cache();
  outcome = sign_in_entry(sign_in_request());
  EXPECT_EQ(outcome.code, 9) << outcome.message;
  ASSERT_FALSE(outcome.trace.empty());
  EXPECT_EQ(outcome.trace.back().context, "starting auth session");
}

TEST_F(ProviderTest, SignInWhoseTokenCannotBeStoredIsAnEngineError) {
  // The store folder cannot be made: its parent is a file.
  { std::ofstream(tmp.path() / "blocker") << "x"; }
  // Everything below a regular file is an impossible path, so making the folder fails whatever
  // rights the test runs with.
  env.set("VOSSEL_AUTH_PATH", (tmp.path() / "blocker" / "store").string());
  // The store path has just changed, so sealing keys that this process still holds for the earlier
  // one are dropped.
  forget_cached_sealing_keys();
  host_->identity_device({{"then", "token"}});
  auto outcome = sign_in_entry(sign_in_request());
  EXPECT_EQ(outcome.code, 80) << outcome.message;
  EXPECT_FALSE(outcome.message.empty());
  // The step is reported in the trace and not in the message, which is about the engine's failure
  // itself.
  EXPECT_EQ(outcome.message.find("storing user token"), std::string::npos) << outcome.message;
  ASSERT_FALSE(outcome.trace.empty());
  EXPECT_EQ(outcome.trace.back().context, "storing user token");
}

TEST_F(ProviderTest, AnswerBodyLimitIsExactlyOneMebibyte) {
  auto flows = build_oidc_flows(oidc);
  // 1024 * 1024 = 1048576 bytes still pass and one byte more is refused. The fault is set anew
  // before each request.
  host_->identity_fault({{"endpoint", "token"}, {"kind", "padded"}, {"size", 1048576}});
  EXPECT_TRUE(flows->client_credentials_grant(host_->issuer(), "svc", "svc secret:+"));
  host_->identity_fault({{"endpoint", "token"}, {"kind", "padded"}, {"size", 1048577}});
  auto over = flows->client_credentials_grant(host_->issuer(), "svc", "svc secret:+");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "OIDC token request response exceeds 1048576 bytes");
  // A redirect that is not followed is the answer, and its body is held to the same limit.
  host_->identity_fault({{"endpoint", "token"}, {"kind", "redirect"}, {"size", 1048577}});
  // Here the size is reported although the status is a redirect, whereas discovery judges a
  // redirect first. With a body within the limit the same redirect is reported as HTTP 302, as the
  // refresh failures below show.
  over = flows->client_credentials_grant(host_->issuer(), "svc", "svc secret:+");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "OIDC token request response exceeds 1048576 bytes");
}

TEST_F(ProviderTest, SignInEndsWhenTheSessionLifetimeIsOver) {
  host_->identity_config({{"device_expires_in", 2}});
  // With 100 pending answers planned, the sign-in cannot end by approval within 2 seconds; its own
  // deadline has to end it.
  host_->identity_device({{"pending", 100}});
  SignInRequest request = sign_in_request();
  int waits = 0;
  request.wait = [&](std::chrono::seconds s) {
    ++waits;
    std::this_thread::sleep_for(s);  // the sign-in's own pacing between polls
  };
  auto outcome = sign_in_entry(request);
  EXPECT_EQ(outcome.code, -1);
  EXPECT_EQ(outcome.message, "Login session expired before it was approved");
  // The waits are real here and the session lasts 2 seconds, so at most two waits of a second fit
  // before the deadline.
  EXPECT_LE(waits, 2);
  // Both forms of an empty store are accepted: no token map that can be loaded, or one without
  // entries.
  EXPECT_TRUE(load_token_map_file().error().display() == "Failed to load token map" || load_token_map_file()->empty());
}

TEST_F(ProviderTest, ExpiredTokenIsRefreshedOnceForTenConcurrentRequests) {
  // A negative lifetime makes the provider issue tokens that have already expired, so a refresh is
  // due without any waiting. The lifetime is raised before the requests, since the refreshed token
  // has to be valid.
  host_->identity_config({{"token_lifetime", -100}});
  ASSERT_TRUE(login_to_remote(sign_in_request()));
  const std::string expired = stored_access_token();
  ASSERT_TRUE(token_is_expired(expired));
  host_->identity_config({{"token_lifetime", 3600}});
  // The sign-in's own /token request is removed from the record, so the count below is that of
  // refreshes alone.
  host_->clear_record();
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start: each thread writes its own element and
  // nothing is reallocated under them.
  std::vector<RequestTokens> answers(10);
  const AuthSettings s = settings();
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&, i] { answers[i] = resolve_request_tokens(PartitionId{}, "127.0.0.1", "alice", "", "", s); });
  for (auto& t : threads) t.join();
  // One request for ten callers means that the others waited for the first refresh and took its
  // result, as their tokens equal the stored one.
  EXPECT_EQ(received("/token").size(), 1u);
  const std::string fresh = stored_access_token();
  EXPECT_FALSE(token_is_expired(fresh));
  for (const auto& a : answers) {
    EXPECT_FALSE(a.exchange_error) << a.exchange_error->display();
    EXPECT_EQ(a.authentication_token, fresh);
  }
  auto map = load_token_map_file();
  // The refresh must leave a refresh token behind, or the next expiry would need another sign-in.
  EXPECT_TRUE(find_identity_token(&*map, host_->issuer(), "alice")->refresh_token);
}

// Processes share no memory, so the single refresh has to be settled through the store they have
// in common. This is the difference from the test with threads above.
TEST_F(ProviderTest, ExpiredTokenIsRefreshedOnceForProcessesRefreshingAtOnce) {
  host_->identity_config({{"token_lifetime", -100}});
  ASSERT_TRUE(login_to_remote(sign_in_request()));
  host_->identity_config({{"token_lifetime", 3600}});
  host_->clear_record();
  vossel::testing::ChildOptions options;
  options.role_variable = "VOSSEL_AUTH_TEST_ROLE";
  options.role = "refresher";
  options.env = {"VOSSEL_AUTH_TEST_ISSUER=" + host_->issuer()};
  std::vector<std::unique_ptr<vossel::testing::ChildProcess>> children;
  for (int i = 0; i < 4; ++i) {
    children.push_back(std::make_unique<vossel::testing::ChildProcess>(options));
    // Reading the 'r' of each child before the next step makes sure that all four are waiting at
    // the same point.
    ASSERT_EQ(children.back()->read_char(), 'r');
  }
  // The end of standard input is the start signal for the children, which is why it is given in a
  // loop of its own after all of them are ready.
  for (auto& child : children) child->close_stdin();
  std::vector<std::string> lines(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    ASSERT_TRUE(children[i]->read_until(lines[i], "\n"));
    EXPECT_EQ(children[i]->wait(), 0);
  }
  EXPECT_EQ(received("/token").size(), 1u);
  const std::string fresh = stored_access_token();
  EXPECT_FALSE(token_is_expired(fresh));
  for (const auto& line : lines) EXPECT_EQ(line, fresh + "\n");
}

TEST_F(ProviderTest, RefreshFailuresEndWithTheirErrorAndKeepTheStoredToken) {
  // Once the grant may have reached the provider, the refresh token may be used up, so it is
  // dropped from the store after any such failure. It stays only in the last case, where no
  // connection was made. The expired login token stays in every case.
  struct Case {
    json fault;
    bool wrong_issuer;
    std::string refresh_error;  // display of the refresh grant's error
    bool refresh_token_kept;
  } cases[] = {
      {{{"endpoint", "token"}, {"kind", "error"}, {"body", "invalid_grant"}}, false, "Not authenticated", false},
      {{{"endpoint", "token"}, {"kind", "error"}, {"body", "server_error"}}, false,
       "OIDC token endpoint at ISSUER refused the refresh token grant: server_error", false},
      {{{"endpoint", "token"}, {"kind", "drop"}}, false, "the refresh token grant was interrupted after it was sent", false},
      {{{"endpoint", "token"}, {"kind", "oversized"}}, false, "OIDC token request response exceeds 1048576 bytes", false},
      {{{"endpoint", "token"}, {"kind", "redirect"}}, false, "OIDC token request answered HTTP 302", false},
      {{{"endpoint", "token"}, {"kind", "status"}, {"status", 500}, {"body", "<html>"}}, false,
       "OIDC token request answered HTTP 500", false},
      {nullptr, true, "Disconnected from server", true},
  };
  for (const auto& c : cases) {
    // Each case runs twice: first through refresh_user_token, to see what remains in the store,
    // then through the bare grant, to see the error it reports.
    host_->identity_reset();
    host_->identity_config({{"token_lifetime", -100}});
    ASSERT_TRUE(login_to_remote(sign_in_request()));
    const std::string before = stored_access_token();
    if (!c.fault.is_null()) host_->identity_fault(c.fault);
    std::string expected = c.refresh_error;
    // The provider's port is known only at run time, so the table holds the six letters ISSUER in
    // place of its address.
    if (auto at = expected.find("ISSUER"); at != std::string::npos) expected.replace(at, 6, host_->issuer());
    Oidc used = oidc;
    if (c.wrong_issuer) used.issuer = "https://127.0.0.1:1";
    auto direct = build_oidc_flows(used);
    // The stored record is looked up under the real issuer even when the flows point to port 1;
    // the lookup succeeds and the connection is what fails.
    auto refreshed = refresh_user_token(host_->issuer(), *direct, "alice", before);
    ASSERT_FALSE(refreshed) << expected;
    EXPECT_EQ(stored_access_token(), before) << expected;
    auto map = load_token_map_file();
    EXPECT_EQ(find_identity_token(&*map, host_->issuer(), "alice")->refresh_token.has_value(), c.refresh_token_kept)
        << expected;
    // The grant's own error, as the flows report it.
    host_->identity_reset();
    host_->identity_config({{"token_lifetime", -100}});
    // The first half has usually dropped the refresh token, so the second half needs a new
    // sign-in, and its fault has to be set again after that sign-in.
    ASSERT_TRUE(login_to_remote(sign_in_request()));
    if (!c.fault.is_null()) host_->identity_fault(c.fault);
    auto stored = load_token_map_file();
    const auto sealed = *find_identity_token(&*stored, host_->issuer(), "alice")->refresh_token;
    const std::string plain_refresh = *open_sealed_token(*token_encryption_key(), sealed);
    // The flows are called directly with the unsealed token, past the store, so the expected text
    // is the grant's own.
    auto grant = direct->refresh_grant(c.wrong_issuer ? used.issuer : host_->issuer(), plain_refresh);
    ASSERT_FALSE(grant);
    EXPECT_EQ(grant.error().display(), expected);
  }
}

TEST_F(ProviderTest, RefreshKeepsOrDropsTheRefreshTokenAsTheIssuerAnswers) {
  // Without rotation the provider's answer brings no new refresh token, and the client has to keep
  // the one it has.
  host_->identity_config({{"token_lifetime", -100}, {"rotate_refresh", false}});
  ASSERT_TRUE(login_to_remote(sign_in_request()));
  auto before = load_token_map_file();
  const std::string old_refresh = *find_identity_token(&*before, host_->issuer(), "alice")->refresh_token;
  auto flows = build_oidc_flows(oidc);
  auto refreshed = refresh_user_token(host_->issuer(), *flows, "alice", stored_access_token());
  ASSERT_TRUE(refreshed) << refreshed.error().display();
  auto after = load_token_map_file();
  // The sealed texts are compared, so the stored value itself must be unchanged.
  EXPECT_EQ(*find_identity_token(&*after, host_->issuer(), "alice")->refresh_token, old_refresh);

  host_->identity_fault({{"endpoint", "token"}, {"kind", "error"}, {"body", "invalid_grant"}});
  const std::string current = stored_access_token();
  // invalid_grant says that the refresh token is no longer good, so it is dropped while the login
  // token stays. The second call therefore finds nothing to refresh with and ends with "No token
  // stored".
  auto refused = refresh_user_token(host_->issuer(), *flows, "alice", current);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error_set::NotAuthenticated>());
  EXPECT_EQ(stored_access_token(), current);
  auto again = refresh_user_token(host_->issuer(), *flows, "alice", current);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "No token stored");
  auto fresh = ensure_fresh_login_token(current, settings(), "alice", "127.0.0.1");
  // With an expired login token and no refresh token left, only a new sign-in helps, and the error
  // says so.
  if (token_is_expired(current)) {
    ASSERT_FALSE(fresh);
    EXPECT_TRUE(fresh.error().is<error_set::NotAuthenticated>());
  }
}

TEST_F(ProviderTest, TokenExchangeForARepositoryIsCachedAndStored) {
  ASSERT_TRUE(login_to_remote(sign_in_request()));
  PartitionId repo{};
  // The first and the last byte are set, so an identifier that is cut short or reversed in the
  // resource would be seen.
  repo[0] = 0x01;
  repo[15] = 0xff;
  host_->clear_record();
  auto first = resolve_request_tokens(repo, "127.0.0.1", "alice", "", "", settings());
  ASSERT_FALSE(first.exchange_error) << first.exchange_error->display();
  ASSERT_FALSE(first.authorization_token.empty());
  auto exchanges = received("/token");
  // The login token is still fresh, so the only request is the exchange itself and no refresh
  // comes before it.
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(form(exchanges[0], "grant_type"), "urn:ietf:params:oauth:grant-type:token-exchange");
  EXPECT_EQ(form(exchanges[0], "resource"), "repo:" + fmt_id16_hex(repo));
  // The second call is answered from memory. Once clear_authorization_cache has emptied that, the
  // third one finds the token in the store, so the count of requests stays at one throughout.
  auto second = resolve_request_tokens(repo, "127.0.0.1", "alice", "", "", settings());
  EXPECT_EQ(second.authorization_token, first.authorization_token);
  EXPECT_EQ(received("/token").size(), 1u);
  clear_authorization_cache();
  auto from_store = resolve_request_tokens(repo, "127.0.0.1", "alice", "", "", settings());
  EXPECT_EQ(from_store.authorization_token, first.authorization_token);
  EXPECT_EQ(received("/token").size(), 1u);

  // The exchanged token has a record of its own, under the issuer, a slash and the repository's
  // hex form. Removing it also makes the next call go to the provider, where it meets the fault
  // set below.
  remove_refused_token(settings(), "alice", "127.0.0.1", "", repo, first.authorization_token);
  auto map = load_token_map_file();
  EXPECT_FALSE(find_identity_token(&*map, host_->issuer() + "/" + fmt_id16_hex(repo), "alice"));

  host_->identity_fault({{"endpoint", "token"}, {"kind", "error"}, {"body", "invalid_target"}});
  auto refused = resolve_request_tokens(repo, "127.0.0.1", "alice", "", "", settings());
  // A failed exchange still hands back the login token; only the repository's token is empty.
  EXPECT_FALSE(refused.authentication_token.empty());
  EXPECT_TRUE(refused.authorization_token.empty());
  ASSERT_TRUE(refused.exchange_error);
  EXPECT_TRUE(refused.exchange_error->is<error_set::NotAuthorized>());
  // The provider now answers with success but with another type of token. The client compares the
  // issued type with the one it asked for instead of taking whatever comes.
  host_->identity_config({{"issued_token_type", "urn:ietf:params:oauth:token-type:id_token"}});
  auto wrong_type = resolve_request_tokens(repo, "127.0.0.1", "alice", "", "", settings());
  ASSERT_TRUE(wrong_type.exchange_error);
  EXPECT_EQ(wrong_type.exchange_error->display(),
            "exchanging the login token: OIDC token exchange issued a token of type "
            "'urn:ietf:params:oauth:token-type:id_token'; an access token was requested");
}

TEST_F(ProviderTest, ClientCredentialsBasicAndPost) {
  auto flows = build_oidc_flows(oidc);
  const std::string secret = "svc secret:+";
  auto basic = flows->client_credentials_grant(host_->issuer(), "svc", secret);
  ASSERT_TRUE(basic) << basic.error().display();
  EXPECT_EQ(basic->user_id, "svc");
  auto sent = received("/token");
  ASSERT_EQ(sent.size(), 1u);
  // Name and secret are form-encoded before they are joined and put in base64: "svc secret:+"
  // becomes "svc+secret%3A%2B". The colon between the two is then the only one.
  EXPECT_EQ(sent[0]["authorization"], "Basic " + base64_encode(as_bytes("svc:svc+secret%3A%2B")));
  EXPECT_EQ(form(sent[0], "client_secret"), "");
  // The scopes of the user's sign-in, openid here, are not sent with client credentials; those
  // have a list of their own, which is still empty.
  EXPECT_EQ(form(sent[0], "scope"), "");
  EXPECT_TRUE(flows->client_credentials_grant(host_->issuer(), "svc", "wrong").error().is<error_set::NotAuthenticated>());

  host_->identity_config({{"auth_methods", {"client_secret_post"}}});
  clear_discovery_cache();
  // The empty entry must leave no stray space: the scope sent is "repo.read repo.write". The flows
  // are rebuilt below because they were made from the earlier settings.
  oidc.client_credentials_scopes = {"", "repo.read", "repo.write"};
  flows = build_oidc_flows(oidc);
  host_->clear_record();
  ASSERT_TRUE(flows->client_credentials_grant(host_->issuer(), "svc", secret));
  sent = received("/token");
  EXPECT_EQ(sent[0]["authorization"], "");
  EXPECT_EQ(form(sent[0], "client_secret"), secret);
  EXPECT_EQ(form(sent[0], "scope"), "repo.read repo.write");

  // The provider offers neither Basic nor post, so the grant has to fail before the secret is
  // sent; the empty record below shows that no request was made.
  host_->identity_config({{"auth_methods", {"private_key_jwt"}}});
  clear_discovery_cache();
  host_->clear_record();
  auto neither = flows->client_credentials_grant(host_->issuer(), "svc", secret);
  ASSERT_FALSE(neither);
  EXPECT_TRUE(neither.error().is<error_set::NotSupported>());
  EXPECT_TRUE(received("/token").empty());
}

TEST_F(ProviderTest, RevocationAtSignOut) {
  ASSERT_TRUE(login_to_remote(sign_in_request()));
  auto map = load_token_map_file();
  const std::string refresh =
      *open_sealed_token(*token_encryption_key(), *find_identity_token(&*map, host_->issuer(), "alice")->refresh_token);
  auto flows = build_oidc_flows(oidc);
  ASSERT_TRUE(flows->revoke_token(host_->issuer(), refresh));
  auto sent = received("/revoke");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(form(sent[0], "token_type_hint"), "refresh_token");
  // The refresh token is sent with a hint of its kind and without an authorization header.
  EXPECT_EQ(sent[0]["authorization"], "");
  // The provider refuses the token afterwards, so the revocation took effect there and was not
  // merely answered.
  EXPECT_EQ(flows->refresh_grant(host_->issuer(), refresh).error().display(), "Not authenticated");
  host_->identity_fault({{"endpoint", "revocation"}, {"kind", "status"}, {"status", 400}, {"body", "<html>"}});
  // The body is no OAuth error, so the status is all that is reported.
  EXPECT_EQ(flows->revoke_token(host_->issuer(), refresh).error().display(), "OIDC revocation request answered HTTP 400");
  host_->identity_config({{"revocation", false}});
  // The cached document still names a revocation endpoint; the changed one is seen only after a
  // new fetch.
  clear_discovery_cache();
  EXPECT_TRUE(flows->revoke_token(host_->issuer(), refresh).error().is<error_set::NotSupported>());
}

TEST_F(ProviderTest, NoSecretReachesALogLineAnEventOrAnError) {
  // No target is given and the level is the lowest, so lines from every part of the engine are
  // captured, and from before the first sign-in on.
  vossel::testing::LogCapture log(base::kLogTrace);
  std::vector<std::string> texts;
  std::vector<SignInEvent> events;
  host_->identity_config({{"token_lifetime", -100}});
  // The sign-in gets an expired token, so the request for a repository that follows has to refresh
  // it and then exchange it. Both flows, with their secrets, are then in the captured log.
  host_->identity_device({{"pending", 1}, {"then", "token"}});
  ASSERT_TRUE(login_to_remote(sign_in_request(&events)));
  host_->identity_config({{"token_lifetime", 3600}});
  PartitionId repo{};
  repo[3] = 7;
  auto tokens = resolve_request_tokens(repo, "127.0.0.1", "alice", "", "", settings());
  ASSERT_FALSE(tokens.exchange_error) << tokens.exchange_error->display();
  auto flows = build_oidc_flows(oidc);
  auto service = flows->client_credentials_grant(host_->issuer(), "svc", "svc secret:+");
  ASSERT_TRUE(service);
  // Failures whose texts could quote what was sent.
  for (const char* code : {"invalid_grant", "server_error"}) {
    host_->identity_fault({{"endpoint", "token"}, {"kind", "error"}, {"body", code}});
    if (auto r = flows->refresh_grant(host_->issuer(), "rt-not-issued"); !r) texts.push_back(r.error().display());
  }
  if (auto r = flows->client_credentials_grant(host_->issuer(), "svc", "another secret"); !r)
    texts.push_back(r.error().display());
  // A provider that echoes what it was sent.
  auto map = load_token_map_file();
  const std::string refresh =
      *open_sealed_token(*token_encryption_key(), *find_identity_token(&*map, host_->issuer(), "alice")->refresh_token);
  host_->identity_fault({{"endpoint", "token"}, {"kind", "echo"}, {"status", 500}});
  if (auto r = flows->refresh_grant(host_->issuer(), refresh); !r) texts.push_back(r.error().display());
  host_->identity_fault({{"endpoint", "token"}, {"kind", "echo"}, {"status", 500}});
  if (auto r = flows->client_credentials_grant(host_->issuer(), "svc", "another secret"); !r)
    texts.push_back(r.error().display());
  host_->identity_fault({{"endpoint", "revocation"}, {"kind", "echo"}, {"status", 400}});
  if (auto r = flows->revoke_token(host_->issuer(), refresh); !r) texts.push_back(r.error().display());
  // The provider's echo has to show up in the log; otherwise the search below would prove nothing
  // about echoed secrets.
  ASSERT_TRUE(log.contains("you sent: "));
  texts.push_back(sign_in_outcome(not_authenticated()).message);

  // Secrets are listed as they are and in their form-encoded spelling, since an echo repeats the
  // encoded bytes.
  std::vector<std::string> secrets = {"svc secret:+", "svc+secret%3A%2B", "another secret", "another+secret",
                                      tokens.authentication_token, tokens.authorization_token, service->access_token,
                                      refresh};
  // The provider's record supplies the secrets that the test never holds itself, such as device
  // codes and the refresh token used up on the way.
  for (const auto& request : host_->record())
    for (const auto& pair : request["form"])
      if (pair[0] == "device_code" || pair[0] == "refresh_token" || pair[0] == "subject_token" ||
          pair[0] == "client_secret")
        secrets.push_back(pair[1]);
  for (const auto& line : log.lines()) texts.push_back(line.target + " " + line.message);
  for (const auto& e : events) texts.push_back(e.verification_uri + " " + e.user_code);
  // A search through an empty log would pass without showing anything.
  ASSERT_GT(log.lines().size(), 5u);
  for (const auto& secret : secrets) {
    // An empty secret would be found in every text, and a very short one could match by chance.
    ASSERT_GE(secret.size(), 8u);
    for (const auto& text : texts) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

// A provider restarted on its folder and ports honours what it issued
// before: a request made while it is down fails as a lost connection and
// keeps the stored refresh token, and the next one once it is back gets its
// tokens without another sign-in.
class ProviderRestart : public testing::StoreFixture {
 protected:
  // The folder is declared before the provider, so it is destroyed after it. It also outlives each
  // restart, which is what lets the new process find the state of the old one.
  vossel::testing::TempDir folder;
  std::optional<vossel::host::HostProcess> host{std::in_place, VOSSEL_HOST_PROGRAM, folder.path()};
};

TEST_F(ProviderRestart, ARequestWhileTheProviderIsDownLosesNothingAndTheNextOneGoesThrough) {
  env.set("VOSSEL_TLS_CA_FILE", host->ca_file());
  struct Case {
    const char* name;
    std::int64_t login_lifetime;  // seconds: negative, expired at once, so the request refreshes it first
  };
  // Together the cases cover both requests that can meet the stopped provider: with the expired
  // token the refresh fails, with the fresh one the exchange.
  const Case cases[] = {{"expired login token", -100}, {"fresh login token", 3600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A store of the case's own: each case signs in afresh.
    env.set("VOSSEL_AUTH_PATH", (tmp.path() / c.name).string());
    // Sealing keys and exchanged tokens held in memory belong to the previous case's store and
    // must not answer for this one.
    forget_cached_sealing_keys();
    clear_authorization_cache();
    Oidc oidc;
    oidc.issuer = host->issuer();
    oidc.client_id = "vossel-cli";
    oidc.scopes = {"openid"};
    oidc.resource_template = "repo:{id}";
    const AuthSettings settings{oidc.issuer, build_oidc_flows(oidc)};
    SignInRequest sign_in;
    sign_in.settings = settings;
    sign_in.host = "127.0.0.1";
    sign_in.no_browser = true;
    sign_in.wait = [](std::chrono::seconds) {};
    host->identity_config({{"token_lifetime", c.login_lifetime}});
    ASSERT_TRUE(login_to_remote(sign_in));
    // The store is read again at each call, so the answer reflects what is on disk at that moment.
    auto holds_refresh_token = [&] {
      auto map = load_token_map_file();
      const IdentityToken* record = map ? find_identity_token(&*map, oidc.issuer, "alice") : nullptr;
      return record && record->refresh_token.has_value();
    };
    PartitionId repo{};
    repo[0] = 0x2a;

    // The ports are noted while the provider still runs. The issuer's address contains one, so the
    // restarted provider has to listen there again for the stored records to match.
    const auto ports = host->ports();
    host.reset();
    auto down = resolve_request_tokens(repo, "127.0.0.1", "alice", "", "", settings);
    EXPECT_TRUE(down.authorization_token.empty());
    ASSERT_TRUE(down.exchange_error);
    EXPECT_TRUE(down.exchange_error->is<error_set::Disconnected>()) << down.exchange_error->display();
    // No connection was made, so the refresh token cannot have been used up and has to stay for
    // the next attempt.
    EXPECT_TRUE(holds_refresh_token());

    host.emplace(VOSSEL_HOST_PROGRAM, folder.path(), ports);
    auto back = resolve_request_tokens(repo, "127.0.0.1", "alice", "", "", settings);
    // The settings and the store are those of the failed request; only the provider has come back.
    EXPECT_FALSE(back.exchange_error) << back.exchange_error->display();
    EXPECT_FALSE(back.authentication_token.empty());
    EXPECT_FALSE(back.authorization_token.empty());
    EXPECT_TRUE(holds_refresh_token());
  }
}

// Under a umask of 000 what a sign-in writes stays its owner's on both sides:
// the provider's folder (its signing secret, refresh tokens and server key)
// and the client's token store. A temporary file open to everyone that an
// earlier run of the provider left beside identity.json must not carry the
// secret out.
class SignInFiles : public testing::StoreFixture {};

TEST_F(SignInFiles, StayTheOwnersAloneUnderAnOpenUmask) {
  // umask returns the previous mask, which the destructor puts back. The mask holds for the whole
  // process and is inherited by children, so it has to be open before the provider is started and
  // before the leftover file is made.
  struct UmaskGuard {
    mode_t saved = ::umask(0);
    ~UmaskGuard() { ::umask(saved); }
  } open_umask;
  const fs::path folder = tmp.path() / "host";
  fs::create_directories(folder);
  // Under the open mask this file is readable and writable by everyone. It has to exist before the
  // provider starts, or its first write of identity.json would not meet it.
  std::ofstream(folder / "identity.json.tmp") << "left by an earlier run";
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is not judged by the file it points to.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // Every file that holds the provider's secret or a refresh token, the
  // server key and every written file of the client's store are 0600, and
  // neither folder lets anyone else in.
  auto expect_owner_only = [&](const std::vector<fs::path>& roots) {
    std::ifstream state_file(folder / "identity.json");
    // With exceptions off, a missing or broken file gives a discarded value, which fails the check
    // for an object below.
    const json state = json::parse(state_file, nullptr, false);
    ASSERT_TRUE(state.is_object());
    std::vector<std::string> secrets = {state.value("secret", "")};
    // The refresh tokens are the keys of the object and the users its values. Before the first
    // sign-in there may be none, and the signing secret is then the only one looked for.
    for (const auto& [token, user] : state["refresh_tokens"].items()) secrets.push_back(token);
    // An empty secret would be found in every file, and all of them would then count as secret.
    ASSERT_GE(secrets.front().size(), 16U);
    for (const fs::path& root : roots) {
      EXPECT_EQ(mode_of(root) & 077, 0U) << root;
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        // In the client's store every file with content counts, since tokens there are sealed and
        // a search for them would find nothing. In the provider's folder a file counts by what it
        // contains, apart from the server key, which goes by its name.
        bool holds_secret = entry.path().filename() == "server.key" || (root == store() && !text.empty());
        for (const auto& secret : secrets) holds_secret = holds_secret || text.find(secret) != std::string::npos;
        if (holds_secret) {
          EXPECT_EQ(mode_of(entry.path()), 0600U) << entry.path();
        }
      }
    }
  };
  vossel::host::HostProcess host(VOSSEL_HOST_PROGRAM, folder);
  {
    SCOPED_TRACE("the provider started");
    // This first look covers what the provider writes at its start, before the sign-in adds
    // refresh tokens and the client's store.
    expect_owner_only({folder});
  }

  env.set("VOSSEL_TLS_CA_FILE", host.ca_file());
  Oidc oidc;
  oidc.issuer = host.issuer();
  oidc.client_id = "vossel-cli";
  oidc.scopes = {"openid"};
  oidc.resource_template = "repo:{id}";
  SignInRequest sign_in;
  sign_in.settings = AuthSettings{oidc.issuer, build_oidc_flows(oidc)};
  sign_in.host = "127.0.0.1";
  sign_in.no_browser = true;
  sign_in.wait = [](std::chrono::seconds) {};
  ASSERT_TRUE(login_to_remote(sign_in));
  SCOPED_TRACE("signed in");
  // The state is read again, so the refresh token just issued is now among the secrets searched
  // for, in both folders.
  expect_owner_only({folder, store()});
}
}  // namespace
}  // namespace vossel::auth
