// The identity lookup and the choice of the identity that serves a remote.

#include "client_fixture.hpp"
#include "vossel/client/auth.hpp"

namespace vossel::client::test {
namespace {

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
  const auto record = [](std::string identity, std::vector<std::string> remotes, std::uint64_t expiry,
                         std::uint8_t flag = 0) {
    return VosselEvent{auth::kRemoteIdentityEventKind,
                       std::any(auth::VosselRemoteIdentityEvent{std::move(identity), std::move(remotes), expiry, flag, "", ""})};
  };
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
  EXPECT_EQ(auth::pick_identity_for_remote(events, "vossels://a.corp.com/r", 100), "expired");
}

using SignIn = ClientFixture;

TEST_F(SignIn, AnEmptyTokenStoreHoldsNoIdentityAndASignInToAnUnreachableServerIsDisconnected) {
  env.set("VOSSEL_AUTH_PATH", (dir / "auth").string());
  const Ran looked = run([&](VosselEventCallback cb) { return auth::lookup_remote_identities({}, 0, cb); });
  EXPECT_EQ(looked.status, 0) << looked.message();
  EXPECT_EQ(looked.count(auth::kRemoteIdentityEventKind), 0u);
  EXPECT_EQ(auth::current_identity_for_remote({}, "vossels://corp.com/r", 0), std::nullopt);
  // Nothing listens on port 1 of this machine.
  const Ran signed_in =
      run([&](VosselEventCallback cb) { return auth::sign_in_to_remote({}, "vossels://127.0.0.1:1/r", cb); });
  EXPECT_EQ(signed_in.status, 28) << signed_in.message();
  EXPECT_EQ(signed_in.count(auth::kSignInAddressEventKind), 0u);
}

// The two calls address no repository, so a current directory that is gone
// does not fail them.
TEST_F(SignIn, TheCallsNeedNoCurrentDirectory) {
  env.set("VOSSEL_AUTH_PATH", (dir / "auth").string());
  const fs::path before = fs::current_path();
  const fs::path gone = dir / "gone";
  fs::create_directories(gone);
  fs::current_path(gone);
  fs::remove(gone);
  const Ran looked = run([&](VosselEventCallback cb) { return auth::lookup_remote_identities({}, 0, cb); });
  const Ran signed_in = run([&](VosselEventCallback cb) { return auth::sign_in_to_remote({}, "vossels://", cb); });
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
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back().message, "parsing remote URL");
}

}  // namespace
}  // namespace vossel::client::test
