#include "vossel/service_link/service_call.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "link_fixture.hpp"
#include "vossel/config/global_paths.hpp"
#include "vossel/interface/process_setup.hpp"
#include "vossel/service_link/event_catalogue.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::service_link {
namespace {

using test::LinkEnvironment;
using test::run_on_engine;

// kind is taken from the engine event itself, so it is recorded even when there is no VosselEvent
// payload and event stays at its defaults.
struct Received {
  std::uint32_t kind = 0;
  VosselEvent event;
  std::string view_bytes;  // kind 197: the view's bytes, copied while the callback runs
};

// One delegated call with a callback that records every event it receives.
struct CallOutcome {
  std::int32_t code = 0;
  std::vector<Received> events;

  std::vector<std::uint32_t> kinds() const {
    std::vector<std::uint32_t> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
  }
  // Takes field 4 of the first LogMessage. Without such an event the result is empty, which keeps
  // comparisons in the tests simple.
  std::string log_text() const {
    for (const auto& e : events)
      if (e.kind == kLogMessageKind) return std::string(e.event.fields[4].as_text());
    return {};
  }
};

CallOutcome delegated_call(ServiceRequestRecord request, storage::EventFilter filter = nullptr,
                           std::optional<std::string> global_path = std::nullopt) {
  // Shared ownership keeps the list alive as long as a copy of the callback exists, even after
  // this function has returned. The mutex covers a callback that runs on another thread than the
  // test.
  auto collected = std::make_shared<std::pair<std::mutex, std::vector<Received>>>();
  interface::VosselEventCallback callback = [collected](const storage::EngineEvent& event) -> storage::EventAnswer {
    std::lock_guard guard(collected->first);
    const auto* payload = event.payload_as<VosselEvent>();
    // Copying the event copies a BlobView as a reference to the bytes, not the bytes themselves,
    // which is why kind 197 needs the extra steps below.
    Received r{event.kind, payload ? *payload : VosselEvent{}, {}};
    // Views into the payload buffer are valid only while the callback runs.
    if (payload && event.kind == 197) {
      // The bytes get a string of their own, then a plain number replaces the view, so that
      // nothing in the recorded event points into a buffer that may be gone by the time a test
      // looks.
      const auto bytes = payload->fields[3].as_bytes();
      r.view_bytes.assign(bytes.begin(), bytes.end());
      r.event.fields[3] = WireValue::number(0);
    }
    collected->second.push_back(std::move(r));
    return 0;
  };
  auto relay = interface::spawn_relay_task(callback);
  auto context = interface::make_execution_context();
  context->event_filter = filter;
  if (global_path) context->global_path_override = std::optional<std::string>(*global_path);
  interface::attach_relay(*context, relay);
  CallOutcome out;
  // The events are read right after this returns, so the relay must have delivered them to the
  // callback by then.
  out.code = run_on_engine(poll_vossel_service_call(std::move(request), std::nullopt, context, relay));
  std::lock_guard guard(collected->first);
  out.events = collected->second;
  return out;
}

// A BranchList call, position 13, with a path but an empty working directory; tests that care
// about the directory fill it themselves.
ServiceRequestRecord list_request() {
  VosselGlobals globals;
  globals.path = "/projects/demo";
  return ServiceRequestRecord{globals, VosselCall::of(VosselBranchListArgs{0})};
}

TEST(DelegatedCall, EventsThenFinishedReachTheCallerInOrder) {
  LinkEnvironment link;
  // Four events are asked for and arrive as kinds 6, 10, 197 and 37. A 4 or 2 among them would be
  // the client's own LogMessage or CallFinished.
  link.set("VOSSEL_STAND_IN_EVENTS", std::string("4"));
  link.set("VOSSEL_STAND_IN_RESULT", std::string("0"));
  link.set("VOSSEL_GLOBAL_PATH", (link.folder() / "global").string());
  link.set("VOSSEL_AUTH_PATH", std::nullopt);
  link.set("VOSSEL_AUTH_STORE", std::string("/store"));
  auto request = list_request();
  default_request_working_dir(request);
  const auto outcome = delegated_call(request);
  EXPECT_EQ(outcome.code, 0);
  ASSERT_EQ(outcome.kinds(), (std::vector<std::uint32_t>{6, 10, 197, 37})) << "no event of the client's own";
  EXPECT_EQ(outcome.events[0].event.fields[0].as_text(), std::filesystem::current_path().string());
  // Kind 10 repeats what the service received: the three environment elements, the path, the
  // call's position and its name. The unset VOSSEL_AUTH_PATH comes back as <absent>, so absence
  // survives the trip.
  const auto& echo = outcome.events[1].event.fields;
  EXPECT_EQ(echo[0].as_text(), (link.folder() / "global").string());
  EXPECT_EQ(echo[1].as_text(), "<absent>");
  EXPECT_EQ(echo[2].as_text(), "/store");
  EXPECT_EQ(echo[3].as_text(), "/projects/demo");
  EXPECT_EQ(echo[4].as_number(), 13u);
  EXPECT_EQ(echo[5].as_text(), "BranchList");
  EXPECT_EQ(outcome.events[2].view_bytes, "stand-in") << "the view is readable in the callback";
}

TEST(DelegatedCall, TheServicesResultCodeIsReturned) {
  LinkEnvironment link;
  link.set("VOSSEL_STAND_IN_EVENTS", std::string("1"));
  link.set("VOSSEL_STAND_IN_RESULT", std::string("17"));
  auto request = list_request();
  request.globals.working_directory = "/kept";
  const auto outcome = delegated_call(request);
  // The service's 17 is returned as it is, with no LogMessage or CallFinished added: a non-zero
  // result is not a failure of the link.
  EXPECT_EQ(outcome.code, 17);
  ASSERT_EQ(outcome.kinds(), (std::vector<std::uint32_t>{6}));
  EXPECT_EQ(outcome.events[0].event.fields[0].as_text(), "/kept");
}

TEST(DelegatedCall, FailuresBecomeLogMessageCallFinishedAndACode) {
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    bool executable;
    // 32 stands for a service that could not be reached, -1 for a failure on the connection
    // itself.
    std::int32_t code;
    // With close-early the service's event 6 gets through before the client's 4 and 2; the other
    // cases fail before an event is passed on.
    std::vector<std::uint32_t> kinds;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"closes after one event", "close-early", true, -1, {6, 4, 2},
       "Failed to send command to Vossel service because: Vossel service closed connection without sending a result"},
      {"no executable anywhere", std::nullopt, false, 32, {4, 2},
       "Failed to send command to Vossel service because: Vossel service unavailable: no service executable set; set "
       "one under [service] executable in the global config, or in VOSSEL_SERVICE_EXECUTABLE"},
      {"wrong version", "wrong-version", true, -1, {4, 2},
       "Failed to send command to Vossel service because: receiving message: Message received with wrong version"},
      {"invalid serialization", "bad-serialization", true, -1, {4, 2},
       "Failed to send command to Vossel service because: receiving message: Message received with invalid "
       "serialization type: 1"},
      {"undecodable payload", "bad-payload", true, -1, {4, 2},
       "Failed to send command to Vossel service because: receiving message: the reply payload does not decode"},
  };
  for (const auto& c : cases) {
    // Each case builds its own environment before setting its mode. A case without a mode passes
    // nullopt, which leaves the variable unset.
    LinkEnvironment link;
    link.set("VOSSEL_STAND_IN_MODE", c.mode);
    if (!c.executable) link.set("VOSSEL_SERVICE_EXECUTABLE", std::nullopt);
    testing::LogCapture logs(base::kLogTrace, std::string(kRelayLogTarget));
    const auto outcome = delegated_call(list_request());
    EXPECT_EQ(outcome.code, c.code) << c.name;
    EXPECT_EQ(outcome.kinds(), c.kinds) << c.name;
    EXPECT_EQ(outcome.log_text(), c.log) << c.name;
    ASSERT_FALSE(outcome.events.empty());
    const auto& finished = outcome.events.back().event;
    ASSERT_EQ(finished.kind, kCallFinishedKind);
    // The event holds the code unsigned, 4294967295 for -1, so it is cast back before the
    // comparison.
    EXPECT_EQ(static_cast<std::int32_t>(finished.fields[0].as_number()), c.code) << c.name;
    const auto report = ErrorReport::from_wire(finished.fields[1]);
    EXPECT_EQ(report.code, c.code);
    // The log text is a fixed lead-in followed by the report's message; the report itself goes
    // without the lead-in.
    EXPECT_EQ("Failed to send command to Vossel service because: " + report.message, c.log) << c.name;
    EXPECT_FALSE(report.trace.empty());
    EXPECT_EQ(logs.count(report.message), 1u) << c.name << " is logged once at the relay's level";
  }
}

TEST(DelegatedCall, ContextsAroundTheUnreachableServiceAreTraced) {
  LinkEnvironment link;
  link.set("VOSSEL_SERVICE_EXECUTABLE", std::nullopt);
  const auto outcome = delegated_call(list_request());
  const auto report = ErrorReport::from_wire(outcome.events.back().event.fields[1]);
  // Frames are added as the error travels outwards, so the trace runs from the inside to the
  // outside.
  ASSERT_EQ(report.trace.size(), 2u);
  EXPECT_TRUE(report.trace[0].context.empty()) << "the frame where the error arose comes first";
  EXPECT_EQ(report.trace[1].context, "reaching a Vossel service");
}

// Reaching the service is part of the call: the executable comes from the
// global configuration that the caller's context names, not the process's.
TEST(DelegatedCall, TheServiceIsStartedFromTheCallersGlobalConfiguration) {
  LinkEnvironment link;
  // With the variable gone, the executable can come only from a configuration file, and the one
  // written below lies in the folder passed on as the global path.
  link.set("VOSSEL_SERVICE_EXECUTABLE", std::nullopt);
  const auto callers = link.folder() / "callers";
  std::filesystem::create_directories(callers / "config");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the service is looked up.
  std::ofstream(callers / "config" / "config.toml")
      << "[service]\nexecutable = \"" << VOSSEL_SERVICE_STAND_IN << "\"\n";
  const auto outcome = delegated_call(list_request(), nullptr, callers.string());
  EXPECT_EQ(outcome.code, 0) << outcome.log_text();
  EXPECT_EQ(outcome.kinds(), (std::vector<std::uint32_t>{6, 10, 197}));
}

// The relay's record of a failed delegated call reads like that of a call
// run here: the message, then "\n  at file:line:column" and the context.
TEST(DelegatedCall, TheRelayRecordOfAFailedCallHasTheInProcessForm) {
  LinkEnvironment link;
  link.set("VOSSEL_SERVICE_EXECUTABLE", std::nullopt);
  testing::LogCapture logs(base::kLogTrace, std::string(kRelayLogTarget));
  const auto outcome = delegated_call(list_request());
  const auto report = ErrorReport::from_wire(outcome.events.back().event.fields[1]);
  ASSERT_EQ(report.trace.size(), 2u);
  const auto frame = [](const TraceFrame& f) {
    return f.file + ":" + std::to_string(f.line) + ":" + std::to_string(f.column);
  };
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 5u);
  // Both frames show their column and the context follows after a space, whereas
  // ErrorReport::display joins the context with a dash and leaves that frame's column out.
  EXPECT_EQ(lines[0].message, report.message + "\n  at " + frame(report.trace[0]) + "\n  at " +
                                  frame(report.trace[1]) + " reaching a Vossel service");
}

// True lets an event through, so this one holds back kinds 37 and 2.
bool drop_progress(const storage::EngineEvent& event) { return event.kind != 37 && event.kind != 2; }

TEST(DelegatedCall, TheEventFilterDropsServiceEventsButNeverTheFailedCallsEnd) {
  LinkEnvironment link;
  link.set("VOSSEL_STAND_IN_EVENTS", std::string("5"));
  auto outcome = delegated_call(list_request(), &drop_progress);
  // The code arrives although later events are held back, because the result is a reply of its own
  // and not an event.
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.kinds(), (std::vector<std::uint32_t>{6, 10, 197}));
  LinkEnvironment broken;
  broken.set("VOSSEL_STAND_IN_MODE", std::string("close-early"));
  outcome = delegated_call(list_request(), &drop_progress);
  EXPECT_EQ(outcome.code, -1);
  // Kind 2 shows up although the filter refuses it: the CallFinished that the client makes for a
  // failed call does not pass through the filter's choice.
  EXPECT_EQ(outcome.kinds(), (std::vector<std::uint32_t>{6, 4, 2}));
}

TEST(ServiceErrorResult, CodesAndTexts) {
  // The error records where make was called, which is why its single frame names this test's
  // source.
  auto unavailable = ServiceCallError(ServiceUnavailableError::make("gone"));
  auto report = service_error_result(unavailable);
  EXPECT_EQ(report.code, 32);
  EXPECT_EQ(report.message, "Vossel service unavailable: gone");
  ASSERT_EQ(report.trace.size(), 1u);
  EXPECT_NE(report.trace[0].file.find("service_call_test"), std::string::npos);
  // The context goes in front of the message but its frame goes behind the existing one, so the
  // message reads outermost first and the trace innermost first.
  auto traced = ServiceCallError(add_link_context(link_error("cause"), "receiving message"));
  report = service_error_result(traced);
  EXPECT_EQ(report.code, -1);
  EXPECT_EQ(report.message, "receiving message: cause");
  ASSERT_EQ(report.trace.size(), 2u);
  EXPECT_EQ(report.trace[1].context, "receiving message");
}

TEST(WorkingDirectory, OnlyAnEmptyOneIsFilled) {
  auto request = list_request();
  default_request_working_dir(request);
  EXPECT_EQ(request.globals.working_directory, std::filesystem::current_path().string());
  request.globals.working_directory = "/elsewhere";
  default_request_working_dir(request);
  EXPECT_EQ(request.globals.working_directory, "/elsewhere");
}

// --- The decision ------------------------------------------------------------

void write_global_config(const std::string& text) {
  // The path is resolved from the environment at this moment, so the variables must be in place
  // before the call. Text already in the file is replaced.
  auto path = run_on_engine(config::resolve_global_path());
  ASSERT_TRUE(path);
  std::ofstream(*path) << text;
}

TEST(ServiceDecision, VariableOverridesTheConfiguredDefault) {
  struct Case {
    std::optional<std::string> config;
    std::optional<std::string> variable;
    bool delegate;
  };
  // An empty variable counts as unset and leaves the choice to the configuration: false without
  // one, true with use_automatically = true. OFF counts as a no despite the blanks around it,
  // while 2 and yes count as a yes.
  const std::vector<Case> cases = {
      {std::nullopt, std::string(" OFF "), false},
      {std::nullopt, std::string("2"), true},
      {std::nullopt, std::string(""), false},
      {std::string("[service]\nuse_automatically = true\n"), std::string(""), true},
      {std::string("[service]\nuse_automatically = true\n"), std::string("false"), false},
      {std::string("[service]\nuse_automatically = true\n"), std::nullopt, true},
      {std::string("[service]\nuse_automatically = false\n"), std::string("yes"), true},
  };
  for (const auto& c : cases) {
    LinkEnvironment link;
    link.set("VOSSEL_USE_SERVICE", c.variable);
    if (c.config) write_global_config(*c.config);
    ServiceDecisionCell cell;
    EXPECT_EQ(run_on_engine(poll_vossel_service_decision(cell)), c.delegate) << c.variable.value_or("<unset>");
    // A cell keeps its first answer, so the synchronous form gets a fresh one; with a shared cell
    // it would only read back the coroutine's answer.
    ServiceDecisionCell sync_cell;
    EXPECT_EQ(use_service_process_sync(sync_cell), c.delegate);
  }
}

TEST(ServiceDecision, AnUnreadableConfigurationCountsAsFalseAndIsLoggedOnce) {
  LinkEnvironment link;
  link.set("VOSSEL_USE_SERVICE", std::nullopt);
  // The bracket of the section is never closed, so the text does not parse as TOML.
  write_global_config("[service\nuse_automatically = ");
  testing::LogCapture logs(base::kLogTrace, std::string(interface::kServiceProcessLogTarget));
  ServiceDecisionCell cell;
  EXPECT_FALSE(run_on_engine(poll_vossel_service_decision(cell)));
  EXPECT_EQ(logs.count("Could not read [service] use_automatically from the global config: "), 1u);
  EXPECT_FALSE(run_on_engine(poll_vossel_service_decision(cell)));
  // The second decision is answered from the cell. The shorter text also catches a second report
  // that is worded differently after these words.
  EXPECT_EQ(logs.count("Could not read"), 1u) << "the configuration is read by the first decision only";
}

TEST(ServiceDecision, TheFirstDecisionHoldsForGood) {
  LinkEnvironment link;
  link.set("VOSSEL_USE_SERVICE", std::string("0"));
  ServiceDecisionCell cell;
  EXPECT_FALSE(use_service_process_sync(cell));
  // Changing the variable after the first decision has no effect, whichever of the two forms asks.
  link.set("VOSSEL_USE_SERVICE", std::string("1"));
  EXPECT_FALSE(run_on_engine(poll_vossel_service_decision(cell)));
  EXPECT_FALSE(use_service_process_sync(cell));
  // store returns the answer in force and not the one passed in: the cell holds false, so storing
  // true gives false back.
  EXPECT_TRUE(cell.store(true) == false) << "a second store keeps the first answer";
}

}  // namespace
}  // namespace vossel::service_link
