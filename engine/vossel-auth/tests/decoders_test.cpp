// Decoders and pure rules: base64, sealing, JWT claims, domains, answer
// records, log excerpts, templates and the token map's TOML form.

#include <gtest/gtest.h>

#include "auth_test_support.hpp"
#include "vossel/auth/domain_checks.hpp"
#include "vossel/auth/jwt_claims.hpp"
#include "vossel/auth/log_text.hpp"
#include "vossel/auth/oidc_flows.hpp"
#include "vossel/auth/oidc_responses.hpp"
#include "vossel/auth/sealing.hpp"
#include "vossel/auth/token_map.hpp"
#include "vossel/auth/url.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::auth {
namespace {

using testing::make_jwt;
using nlohmann::json;

// A fixed key of bytes 0, 1, 2 and so on, so that tests can seal and open with the same key
// without reading one from the system.
SealingKey test_key() {
  SealingKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// "Zg==" is the one accepted spelling of "f". "Zh==" would give the same byte but leaves a nonzero
// bit in the unused tail, so it is refused. The other refusals are short or absent padding, a lone
// character that cannot fill a byte, a line break, and padding in the middle.
TEST(Base64, StandardDecodingIsCanonicalOnly) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"", true}, {"Zg==", true}, {"Zm8=", true}, {"Zm9v", true}, {"Zh==", false},
               {"Zg=", false}, {"Zg", false}, {"Z===", false}, {"Zm9v\n", false}, {"Zg==Zg==", false}};
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(base64_encode(as_bytes("foob")), "Zm9vYg==");
  // Bytes fb ff split into the six-bit values 62, 63 and 60, which are "-", "_" and "8" in the URL
  // alphabet. The last group is not padded, and the decoder in turn refuses padding.
  EXPECT_EQ(base64url_encode(as_bytes("\xfb\xff")), "-_8");
  EXPECT_FALSE(base64url_decode("-_8=").has_value());
}

// Sealing one text twice must give two different results that both open to it. Code that wants to
// know whether two stored tokens are equal therefore has to open them first.
TEST(Sealing, RoundTripsWithFreshNonceAndRefusesDamage) {
  const SealingKey key = test_key();
  auto a = seal_token(key, "token-text");
  auto b = seal_token(key, "token-text");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*open_sealed_token(key, *a), "token-text");
  EXPECT_EQ(*open_sealed_token(key, *b), "token-text");
  auto empty = seal_token(key, "");
  ASSERT_TRUE(empty);
  // Forty base64 characters carry 28 to 30 bytes, so even an empty token has a sealed form with
  // the fixed overhead of sealing, and is distinct from an absent one.
  EXPECT_EQ(empty->size(), 40u);
  EXPECT_EQ(*open_sealed_token(key, *empty), "");
  std::string damaged = *a;
  // The replacement differs from whatever letter stands there and is itself valid base64, so the
  // failure comes from decryption and not from decoding. Writing a fixed letter would leave the
  // text undamaged whenever that letter was already there.
  damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
  auto opened = open_sealed_token(key, damaged);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "Failed to decrypt user token");
  // Input too short to be a sealed token must end in the same error as damaged input, not in a
  // read past its end.
  EXPECT_EQ(open_sealed_token(key, "AAAAAAAAAAAAAAAA").error().display(), "Failed to decrypt user token");  // 12 bytes
  EXPECT_EQ(open_sealed_token(key, "AAAAAAAA").error().display(), "Failed to decrypt user token");          // 6 bytes
  SealingKey other = key;
  // One flipped bit in the first byte is enough to make a different key. A key of the wrong
  // length, tested next, fails earlier and with its own message.
  other[0] ^= 1;
  EXPECT_FALSE(open_sealed_token(other, *a));
  EXPECT_EQ(open_sealed_token_with("short", *a).error().display(), "Failed to create unbound key");
}

// A null passed to make_jwt erases that default claim, so the exp and aud cases with nullptr test
// a missing claim. Expiry must be present and not negative, but it may lie in the past: decoding
// does not judge whether a token is still valid.
TEST(JwtClaims, ReadsOnlyTokensOfKnownAlgorithmsWithExpiry) {
  EXPECT_TRUE(decode_jwt_claims(make_jwt()));
  EXPECT_TRUE(decode_jwt_claims(make_jwt({{"exp", 1}})));  // past expiry is read
  EXPECT_FALSE(decode_jwt_claims(make_jwt({}, "none")));
  EXPECT_FALSE(decode_jwt_claims(make_jwt({{"exp", nullptr}})));
  EXPECT_FALSE(decode_jwt_claims(make_jwt({{"exp", -1}})));
  EXPECT_FALSE(decode_jwt_claims(make_jwt({{"aud", nullptr}})));
  // Optional claims sent as null are absent.
  json with_nulls = {{"iss", "https://issuer.example"}, {"sub", "sub-1"}, {"aud", "vossel"}, {"exp", 1},
                     {"name", nullptr}, {"preferred_username", nullptr}, {"is_service_account", nullptr},
                     {"root_domains", nullptr}, {"https://vossel.example/claims/root_domains", nullptr}};
  // This token is put together by hand because make_jwt drops claims given as null and so could
  // not send one.
  const std::string header = json{{"alg", "HS256"}}.dump();
  auto nulls = decode_jwt_claims(base64url_encode(as_bytes(header)) + "." +
                                 base64url_encode(as_bytes(with_nulls.dump())) + ".c2ln");
  ASSERT_TRUE(nulls) << nulls.error().message;
  EXPECT_FALSE(nulls->name);
  EXPECT_FALSE(nulls->is_service_account);
  EXPECT_TRUE(token_root_domains(*nulls).empty());
  // A null optional claim counts as absent, but one of the wrong type refuses the whole token.
  EXPECT_FALSE(decode_jwt_claims(make_jwt({{"name", 3}})));
  // A token has exactly three parts: two and four are refused, and so are three parts that are not
  // base64url.
  EXPECT_FALSE(decode_jwt_claims("a.b"));
  EXPECT_FALSE(decode_jwt_claims("a.b.c.d"));
  EXPECT_FALSE(decode_jwt_claims("!!.??.x"));
}

// The order is the plain "identity" claim, then a URI claim whose path ends in "/claims/identity",
// then "sub". A value that is not a string is passed over, so "identity" 7 beside a URI claim
// "bob" gives "bob". Of two usable URI claims the one on a.example wins over b.example;
// nlohmann::json writes object members sorted by name, so the table does not show what another
// order in the token would give.
TEST(JwtClaims, IdentityClaimOrder) {
  struct Case {
    json claims;
    std::string claim, identity;
  } cases[] = {
      {{{"identity", "ann"}}, "identity", "ann"},
      {{{"identity", 7}}, "sub", "sub-1"},
      {{{"identity", 7}, {"https://vossel.example/claims/identity", "bob"}}, "https://vossel.example/claims/identity", "bob"},
      {{{"identity", nullptr}, {"https://vossel.example/claims/identity", 3}}, "sub", "sub-1"},
      {{{"https://vossel.example/claims/identity", "bob"}}, "https://vossel.example/claims/identity", "bob"},
      {{{"https://a.example/claims/identity", 7}, {"https://b.example/claims/identity", "alice"}},
       "https://b.example/claims/identity", "alice"},
      {{{"https://a.example/claims/identity", "carl"}, {"https://b.example/claims/identity", "alice"}},
       "https://a.example/claims/identity", "carl"},
      {{{"identity", "ann"}, {"https://vossel.example/claims/identity", "bob"}}, "identity", "ann"},
      {json::object(), "sub", "sub-1"},
      // Names whose "/claims/identity" is not the URI's path.
      {{{"https://vossel.example?/claims/identity", "eve"}}, "sub", "sub-1"},
      {{{"https://vossel.example#/claims/identity", "eve"}}, "sub", "sub-1"},
      {{{"not a scheme://vossel.example/claims/identity", "eve"}}, "sub", "sub-1"},
      {{{"https://vossel.example/claims/identity?v=1", "bob"}}, "https://vossel.example/claims/identity?v=1", "bob"},
  };
  // The claim name is checked along with the identity, because two claims could hold the same
  // value and hide a wrong choice.
  for (const auto& c : cases) {
    auto info = decode_jwt_claims(make_jwt(c.claims));
    ASSERT_TRUE(info) << c.claims.dump();
    auto who = token_identity_claim(*info);
    EXPECT_EQ(who.claim, c.claim);
    EXPECT_EQ(who.identity, c.identity);
  }
  // The exp claim counts seconds and expiry_ms milliseconds, so 5 becomes 5000.
  auto claims = read_token_claims(make_jwt({{"exp", 5}, {"name", "N"}, {"preferred_username", "u"}, {"is_service_account", true}}));
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->expiry_ms, 5000u);
  EXPECT_EQ(claims->display_name, "N");
  EXPECT_EQ(claims->user_name, "u");
  EXPECT_TRUE(claims->is_service_account);
  // Root domains may be a single string or an array, and the plain claim and the URI claim add up,
  // with the plain one first. This differs from the identity, where one claim is chosen.
  auto both = decode_jwt_claims(make_jwt({{"root_domains", "a.example"}, {"https://x.example/claims/root_domains", {"b.example"}}}));
  ASSERT_TRUE(both);
  EXPECT_EQ(token_root_domains(*both), (std::vector<std::string>{"a.example", "b.example"}));
  // The claim path stands in the query here, so it is not the URI's path and the domain must not
  // count.
  auto in_query = decode_jwt_claims(make_jwt({{"https://x.example?/claims/root_domains", "evil.example"}}));
  ASSERT_TRUE(in_query);
  EXPECT_TRUE(token_root_domains(*in_query).empty());
}

// A host matches a domain when equal to it or when a dot separates it from the domain, which is
// why "badexample.com" is not inside "example.com". A leading dot on the domain changes nothing,
// and letter case does. An empty domain admits only an empty host: "evil.example." ends in a dot
// followed by nothing, and must still not pass as its subdomain.
TEST(DomainChecks, HostInDomains) {
  struct Case {
    const char* host;
    std::vector<std::string> domains;
    bool in;
  } cases[] = {
      {"example.com", {"example.com"}, true},   {"a.example.com", {"example.com"}, true},
      {"a.example.com", {".example.com"}, true}, {"example.com", {".example.com"}, true},
      {"badexample.com", {"example.com"}, false}, {"Example.com", {"example.com"}, false},
      {"example.com", {}, false},                {"", {""}, true},
      {"", {"example.com"}, false},             {"evil.example.", {""}, false},
      {"evil.example.", {"."}, false},          {"a.example.com.", {"example.com."}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(host_in_domains(c.host, c.domains), c.in) << c.host;
}

// An audience counts as a domain when it is an https URL or a bare name with dots. "vossel" has no
// dot, "a..b" has an empty label and the http URL has the wrong scheme, so none of them gives a
// domain. A trailing dot is kept as written.
TEST(DomainChecks, AudienceDomainsAndClaimsCheck) {
  EXPECT_EQ(audience_domain("https://deploy.example.com/x"), "deploy.example.com");
  EXPECT_EQ(audience_domain("http://deploy.example.com"), std::nullopt);
  EXPECT_EQ(audience_domain("vossel"), std::nullopt);
  EXPECT_EQ(audience_domain("a..b"), std::nullopt);
  EXPECT_EQ(audience_domain("deploy.example.com."), "deploy.example.com.");
  EXPECT_EQ(url_host("not a url"), "");
  EXPECT_EQ(url_host("https://h.example:8443/p"), "h.example");

  // The audience "vossel" gives no domain and the default claims hold no root domains, so there is
  // nothing to match and the token is refused for every host, here "h.example".
  auto none = decode_jwt_claims(make_jwt({{"aud", "vossel"}}));
  auto refused = check_token_domains(*none, "h.example");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("JWT names no domain it may be sent to"), std::string::npos);
  auto named = decode_jwt_claims(make_jwt({{"root_domains", {"example.com"}}}));
  EXPECT_TRUE(check_token_domains(*named, "srv.example.com"));
  EXPECT_EQ(check_token_domains(*named, "evil.test").error().display(), "JWT does not specify remote domain 'evil.test'");
  // The audience may be an array, and an https entry in it admits its own host without any
  // root_domains claim.
  auto by_audience = decode_jwt_claims(make_jwt({{"aud", {"https://srv.example.org"}}}));
  EXPECT_TRUE(check_token_domains(*by_audience, "srv.example.org"));
}

// Hosts are compared byte for byte, so a server or audience URL written with
// capitals must still give the host as the URL standard serialises it.
TEST(DomainChecks, UrlHostsAreLowercase) {
  // "%41" is an encoded capital A, so decoding has to come before lowercasing: "ex%41mple.com"
  // becomes "exAmple.com" and then "example.com". A URL without a host gives an empty string.
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://Srv.Example.COM/x", "srv.example.com"},
      {"zez-auth://Auth.Example.com:443", "auth.example.com"},
      {"https://ex%41mple.com/", "example.com"},
      {"https://[::1]:9/", "[::1]"},
      {"file:///x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
  EXPECT_EQ(audience_domain("https://Deploy.Example.com"), "deploy.example.com");
  auto named = decode_jwt_claims(make_jwt({{"root_domains", {"example.com"}}}));
  // The domain comparison itself heeds letter case, so this passes only because url_host
  // lowercases first.
  EXPECT_TRUE(check_token_domains(*named, url_host("https://Srv.Example.com")));
}

// A refused token's domains are quoted in the log: a claim holding a quote
// or a line break must show as escaped text, not end its entry or the line.
TEST(DomainChecks, RefusedDomainsAreLoggedEscaped) {
  struct Case {
    std::string domain;
    std::string logged;
  } cases[] = {
      {"a.example", "[\"a.example\"]"},
      {"a\"b.example", "[\"a\\\"b.example\"]"},
      {"a\\b.example", "[\"a\\\\b.example\"]"},
      {"a.example\nforged line", "[\"a.example\\nforged line\"]"},
      {std::string("a\x01\x7f", 3), "[\"a\\u{1}\\u{7f}\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    // The capture has to be in place before check_token_domains runs, since the refusal is logged
    // during that call.
    vossel::testing::LogCapture log(base::kLogInfo, kJwtTarget);
    auto claims = decode_jwt_claims(make_jwt({{"root_domains", {c.domain}}}));
    ASSERT_TRUE(claims);
    ASSERT_FALSE(check_token_domains(*claims, "evil.test"));
    EXPECT_TRUE(log.contains("JWT acceptable domains '" + c.logged + "' does not contain 'evil.test' - forbidding JWT leak"))
        << ::testing::PrintToString(log.texts());
  }
}

// An answer may be an object, or an array with the fields in order. Unknown members and
// surrounding blanks are allowed, but text after the value is not. expires_in may be null, which
// reads as absent, yet it must not be negative, a fraction or above the unsigned 64-bit range:
// 18446744073709551616 is one too many.
TEST(AnswerRecords, ReadingRules) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"access_token":"a","token_type":"Bearer"})", true},
      {R"(  {"access_token":"a","token_type":"Bearer","extra":{"x":1}}  )", true},
      {R"({"access_token":"a","token_type":"Bearer","expires_in":null})", true},
      {R"(["a","Bearer",3600])", true},
      {"{}", false},
      {R"({"access_token":"a","token_type":"Bearer","expires_in":-1})", false},
      {R"({"access_token":"a","token_type":"Bearer","expires_in":3.5})", false},
      {R"({"access_token":"a","token_type":"Bearer","expires_in":18446744073709551616})", false},
      {R"({"access_token":"a","access_token":"b","token_type":"Bearer"})", false},
      {R"({"access_token":"a","token_type":"Bearer"} x)", false},
      {R"({"access_token":1,"token_type":"Bearer"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_token_response(c.body).has_value(), c.ok) << c.body;
  EXPECT_NE(read_token_response("{}").error().find("access_token"), std::string::npos);
  // A repeated member the record ignores does not hide a repeated one it reads.
  auto twice = read_token_response(R"({"x":1,"x":2,"access_token":"a","access_token":"b","token_type":"Bearer"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("access_token"), std::string::npos) << twice.error();
  // Repetition matters only for members that are read; a repeated "x" alone does no harm.
  EXPECT_TRUE(read_token_response(R"({"x":1,"x":2,"access_token":"a","token_type":"Bearer"})"));
  // A complaint about a malformed body repeats none of it: it is logged.
  for (std::string_view body : {"{\"access_token\":\"eyJsecret\xff\",\"token_type\":\"Bearer\"}",
                                "{\"access_token\":\"eyJsecret", "{\"access_token\":\"eyJsecret\n\"}"}) {
    auto bad = read_token_response(body);
    ASSERT_FALSE(bad) << body;
    EXPECT_FALSE(bad.error().empty());
    EXPECT_EQ(bad.error().find("secret"), std::string::npos) << bad.error();
    // The first body holds the byte ff, which is never valid in UTF-8, so a message that copied
    // the body's bytes would fail here as well.
    EXPECT_TRUE(is_valid_utf8(bad.error())) << bad.error();
  }
  auto big = read_token_response(R"({"access_token":"a","token_type":"b","expires_in":18446744073709551615})");
  ASSERT_TRUE(big);
  // The largest unsigned 64-bit number must arrive exactly; passing it through a double would
  // round it up to 18446744073709551616.
  EXPECT_EQ(*big->expires_in, 18446744073709551615ull);
  auto err = parse_oidc_error_response(R"({"error":"invalid_grant"})");
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->error_description);
  EXPECT_FALSE(read_discovery_document(R"({"issuer":"i","token_endpoint":"t"})"));
}

// The limit counts characters while the note at the end counts bytes. Text of exactly 512
// characters stays whole, without a note.
TEST(LogText, TruncatesAtFiveHundredTwelveCharacters) {
  EXPECT_EQ(truncate_for_log(std::string(512, 'x')), std::string(512, 'x'));
  const std::string long_text(600, 'y');
  EXPECT_EQ(truncate_for_log(long_text), std::string(512, 'y') + "\xE2\x80\xA6 (600 bytes total)");
  std::string accents;
  // Each accented letter takes two bytes, so 513 of them are 1026 bytes, and cutting after 512
  // characters keeps 1024. A limit counted in bytes would stop after 256 letters.
  for (int i = 0; i < 513; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(truncate_for_log(accents), accents.substr(0, 1024) + "\xE2\x80\xA6 (1026 bytes total)");
  // The invalid byte is replaced by U+FFFD. The literal is split because "\xffb" would be read as
  // one hex escape.
  EXPECT_EQ(excerpt_for_log("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

// The auth URL must equal the issuer, optionally behind a lowercase "oidc+" prefix. Even a
// trailing slash makes it a different issuer, although endpoint_key strips such slashes when it
// forms a storage key.
TEST(OidcRules, AuthUrlScopesTemplatesAndExchangeHosts) {
  Oidc oidc;
  oidc.issuer = "https://id.example";
  EXPECT_TRUE(oidc.check_auth_url("https://id.example"));
  EXPECT_TRUE(oidc.check_auth_url("oidc+https://id.example"));
  EXPECT_FALSE(oidc.check_auth_url("oidc+"));
  EXPECT_FALSE(oidc.check_auth_url("OIDC+https://id.example"));
  EXPECT_EQ(oidc.check_auth_url("https://id.example/").error().display(),
            "auth URL names OIDC issuer https://id.example/, but the selected provider is https://id.example");
  // offline_access is added at the end unless it is already in the list, and empty scopes are
  // dropped, so no double blanks appear. The comparison heeds letter case, so "OFFLINE_ACCESS"
  // does not count as present.
  EXPECT_EQ(oidc.device_scope_text(), "offline_access");
  oidc.scopes = {"openid", "", "offline_access"};
  EXPECT_EQ(oidc.device_scope_text(), "openid offline_access");
  oidc.scopes = {"OFFLINE_ACCESS"};
  EXPECT_EQ(oidc.device_scope_text(), "OFFLINE_ACCESS offline_access");

  // Distinct bytes show that the id is written in order as two lowercase hex digits per byte, and
  // that each "{id}" in the template is filled, not just the first.
  PartitionId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(*fill_partition_template("scope_template", "p:{id}:{id}", id),
            "p:000102030405060708090a0b0c0d0e0f:000102030405060708090a0b0c0d0e0f");
  // A template without the placeholder would yield the same text for every partition, so it is an
  // error and not a plain copy.
  EXPECT_EQ(fill_partition_template("resource_template", "none", id).error().display(),
            "the server advertises a resource_template without {id}, so it names no partition");

  EXPECT_TRUE(check_token_exchange_host({".example.com"}, "https://example.com"));
  EXPECT_TRUE(check_token_exchange_host({".example.com"}, "https://x.example.com/realm"));
  EXPECT_FALSE(check_token_exchange_host({"example.com"}, "https://badexample.com"));
  EXPECT_FALSE(check_token_exchange_host({"Example.com"}, "https://example.com"));
  // Text that does not parse has an empty host. An empty root domain would match an empty host in
  // host_in_domains, so the refusal cannot be left to that comparison.
  auto unparsable = check_token_exchange_host({""}, "::not a url");
  ASSERT_FALSE(unparsable);
  EXPECT_NE(unparsable.error().display().find("token exchange host ''"), std::string::npos);
}

TEST(OidcRules, AnExchangeHostIsJudgedInLowercaseAgainstExactRootDomains) {
  struct Case {
    std::vector<std::string> root_domains;
    const char* exchange_issuer;
    bool allowed;
  } cases[] = {
      {{"example.com"}, "https://ID.Example.COM/realm", true},
      {{".example.com"}, "HTTPS://EXAMPLE.COM", true},
      {{"Example.com"}, "https://Example.com", false},
      {{"example.com"}, "zez-auth://ID.Example.com", false},
  };
  for (const auto& c : cases) {
    auto checked = check_token_exchange_host(c.root_domains, c.exchange_issuer);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.exchange_issuer;
  }
  // The message must quote the lowercased host, since that is the text that was compared with the
  // root domains.
  auto refused = check_token_exchange_host({"other.example"}, "https://ID.Example.com/x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("token exchange host 'id.example.com'"), std::string::npos)
      << refused.error().display();
}

TEST(OidcRules, LoginIssuerWithoutHostIsAllowedByItsWholeUrl) {
  // An issuer URL naming no host is judged by its whole text, for the login
  // issuer as for the exchange issuer; the refusal then comes from discovery.
  Oidc oidc;
  oidc.issuer = "file:///id";
  // The path "/x/../id" reduces to "/id", so this is the login issuer's URL in another spelling
  // and should pass the check on where the token may go.
  oidc.token_exchange_issuer = "file:///x/../id";
  oidc.scope_template = "p:{id}";
  auto result = oidc.exchange_for_partition("file:///id", make_jwt(), PartitionId{});
  ASSERT_FALSE(result);
  // The absence of this phrase shows that the token's destination was accepted; the next check
  // shows that the failure came from the later demand for https.
  EXPECT_EQ(result.error().display().find("may not be sent"), std::string::npos) << result.error().display();
  EXPECT_NE(result.error().display().find("does not use https"), std::string::npos) << result.error().display();
}

TEST(OidcRules, ALoginTokenThatIsNotAJwtFailsUnderItsContextBeforeAnyRequest) {
  // No provider answers at this issuer: each failure comes before a request.
  Oidc plain;
  plain.issuer = "https://127.0.0.1:1";
  Oidc elsewhere = plain;
  // With a resource template and an exchange issuer of its own, this provider goes through the
  // token exchange with a second issuer, which must report an unreadable login token in the same
  // way.
  elsewhere.resource_template = "repo:{id}";
  elsewhere.token_exchange_issuer = "https://127.0.0.2:1";
  const TransportResult<ResourceToken> results[] = {
      plain.exchange_for_partition(plain.issuer, "opaque", PartitionId{}),
      plain.exchange_for_resources(plain.issuer, "opaque", {"r"}),
      elsewhere.exchange_for_partition(elsewhere.issuer, "opaque", PartitionId{}),
  };
  for (const auto& result : results) {
    ASSERT_FALSE(result);
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(result.error().display().rfind("reading the login token: ", 0), 0u) << result.error().display();
    const auto& frames = result.error().trace().locations;
    ASSERT_FALSE(frames.empty());
    // The context must also be the first frame of the error's trace, not merely part of the
    // displayed text, so that code reading the trace finds it.
    ASSERT_TRUE(frames.front().context);
    EXPECT_EQ(std::string_view(*frames.front().context), "reading the login token");
  }
  EXPECT_EQ(wrap_login_token_read_error("bad").display(), "reading the login token: bad");
}

TEST(OidcRules, TokenAnswerCheck) {
  // The fields are set by position: access token, token type, then empty optional fields. The
  // token type is matched without letter case, so "BEARER" passes, but the trailing blank in
  // "Bearer " below is not trimmed.
  TokenResponse answer{make_jwt({{"identity", "ann"}, {"name", "Ann"}}), "BEARER", {}, {}, {}, {}, {}, {}};
  auto granted = check_token_answer(answer);
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->user_id, "ann");
  EXPECT_EQ(granted->display_name, "Ann");
  EXPECT_EQ(granted->refresh_expiry_ms, 0);
  answer.token_type = "Bearer ";
  EXPECT_NE(check_token_answer(answer).error().display().find("only Bearer is supported"), std::string::npos);
  answer.token_type = "bearer";
  answer.refresh_token = "r";
  // Both expiry fields are set to see which one counts. Zero in refresh_token_expires_in gives 0
  // and not a time from the 3600 beside it, so a present zero must not be treated as missing.
  answer.refresh_token_expires_in = 0;
  answer.refresh_expires_in = 3600;
  EXPECT_EQ(check_token_answer(answer)->refresh_expiry_ms, 0);
  // The unsigned maximum does not fit the signed result, so the expiry is held at the largest
  // signed 64-bit value instead of wrapping to a negative time.
  answer.refresh_token_expires_in = 18446744073709551615ull;
  EXPECT_EQ(check_token_answer(answer)->refresh_expiry_ms, 9223372036854775807LL);
  // The names in the ID token go before those in the access token, and an empty name is skipped.
  // So "ann-id" is shown although the access token still says "Ann".
  answer.id_token = make_jwt({{"name", ""}, {"preferred_username", "ann-id"}});
  EXPECT_EQ(check_token_answer(answer)->display_name, "ann-id");
  // An empty identity claim is an error and does not fall back to "sub", which would silently log
  // in under another name.
  answer.access_token = make_jwt({{"identity", ""}});
  EXPECT_EQ(check_token_answer(answer).error().display(),
            "OIDC access token names no one: its identity claim 'identity' is empty, null or not a string");
  answer.access_token = "opaque";
  EXPECT_EQ(check_token_answer(answer).error().display(), "OIDC access token is not a JWT carrying the standard claims");
}

// The exact text is compared because the file is read back later: a change in key names or layout
// shows up here. Bob's record shows that absent optional fields and a zero refresh_expires are
// left out, while an empty domain list is written, and an endpoint without records keeps "token =
// []".
TEST(TokenMapFile, FormatRoundTripAndRequiredKeys) {
  TokenMap map{RemoteIdentity{"https://a.example", {IdentityToken{"ann", "c2VhbGVk", {"a.example"}, "cmVm", 17, "openid"},
                                                    IdentityToken{"bob", "eA==", {}, std::nullopt, 0, std::nullopt}}},
               RemoteIdentity{"https://b.example/00112233445566778899aabbccddeeff", {}}};
  const std::string text = serialize_token_map(map);
  EXPECT_EQ(text,
            "[[remotes]]\nremote = \"https://a.example\"\n\n"
            "[[remotes.token]]\nuser_id = \"ann\"\ntoken = \"c2VhbGVk\"\nacceptable_root_domains = [\"a.example\"]\n"
            "refresh_token = \"cmVm\"\nrefresh_expires = 17\nscope = \"openid\"\n\n"
            "[[remotes.token]]\nuser_id = \"bob\"\ntoken = \"eA==\"\nacceptable_root_domains = []\n\n"
            "[[remotes]]\nremote = \"https://b.example/00112233445566778899aabbccddeeff\"\ntoken = []\n\n");
  auto back = parse_token_map(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, map);
  EXPECT_EQ(serialize_token_map({}), "remotes = []\n");
  EXPECT_TRUE(parse_token_map("remotes = []\n")->empty());
  // Each of these lacks one required key: the list of remotes, an endpoint's name, its token list,
  // or a record's token. The minimal form after them shows what the other fields become when left
  // out.
  EXPECT_FALSE(parse_token_map("other = 1\n"));
  EXPECT_FALSE(parse_token_map("[[remotes]]\ntoken = []\n"));
  EXPECT_FALSE(parse_token_map("[[remotes]]\nremote = \"r\"\n"));
  EXPECT_FALSE(parse_token_map("[[remotes]]\nremote = \"r\"\n[[remotes.token]]\nuser_id = \"u\"\n"));
  auto minimal = parse_token_map("[[remotes]]\nremote = \"r\"\n[[remotes.token]]\nuser_id = \"u\"\ntoken = \"t\"\n");
  ASSERT_TRUE(minimal);
  const IdentityToken& rec = (*minimal)[0].token[0];
  EXPECT_TRUE(rec.acceptable_root_domains.empty());
  EXPECT_FALSE(rec.refresh_token);
  EXPECT_EQ(rec.refresh_expires, 0);
  EXPECT_FALSE(rec.scope);
  // Quotes, backslashes, line breaks and control characters in a name must be escaped on writing,
  // or the file could not be parsed again.
  auto quoted = serialize_token_map({RemoteIdentity{"q\"\\\n\x01", {}}});
  EXPECT_EQ((*parse_token_map(quoted))[0].remote, "q\"\\\n\x01");
}

TEST(TokenMapFile, RecordsDecodeByTheReadersRules) {
  // Opens an endpoint and a record but sets no record field, so each case states exactly which
  // fields are present or wrong.
  const std::string entry = "[[remotes]]\nremote = \"r\"\n[[remotes.token]]\n";
  // A table may also be written as an array by position, but then it needs every element: two
  // values for a record of six are refused, although the same two as named keys would do. Unknown
  // named keys are ignored. The expected messages are compared in full, so a change of wording
  // fails here.
  struct Case {
    std::string text;
    const char* error;  // null: decodes
  } cases[] = {
      {entry + "user_id = \"u\"\ntoken = \"t\"\nrefresh_expires = -1\n",
       "invalid value: integer `-1`, expected u64"},
      {entry + "user_id = \"u\"\ntoken = \"t\"\nrefresh_expires = \"1\"\n",
       "invalid type: string \"1\", expected u64"},
      {entry + "user_id = \"u\"\ntoken = \"t\"\nacceptable_root_domains = \"a.example\"\n",
       "invalid type: string \"a.example\", expected a sequence"},
      {entry + "user_id = \"u\"\ntoken = \"t\"\nacceptable_root_domains = [1]\n",
       "invalid type: integer `1`, expected a string"},
      {entry + "user_id = 1.5\ntoken = \"t\"\n", "invalid type: floating point `1.5`, expected a string"},
      {entry + "user_id = \"u\"\ntoken = true\n", "invalid type: boolean `true`, expected a string"},
      {entry + "token = \"t\"\nacceptable_root_domains = []\nrefresh_token = \"f\"\nrefresh_expires = 1\nscope = \"s\"\n",
       "missing field `user_id`"},
      {"remotes = [[\"r\", [[\"u\", \"t\"]]]]\n", "invalid length 2, expected struct IdentityToken with 6 elements"},
      {"remotes = [[\"r\"]]\n", "invalid length 1, expected struct RemoteIdentity with 2 elements"},
      {"remotes = [3]\n", "invalid type: integer `3`, expected struct RemoteIdentity"},
      {"[[remotes]]\nremote = {}\ntoken = []\n", "invalid type: map, expected a string"},
      {"[[remotes]]\nremote = \"r\"\ntoken = \"t\"\n", "invalid type: string \"t\", expected a sequence"},
      {"[[remotes]]\ntoken = []\n", "missing field `remote`"},
      {"remotes = {}\n", "invalid type: map, expected a sequence"},
      {"other = 1\n", "missing field `remotes`"},
      {entry + "user_id = \"u\"\ntoken = \"t\"\nrefresh_expires = 0\nextra = 1\n", nullptr},
      {"remotes = [[\"r\", [[\"u\", \"t\", [\"a.example\"], \"f\", 5, \"s\"]]]]\n", nullptr},
  };
  for (const auto& c : cases) {
    auto map = parse_token_map(c.text);
    if (c.error) {
      ASSERT_FALSE(map) << c.text;
      EXPECT_EQ(map.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(map) << c.text << map.error();
      // Cases that decode must each describe one endpoint with one record of user "u"; a new case
      // of another shape would need checks of its own.
      ASSERT_EQ(map->size(), 1u);
      ASSERT_EQ((*map)[0].token.size(), 1u);
      EXPECT_EQ((*map)[0].token[0].user_id, "u");
    }
  }
  // This takes the last entry of the table, so the positional record must stay there; a case added
  // after it would change what is compared here.
  auto positional = parse_token_map(cases[std::size(cases) - 1].text);
  EXPECT_EQ(*positional, (TokenMap{RemoteIdentity{"r", {IdentityToken{"u", "t", {"a.example"}, "f", 5, "s"}}}}));
}

// parse_url gets host and zone separately and puts the zone back before the closing bracket:
// "[fe80::1]" has 9 characters, so "%eth0" goes in at index 8. Both "%25eth0" and "%eth0" end in
// the same form. The host keeps its capitals, and the port is set only when the URL states one,
// even if it is 443.
TEST(Urls, Ipv6HostKeepsBracketsAndZone) {
  struct Case {
    const char* url;
    const char* host;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"https://[::1]:8443/r.git", "[::1]", 8443},
      {"grpcs://[fe80::1%25eth0]:443", "[fe80::1%eth0]", 443},
      {"vossels://[fe80::1%eth0]/r", "[fe80::1%eth0]", std::nullopt},
      {"grpc://[FE80::1%25en0]:9", "[FE80::1%en0]", 9},
  };
  for (const auto& c : cases) {
    auto parsed = parse_url(c.url);
    ASSERT_TRUE(parsed) << c.url;
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
  }
}

TEST(Urls, SecureProviderRule) {
  struct Case {
    const char* url;
    bool loopback_allowed;
    bool secure;
  } cases[] = {
      {"https://id.example", false, true},     {"https://user@id.example", false, false},
      {"https://u:p@id.example", true, false},  {"http://127.0.0.1:8080", true, true},
      {"http://127.9.9.9", true, true},          {"http://LocalHost", true, true},
      {"http://[::1]:9", true, true},            {"http://127.0.0.1", false, false},
      {"http://id.example", true, false},        {"ftp://id.example", true, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_url(c.url);
    ASSERT_TRUE(parsed) << c.url;
    EXPECT_EQ(is_secure_provider_url(*parsed, c.loopback_allowed), c.secure) << c.url;
  }
  // The scheme's default port is left out of an origin and any other is kept, so 443 vanishes and
  // 8443 stays. Two URLs that differ in host capitals or path therefore compare as one origin.
  EXPECT_EQ(parse_url("https://h.example:443/x")->origin(), "https://h.example");
  EXPECT_EQ(parse_url("https://h.example:8443/x")->origin(), "https://h.example:8443");
  EXPECT_EQ(parse_url("HTTPS://IdP.Example:8443/x")->origin(), "https://idp.example:8443");
  EXPECT_EQ(parse_url("https://idp.example/a")->origin(), parse_url("https://IDP.EXAMPLE/b")->origin());
  EXPECT_EQ(parse_url("ftp://h.example:21/x")->origin(), "ftp://h.example");
  EXPECT_EQ(parse_url("wss://h.example:8443/x")->origin(), "wss://h.example:8443");
  // Schemes outside the tuple list give the text "null". Two such origins look equal as strings,
  // so equal text does not prove that the URLs belong together.
  EXPECT_EQ(parse_url("ldap://h.example/x")->origin(), "null");
  EXPECT_EQ(parse_url("file:///etc/hosts")->origin(), "null");
}

}  // namespace
}  // namespace vossel::auth
