// Authentication schemes, the server's authentication service behind its
// call seam (a local fake service), unsigned identity tokens and the sign-in
// entry's outcome codes, and the coroutine entries.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "auth_test_support.hpp"
#include "vossel/auth/async.hpp"
#include "vossel/auth/auth_schemes.hpp"
#include "vossel/auth/jwt_claims.hpp"
#include "vossel/auth/kvt_auth.hpp"
#include "vossel/auth/sign_in.hpp"
#include "vossel/auth/user_token.hpp"
#include "vossel/base/context_settings.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/testing/inherited_state.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::auth {
namespace {

using nlohmann::json;

// Drives sign-in, token exchange and launcher code against fakes placed at two levels. For the
// gRPC service a fake connector is installed that hands out scripted replies as bytes and records
// the requests, so the flows' own encoding and decoding run. For the steps above that, small flow
// classes are put into the settings and answer directly. The installed connector, the
// authorization cache, environment variables and the working directory are state shared between
// tests, so a test that changes one puts it back or clears it when it is done.
TEST(AuthSchemes, RegistryAndNoAuthentication) {
  auto a = resolve_auth_implementation("zez-auth://auth.example:443");
  auto b = resolve_auth_implementation("https://auth.example");
  auto c = resolve_auth_implementation("http://auth.example");
  ASSERT_TRUE(a && b && c);
  // Pointers are compared: the three schemes lead to one and the same flows object.
  EXPECT_EQ(a->flows, b->flows);
  EXPECT_EQ(b->flows, c->flows);
  // The URL is kept as it was given; its scheme is not rewritten at this step.
  EXPECT_EQ(a->auth_url, "zez-auth://auth.example:443");
  EXPECT_EQ(resolve_auth_implementation("grpc://auth.example").error().display(),
            "no authentication implementation registered for scheme 'grpc' (available: [\"zez-auth\", \"https\", "
            "\"http\"])");
  // The scheme is matched with its case, so HTTPS in capitals is unknown here. Searching backwards
  // from position 0 is a test for a prefix.
  EXPECT_EQ(resolve_auth_implementation("HTTPS://auth.example").error().display().rfind(
                "no authentication implementation registered for scheme 'HTTPS'", 0),
            0u);
  // Without a scheme separator there is nothing to look up, which gives an error of its own and
  // not the list of known schemes.
  EXPECT_EQ(resolve_auth_implementation("auth.example/x").error().display(),
            "invalid auth URL (missing scheme): 'auth.example/x'");
  // The handle for no authentication still carries a flows object, so callers can use it without a
  // null check and get a refusal as the answer.
  AuthHandle none = no_auth_implementation();
  EXPECT_EQ(none.auth_url, "");
  const std::string text = "Operation not supported: No authentication configured on server";
  EXPECT_EQ(none.flows->start_device_authorization("", "").error().display(), text);
  EXPECT_EQ(none.flows->refresh_grant("", "r").error().display(), text);
  EXPECT_EQ(none.flows->exchange_for_resources("", "t", {"x"}).error().display(), text);
}

TEST(KvtAuth, EndpointSchemeAndTls) {
  struct Case {
    const char* url;
    bool uds_socket_set;
    const char* contacted;
    bool tls;
  } cases[] = {
      {"zez-auth://auth.example:8443/p", false, "https://auth.example:8443/p", true},
      {"https://auth.example", false, "https://auth.example", true},
      {"http://LOCALHOST:9000", false, "http://LOCALHOST:9000", false},
      {"http://127.0.0.1:9000", false, "http://127.0.0.1:9000", false},
      {"http://[::1]:9000", false, "http://[::1]:9000", false},
      {"http://auth.example", false, "https://auth.example", true},
      {"auth.example:9000", false, "https://auth.example:9000", true},
      // Through the machine's local socket the service speaks plain http.
      {"zez-auth://auth.example:8443/p", true, "http://auth.example:8443/p", false},
      {"https://auth.example", true, "http://auth.example", false},
      {"http://auth.example", true, "http://auth.example", false},
      {"auth.example:9000", true, "http://auth.example:9000", false},
      {"http://127.0.0.1:9000", true, "http://127.0.0.1:9000", false},
  };
  for (const auto& c : cases) {
    auto e = kvt_auth_endpoint(c.url, c.uds_socket_set);
    ASSERT_TRUE(e) << c.url;
    EXPECT_EQ(e->url, c.contacted) << c.url << " " << c.uds_socket_set;
    EXPECT_EQ(e->tls, c.tls) << c.url << " " << c.uds_socket_set;
  }
}

// The local-socket setting counts only with a value: an empty one leaves the
// authentication service on TLS.
TEST(KvtAuth, AnEmptyLocalSocketSettingIsUnset) {
  EXPECT_EQ(base::uds_socket_setting_value(nullptr), std::nullopt);
  EXPECT_EQ(base::uds_socket_setting_value(""), std::nullopt);
  EXPECT_EQ(base::uds_socket_setting_value("/run/vossel.sock"), std::optional<std::string>("/run/vossel.sock"));

  vossel::testing::EnvGuard env;
  // A variable that is set but empty is a different state from one that is not set, and reads back
  // as an empty string, not as null.
  env.set("VOSSEL_UDS_SOCKET", std::string(""));
  // Called without the second argument, the function takes the socket setting from the
  // environment.
  auto e = kvt_auth_endpoint("https://auth.example.com");
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(e->url, "https://auth.example.com");
  EXPECT_TRUE(e->tls);
}

// A fake morrane_kvt.KvtAuthApi: answers from a script, records the calls.
struct FakeKvtService {
  struct Call {
    std::string method, request;
    RequestMetadata metadata;
  };
  std::vector<Call> calls;
  // Answers are taken from the front, one for each call, so a test queues them in the order in
  // which the flows will call.
  std::vector<std::expected<std::string, GrpcStatus>> answers;

  // The connector and the channels it makes point back at this object without owning it. The fake
  // must therefore outlive its installation, which is why tests put the previous connector back
  // before it goes out of scope.
  KvtAuthConnector connector() {
    // The endpoint is ignored and nothing is contacted, so the tests can use made-up hosts.
    return [this](const KvtAuthEndpoint&) -> std::expected<std::unique_ptr<KvtAuthChannel>, std::string> {
      struct Channel : KvtAuthChannel {
        FakeKvtService* s;
        explicit Channel(FakeKvtService* f) : s(f) {}
        std::expected<std::string, GrpcStatus> unary(std::string_view method, std::string_view request,
                                                     const RequestMetadata& metadata) override {
          s->calls.push_back({std::string(method), std::string(request), metadata});
          // Taking the front of an empty vector is undefined, so an answer must be queued for each
          // call that reaches the channel. The call is recorded first, and error answers leave a
          // record too.
          auto a = s->answers.front();
          s->answers.erase(s->answers.begin());
          return a;
        }
      };
      return std::make_unique<Channel>(this);
    };
  }
};

// Encodes the token message that poll and exchange replies embed: field 1 is the token, 2 the
// expiry in seconds, 3 the user id. Callers wrap the bytes in field 1 of the reply.
std::string user_token_message(const std::string& token, std::int64_t expires_at, const std::string& user) {
  std::string m;
  kvt_wire::put_string(m, 1, token);
  kvt_wire::put_int64(m, 2, expires_at);
  kvt_wire::put_string(m, 3, user);
  kvt_wire::put_string(m, 4, "User " + user);
  return m;
}

TEST(KvtAuth, BrowserSessionAndExchangesThroughFakeService) {
  FakeKvtService fake;
  auto previous = install_kvt_auth_connector(fake.connector());
  KvtAuthFlows flows;
  std::string start;
  kvt_wire::put_string(start, 1, "session-1");
  kvt_wire::put_string(start, 2, "https://auth.example/login/session-1");
  std::string approved;
  kvt_wire::put_message(approved, 1, user_token_message("tok", -5, "ann"));
  std::string exchanged;
  kvt_wire::put_message(exchanged, 1, user_token_message("res", 5, ""));
  // In call order: the session start, an empty reply, the approved token, the exchanged token, and
  // an error status for the last call.
  fake.answers = {start, std::string(), approved, exchanged, std::unexpected(GrpcStatus{12, "nope", ""})};

  auto session = flows.start_device_authorization("zez-auth://auth.example", "state-1");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->device_code, "session-1");
  EXPECT_EQ(session->verification_uri, "https://auth.example/login/session-1");
  // The reply holds a code and a URL but no times, so the interval of 5 and the lifetime of 150
  // seconds are supplied by the flows.
  EXPECT_EQ(session->interval_seconds, 5u);
  EXPECT_EQ(session->expires_in_seconds, 150u);
  // An empty byte string is a valid message with no fields set; having no token in it means the
  // user has not approved yet.
  EXPECT_TRUE(std::holds_alternative<DevicePending>(*flows.poll_device_token("zez-auth://auth.example", "state-1", "session-1")));
  auto token = flows.poll_device_token("zez-auth://auth.example", "state-1", "session-1");
  ASSERT_TRUE(token);
  const auto& granted = std::get<GrantedToken>(*token);
  EXPECT_EQ(granted.access_token, "tok");
  EXPECT_EQ(granted.user_id, "ann");
  // The reply's expiry is -5 seconds. It becomes 0 and does not wrap round to a huge unsigned time
  // far in the future.
  EXPECT_EQ(granted.expiry_ms, 0u);
  PartitionId id{};
  // Setting the last of the 16 bytes to 0xab shows the byte order in the resource id below: 30
  // zeros, then ab, after the prefix kvt-.
  id[15] = 0xab;
  auto resource = flows.exchange_for_partition("zez-auth://auth.example", "login-tok", id);
  ASSERT_TRUE(resource);
  EXPECT_EQ(resource->token, "res");
  // Seconds on the wire become milliseconds in the result: 5 gives 5000.
  EXPECT_EQ(resource->expiry_ms, 5000u);
  EXPECT_EQ(fake.calls[0].method, "/morrane_kvt.KvtAuthApi/StartAuthSession");
  // The recorded request is parsed again with the field numbers the server would use, so the
  // encoding is checked without comparing raw bytes.
  auto poll_fields = kvt_wire::parse(fake.calls[1].request, "GetAuthSessionRequest", {{1, "session_code"}, {2, "client_state"}}, {});
  EXPECT_EQ(poll_fields->bytes.find(2)->second, "state-1");
  auto sent = kvt_wire::parse(fake.calls[3].request, "ExchangeUserTokenForMultiresourceTokenRequest", {{1, "resource_ids"}}, {});
  ASSERT_EQ(sent->bytes.count(1), 1u);
  EXPECT_EQ(sent->bytes.find(1)->second, "kvt-000000000000000000000000000000ab");
  // The login token travels in the call's metadata as a bearer value, while the request itself
  // names the resource.
  EXPECT_EQ(fake.calls[3].metadata.at("authorization"), "Bearer login-tok");
  // gRPC status 12 is UNIMPLEMENTED; it shows as an unsupported operation with the server's
  // message behind it.
  EXPECT_EQ(flows.exchange_token("zez-auth://auth.example", "t", "type").error().display(), "Operation not supported: nope");

  // The five scripted answers are used up by now. The calls that follow must be refused on the
  // client side, which the unchanged count confirms at the end.
  const std::size_t before = fake.calls.size();
  // A single empty id refuses the whole list; the valid one beside it is not sent on its own.
  EXPECT_EQ(flows.exchange_for_resources("zez-auth://auth.example", "t", {"a", ""}).error().display(),
            "a custom resource exchange needs at least one non-empty resource ID");
  EXPECT_EQ(flows.exchange_for_resources("zez-auth://auth.example", "t\nx", {"a"}).error().display().rfind("invalid metadata value: ", 0), 0u);
  EXPECT_EQ(flows.refresh_grant("zez-auth://auth.example", "r").error().display(), "Operation not supported: refresh_authentication");
  EXPECT_EQ(flows.client_credentials_grant("zez-auth://auth.example", "i", "s").error().display(),
            "Operation not supported: client credentials login against the gRPC auth service");
  EXPECT_EQ(flows.revoke_token("zez-auth://auth.example", "t").error().display(),
            "Operation not supported: token revocation at the gRPC auth service");
  EXPECT_EQ(fake.calls.size(), before);
  std::string wrong;
  kvt_wire::put_int64(wrong, 1, 3);  // session_code as a varint
  fake.answers = {wrong};
  // A known field with the wrong wire type makes the decode fail and is named, unlike an unknown
  // field, which is skipped.
  EXPECT_EQ(flows.start_device_authorization("zez-auth://auth.example", "s").error().display(),
            "failed to decode StartAuthSessionResponse.session_code");
  // The fake goes out of use here; the flows look up the connector at call time, so the same
  // object now meets the previous one.
  install_kvt_auth_connector(previous);
  // The text is fixed only where no connector was installed before. Otherwise it depends on that
  // connector, and the same call is asked again for comparison.
  EXPECT_EQ(flows.start_device_authorization("zez-auth://auth.example", "s").error().display(),
            previous ? flows.start_device_authorization("zez-auth://auth.example", "s").error().display()
                     : "failed to connect to auth endpoint: no gRPC transport");
}

// A bearer value that gRPC metadata cannot carry fails here, before the
// connect, not later as a refusal that looks like the server's.
TEST(KvtAuth, ALoginTokenThatIsNotPrintableAsciiFailsBeforeTheCall) {
  FakeKvtService fake;
  auto previous = install_kvt_auth_connector(fake.connector());
  KvtAuthFlows flows;
  std::string exchanged;
  kvt_wire::put_message(exchanged, 1, user_token_message("res", 5, ""));
  // One token for each kind of refused byte: a control character, DEL (0x7f), and bytes above
  // ASCII.
  for (const std::string& token : {std::string("t\nx"), std::string("t\x7fx"), std::string("t\xc3\xa9")}) {
    // No call is expected, yet an answer is queued, so that a call made by mistake shows up in the
    // checks below and does not read from an empty script.
    fake.answers = {exchanged};
    auto failed = flows.exchange_for_resources("zez-auth://auth.example", token, {"a"});
    ASSERT_FALSE(failed) << token;
    EXPECT_TRUE(failed.error().display().starts_with("invalid metadata value: ")) << failed.error().display();
    EXPECT_TRUE(fake.calls.empty()) << token;
  }
  fake.answers = {exchanged};
  // The space (0x20) and the tilde (0x7e) are the two ends of the printable range, and both must
  // pass.
  ASSERT_TRUE(flows.exchange_for_resources("zez-auth://auth.example", "t~ x", {"a"}));
  install_kvt_auth_connector(previous);
}

// Fields the client does not know are skipped whatever their encoding,
// groups included; a group that is not closed is a broken answer.
TEST(KvtAuth, UnknownGroupFieldsAreSkipped) {
  FakeKvtService fake;
  auto previous = install_kvt_auth_connector(fake.connector());
  KvtAuthFlows flows;
  // Field 9 as a group holding a nested group 10 {1: 1} and {2: "x"}.
  std::string answer("\x4b\x53\x08\x01\x54\x12\x01x\x4c", 9);
  // The known fields come after the group, so they are found only if the parser resumes exactly
  // behind the group's closing tag.
  kvt_wire::put_string(answer, 1, "session-1");
  kvt_wire::put_string(answer, 2, "https://auth.example/login");
  fake.answers = {answer};
  auto started = flows.start_device_authorization("zez-auth://auth.example", "state-1");
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->device_code, "session-1");
  EXPECT_EQ(started->verification_uri, "https://auth.example/login");
  // A tag is the field number times 8 plus the wire type, where 3 opens a group and 4 closes it.
  // Group 9 opens with 9*8+3 = 0x4b and closes with 0x4c. The first input ends with its group
  // still open; the second closes group 10 (0x54) while 9 is open.
  for (const std::string& broken : {std::string("\x4b\x08\x01", 3), std::string("\x4b\x54", 2)}) {
    fake.answers = {broken};
    auto failed = flows.start_device_authorization("zez-auth://auth.example", "state-1");
    ASSERT_FALSE(failed);
    // The parser has no name for such a field, so a placeholder takes the place of the field name
    // in the error.
    EXPECT_EQ(failed.error().display(), "failed to decode StartAuthSessionResponse.(unknown)");
  }
  install_kvt_auth_connector(previous);
}

// Text fields of the answers are checked as UTF-8: a user id or token that is
// not text must not reach the token map.
TEST(KvtAuth, AnswersWithTextFieldsThatAreNotUtf8FailNamingTheField) {
  FakeKvtService fake;
  auto previous = install_kvt_auth_connector(fake.connector());
  KvtAuthFlows flows;
  // UserToken{user_token "t", user_id FF FE} inside a GetAuthSessionResponse.
  fake.answers = {std::string("\x0a\x07\x0a\x01t\x1a\x02\xff\xfe", 9)};
  auto polled = flows.poll_device_token("zez-auth://auth.example", "state-1", "session-1");
  ASSERT_FALSE(polled.has_value());
  // The error names the embedded message and its field, not the reply around it. The bytes FF and
  // FE do not occur in UTF-8 at all.
  EXPECT_EQ(polled.error().display(), "failed to decode UserToken.user_id: invalid UTF-8");
  // StartAuthSessionResponse{session_code "s", login_url C3 28}.
  fake.answers = {std::string("\x0a\x01s\x12\x02\xc3\x28", 7)};
  auto started = flows.start_device_authorization("zez-auth://auth.example", "state-1");
  ASSERT_FALSE(started.has_value());
  // C3 opens a two-byte character, but 28 is not a continuation byte, so the sequence is broken in
  // the middle.
  EXPECT_EQ(started.error().display(), "failed to decode StartAuthSessionResponse.login_url: invalid UTF-8");
  install_kvt_auth_connector(previous);
}

// An embedded message sent in parts is one message: the later parts merge
// into the earlier ones, they do not replace them.
TEST(KvtAuth, AUserTokenSentInPartsMergesIntoOne) {
  FakeKvtService fake;
  auto previous = install_kvt_auth_connector(fake.connector());
  KvtAuthFlows flows;
  // The parts share no field: the token and expiry are in the first, the user id in the second. If
  // the second replaced the first, the token would be lost.
  std::string first, second;
  kvt_wire::put_string(first, 1, "tok");
  kvt_wire::put_int64(first, 2, 7);
  kvt_wire::put_string(second, 3, "ann");
  std::string answer;
  kvt_wire::put_message(answer, 1, first);
  kvt_wire::put_message(answer, 1, second);
  // The same bytes are queued twice because the poll and the resource exchange each decode a reply
  // that embeds a token, and both must merge.
  fake.answers = {answer, answer};
  auto polled = flows.poll_device_token("zez-auth://auth.example", "state-1", "session-1");
  ASSERT_TRUE(polled) << polled.error().display();
  const auto& granted = std::get<GrantedToken>(*polled);
  EXPECT_EQ(granted.access_token, "tok");
  EXPECT_EQ(granted.user_id, "ann");
  EXPECT_EQ(granted.expiry_ms, 7000u);
  auto resource = flows.exchange_for_resources("zez-auth://auth.example", "login-tok", {"a"});
  ASSERT_TRUE(resource) << resource.error().display();
  EXPECT_EQ(resource->token, "tok");
  EXPECT_EQ(resource->expiry_ms, 7000u);
  install_kvt_auth_connector(previous);
}

// The status code picks the error. Code 13 keeps the plain status text. Code 9 is a rejection by
// the remote, unless its details are 48 bytes long: then they are an address, shown as 32 bytes in
// 64 hex digits, a hyphen, and 16 bytes in 32 hex digits. Code 7 becomes the refusal for a
// repository, even with an empty message.
TEST(KvtAuth, FailedCallsTakeTheTransportsStatusMapping) {
  FakeKvtService fake;
  auto previous = install_kvt_auth_connector(fake.connector());
  KvtAuthFlows flows;
  struct Case {
    int code;
    const char* message;
    std::string details;
    std::string display;
  } cases[] = {
      {13, "boom", "", "status: INTERNAL, message: \"boom\""},
      {9, "x", "", "remote rejected the request: status: FAILED_PRECONDITION, message: \"x\""},
      {9, "x", std::string(48, '\0'), "Address not found: " + std::string(64, '0') + "-" + std::string(32, '0')},
      {7, "", "", "Not authorized to access repository"},
  };
  for (const auto& c : cases) {
    // Each case makes one call, so the script is set anew with a single status before it.
    fake.answers = {std::unexpected(GrpcStatus{c.code, c.message, c.details})};
    auto failed = flows.start_device_authorization("zez-auth://auth.example", "s");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), c.display) << c.code;
  }
  // A refusal without a message gains no frame of its own.
  fake.answers = {std::unexpected(GrpcStatus{16, "", ""})};
  EXPECT_EQ(flows.start_device_authorization("zez-auth://auth.example", "s").error().trace().locations.size(), 1u);
  install_kvt_auth_connector(previous);
}

TEST(RequestCredentials, UnsignedIdentityTokenOnlyForServersWithoutAuthentication) {
  // The identity token is made when the authentication URL is empty and a user is named; the
  // refusals below change one of these conditions at a time.
  auto made = make_unsigned_identity_token("", "ann", "", "");
  ASSERT_TRUE(made);
  // One token fills both roles, so either of the two can be taken apart below.
  EXPECT_EQ(made->authentication_token, made->authorization_token);
  EXPECT_EQ(made->identity, "ann");
  const std::string& t = made->authentication_token;
  // A JWT has three parts joined by dots. The parts are base64url text, which has no dot, so the
  // first and the last dot mark the borders.
  const auto dot1 = t.find('.'), dot2 = t.rfind('.');
  EXPECT_EQ(*base64url_decode(t.substr(0, dot1)), (std::vector<std::uint8_t>{as_bytes(R"({"typ":"JWT","alg":"HS256"})").begin(), as_bytes(R"({"typ":"JWT","alg":"HS256"})").end()}));
  auto claims_bytes = *base64url_decode(t.substr(dot1 + 1, dot2 - dot1 - 1));
  json claims = json::parse(claims_bytes);
  EXPECT_EQ(claims["iss"], "vossel-unsigned-identity");
  EXPECT_EQ(claims["aud"], json::array({"vossel-unsigned-identity"}));
  EXPECT_EQ(claims["sub"], "ann");
  EXPECT_EQ(claims["preferred_username"], "ann");
  // The expiry does not fit in 32 bits, hence the 64-bit literal.
  EXPECT_EQ(claims["exp"], 32503680000LL);
  // HS256 gives a 32-byte code, so the last part has the length that the header's algorithm calls
  // for.
  EXPECT_EQ(base64url_decode(t.substr(dot2 + 1))->size(), 32u);
  // No token is made without a user name, with an authentication URL set, or when the last
  // argument is not empty.
  EXPECT_FALSE(make_unsigned_identity_token("", "", "", ""));
  EXPECT_FALSE(make_unsigned_identity_token("https://auth.example", "ann", "", ""));
  EXPECT_FALSE(make_unsigned_identity_token("", "ann", "", "access"));
  // The general credentials step must reach the same token by itself when the settings have an
  // empty URL.
  auto via_step = request_credentials(PartitionId{}, "h", "ann", "", "", AuthSettings{"", no_auth_implementation().flows});
  EXPECT_EQ(via_step.identity, "ann");
  // The position of the first dot is reused from the token above, which works because both tokens
  // have the same header; the last dot is searched again.
  EXPECT_EQ(json::parse(*base64url_decode(via_step.authentication_token.substr(dot1 + 1, via_step.authentication_token.rfind('.') - dot1 - 1)))["sub"], "ann");
}

// The code follows the kind of error. Kinds with a row in the table keep their code and fixed
// text. A plain message gets -1 and shows its contexts in front, as in "polling auth session:
// inner". Other engine errors get 80 and show contexts added before the conversion, but not those
// added after it: "reading the key" appears and "storing user token" does not.
TEST(SignInEntry, OutcomeCodesByKind) {
  struct Case {
    TransportError error;
    std::int32_t code;
    std::string message;
  } cases[] = {
      {disconnected(), 28, "Disconnected from server"},
      {TransportError::make(error_set::SlowDown{}), 31, "Store overloaded, slow down"},
      {TransportError::make(error_set::Maintenance{}), 30, "Server is in maintenance mode"},
      {not_authenticated(), 16, "Not authenticated"},
      {not_authorized(), 17, "Not authorized to access repository"},
      {TransportError::make(error_set::NotFound{}), 79, "Not found"},
      {TransportError::make(error_set::NoRemote{}), 111, "No remote configured"},
      {not_supported("x"), 9, "Operation not supported: x"},
      {TransportError::make(error_set::Oversized{"token map"}), 118, "Oversized: token map"},
      {TransportError(no_token_stored()), 18, "No token stored"},
      {transport_message("plain"), -1, "plain"},
      {std::move(transport_message("inner")).context("polling auth session"), -1, "polling auth session: inner"},
      // Engine errors show their own text, not the contexts added after them.
      {std::move(from_engine_error(std::move(store_message("key store locked")).context("reading the key")))
           .context("storing user token"),
       80, "reading the key: key store locked"},
      {std::move(from_engine_error(TokenStoreError::io(std::make_error_code(std::errc::no_space_on_device),
                                                       "writing the token map")))
           .context("storing user token"),
       80, "writing the token map: " + std::make_error_code(std::errc::no_space_on_device).message() +
               " (os error " + std::to_string(ENOSPC) + ")"},
      {std::move(from_engine_error(error_set::VosselErrorKind::make(error_set::FileNotFound{"tokens.json"})))
           .context("storing user token"),
       80, "file not found: tokens.json"},
      // Kinds of the table stay their own rows when they come from the store.
      {std::move(from_engine_error(no_token_stored())).context("storing user token"), 18, "No token stored"},
      {std::move(from_engine_error(TokenStoreError::make(error_set::NotAuthenticated{}))).context("storing user token"),
       16, "Not authenticated"},
      {std::move(from_engine_error(TokenStoreError::make(error_set::Disconnected{}))).context("storing user token"),
       28, "Disconnected from server"},
  };
  for (const auto& c : cases) {
    // Whatever the kind, the outcome must carry a trace, so contexts left out of the message can
    // still be looked up.
    auto outcome = sign_in_outcome(c.error);
    EXPECT_EQ(outcome.code, c.code) << c.message;
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_FALSE(outcome.trace.empty());
  }
  auto frames = sign_in_outcome(std::move(transport_message("inner")).context("polling auth session")).trace;
  // One frame is from where the error was made and one from the added context, innermost first.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].context, "polling auth session");

  // A traced error whose frames carry no text: the inner message alone.
  TransportError bare = TransportError::internal(error_set::make_message_error("session closed"));
  // Adds a second place without a text, so the trace grows to two frames while the message stays
  // as it was.
  bare.push_frame(error_set::Location::here());
  auto bare_outcome = sign_in_outcome(bare);
  EXPECT_EQ(bare_outcome.code, -1);
  EXPECT_EQ(bare_outcome.message, "session closed");
  ASSERT_EQ(bare_outcome.trace.size(), 2u);
  EXPECT_EQ(bare_outcome.trace[0].context, "");

  // The engine error's own frames come first in the trace, then the sign-in's.
  auto engine = sign_in_outcome(
      std::move(from_engine_error(std::move(store_message("locked")).context("reading the key"))).context("storing user token"));
  // Three frames: where the store's error was made, the context it got there, and the context
  // added after the conversion.
  ASSERT_EQ(engine.trace.size(), 3u);
  EXPECT_EQ(engine.trace[0].context, "");
  EXPECT_EQ(engine.trace[1].context, "reading the key");
  EXPECT_EQ(engine.trace[2].context, "storing user token");
}

// Flows whose every call fails with one transport error; the fakes below
// override only the calls they answer.
class FailingFlows : public OidcFlows {
 public:
  // The error is kept and copied into each answer, so one object can fail any number of calls in
  // the same way.
  explicit FailingFlows(TransportError e) : error_(std::move(e)) {}
  TransportResult<DeviceAuthorization> start_device_authorization(std::string_view, std::string_view) override {
    return std::unexpected(error_);
  }
  TransportResult<DeviceTokenPoll> poll_device_token(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(error_);
  }
  TransportResult<GrantedToken> exchange_token(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(error_);
  }
  TransportResult<GrantedToken> client_credentials_grant(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(error_);
  }
  TransportResult<GrantedToken> refresh_grant(std::string_view, std::string_view) override {
    return std::unexpected(error_);
  }
  TransportResult<void> revoke_token(std::string_view, std::string_view) override { return std::unexpected(error_); }
  TransportResult<ResourceToken> exchange_for_partition(std::string_view, std::string_view, const PartitionId&) override {
    return std::unexpected(error_);
  }
  TransportResult<ResourceToken> exchange_for_resources(std::string_view, std::string_view,
                                                        const std::vector<std::string>&) override {
    return std::unexpected(error_);
  }

 private:
  TransportError error_;
};

TEST(SignInEntry, ServerInMaintenance) {
  // The capture starts before the sign-in, since it has to be in place when the line is logged.
  vossel::testing::LogCapture log(base::kLogInfo, "vossel_revision::relay");
  SignInRequest request;
  request.settings = AuthSettings{"https://auth.example",
                                  std::make_shared<FailingFlows>(TransportError::make(error_set::Maintenance{}))};
  request.no_browser = true;
  // The very first call to the flows fails, so the sign-in ends with that error before there is a
  // session to poll.
  auto outcome = sign_in_entry(request);
  EXPECT_EQ(outcome.code, 30);
  EXPECT_EQ(outcome.message, "Server is in maintenance mode");
  EXPECT_FALSE(outcome.trace.empty());
  EXPECT_TRUE(log.contains("Server is in maintenance mode"));
}

// An exchange that grants the given repository token.
class GrantingFlows final : public FailingFlows {
 public:
  // The base gets a disconnected error, so a call other than the partition exchange ends in a
  // visible failure.
  explicit GrantingFlows(std::string token) : FailingFlows(disconnected()), token_(std::move(token)) {}
  TransportResult<ResourceToken> exchange_for_partition(std::string_view, std::string_view, const PartitionId&) override {
    return ResourceToken{token_, {}, 0};
  }

 private:
  std::string token_;
};

TEST(RepositoryTokenExchange, AGrantedTokenForOtherDomainsIsRefusedWithTheReason) {
  // An authorization cached by an earlier test could answer in place of the exchange, so the cache
  // is emptied first, and again at the end for the tests that follow.
  clear_authorization_cache();
  vossel::testing::LogCapture log(base::kLogError, kExchangeTarget);
  // The granted token names other.example in its root domains, while the request below is for
  // repo.example.
  const AuthSettings settings{"https://auth.example",
                              std::make_shared<GrantingFlows>(testing::make_jwt({{"root_domains", {"other.example"}}}))};
  PartitionId repo{};
  repo[0] = 0x07;
  // The exchange itself succeeds. The refusal comes from checking the granted token against the
  // remote's domain before it is handed to the caller.
  auto refused = exchange_for_repository_token("repo.example", settings, "alice", testing::make_jwt(), "", repo);
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().is<error_set::Internal>());
  EXPECT_EQ(refused.error().display(),
            "The token is not suitable for what you intend to do: JWT does not specify remote domain 'repo.example'");
  EXPECT_TRUE(log.contains("JWT does not specify remote domain 'repo.example'"));
  clear_authorization_cache();
}

class LoginTokenRefresh : public testing::StoreFixture {};

TEST_F(LoginTokenRefresh, AnExpiredTokenWithoutARefreshTokenIsNotAuthenticatedWithTheStoresHistory) {
  const AuthSettings settings{"https://auth.example", std::make_shared<FailingFlows>(disconnected())};
  // The expiry lies an hour in the past, so the token counts as expired whatever small clock
  // tolerance may apply.
  const std::string expired = testing::make_jwt({{"exp", testing::now_seconds() - 3600}});
  auto refused = ensure_fresh_login_token(expired, settings, "alice", "auth.example");
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().is<error_set::NotAuthenticated>());
  // The message stays short; the reason is found in the trace, in the last frame's context.
  EXPECT_EQ(refused.error().display(), "Not authenticated");
  const auto& frames = refused.error().trace().locations;
  ASSERT_EQ(frames.size(), 2u);
  // The first frame is where the store found no token, not the exchange.
  EXPECT_TRUE(std::string_view(frames.front().file).ends_with("user_token.cpp")) << frames.front().file;
  ASSERT_TRUE(frames.back().context);
  EXPECT_EQ(*frames.back().context, "the login token has expired and there is no refresh token");
}

// A refresh grant that ends abnormally instead of answering.
class ThrowingRefreshFlows final : public FailingFlows {
 public:
  // Calls other than the refresh return a disconnected error, so the abnormal end below can come
  // from nowhere but the refresh.
  ThrowingRefreshFlows() : FailingFlows(disconnected()) {}
  TransportResult<GrantedToken> refresh_grant(std::string_view, std::string_view) override {
    throw std::runtime_error("grant ended abnormally");
  }
};

TEST_F(LoginTokenRefresh, ARefreshThatEndsWithoutAnAnswerIsAnError) {
  const std::string url = "https://auth.example";
  const std::string expired = testing::make_jwt({{"exp", testing::now_seconds() - 3600}});
  // The refresh is tried only if the store holds a refresh token for this user, so a full record
  // has to be built and stored first. Without it the call would end as not authenticated, like the
  // test above.
  auto record = build_identity_record({}, url, "alice", expired);
  ASSERT_TRUE(record) << record.error().display();
  auto key = token_encryption_key();
  ASSERT_TRUE(key) << key.error().display();
  // The record holds the refresh token sealed with the store's key, so it is encrypted here just
  // as the reader expects to open it.
  record->refresh_token = *seal_token(*key, "refresh-1");
  ASSERT_TRUE(refresh_and_store_user_token(std::move(*record), url, "alice", true));
  const AuthSettings settings{url, std::make_shared<ThrowingRefreshFlows>()};
  auto ended = ensure_fresh_login_token(expired, settings, "alice", "auth.example");
  ASSERT_FALSE(ended.has_value());
  // The exception does not reach the caller. It becomes an internal error with a fixed text, and
  // the thrown text is not part of that message.
  ASSERT_TRUE(ended.error().is<error_set::Internal>());
  EXPECT_EQ(ended.error().display(), "The token refresh task ended without an answer");
}

// A session of one second whose poll hangs until its caller's deadline.
class HangingPollFlows final : public FailingFlows {
 public:
  HangingPollFlows() : FailingFlows(disconnected()) {}
  // Empty until a poll has run; the test reads it after the sign-in has returned.
  std::optional<std::chrono::steady_clock::time_point> seen_deadline;
  TransportResult<DeviceAuthorization> start_device_authorization(std::string_view, std::string_view) override {
    return DeviceAuthorization{"device", "", "https://auth.example/verify", 1, 1};
  }
  TransportResult<DeviceTokenPoll> poll_device_token(std::string_view, std::string_view, std::string_view) override {
    seen_deadline = flow_call_deadline();
    // Without a deadline there is nothing to sleep until. Returning another message makes the test
    // fail quickly, where it could otherwise hang.
    if (!seen_deadline) return std::unexpected(transport_message("no deadline"));
    std::this_thread::sleep_until(*seen_deadline);
    return std::unexpected(disconnected());
  }
};

TEST(SignInEntry, PollCutOffAtTheSessionsEnd) {
  auto flows = std::make_shared<HangingPollFlows>();
  SignInRequest request;
  request.settings = AuthSettings{"https://auth.example", flows};
  request.no_browser = true;
  // Taken before the session starts, so the deadline must lie after it. The upper bound is the
  // session's one second plus 100 ms for the time the start takes.
  const auto before = std::chrono::steady_clock::now();
  auto outcome = sign_in_entry(request);
  ASSERT_TRUE(flows->seen_deadline);
  EXPECT_GT(*flows->seen_deadline, before);
  EXPECT_LE(*flows->seen_deadline, before + std::chrono::seconds(1) + std::chrono::milliseconds(100));
  EXPECT_EQ(outcome.code, -1);
  // The poll itself returned a disconnected error, but the session was over by then, and the
  // expiry is what the user is told.
  EXPECT_EQ(outcome.message, "Login session expired before it was approved");
  EXPECT_FALSE(flow_call_deadline());  // only around the poll
}

// A session of a few seconds that stays pending at every poll.
class PendingFlows final : public FailingFlows {
 public:
  PendingFlows() : FailingFlows(disconnected()) {}
  // Atomic, so the count holds whichever thread the sign-in polls from.
  std::atomic<int> polls{0};
  TransportResult<DeviceAuthorization> start_device_authorization(std::string_view, std::string_view) override {
    // With an interval of one second and a lifetime of three there is room for more polls; a count
    // of one therefore shows that the cancel ended the sign-in.
    return DeviceAuthorization{"device", "", "https://auth.example/verify", 1, 3};
  }
  TransportResult<DeviceTokenPoll> poll_device_token(std::string_view, std::string_view, std::string_view) override {
    ++polls;
    return DevicePending{};
  }
};

TEST(SignInEntry, ACancelEndsTheSignInAtItsWaitBetweenPolls) {
  auto flows = std::make_shared<PendingFlows>();
  base::CancelSource cancel;
  SignInRequest request;
  request.settings = AuthSettings{"https://auth.example", flows};
  request.no_browser = true;
  request.cancel = cancel.token();
  // The user gives up once the first wait is announced.
  request.on_event = [&](const SignInEvent& e) {
    if (e.kind == SignInEvent::Kind::Pending) cancel.cancel();
  };
  const auto outcome = sign_in_entry(request);
  EXPECT_EQ(outcome.code, -1);
  EXPECT_EQ(outcome.message, "Login was cancelled");
  EXPECT_EQ(flows->polls.load(), 1);
}

// The scheme is compared without regard to case, and loopback covers other 127.x addresses such as
// 127.4.5.6. A host that merely begins like one, 127.0.0.1.evil, is an ordinary name and is
// refused. So are an address without a host, one with a character before the scheme, and an empty
// one.
TEST(LoginUrl, OnlyHttpsOrHttpToALoopbackHostMayBeOpened) {
  const std::pair<const char*, bool> cases[] = {
      {"https://idp.example/device", true},  {"HTTPS://idp.example/x", true}, {"http://127.0.0.1:8080/x", true},
      {"http://127.4.5.6/x", true},          {"http://localhost/x", true},    {"http://[::1]:9/x", true},
      {"http://idp.example/x", false},       {"http://127.0.0.1.evil/x", false}, {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},        {"vossel-open://run?x=1", false},   {"-https://x", false},
      {"", false},                           {"https://", false},
  };
  // The function returns the reason for a refusal, so no value means the URL may be opened; hence
  // the negation.
  for (const auto& [url, allowed] : cases) EXPECT_EQ(!login_url_refusal(url), allowed) << url;
  EXPECT_EQ(login_url_refusal("file:///etc/passwd").value_or(""),
            "Refusing to open a login URL with the scheme \"file\": only https, or http to a loopback address, is opened");
  // For http the scheme is allowed in principle and the host is what fails, but the text still
  // names the scheme.
  EXPECT_NE(login_url_refusal("http://idp.example/x").value_or("").find("\"http\""), std::string::npos);
}

// A session whose verification address is the server's choice; its polls fail.
class AddressFlows final : public FailingFlows {
 public:
  // The address is handed on unchanged, which lets a test play a server that sends any URL it
  // likes.
  explicit AddressFlows(std::string address) : FailingFlows(disconnected()), address_(std::move(address)) {}
  TransportResult<DeviceAuthorization> start_device_authorization(std::string_view, std::string_view) override {
    return DeviceAuthorization{"device", "", address_, 1, 600};
  }
  TransportResult<DeviceTokenPoll> poll_device_token(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(disconnected());
  }

 private:
  std::string address_;
};

TEST(SignInEntry, ALoginAddressOfAnotherSchemeIsNeverHandedToTheLauncher) {
  struct Case {
    std::string address;
    bool opened;
    std::string message;
  } cases[] = {
      {"https://auth.example/verify", true, "Disconnected from server"},
      {"file:///home/user/.bashrc", false,
       "opening authentication URL: Refusing to open a login URL with the scheme \"file\": only https, or http to a "
       "loopback address, is opened"},
      {"http://auth.example/verify", false,
       "opening authentication URL: Refusing to open a login URL with the scheme \"http\" to a host that is not a "
       "loopback address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::vector<std::string> launched;
    SignInRequest request;
    request.settings = AuthSettings{"https://auth.example", std::make_shared<AddressFlows>(c.address)};
    // Stands in for the launcher and notes what it is given, so the test can tell an address that
    // was opened from one refused beforehand.
    request.open_browser = [&](const std::string& url) -> std::expected<void, std::string> {
      launched.push_back(url);
      return {};
    };
    // The wait between polls returns at once, so the test spends no real seconds.
    request.wait = [](std::chrono::seconds) {};
    const auto outcome = sign_in_entry(request);
    // A refused address must leave the list empty: the check comes before the launcher is called,
    // not after.
    EXPECT_EQ(launched, c.opened ? std::vector<std::string>{c.address} : std::vector<std::string>{});
    // For the accepted address the sign-in goes on to its poll, whose error is the message. For
    // the others it ends at the opening step.
    EXPECT_EQ(outcome.message, c.message);
  }
}

// The system launcher found first on PATH is a script that ends with `code`.
TEST(SignInEntry, ALauncherThatFailsEndsTheSignInWithItsExitStatus) {
  vossel::testing::TempDir tmp;
  vossel::testing::EnvGuard env;
  // The search path holds just the temporary folder, so a launcher installed on the machine cannot
  // be started by the test.
  env.set("PATH", tmp.path().string());
  const auto launcher_exits_with = [&](int code) {
    const auto script = tmp.path() / "xdg-open";
    // The stream is a temporary and closes at the end of the statement. This matters because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(script) << "#!/bin/sh\nexit " << code << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  };
  launcher_exits_with(0);
  EXPECT_TRUE(open_with_system_launcher("https://auth.example/verify").has_value());
  launcher_exits_with(3);
  const auto failed = open_with_system_launcher("https://auth.example/verify");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Launcher xdg-open failed with exit status: 3");
  SignInRequest request;
  request.settings = AuthSettings{"https://auth.example", std::make_shared<AddressFlows>("https://auth.example/verify")};
  // No browser function is set in the request, so the sign-in uses the system launcher, which
  // still ends with status 3 from above.
  const auto outcome = sign_in_entry(request);
  EXPECT_EQ(outcome.code, -1);
  // The launcher's text is kept and the sign-in puts the step in front of it.
  EXPECT_EQ(outcome.message, "opening authentication URL: Launcher xdg-open failed with exit status: 3");
}

// Empty and relative PATH entries name folders of wherever the program runs:
// a launcher planted there never runs, and none elsewhere is named as missing.
TEST(SignInEntry, TheLauncherIsFoundOnAbsolutePathEntriesOnly) {
  vossel::testing::TempDir tmp;
  const auto marker = tmp.path() / "planted-ran";
  // One script lies in the folder that will be the working directory, for the entries "." and
  // empty, and one in its bin folder, for the relative entry "bin".
  for (const auto& planted : {tmp.path() / "work" / "xdg-open", tmp.path() / "work" / "bin" / "xdg-open"}) {
    std::filesystem::create_directories(planted.parent_path());
    std::ofstream(planted) << "#!/bin/sh\ntouch '" << marker.native() << "'\n";
    std::filesystem::permissions(planted, std::filesystem::perms::owner_all);
  }
  const auto good = tmp.path() / "good";
  std::filesystem::create_directories(good);
  std::ofstream(good / "xdg-open") << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(good / "xdg-open", std::filesystem::perms::owner_all);
  // The working directory belongs to the whole process, so it is remembered here and restored
  // after the loop.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path() / "work");
  const std::string missing = "Launcher xdg-open was not found on PATH";
  // A case without an error means the launcher was found. In the last two, the search must pass
  // over the relative or empty entries and go on to the absolute folder behind them; "bin::" holds
  // one of each.
  const struct {
    std::string path;
    std::optional<std::string> error;
  } cases[] = {{".", missing}, {"", missing}, {":", missing}, {"bin", missing}, {".:" + good.native(), std::nullopt},
               {"bin::" + good.native(), std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Made anew on each pass, so the original search path is back before the next case sets its
    // own.
    vossel::testing::EnvGuard env;
    env.set("PATH", c.path);
    const auto opened = open_with_system_launcher("https://auth.example/verify");
    EXPECT_EQ(opened ? std::nullopt : std::optional(opened.error()), c.error);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  std::filesystem::current_path(cwd);
}

// The browser the launcher starts outlives the program: it must not keep the
// program's locks or sockets, nor a blocked or ignored signal of its thread.
TEST(SignInEntry, TheLauncherHoldsOnlyTheStandardStreamsAndNoSignalSetting) {
  vossel::testing::TempDir tmp;
  vossel::testing::EnvGuard env;
  env.set("PATH", tmp.path().string());
  const auto launcher = tmp.path() / "xdg-open";
  // The launcher is replaced by a program that writes down the state it was started with, which is
  // read back below.
  vossel::testing::write_state_reporter(launcher);
  const auto held = tmp.path() / "held-open-by-the-program";
  // Declared outside the inner block so that the result is checked after the careless state has
  // been undone.
  std::expected<void, std::string> opened;
  {
    // For the length of this block the program holds a file open and has the signal settings that
    // a started program must not inherit.
    vossel::testing::CarelessStarterState careless(held);
    // Confirms that the state is really in place; otherwise the checks on the report could pass
    // with nothing to pass on.
    ASSERT_TRUE(careless.holds());
    opened = open_with_system_launcher("https://auth.example/verify");
  }
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const std::string report = vossel::testing::read_state_report(launcher);
  // Shows first that the report has content, because the next check looks for a name that is
  // missing, and an empty report would satisfy it.
  EXPECT_NE(report.find("SigBlk:"), std::string::npos) << report;
  EXPECT_EQ(report.find(held.filename().string()), std::string::npos) << report;
  // The whole mask of blocked signals must be zero.
  EXPECT_EQ(vossel::testing::state_report_mask(report, "SigBlk"), 0u) << report;
  // For ignored signals just the SIGPIPE bit is looked at, so other signals ignored in the
  // environment of the test do not fail it.
  EXPECT_EQ(vossel::testing::state_report_mask(report, "SigIgn") & vossel::testing::signal_bit(SIGPIPE), 0u) << report;
}

}  // namespace
}  // namespace vossel::auth

namespace vossel::auth {
namespace {

class AsyncTest : public testing::StoreFixture {};

TEST_F(AsyncTest, CoroutineEntriesRunAsTasksOfTheirOwn) {
  auto runtime = base::main_runtime_handle();
  auto key = runtime.block_on(co_token_encryption_key());
  // Two layers again: whether the coroutine ran, then whether the key was found, so the value
  // takes two dereferences.
  ASSERT_TRUE(key && *key);
  // The coroutine and the plain call must give the same key; a task working on another store would
  // give a different one.
  EXPECT_EQ(**key, *token_encryption_key());
  auto credentials = runtime.block_on(
      co_request_credentials(PartitionId{}, "h", "ann", "", "", AuthSettings{"", no_auth_implementation().flows}));
  // The authentication URL is empty, so these credentials are the unsigned identity for ann and
  // need no provider.
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->identity, "ann");
  EXPECT_FALSE(credentials->authentication_token.empty());
  auto tokens = runtime.block_on(co_resolve_request_tokens(PartitionId{}, "h", "ann", "", "",
                                                           AuthSettings{"https://auth.example", no_auth_implementation().flows}));
  ASSERT_TRUE(tokens);
  // A failed exchange does not fail the task. The error comes back as a field of the result, which
  // the caller has to check separately.
  ASSERT_TRUE(tokens->exchange_error);
  EXPECT_TRUE(tokens->exchange_error->is<error_set::NotAuthenticated>());
  SignInRequest request;
  request.settings = AuthSettings{"", no_auth_implementation().flows};
  auto outcome = runtime.block_on(co_sign_in_entry(std::move(request)));
  ASSERT_TRUE(outcome);
  // Code 9 is the row for unsupported operations; it comes from the refusing flows and passes
  // through the coroutine unchanged.
  EXPECT_EQ(outcome->code, 9);
  EXPECT_EQ(outcome->message, "Operation not supported: No authentication configured on server");
}

// A tag naming field 0, or a field number past protocol buffers' range, is
// no field at all: the answer does not decode, as protobuf's own parse refuses it.
TEST(KvtWire, TagsOutsideTheFieldRangeFailTheMessage) {
  struct Case {
    const char* name;
    // The cases give an explicit length, because some contain a zero byte, at which a plain string
    // literal would be cut off.
    std::string bytes;
    bool decodes;
  };
  // A tag is the field number times 8 plus the wire type. The byte 0x28 is 40 = 5*8, an unknown
  // field 5, which is skipped. The largest number allowed is 2^29-1 = 536870911, whose tag still
  // fits in 32 bits. One more gives 2^29*8 = 2^32, which does not fit, and cut to 32 bits it would
  // look like tag 0.
  const Case cases[] = {
      {"unknown_varint_field", std::string("\x28\x01", 2), true},
      {"largest_field_number", std::string("\xf8\xff\xff\xff\x0f\x01", 6), true},
      {"field_zero_varint", std::string("\x00\x01", 2), false},
      {"field_zero_bytes", std::string("\x02\x00", 2), false},
      {"field_past_range", std::string("\x80\x80\x80\x80\x10\x01", 6), false},
  };
  for (const auto& c : cases) {
    auto parsed = kvt_wire::parse(c.bytes, "StartAuthSessionResponse", {{1, "session_code"}}, {});
    EXPECT_EQ(parsed.has_value(), c.decodes) << c.name;
    // Asking a successful result for its error is undefined, so the text is compared only when the
    // parse did fail.
    if (!c.decodes && !parsed) {
      // There is no valid field to name, so the error points at the tag itself.
      EXPECT_EQ(parsed.error(), "failed to decode StartAuthSessionResponse.(tag)") << c.name;
    }
  }
}

}  // namespace
}  // namespace vossel::auth
