#include "tw2/vossel_service/auth_changed.hpp"

#include <gtest/gtest.h>

#include "analytics_stand_in.hpp"
#include "tw2/telemetry/telemetry.hpp"

namespace tw2::vossel_service {
namespace {

using tw2::telemetry::testing::AnalyticsStandIn;

// The event names and distinct ids of every batch the stand-in received.
std::vector<std::pair<std::string, std::string>> sent_events(AnalyticsStandIn& service) {
  // Flattens the batches into one list in order of arrival. A missing field makes at() throw,
  // which fails the test instead of shortening the list.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& request : service.requests()) {
    const nlohmann::json body = nlohmann::json::parse(request.body);
    for (const auto& event : body.at("batch"))
      out.emplace_back(event.at("event").get<std::string>(), event.at("$distinct_id").get<std::string>());
  }
  return out;
}

std::shared_ptr<telemetry::Telemetry> client_for(AnalyticsStandIn& service, bool enabled) {
  telemetry::TelemetryConfig config;
  config.host = service.host();
  config.install_id = "install-1";
  config.api_key = "key";
  // One hour, far longer than a test runs, so that events leave on the explicit flush and the
  // number of requests is predictable.
  config.flush_interval_ms = 3'600'000;
  config.enabled = enabled;
  return telemetry::create_telemetry_client(config);
}

TEST(AuthChanged, PayloadsThatDoNotParseAreNone) {
  // Covers text that is not JSON, a missing or wrongly typed field, a repeated key and text after
  // the object. One bad part refuses the whole payload, even when signedIn itself is readable.
  for (const char* text : {"", "nope", R"({"account":{"sub":"a"}})", R"({"signedIn":"yes"})",
                           R"({"signedIn":true,"signedIn":false})", R"({"signedIn":true} x)",
                           R"({"signedIn":true,"account":{"sub":1}})", R"({"signedIn":true,"account":{"sub":"a","email":2}})"})
    EXPECT_FALSE(parse_auth_changed_payload(std::string_view(text)).has_value()) << text;
  // An array is accepted too, with its values taken by position: first the sign-in flag, then the
  // account.
  auto array = parse_auth_changed_payload(std::string_view(R"([true, {"sub":"a","name":"Ann"}])"));
  ASSERT_TRUE(array.has_value());
  EXPECT_TRUE(array->signed_in);
  EXPECT_EQ(array->account->name, "Ann");
  // A null account counts as no account, and the unknown key "x" is ignored.
  auto null_account = parse_auth_changed_payload(std::string_view(R"({"signedIn":true,"account":null,"x":1})"));
  ASSERT_TRUE(null_account.has_value());
  EXPECT_FALSE(null_account->account.has_value());
}

TEST(AuthChanged, AliasOnceIdentifyEachTime) {
  AnalyticsStandIn service;
  AuthChangedListener listener{"install-1", std::make_shared<std::atomic<bool>>(false), client_for(service, true)};
  ASSERT_NE(listener.client, nullptr);
  ASSERT_TRUE(parse_auth_changed_payload(std::string_view(R"({"signedIn":true,"account":{"sub":"u1"}})")).has_value());
  // Neither this call, signed out with an account, nor the next, signed in without one, sends an
  // event: the expected list begins with the alias from the third call.
  handle_auth_changed(listener, std::string_view(R"({"signedIn":false,"account":{"sub":"u1"}})"));
  handle_auth_changed(listener, std::string_view(R"({"signedIn":true})"));
  handle_auth_changed(listener, std::string_view(R"({"signedIn":true,"account":{"sub":"u1"}})"));
  // The same account again, now with an email: it is identified a second time, but no second alias
  // follows.
  handle_auth_changed(listener, std::string_view(R"({"signedIn":true,"account":{"sub":"u1","email":"a@b.c"}})"));
  telemetry::capture_telemetry_event(listener.client, "later");
  telemetry::flush_telemetry(listener.client);
  // One flush carries the four events in one request, which is why the checks below can index a
  // single batch.
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(sent_events(service), (std::vector<std::pair<std::string, std::string>>{
                                      {"$create_alias", "install-1"}, {"$identify", "u1"}, {"$identify", "u1"},
                                      {"later", "u1"}}));
  const nlohmann::json parsed = nlohmann::json::parse(service.requests().at(0).body);
  const nlohmann::json& body = parsed.at("batch");
  EXPECT_EQ(body[0]["properties"]["alias"], "u1");
  // The first sign-in had no email, so its property set is an empty object rather than a missing
  // one.
  EXPECT_EQ(body[1]["properties"]["$set"], nlohmann::json::object());
  EXPECT_EQ(body[2]["properties"]["$set"]["email"], "a@b.c");
}

TEST(AuthChanged, AnalyticsOffSendsNothingAndSpendsTheAlias) {
  AnalyticsStandIn service;
  AuthChangedListener listener{"install-1", std::make_shared<std::atomic<bool>>(false), client_for(service, false)};
  handle_auth_changed(listener, std::string_view(R"({"signedIn":true,"account":{"sub":"u1"}})"));
  // The flag is set although the client was off, so turning analytics on later does not send the
  // alias for this sign-in.
  EXPECT_TRUE(listener.alias_sent->load());
  telemetry::set_telemetry_enabled(listener.client, true);
  telemetry::capture_telemetry_event(listener.client, "later");
  telemetry::flush_telemetry(listener.client);
  // The later event still carries the install id, which shows that the sign-in handled while off
  // did not change the client's identity either.
  EXPECT_EQ(sent_events(service), (std::vector<std::pair<std::string, std::string>>{{"later", "install-1"}}));
  // Leaves the client null and relies on the listener's default flag; handling a sign-in must work
  // without a client and still set it.
  AuthChangedListener without_client{"install-1"};
  handle_auth_changed(without_client, std::string_view(R"({"signedIn":true,"account":{"sub":"u1"}})"));
  EXPECT_TRUE(without_client.alias_sent->load());
}

}  // namespace
}  // namespace tw2::vossel_service
