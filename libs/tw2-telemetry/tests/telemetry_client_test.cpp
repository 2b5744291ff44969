#include "tw2/telemetry/telemetry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "analytics_stand_in.hpp"

namespace tw2::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::AnalyticsStandIn;
using testing::kWait;
using testing::LogCapture;
using Clock = std::chrono::steady_clock;

// 48 characters: a short prefix and 44 letters and digits.
const std::string kKey = "tkp_Q9vX2mLr7TnB4sWd8YhK3pZc6FgJ1aNe5UoRiMtVbHxE";
// In milliseconds. So long an interval keeps the background tick from firing during a test and
// taking events before the explicit flush.
constexpr std::uint64_t kHour = 3'600'000;

// The values are positional and must follow the field order of `TelemetryConfig`. The request time
// limit is not set here, so it keeps its default.
TelemetryConfig config_for(const std::string& host, std::uint64_t flush_interval_ms = kHour) {
  return TelemetryConfig{host, "1.0.0", "stable", "linux", "install-0001", kKey, flush_interval_ms, true};
}

Properties parse(const std::string& body) { return Properties::parse(body); }

// A random (version 4) UUID in lower-case hexadecimal, 8-4-4-4-12.
bool is_v4_uuid(const std::string& text) {
  // Also guards the fixed indexes 14 and 19 read at the end.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth and
  // holds the variant, whose top bits are 10, so it can be 8, 9, a or b.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// Every event of every request the stand-in received, in order.
std::vector<Properties> delivered_events(AnalyticsStandIn& service) {
  std::vector<Properties> events;
  for (const auto& request : service.requests()) {
    const Properties body = parse(request.body);
    for (const auto& event : body["batch"]) events.push_back(event);
  }
  return events;
}

// Test framework builds a new fixture object per test, so `log_` starts empty and the warning
// counts below belong to one test alone.
class TelemetryClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tw2::logging::install_collector(log_)); }
  void TearDown() override {
    // The collector is removed first, so the records are read once new log lines no longer reach
    // it. Clients local to a test body are already released by then.
    tw2::logging::uninstall_collector(log_.get());
    for (const auto& record : log_->records()) {
      for (const auto& [name, text] : record.fields) {
        EXPECT_EQ(text.find(kKey), std::string::npos) << "the project key was logged in field " << name;
      }
    }
  }
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
};

TEST(TelemetryConfigDefaults, RequestAndFlagLimits) {
  const TelemetryConfig config;
  EXPECT_EQ(config.request_timeout_ms, 30000u);
  EXPECT_EQ(config.flag_poll_interval_ms, 30000u);
  EXPECT_EQ(config.flag_request_timeout_ms, 3000u);
}

TEST_F(TelemetryClient, NoProjectKeyMeansNoClientAndNothingLogged) {
  AnalyticsStandIn service;
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    TelemetryConfig config = config_for(service.host());
    config.api_key = key;
    EXPECT_EQ(create_telemetry_client(config), nullptr);
  }
  // Checked after both attempts, so a record from either one fails the test. Rejected hosts, in
  // the next test, do warn.
  EXPECT_TRUE(log_->records().empty());
}

TEST_F(TelemetryClient, RejectedOptionsMeanNoClientAndAWarning) {
  for (const char* host : {"", "not a url", "ftp://127.0.0.1"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(create_telemetry_client(config_for(host)), nullptr);
  }
  const auto warnings = log_->warnings("telemetry disabled: bad client options");
  ASSERT_EQ(warnings.size(), 3u);
  // The record is copied because `warnings` is const and `fields[...]` needs a mutable object.
  for (auto w : warnings) EXPECT_FALSE(w.fields["error"].empty());
}

TEST_F(TelemetryClient, DeliversTheQueuedEventsAsOneBatchBody) {
  AnalyticsStandIn service;
  auto client = create_telemetry_client(config_for(service.host()));
  ASSERT_NE(client, nullptr);

  capture_telemetry_event(client, "app_started", Properties{{"cold_start_ms", 12}});
  capture_telemetry_event(client, "custom", Properties{{"os", "override"}, {"list", {1, 2}}});
  capture_telemetry_event(client, "plain");
  // One flush takes the whole queue: the three events arrive as a single request.
  flush_telemetry(client);

  ASSERT_EQ(service.requests().size(), 1u);
  const auto request = service.requests().front();
  EXPECT_EQ(request.path, "/batch/");
  EXPECT_EQ(request.content_type, "application/json");

  const Properties body = parse(request.body);
  // Fatal on purpose: the `event` lambda below indexes the batch with 0, 1 and 2, which must
  // exist.
  ASSERT_EQ(body["batch"].size(), 3u);
  std::set<std::string> uuids;
  // The ids are random, so they are checked for form and for being distinct, then copied into the
  // expected body.
  for (const auto& event : body["batch"]) {
    const std::string uuid = event["uuid"];
    EXPECT_TRUE(is_v4_uuid(uuid)) << uuid;
    uuids.insert(uuid);
  }
  EXPECT_EQ(uuids.size(), 3u);

  // The library's identification goes after the defaults and the caller's properties. The
  // parameter is taken by value, so the additions stay in the returned copy.
  auto lib = [](Properties properties) {
    properties["$lib"] = "tw2-telemetry";
    properties["$lib_version"] = "1.0.0";
    properties["$lib_version__major"] = 1;
    properties["$lib_version__minor"] = 0;
    properties["$lib_version__patch"] = 0;
    return properties;
  };
  // The order of these assignments matters, because the expected body is compared as text.
  auto event = [&](std::size_t i, const char* name, Properties properties) {
    Properties e = Properties::object();
    e["api_key"] = kKey;
    e["uuid"] = body["batch"][i]["uuid"];
    e["event"] = name;
    e["$distinct_id"] = "install-0001";
    e["properties"] = lib(std::move(properties));
    e["timestamp"] = nullptr;
    return e;
  };
  Properties expected = Properties::object();
  expected["api_key"] = kKey;
  expected["historical_migration"] = false;
  expected["batch"] = Properties::array();
  expected["batch"].push_back(event(0, "app_started",
                                    Properties{{"app_version", "1.0.0"}, {"channel", "stable"}, {"os", "linux"},
                                               {"cold_start_ms", 12}}));
  // The caller's "os" replaces the default in place, for this event only.
  expected["batch"].push_back(event(1, "custom",
                                    Properties{{"app_version", "1.0.0"}, {"channel", "stable"}, {"os", "override"},
                                               {"list", {1, 2}}}));
  expected["batch"].push_back(
      event(2, "plain", Properties{{"app_version", "1.0.0"}, {"channel", "stable"}, {"os", "linux"}}));
  // Comparing the serialised text also fixes the key order, which comparing parsed values might
  // not. `Properties` keeps insertion order: "app_version" stays ahead of "$lib", which would sort
  // first.
  EXPECT_EQ(request.body, expected.dump());
  EXPECT_TRUE(log_->records().empty());
}

TEST_F(TelemetryClient, TheBackgroundTickDeliversAndAnEmptyTickSendsNothing) {
  // An interval of 0 must give a working tick too, neither flooding the service with empty
  // requests nor switching delivery off.
  for (const std::uint64_t interval : {std::uint64_t{0}, std::uint64_t{20}}) {
    SCOPED_TRACE(interval);
    AnalyticsStandIn service;
    auto client = create_telemetry_client(config_for(service.host(), interval));
    ASSERT_NE(client, nullptr);
    std::this_thread::sleep_for(300ms);  // many empty ticks
    EXPECT_TRUE(service.requests().empty());

    capture_telemetry_event(client, "ticked");
    // Nothing flushes explicitly here, so the request can only come from the background tick.
    ASSERT_TRUE(service.wait_for_requests(1));
    const auto events = delivered_events(service);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "ticked");
  }
}

TEST_F(TelemetryClient, AFailedDeliveryWarnsAndLosesItsEvents) {
  AnalyticsStandIn service(AnalyticsStandIn::Mode::Fail);
  auto client = create_telemetry_client(config_for(service.host()));
  ASSERT_NE(client, nullptr);
  capture_telemetry_event(client, "lost");
  flush_telemetry(client);

  auto warnings = log_->warnings("telemetry flush failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].fields["error"].find("500"), std::string::npos);

  flush_telemetry(client);  // nothing went back into the queue
  EXPECT_EQ(service.requests().size(), 1u);
  // A delivery that was answered with an error is reported as failed, not as timed out.
  EXPECT_TRUE(log_->warnings("telemetry shutdown flush timed out, dropping buffered events").empty());
}

TEST_F(TelemetryClient, AnUnreachableServiceIsAFailedDelivery) {
  std::string host;
  {
    // Lives just long enough to supply a well-formed address. It is gone before the client
    // connects, so the client passes the option check and fails at delivery.
    AnalyticsStandIn closed;
    host = closed.host();
  }
  auto client = create_telemetry_client(config_for(host));
  ASSERT_NE(client, nullptr);
  capture_telemetry_event(client, "lost");
  flush_telemetry_queue(*client);
  const auto warnings = log_->warnings("telemetry flush failed");
  ASSERT_EQ(warnings.size(), 1u);
}

TEST_F(TelemetryClient, TheExitFlushGivesUpAfterTwoSecondsWhenTheServiceHangs) {
  AnalyticsStandIn service(AnalyticsStandIn::Mode::Hang);
  auto client = create_telemetry_client(config_for(service.host()));
  ASSERT_NE(client, nullptr);
  capture_telemetry_event(client, "stuck");

  const auto start = Clock::now();
  flush_telemetry(client);
  const auto elapsed = Clock::now() - start;

  // The lower bound sits below the 2 s limit to tolerate timer differences, yet still catches a
  // flush that returns without waiting.
  EXPECT_GE(elapsed, 1500ms);  // it did wait for the service
  EXPECT_LT(elapsed, 20s);     // the limit is 2 s, the service holds on for 30 s; the rest is slack for a busy machine
  EXPECT_EQ(log_->warnings("telemetry shutdown flush timed out, dropping buffered events").size(), 1u);
  // Giving up yields the timeout warning alone; the abandoned request must not add a second one.
  EXPECT_TRUE(log_->warnings("telemetry flush failed").empty());
  // A loaded machine may bring the request in only after the flush gave up.
  ASSERT_TRUE(service.wait_for_requests(1));
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(TelemetryClient, ARequestPastItsTimeLimitIsAFailedDelivery) {
  AnalyticsStandIn service(AnalyticsStandIn::Mode::Hang);
  auto config = config_for(service.host());
  EXPECT_EQ(config.request_timeout_ms, 30000u);  // the start-up options' limit
  // Must be set before the client is created from this config. At 200 ms the limit passes long
  // before the hanging service lets go.
  config.request_timeout_ms = 200;
  auto client = create_telemetry_client(config);
  ASSERT_NE(client, nullptr);
  capture_telemetry_event(client, "slow");
  flush_telemetry_queue(*client);  // no deadline: only the request's own limit ends it
  // Running into the request's own limit counts as a failed flush, unlike the exit flush above,
  // which logs a different warning.
  EXPECT_EQ(log_->warnings("telemetry flush failed").size(), 1u);
  // The stand-in may still be reading the request the client gave up on.
  ASSERT_TRUE(service.wait_for_requests(1));
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(TelemetryClient, ReleasingTheClientCutsAHangingBackgroundDeliveryShort) {
  AnalyticsStandIn service(AnalyticsStandIn::Mode::Hang);
  auto client = create_telemetry_client(config_for(service.host(), 10));
  ASSERT_NE(client, nullptr);
  capture_telemetry_event(client, "stuck");
  // Makes sure the delivery is in flight before the client is released; otherwise the test could
  // pass without interrupting anything.
  ASSERT_TRUE(service.wait_for_requests(1));

  // Runs on another thread so the wait can be bounded. `client` is the test's one reference, and
  // resetting it is what releases the client. If that hangs, the check below fails first, and then
  // the future's destructor still waits for the thread.
  auto released = std::async(std::launch::async, [&] { client.reset(); });
  EXPECT_EQ(released.wait_for(kWait), std::future_status::ready);
  // A delivery cut short by the release is not reported as a failure.
  EXPECT_TRUE(log_->warnings("telemetry flush failed").empty());
}

TEST_F(TelemetryClient, AFullQueueDropsTheNewEventAndKeepsTheOlderOnes) {
  AnalyticsStandIn service;
  auto client = create_telemetry_client(config_for(service.host()));
  ASSERT_NE(client, nullptr);
  // The queue holds 1000 events: `i` from 0 to 999 fits, and the last one, 1000, is dropped with
  // one warning.
  for (int i = 0; i < 1001; ++i) capture_telemetry_event(client, "e", Properties{{"i", i}});

  EXPECT_EQ(log_->warnings("telemetry queue full, dropping event").size(), 1u);
  flush_telemetry(client);
  ASSERT_EQ(service.requests().size(), 1u);
  const auto events = delivered_events(service);
  ASSERT_EQ(events.size(), 1000u);
  // Finding 0 to 999 in order shows that the newest event was refused and no older one was pushed
  // out.
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(events[i]["properties"]["i"], i);
}

TEST_F(TelemetryClient, SwitchingOffDiscardsQueuedEventsAndOnSendsOnlyLaterOnes) {
  AnalyticsStandIn service;
  auto client = create_telemetry_client(config_for(service.host()));
  ASSERT_NE(client, nullptr);
  capture_telemetry_event(client, "before-1");
  capture_telemetry_event(client, "before-2");
  set_telemetry_enabled(client, false);
  capture_telemetry_event(client, "while-off");
  // An empty result here does not yet tell discarded events from ones held back; the single event
  // after switching on again does.
  flush_telemetry_queue(*client);
  EXPECT_TRUE(service.requests().empty());

  set_telemetry_enabled(client, true);
  capture_telemetry_event(client, "after");
  flush_telemetry(client);
  const auto events = delivered_events(service);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "after");
}

TEST_F(TelemetryClient, StartingDisabledSendsNothing) {
  AnalyticsStandIn service;
  TelemetryConfig config = config_for(service.host());
  config.enabled = false;
  auto client = create_telemetry_client(config);
  // Being disabled still yields a client, unlike a missing key, so it can be switched on later.
  ASSERT_NE(client, nullptr);
  capture_telemetry_event(client, "dropped");
  alias_telemetry_user(client, "install-0001", "user-1");
  flush_telemetry(client);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(TelemetryClient, AliasAndIdentifySwitchTheDistinctIdOnlyWhileOn) {
  AnalyticsStandIn service;
  auto client = create_telemetry_client(config_for(service.host()));
  ASSERT_NE(client, nullptr);

  set_telemetry_enabled(client, false);
  // Ignored while off: the next event must still carry "install-0001".
  identify_telemetry_user(client, "ignored-user", std::string("x@example.test"), std::nullopt);
  set_telemetry_enabled(client, true);
  capture_telemetry_event(client, "still-anonymous");

  alias_telemetry_user(client, "install-0001", "user-1");
  identify_telemetry_user(client, "user-1", std::string("u@example.test"), std::string("U. Ser"));
  capture_telemetry_event(client, "identified");
  identify_telemetry_user(client, "user-2", std::nullopt, std::nullopt);
  capture_telemetry_event(client, "identified-again");
  flush_telemetry(client);

  const auto events = delivered_events(service);
  // Two aliasing or identifying calls per user would blur the indexes, so the order is fixed:
  // capture, alias, identify, capture, identify, capture. The identify made while off adds
  // nothing.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0]["event"], "still-anonymous");
  EXPECT_EQ(events[0]["$distinct_id"], "install-0001");

  EXPECT_EQ(events[1]["event"], "$create_alias");
  EXPECT_EQ(events[1]["$distinct_id"], "install-0001");
  // Relies on insertion order: "alias" being first means nothing was placed ahead of it.
  EXPECT_EQ(events[1]["properties"].begin().key(), "alias");  // no default properties
  EXPECT_EQ(events[1]["properties"]["alias"], "user-1");
  EXPECT_FALSE(events[1]["properties"].contains("os"));

  EXPECT_EQ(events[2]["event"], "$identify");
  EXPECT_EQ(events[2]["$distinct_id"], "user-1");
  EXPECT_EQ(events[2]["properties"]["$set"].dump(), R"({"email":"u@example.test","name":"U. Ser"})");
  EXPECT_FALSE(events[2]["properties"].contains("app_version"));

  EXPECT_EQ(events[3]["event"], "identified");
  EXPECT_EQ(events[3]["$distinct_id"], "user-1");
  // With neither email nor name given, "$set" is still sent, as an empty object rather than with
  // null members.
  EXPECT_EQ(events[4]["properties"]["$set"].dump(), "{}");
  EXPECT_EQ(events[5]["$distinct_id"], "user-2");
}

TEST_F(TelemetryClient, WithoutAClientEverythingIsANoOp) {
  const std::shared_ptr<Telemetry> none;
  capture_telemetry_event(none, "e", Properties{{"a", 1}});
  alias_telemetry_user(none, "a", "b");
  identify_telemetry_user(none, "u", std::nullopt, std::nullopt);
  set_telemetry_enabled(none, true);
  const auto start = Clock::now();
  flush_telemetry(none);
  // Well under the 2 s exit limit, so a flush without a client must return without waiting it out.
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(log_->records().empty());
}

TEST_F(TelemetryClient, PropertiesThatAreNotAnObjectAddNothing) {
  AnalyticsStandIn service;
  auto client = create_telemetry_client(config_for(service.host()));
  ASSERT_NE(client, nullptr);
  capture_telemetry_event(client, "odd", Properties::array({1, 2}));
  flush_telemetry(client);
  const auto events = delivered_events(service);
  ASSERT_EQ(events.size(), 1u);
  // The array's elements are ignored but the event is still sent: "app_version", "channel" and
  // "os" plus the five "$lib" keys make 8.
  EXPECT_EQ(events[0]["properties"].size(), 3u + 5u);  // defaults and library identification
}

}  // namespace
}  // namespace tw2::telemetry
