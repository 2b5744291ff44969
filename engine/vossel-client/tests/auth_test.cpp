// The identity lookup and the choice of the identity that serves a remote.

#include <nlohmann/json.hpp>

#include "client_fixture.hpp"
#include "vossel/auth/base64.hpp"
#include "vossel/auth/sealing.hpp"
#include "vossel/auth/user_token.hpp"
#include "vossel/client/auth.hpp"

namespace vossel::client::test {
namespace {

// A name matches from the end of the host, and only at a dot: "corp.com" serves a.corp.com, but
// not evilcorp.com, where a letter precedes the suffix, nor corp.com.evil.net, where it stands in
// front. The port plays no part, either side may lack a scheme, and an empty name serves nothing.
TEST(RemoteNames, ServeOnlyTheWholeHostOrADotBoundarySuffix) {
  struct Case {
    const char* name;
    const char* remote;
    bool serves;
  };
  const Case cases[] = {
      {"corp.com", "vossels://corp.com/team/repo", true},
      {"corp.com", "vossels://a.corp.com:4443/team/repo", true},
      {".corp.com", "vossels://a.corp.com/x", true},
      {"corp.com", "vossels://evilcorp.com/team/repo", false},
      {"corp.com", "vossels://corp.com.evil.net/x", false},
      {"vossels://a.corp.com", "vossels://a.corp.com/x", true},
      {"vossels://b.corp.com", "vossels://a.corp.com/x", false},
      {"", "vossels://a.corp.com/x", false},
      {"a.corp.com", "a.corp.com", true},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::remote_name_serves(c.name, c.remote), c.serves) << c.name << " " << c.remote;
}

TEST(RemoteNames, PickTheFirstUsableRecordThatServesTheRemote) {
  // Builds the event a lookup would report, so the choice can be tested without a token store. An
  // expiry of 0 means the record does not run out.
  const auto record = [](std::string identity, std::vector<std::string> remotes, std::uint64_t expiry,
                         std::uint8_t flag = 0) {
    return VosselEvent{auth::kRemoteIdentityEventKind,
                       std::any(auth::VosselRemoteIdentityEvent{std::move(identity), std::move(remotes), expiry, flag, "", ""})};
  };
  // The order matters, as the first fitting record wins. At time 1000 "expired" ended at 500,
  // "flagged" is passed over for its flag, and "lookalike" fails the dot rule for a.corp.com.
  // "right" matches through its second name and hides "later", which would fit too.
  const std::vector<VosselEvent> events = {
      record("expired", {"corp.com"}, 500),
      record("flagged", {"corp.com"}, 0, 1),
      record("lookalike", {"evilcorp.com"}, 0),
      record("right", {"other.net", "corp.com"}, 0),
      record("later", {"corp.com"}, 0),
  };
  EXPECT_EQ(auth::pick_identity_for_remote(events, "vossels://a.corp.com/r", 1000), "right");
  EXPECT_EQ(auth::pick_identity_for_remote(events, "vossels://evilcorp.com/r", 1000), "lookalike");
  EXPECT_EQ(auth::pick_identity_for_remote(events, "vossels://nowhere.org/r", 1000), std::nullopt);
  // At time 100 the expiry of 500 is still ahead, so the same list yields its first record.
  EXPECT_EQ(auth::pick_identity_for_remote(events, "vossels://a.corp.com/r", 100), "expired");
}

using SignIn = ClientFixture;

TEST_F(SignIn, AnEmptyTokenStoreHoldsNoIdentityAndASignInToAnUnreachableServerIsDisconnected) {
  // Points the token store into the test's own directory, so sign-ins kept elsewhere on the
  // machine cannot change the result.
  env.set("VOSSEL_AUTH_PATH", (dir / "auth").string());
  const Ran looked = run([&](VosselEventCallback cb) { return auth::lookup_remote_identities({}, 0, cb); });
  EXPECT_EQ(looked.status, 0) << looked.message();
  EXPECT_EQ(looked.count(auth::kRemoteIdentityEventKind), 0u);
  EXPECT_EQ(auth::current_identity_for_remote({}, "vossels://corp.com/r", 0), std::nullopt);
  // Nothing listens on port 1 of this machine.
  const Ran signed_in =
      run([&](VosselEventCallback cb) { return auth::sign_in_to_remote({}, "vossels://127.0.0.1:1/r", cb); });
  EXPECT_EQ(signed_in.status, 28) << signed_in.message();
  // The failed connection must end the call before any sign-in address is reported to the
  // callback.
  EXPECT_EQ(signed_in.count(auth::kSignInAddressEventKind), 0u);
}

// The two calls address no repository, so a current directory that is gone
// does not fail them.
// A stored sign-in whose token has expired but which keeps a refresh token
// that has not run out is renewed by the next call: its identity is held.
// Without a refresh token, or with one that has run out, it is not.
TEST_F(SignIn, AnExpiredTokenIsHeldWhileItsRefreshTokenCanRenewIt) {
  env.set("VOSSEL_AUTH_PATH", (dir / "auth").string());
  env.set("VOSSEL_AUTH_STORE", std::nullopt);
  // A socket path that does not exist keeps the test off the session bus of whoever runs it.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vossel-client-test-bus");
  // Sealing keys are cached for the process, so one left by an earlier test could otherwise be
  // used here.
  vossel::auth::forget_cached_sealing_keys();
  using std::chrono::duration_cast, std::chrono::milliseconds, std::chrono::system_clock;
  const std::int64_t now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Builds the three dot-separated parts of a token. The last is fixed text, not computed from the
  // other two; the claims carry the expiry in seconds.
  const auto jwt = [](std::int64_t exp_seconds) {
    const std::string header = R"({"alg":"HS256","typ":"JWT"})";
    const std::string claims =
        nlohmann::json{{"iss", "https://id.corp.com"}, {"sub", "alice"}, {"aud", "vossel"},
                       {"exp", static_cast<std::uint64_t>(exp_seconds)}, {"root_domains", {"corp.com"}}}
            .dump();
    return vossel::auth::base64url_encode(vossel::auth::as_bytes(header)) + "." +
           vossel::auth::base64url_encode(vossel::auth::as_bytes(claims)) + ".c2ln";
  };
  // Times are in milliseconds around the present: the first token has an hour left, the others
  // ended 100 seconds ago. The refresh token then decides: one with no end or a day left keeps the
  // identity, one that ended 50 seconds ago does not.
  struct Case {
    const char* what;
    std::int64_t token_expiry_ms;
    bool refresh_token;
    std::int64_t refresh_expires;  // 0: none given
    bool held;
  } cases[] = {
      {"unexpired token", now_ms + 3'600'000, false, 0, true},
      {"expired token, no refresh token", now_ms - 100'000, false, 0, false},
      {"expired token, refresh token without an end", now_ms - 100'000, true, 0, true},
      {"expired token, refresh token not run out", now_ms - 100'000, true, now_ms + 86'400'000, true},
      {"expired token, refresh token run out", now_ms - 100'000, true, now_ms - 50'000, false},
  };
  const std::string issuer = "https://id.corp.com";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The token wants seconds, the table holds milliseconds: 1'700'000'000'000 becomes
    // 1'700'000'000. The lost fraction is below one second, far less than the margins in the
    // cases.
    auto record = vossel::auth::build_identity_record({"corp.com"}, issuer, "alice", jwt(c.token_expiry_ms / 1000));
    ASSERT_TRUE(record) << record.error().display();
    if (c.refresh_token) {
      auto key = vossel::auth::token_encryption_key();
      ASSERT_TRUE(key);
      // The refresh token goes into the record sealed, under the key the library itself supplies,
      // so that a later lookup can open it.
      auto sealed = vossel::auth::seal_token(*key, "refresh-of-alice");
      ASSERT_TRUE(sealed);
      record->refresh_token = *sealed;
      record->refresh_expires = c.refresh_expires;
    }
    // Every case stores under the same issuer and user, so each record has to replace the one
    // before. Were the first case's valid token to remain, the second would wrongly find an
    // identity.
    ASSERT_TRUE(vossel::auth::refresh_and_store_user_token(std::move(*record), issuer, "alice", true));
    // The record names corp.com, which serves this host by the dot rule, so only the expiries can
    // make the result differ.
    const auto held = auth::current_identity_for_remote({}, "vossels://vossel.corp.com/r", 0);
    EXPECT_EQ(held, c.held ? std::optional<std::string>("alice") : std::nullopt);
  }
  // Drops the key cached by this test, so that later ones in the process look up their own.
  vossel::auth::forget_cached_sealing_keys();
}

TEST_F(SignIn, TheCallsNeedNoCurrentDirectory) {
  env.set("VOSSEL_AUTH_PATH", (dir / "auth").string());
  const fs::path before = fs::current_path();
  const fs::path gone = dir / "gone";
  fs::create_directories(gone);
  fs::current_path(gone);
  // Removes the directory the process is standing in, after which asking for the current path
  // fails.
  fs::remove(gone);
  const Ran looked = run([&](VosselEventCallback cb) { return auth::lookup_remote_identities({}, 0, cb); });
  // The address is malformed on purpose: getting the parse error shows the call came as far as
  // reading it, and was not stopped by the missing directory.
  const Ran signed_in = run([&](VosselEventCallback cb) { return auth::sign_in_to_remote({}, "vossels://", cb); });
  // The current directory belongs to the whole process, so it is restored before the checks, and
  // later tests start from one that exists.
  fs::current_path(before);
  EXPECT_EQ(looked.status, 0) << looked.message();
  EXPECT_EQ(signed_in.message(), "parsing remote URL: remote vossels:// is invalid");
}

TEST_F(SignIn, AnAddressThatDoesNotParseLeadsWithTheParseContext) {
  env.set("VOSSEL_AUTH_PATH", (dir / "auth").string());
  const Ran signed_in = run([&](VosselEventCallback cb) { return auth::sign_in_to_remote({}, "vossels://", cb); });
  EXPECT_EQ(signed_in.status, -1) << signed_in.message();
  EXPECT_EQ(signed_in.message(), "parsing remote URL: remote vossels:// is invalid");
  const auto& trace = signed_in.completion().trace;
  // Must stop the test when the trace is empty, since calling back() on an empty one is undefined.
  ASSERT_FALSE(trace.empty());
  // The context is the last trace entry and holds its own text alone, while the message above
  // joins context and cause with a colon.
  EXPECT_EQ(trace.back().message, "parsing remote URL");
}

}  // namespace
}  // namespace vossel::client::test
