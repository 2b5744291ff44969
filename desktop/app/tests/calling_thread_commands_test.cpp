// The commands answered on the calling thread, through the program's own
// dispatcher: each reply is sent before the dispatcher returns.
#include <gtest/gtest.h>

#include <vossel/testing/test_support.hpp>

#include "analytics_stand_in.hpp"
#include "tw2/commands/file_history_flights.hpp"
#include "test_options.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"
#include "tw2/logging/log_bus.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;
using Answer = std::pair<bool, json>;

// The first two constants spell one identifier in capitals and in small letters, so a test can
// send one spelling and look the project up by the other. The third is a different project.
constexpr const char* kUpper = "6F1C2A4E-0000-4000-8000-0000000000A1";
constexpr const char* kProjectA = "6f1c2a4e-0000-4000-8000-0000000000a1";
constexpr const char* kProjectB = "6f1c2a4e-0000-4000-8000-0000000000b2";

class CallingThreadCommands : public ::testing::Test {
 protected:
  // Has to run before call(), which reaches the dispatcher through app_. With no argument the
  // telemetry option is an empty pointer; a test that wants events sent passes its own.
  DesktopApp& start(std::shared_ptr<tw2::telemetry::Telemetry> telemetry = {}) {
    auto options = test_options(data_.path(), true);
    options.telemetry = std::move(telemetry);
    auto app = DesktopApp::create(options, app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
    EXPECT_TRUE(app) << app.error();
    app_ = std::move(*app);
    return *app_;
  }
  // The reply, which must have come before the dispatcher returned.
  Answer call(const std::string& command, json payload = json::object(), const std::string& window = "main") {
    // The reply callback writes into this local by reference, so it is only valid while call() is
    // running. That fits commands that answer before the dispatcher returns.
    std::optional<Answer> answer;
    dispatch::Invoke invoke{command, std::move(payload), window, true, {}};
    invoke.reply = dispatch::IpcReply([&](bool ok, json value) { answer.emplace(ok, std::move(value)); });
    // A true result says nothing about success: a command refused for bad arguments is expected to
    // return true here as well, and its refusal arrives as ok == false in the reply.
    EXPECT_TRUE(app_->dispatcher().dispatch_ipc_command(invoke)) << command;
    EXPECT_TRUE(answer.has_value()) << command << " did not answer on the calling thread";
    // If no reply came, a failed Answer is returned, so the caller's comparison fails in the
    // ordinary way instead of reading an empty optional.
    return answer.value_or(Answer{false, "no answer"});
  }
  // Members are destroyed in reverse order, so the program in app_ goes before the directory its
  // options point at. Keep this order.
  vossel::testing::TempDir data_;
  std::unique_ptr<DesktopApp> app_;
};

TEST_F(CallingThreadCommands, FixedAnswersAndTheWaitingUpdate) {
  auto& app = start();
  const struct {
    const char* command;
    json reply;
  } cases[] = {
      {"app_capabilities", {{"cloud", false}, {"git", false}}},
      {"app_version", "1.0.0"},
      {"get_background_status",
       {{"trayAvailable", false},
        {"trayReason", nullptr},
        {"devInstance", true},
        {"notificationsBlocked", false},
        {"popupsSupported", false}}},
      {"get_video_server", nullptr},
      {"stop_bundled_git", nullptr},
      {"notice_popup_list", json::array()},
      {"pending_update", nullptr},
  };
  // Answer is a pair, so both the ok flag and the JSON must match. A null reply still counts as a
  // success.
  for (const auto& c : cases) EXPECT_EQ(call(c.command), (Answer{true, c.reply})) << c.command;

  // The slot is filled by hand, so no download is involved. The same command that answered null in
  // the table now answers the stored version.
  app.ready_slot().store({{"1.0.1", "", "", "", ""}, "archive bytes"});
  EXPECT_EQ(call("pending_update"), (Answer{true, "1.0.1"}));
}

TEST_F(CallingThreadCommands, AutoFetchFollowsTheProjectOfTheCallingWindow) {
  auto& app = start();
  auto& registry = app.app_state().auto_fetch;
  // Wakes are counted from this baseline, so any that happened during start() do not matter.
  const auto wakes = registry.wakes();
  // Any spelling of the identifier names the one project.
  EXPECT_EQ(call("set_auto_fetch_project", {{"projectId", kUpper}, {"shown", true}}), (Answer{true, nullptr}));
  EXPECT_EQ(call("set_auto_fetch_project", {{"projectId", kProjectA}, {"shown", true}}), (Answer{true, nullptr}));
  EXPECT_EQ(registry.project_of("main"), kProjectA);
  EXPECT_TRUE(registry.has_record(kProjectA));
  EXPECT_EQ(registry.wakes(), wakes + 2) << "woken every time, also when the record existed";

  // Another window's or another project's "not shown" changes nothing here.
  call("set_auto_fetch_project", {{"projectId", kProjectA}, {"shown", false}}, "project-b");
  // "main" shows project A at this point, so hiding B there must not clear A. The call before it
  // names the right project but comes from a window that does not show it.
  call("set_auto_fetch_project", {{"projectId", kProjectB}, {"shown", false}});
  EXPECT_EQ(registry.project_of("main"), kProjectA);
  EXPECT_EQ(registry.wakes(), wakes + 2) << "hiding a project wakes nothing";

  // B replaces A directly, without A being hidden first.
  call("set_auto_fetch_project", {{"projectId", kProjectB}, {"shown", true}});
  EXPECT_EQ(registry.project_of("main"), kProjectB) << "a window shows one project";
  call("set_auto_fetch_project", {{"projectId", kProjectB}, {"shown", false}});
  EXPECT_EQ(registry.project_of("main"), std::nullopt);
  // Records outlast the display: both projects keep theirs although the window now shows neither.
  EXPECT_TRUE(registry.has_record(kProjectA) && registry.has_record(kProjectB));

  EXPECT_EQ(call("set_auto_fetch_project", {{"projectId", kProjectA}}),
            (Answer{false, "command set_auto_fetch_project missing required key shown"}));
}

// The cases share one token and their order matters. The first three must leave it running, the
// fourth cancels it, and the fifth finds it already cancelled.
TEST_F(CallingThreadCommands, APrefetchIsCancelledOnlyByItsExactPath) {
  auto& app = start();
  tw2::vcs::CancellationToken running;
  {
    // The inner block releases the mutex before any command is dispatched, because the commands
    // run on this same thread.
    auto& flights = *app.file_history_flights();
    std::lock_guard lock(flights.mutex);
    // The slot is keyed by the small-letter identifier, so the kUpper case only finds it if the
    // command normalises the project. The path gets no such leniency: case and a trailing slash
    // both count.
    flights.slots[kProjectA].second = {"Content/Castle.umap", running, true};
  }
  const struct {
    const char* project;
    const char* path;
    bool cancelled_after;
  } cases[] = {
      {kProjectA, "content/castle.umap", false},  // differs in case only
      {kProjectB, "Content/Castle.umap", false},  // another project
      {kProjectA, "Content/Castle.umap/", false},
      {kUpper, "Content/Castle.umap", true},
      {kProjectA, "Content/Castle.umap", true},  // taken out by the cancel before: a no-op
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.project) + " " + c.path);
    EXPECT_EQ(call("cancel_file_history_prefetch", {{"projectId", c.project}, {"path", c.path}}),
              (Answer{true, nullptr}));
    EXPECT_EQ(running.is_cancelled(), c.cancelled_after);
  }
}

TEST_F(CallingThreadCommands, FrontEndLogLevelsAreExactNames) {
  start();
  auto logs = std::make_shared<tw2::telemetry::testing::LogCapture>();
  ASSERT_TRUE(tw2::logging::install_collector(logs));
  using L = tw2::logging::Level;
  // Three names map to their own level; everything else, including "debug", "ERROR" and the empty
  // text, becomes Warn.
  const std::pair<const char*, L> cases[] = {
      {"error", L::Error}, {"info", L::Info}, {"warn", L::Warn}, {"debug", L::Warn}, {"ERROR", L::Warn}, {"", L::Warn}};
  // The level is repeated in the scope so that each record can be found again below, even among
  // other records. "scope-error" and "scope-ERROR" stay distinct.
  for (const auto& [level, _] : cases)
    call("log_frontend", {{"level", level}, {"scope", std::string("scope-") + level}, {"message", "line"}});
  tw2::logging::uninstall_collector(logs.get());
  for (const auto& [level, expected] : cases) {
    auto records = logs->records();
    auto r = std::find_if(records.begin(), records.end(),
                          [&](auto& r) { return r.fields["scope"] == std::string("scope-") + level; });
    ASSERT_NE(r, records.end()) << level;
    EXPECT_EQ(r->level, expected) << level;
    EXPECT_EQ(r->target, "app");
    EXPECT_EQ(r->fields["detail"], "") << "an absent detail is the empty text";
  }
}

TEST_F(CallingThreadCommands, LogSnapshotIsTheRingAndClearEmptiesIt) {
  start();
  // The log bus is global to the process, so lines from start-up or from earlier tests may be in
  // it. Clearing first makes the size of 1 below exact.
  EXPECT_EQ(call("log_clear"), (Answer{true, nullptr}));
  EXPECT_EQ(call("log_snapshot"), (Answer{true, json::array()}));
  const tw2::logging::Field fields[] = {{"message", std::string("first line")}};
  tw2::logging::LogBus::global().publish({tw2::logging::Level::Info, "app", fields});
  auto [ok, records] = call("log_snapshot");
  ASSERT_TRUE(ok);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["message"], "first line");
  EXPECT_EQ(records[0]["level"], "info");
  EXPECT_EQ(records[0]["target"], "app");
  EXPECT_TRUE(records[0].contains("id") && records[0].contains("ts_ms") && records[0].contains("fields"));
  // The reply as sent, before any re-sorting of its keys.
  std::vector<std::string> keys;
  // call() would lose the key order, since plain json sorts its keys and would give fields, id,
  // level, message, target, ts_ms. This invoke is built by hand to receive ordered_json.
  dispatch::Invoke invoke{"log_snapshot", json::object(), "main", true, {}};
  invoke.reply = dispatch::IpcReply([&](bool, nlohmann::ordered_json value) {
    for (const auto& [key, _] : value.at(0).items()) keys.push_back(key);
  });
  ASSERT_TRUE(app_->dispatcher().dispatch_ipc_command(invoke));
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "ts_ms", "level", "target", "message", "fields"}));
  call("log_clear");
  EXPECT_EQ(call("log_snapshot"), (Answer{true, json::array()}));
}

TEST_F(CallingThreadCommands, OnlyTheSixEventNamesAreSent) {
  tw2::telemetry::testing::AnalyticsStandIn server;
  auto telemetry = flush_only_telemetry(server);
  ASSERT_TRUE(telemetry);
  start(telemetry);
  auto logs = std::make_shared<tw2::telemetry::testing::LogCapture>();
  ASSERT_TRUE(tw2::logging::install_collector(logs));
  EXPECT_EQ(call("track_event", {{"name", "view_mode_changed"}}), (Answer{true, nullptr}));
  EXPECT_EQ(call("track_event", {{"name", "git_commit_opened"}, {"props", {{"files", 3}}}}), (Answer{true, nullptr}));
  // Dropped names get the same successful reply as accepted ones, so the page cannot tell them
  // apart. One differs by a capital, one by a trailing space.
  for (const char* dropped : {"View_mode_changed", "app_started", "settings_opened "})
    EXPECT_EQ(call("track_event", {{"name", dropped}}), (Answer{true, nullptr}));
  // The name is an accepted one, but props must be a map when present. This is refused with an
  // error rather than dropped, so it adds nothing to the count of dropped events below.
  EXPECT_EQ(call("track_event", {{"name", "settings_opened"}, {"props", "text"}}),
            (Answer{false, "invalid args `props` for command `track_event`: invalid type: string \"text\", expected a map"}));
  tw2::logging::uninstall_collector(logs.get());
  // The flush has to come before the server's requests are read, so that queued events have been
  // delivered.
  tw2::telemetry::flush_telemetry(telemetry);

  std::map<std::string, json> sent;
  // Events may be spread over several requests, so the batches are gathered by event name.
  for (const auto& r : server.requests()) {
    const json body = json::parse(r.body);
    for (const auto& e : body["batch"]) sent[e["event"]] = e["properties"];
  }
  ASSERT_TRUE(sent.contains("view_mode_changed")) << json(sent).dump();
  ASSERT_TRUE(sent.contains("git_commit_opened"));
  EXPECT_EQ(sent["git_commit_opened"]["files"], 3);
  // An event sent without props may carry only these general properties; any other key fails the
  // test.
  for (const auto& [key, _] : sent["view_mode_changed"].items())
    EXPECT_TRUE(key.starts_with("$") || key == "app_version" || key == "channel" || key == "os") << key;
  // "app_started" is not checked here; the count below covers its being dropped.
  for (const char* dropped : {"View_mode_changed", "settings_opened "}) EXPECT_FALSE(sent.contains(dropped));

  int debug_records = 0;
  for (const auto& r : logs->records())
    debug_records += r.level == tw2::logging::Level::Debug && r.fields.at("message") == "track_event: unknown event dropped";
  // One Debug record for each of the three dropped names.
  EXPECT_EQ(debug_records, 3);
}

}  // namespace
}  // namespace tw2::desktop
