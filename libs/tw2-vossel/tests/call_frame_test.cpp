#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "tw2/logging/event.hpp"
#include "tw2/logging/log_context.hpp"
#include "tw2/vossel/call_failure.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/call_frame_test_hook.hpp"
#include "tw2/vossel/command_log.hpp"
#include "tw2/vossel/progress_events.hpp"
#include "tw2/vossel/store_retention.hpp"

namespace tw2::vossel {
namespace {

namespace lg = tw2::logging;
using ::vossel::client::VosselCall;
using ::vossel::client::VosselEvent;
using ::vossel::client::VosselCallResult;

// The kind decides how the text is used: in the tables below kind 1 is read as an error and kind 2
// as a plain message, while 83 is merely carried along as data.
VosselEvent text_event(std::uint32_t kind, std::string text) { return VosselEvent{kind, EngineTextEvent{std::move(text)}}; }

// The id is the number in base 32, lowest digit first, with a to z for 0 to 25 and 2 to 7 for 26
// to 31. So 31 gives 7 in the first place, and 32 gives digit 0 followed by digit 1, "abaaaa". Six
// digits hold 30 bits, hence 2^30 wraps round to the id of 0: ids are unique only within that
// range.
TEST(CommandScopeId, Table) {
  struct Case { std::uint64_t n; const char* id; };
  const Case cases[] = {{0, "aaaaaa"}, {1, "baaaaa"}, {2, "caaaaa"}, {3, "daaaaa"}, {31, "7aaaaa"},
                        {32, "abaaaa"}, {(1ull << 30) - 1, "777777"}, {1ull << 30, "aaaaaa"}};
  for (const auto& c : cases) EXPECT_EQ(command_scope_id(c.n), c.id) << c.n;
}

// The fraction is cut off, not rounded to the nearest: 1999 microseconds give 1, and 999 give 0.
TEST(WholeMilliseconds, RoundsDown) {
  EXPECT_EQ(whole_milliseconds(std::chrono::microseconds(999)), 0u);
  EXPECT_EQ(whole_milliseconds(std::chrono::microseconds(1999)), 1u);
  EXPECT_EQ(whole_milliseconds(std::chrono::seconds(2) + std::chrono::nanoseconds(5)), 2000u);
}

// Pins the order in which an error's text is chosen: the last error event, even an empty one; else
// the last message that is not empty, the completion's own included; else a fallback naming the
// status.
TEST(LastEventMessageOrCode, Table) {
  struct Case {
    const char* name;
    std::vector<VosselEvent> events;
    std::int32_t status;
    // `message` is what the engine said or the fallback, `user_text` what a person is shown. They
    // differ only when the engine gave no text and the status has a listed one, as for 41 and 19.
    std::string message, user_text, kind;
  };
  // In the empty error case both texts stay empty although status 28 has a listed text and a later
  // message exists: an error event that was sent counts as an answer. With events "first" and ""
  // of kind 2, by contrast, the empty one is skipped and "first" is kept.
  const std::vector<Case> cases = {
      {"fallback for 41", {}, 41, "vossel op failed (status 41)",
       "Somebody else has pushed since you last synced \u2014 pull and try again", "vossel"},
      {"error text kept for 16", {text_event(1, "token expired")}, 16, "token expired", "token expired",
       "not_authenticated"},
      {"empty error event wins", {text_event(1, ""), text_event(2, "later message")}, 28, "", "", "vossel"},
      {"last error event wins", {text_event(1, "first"), text_event(1, "second")}, 17, "second", "second",
       "not_authorized"},
      {"last non-empty message", {text_event(2, "first"), text_event(2, "")}, 18, "first", "first", "vossel"},
      {"completion message counts", {VosselEvent{2, VosselCallResult{45, std::string("held"), {}}}}, 45, "held",
       "held", "vossel"},
      {"unknown status keeps fallback", {}, 7, "vossel op failed (status 7)", "vossel op failed (status 7)", "vossel"},
      {"negative status", {}, -3, "vossel op failed (status -3)", "vossel op failed (status -3)", "vossel"},
      {"19 is authorization", {}, 19, "vossel op failed (status 19)", "Operation requires write access",
       "not_authorized"},
  };
  for (const auto& c : cases) {
    const vcs::VcsError error = last_event_message_or_code(c.events, c.status);
    const auto* failed = error.get_if<vcs::vcs_errors::CommandFailed>();
    // Asserted, not merely expected, because the lines below dereference the pointer; the same
    // holds for `classification`.
    ASSERT_NE(failed, nullptr) << c.name;
    EXPECT_EQ(failed->exit_code, c.status) << c.name;
    EXPECT_EQ(failed->stderr_text, c.message) << c.name;
    ASSERT_NE(failed->classification, nullptr) << c.name;
    EXPECT_EQ(failed->classification->display_text(), c.message) << c.name;
    EXPECT_EQ(failed->classification->user_message(), c.user_text) << c.name;
    EXPECT_EQ(failed->classification->category(), c.kind) << c.name;
    EXPECT_FALSE(failed->classification->is_retryable()) << c.name;
    // The details hold exactly this one entry, so adding another key to the error breaks every row
    // of the table.
    EXPECT_EQ(error.details(), (vcs::ErrorDetails{{"vossel_code", std::to_string(c.status)}})) << c.name;
    EXPECT_EQ(error.error_class(), std::optional<std::string_view>("other")) << c.name;
  }
}

TEST(VosselStatusText, EveryListedStatus) {
  const std::map<std::int32_t, std::string> expected = {
      {16, "Not authenticated"},
      {17, "Not authorized to access repository"},
      {18, "No Vossel sign-in stored for this server"},
      {19, "Operation requires write access"},
      {28, "Disconnected from the Vossel server"},
      {29, "Not connected to the Vossel server"},
      {30, "The Vossel server is in maintenance mode"},
      {31, "The Vossel server is overloaded \u2014 try again shortly"},
      {40, "Nothing staged for commit"},
      {41, "Somebody else has pushed since you last synced \u2014 pull and try again"},
      {42, "Branch history is divergent"},
      {44, "Local modifications prevent synchronization"},
      {45, "Locked by somebody else"},
      {46, "The new metadata was identical to the original"},
      {52, "A linked repository has newer revisions on the server \u2014 pull and try again"},
      {56, "That repository is already used in a layer"},
      {79, "Not found"},
      {80, "Address not found"},
      {81, "Payload not found"},
      {86, "Layer not found"},
      {91, "That lock does not exist"},
      {111, "No remote configured"}};
  // Walks past both ends of the list and through its gaps, so a status such as 43 or 0 must give
  // no text at all. A text added to the function without an entry in `expected` fails here.
  for (std::int32_t s = -5; s < 200; ++s) {
    auto it = expected.find(s);
    const auto text = vossel_status_text(s);
    if (it == expected.end()) {
      EXPECT_FALSE(text.has_value()) << s;
    } else {
      EXPECT_EQ(text, std::optional<std::string_view>(it->second)) << s;
    }
  }
}

// Records every "vossel" event as a map of its fields.
class RecordCollector final : public lg::Collector {
 public:
  using Record = std::map<std::string, lg::FieldValue>;
  // Called on whichever thread logs, so the list is locked; the record is built first to keep the
  // lock short. Events of other targets are dropped, which lets the tests assert exact record
  // counts.
  void collect(const lg::Event& event) override {
    if (event.target != kVosselLogTarget) return;
    Record r;
    for (const auto& f : event.fields) r[f.name] = f.value;
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(r));
  }
  // Returns a copy made under the lock, so a test can index and keep the records while a later
  // event is being added.
  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<Record> records_;
};

// Turns a field into text so that tests compare strings: the integer 79 becomes "79". A missing
// field gives "<absent>", which keeps it apart from a field that is present but empty; the checks
// on `parent_id` and `stderr_full` depend on that difference.
std::string text_field(const RecordCollector::Record& r, const std::string& name) {
  auto it = r.find(name);
  if (it == r.end()) return "<absent>";
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&it->second)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&it->second)) return std::to_string(*u);
  return "<other>";
}

// GoogleTest builds a new fixture object for each test, so every test starts with an empty
// collector and can count records from zero. The collector is uninstalled by its address, while
// the member still owns it.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lg::install_collector(collector_)); }
  void TearDown() override { lg::uninstall_collector(collector_.get()); }
  std::shared_ptr<RecordCollector> collector_ = std::make_shared<RecordCollector>();
};

// A stand-in engine call: a thread that sends `events`, then the completion
// event with `status`, then resolves the call.
EngineCallStarter engine_call(std::vector<VosselEvent> events, std::int32_t status) {
  // The starter copies `events` for each start and can therefore be called more than once. The
  // promise is shared because the detached thread may outlive this function, while the call keeps
  // only the future.
  return [events = std::move(events), status](::vossel::client::VosselEventCallback callback) {
    auto promise = std::make_shared<std::promise<std::int32_t>>();
    VosselCall call(promise->get_future().share());
    std::thread([events, status, callback = std::move(callback), promise] {
      for (const auto& e : events) callback(e);
      // The completion event carries no message of its own, so a failure's text comes from
      // `events` or from the status fallback. It is sent before the promise is set: once the
      // status is known, every event has been delivered.
      callback(VosselEvent{2, VosselCallResult{status, std::nullopt, {}}});
      promise->set_value(status);
    }).detach();
    return call;
  };
}

// The returned events include the completion event, so one progress event gives two.
TEST_F(FrameTest, SuccessReturnsEventsAndWritesStartAndEnd) {
  LogScope scope;
  auto result = run_backend_engine_call("branch-list", scope, EngineCallEffect::ReadOnly,
                                        engine_call({VosselEvent{104, StageTallyEvent{{0, 0, 0, 0, 0, 0, 0, 0, 2}}}}, 0));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), 2u);  // the progress event and the completion event
  EXPECT_EQ((*result)[0].kind, 104u);
  const auto records = collector_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(text_field(records[0], "ev"), "start");
  EXPECT_EQ(text_field(records[0], "cmd"), "branch-list");
  EXPECT_EQ(text_field(records[0], "id").size(), 6u);
  // With no enclosing operation scope the field is written but empty, not left out.
  EXPECT_EQ(text_field(records[0], "parent_id"), "");
  EXPECT_EQ(text_field(records[1], "ev"), "end");
  // The shared id is what ties an end record to its start.
  EXPECT_EQ(text_field(records[1], "id"), text_field(records[0], "id"));
  EXPECT_EQ(text_field(records[1], "outcome"), "ok");
  EXPECT_NE(text_field(records[1], "duration_ms"), "<absent>");
}

// Here a failed call is not an unexpected value: `run` has a value that holds both the events and
// the error. The kinds show that delivery order is kept and that the error event and the
// completion are among them. The log still records the call as an error.
TEST_F(FrameTest, AFailedCallCanKeepTheEventsItDeliveredFirst) {
  LogScope scope;
  auto run = run_backend_engine_call_keeping_events(
      "file-history", scope, EngineCallEffect::ReadOnly,
      engine_call({text_event(83, "first"), text_event(83, "second"), text_event(1, "store object missing")}, 79));
  ASSERT_TRUE(run.has_value());
  std::vector<std::uint32_t> kinds;
  for (const auto& e : run->events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::uint32_t>{83, 83, 1, 2}));
  ASSERT_TRUE(run->error.has_value());
  const auto* failed = run->error->get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->exit_code, 79);
  EXPECT_EQ(text_field(collector_->records().back(), "outcome"), "error");
}

// The error event's text reaches both the returned error and the log's snippet; the status becomes
// `exit_code` in both.
TEST_F(FrameTest, FailureClassifiesAndLogsTheEndRecord) {
  LogScope scope;
  auto result = run_backend_engine_call("merge-resolve-mine", scope, EngineCallEffect::Writes,
                                        engine_call({text_event(1, "no such branch")}, 79));
  ASSERT_FALSE(result.has_value());
  const auto* failed = result.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->exit_code, 79);
  EXPECT_EQ(failed->stderr_text, "no such branch");
  const auto records = collector_->records();
  ASSERT_EQ(records.size(), 2u);
  const auto& end = records[1];
  EXPECT_EQ(text_field(end, "outcome"), "error");
  EXPECT_EQ(text_field(end, "exit_code"), "79");
  EXPECT_EQ(text_field(end, "error_kind"), "CommandFailed");
  EXPECT_EQ(text_field(end, "error_class"), "other");
  EXPECT_EQ(text_field(end, "stderr_snippet"), "no such branch");
  // The full text is logged only under the verbose setting. The test reads that setting instead of
  // assuming it, so it holds either way.
  EXPECT_EQ(text_field(end, "stderr_full"), lg::verbose_logging() ? "no such branch" : "<absent>");
}

TEST_F(FrameTest, ProgressReachesTheChannelDuringTheCall) {
  asio::io_context io;
  auto channel = vcs::make_progress_channel(io.get_executor());
  LogScope scope{vcs::CancellationToken(), channel.sender};
  auto result = run_backend_engine_call("stage", scope, EngineCallEffect::Writes,
                                        engine_call({VosselEvent{104, StageTallyEvent{{0, 0, 0, 0, 0, 0, 0, 0, 3}}}}, 0));
  ASSERT_TRUE(result.has_value());
  // `try_receive` does not wait and `io` is never run, so the update must already be queued when
  // the frame returns. The last number of the tally is the one shown: 3 gives "Staging 3 items".
  auto update = channel.receiver.try_receive();
  ASSERT_TRUE(update.has_value());
  ASSERT_TRUE(std::holds_alternative<vcs::progress_updates::Message>(*update));
  EXPECT_EQ(std::get<vcs::progress_updates::Message>(*update).text, "Staging 3 items");
}

TEST_F(FrameTest, CancellationWhileTheEngineWorksEndsCancelled) {
  for (auto effect : {EngineCallEffect::ReadOnly, EngineCallEffect::Writes}) {
    LogScope scope;
    auto release = std::make_shared<std::promise<void>>();
    auto started = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::promise<void>>();
    // A promise hands out its future once only, so the shared future is taken here and copied into
    // the starter.
    std::shared_future<void> release_future = release->get_future().share();
    EngineCallStarter start = [=](::vossel::client::VosselEventCallback callback) {
      auto status = std::make_shared<std::promise<std::int32_t>>();
      VosselCall call(status->get_future().share());
      std::thread([=] {
        callback(VosselEvent{104, StageTallyEvent{{0, 0, 0, 0, 0, 0, 0, 0, 1}}});
        // Set after the first event, so the cancel cannot come before the engine is at work.
        started->set_value();
        release_future.wait();
        callback(VosselEvent{2, VosselCallResult{}});
        status->set_value(0);
        finished->set_value();
      }).detach();
      return call;
    };
    std::thread canceller([&] {
      started->get_future().wait();
      scope.cancel.cancel();
      // The read-only call stays blocked until the frame has returned. Were the frame to wait for
      // it, the test would hang here instead of passing.
      if (effect == EngineCallEffect::ReadOnly) return;
      release->set_value();  // a write call is awaited: let it finish
    });
    auto result = run_backend_engine_call("sync", scope, effect, start);
    // Joined before the assertions, since a failing ASSERT leaves the function and destroying a
    // thread that is still joinable ends the program. The thread also refers to `scope`, which
    // lives for this round only.
    canceller.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<vcs::vcs_errors::Cancelled>());
    if (effect == EngineCallEffect::ReadOnly) {
      release->set_value();
    }
    // Waits until the detached thread has made its last callback, so nothing of this round runs on
    // into the next.
    finished->get_future().wait();
  }
  const auto records = collector_->records();
  ASSERT_EQ(records.size(), 4u);
  // Two calls write start, end, start, end, so the end records are at 1 and 3. A cancelled call
  // has no engine status and logs -1, and its error class is present but empty.
  for (std::size_t i : {1u, 3u}) {
    EXPECT_EQ(text_field(records[i], "outcome"), "cancelled");
    EXPECT_EQ(text_field(records[i], "exit_code"), "-1");
    EXPECT_EQ(text_field(records[i], "error_kind"), "Cancelled");
    EXPECT_EQ(text_field(records[i], "error_class"), "");
  }
}

// A call the engine carries through: a cancel before it starts keeps it from
// starting, one while it runs reaches the engine, and what the call came to
// stands when it completed; a failure after the cancel is `Cancelled`.
TEST_F(FrameTest, ACarriedWriteCallKeepsTheOutcomeOfWorkItCompleted) {
  struct Case {
    const char* name;
    bool cancel_first;   // cancelled before the frame starts the call
    std::int32_t status; // what the stand-in ends with once it has heard the cancel
    bool started, succeeds;
  };
  // Status 0 after the cancel means the work was done, so the result stands; 70 after the cancel
  // counts as stopped and becomes `Cancelled`. In the first row the status plays no part, since
  // the starter is not called.
  const Case cases[] = {
      {"cancelled before it starts", true, 0, false, false},
      {"completed after the cancel", false, 0, true, true},
      {"stopped by the cancel", false, 70, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogScope scope;
    if (c.cancel_first) scope.cancel.cancel();
    bool started = false;
    auto heard = std::make_shared<std::promise<void>>();
    // `heard` is captured by value because the detached thread keeps using it; `started` is a
    // local of this round, set only while the starter itself runs.
    EngineCallStarter start = [&, heard](::vossel::client::VosselEventCallback callback) {
      started = true;
      ::vossel::base::CancelSource cancel;
      auto status = std::make_shared<std::promise<std::int32_t>>();
      // The call gets the cancel source and the thread a copy of it; the test relies on both
      // copies sharing one state, so a cancel made through the call is seen by the thread.
      VosselCall call(status->get_future().share(), cancel);
      std::thread([=, code = c.status] {
        // The registration has to stay alive during the wait. The cancel may come before this line
        // is reached, in which case the wait ends only if `on_cancel` runs its callback at once
        // for a source already cancelled.
        auto registration = cancel.token().on_cancel([heard] { heard->set_value(); });
        heard->get_future().wait();
        callback(VosselEvent{104, StageTallyEvent{{0, 0, 0, 0, 0, 0, 0, 0, 2}}});
        callback(VosselEvent{2, VosselCallResult{code, std::nullopt, {}}});
        status->set_value(code);
      }).detach();
      return call;
    };
    // The hook cancels from inside the frame once the call has started, which fixes the moment
    // without a second thread. The previous hook is restored before any ASSERT can leave the
    // function, because this one refers to the local `scope`.
    EngineCallStartedHook previous = install_engine_call_started_hook([&](std::string_view) { scope.cancel.cancel(); });
    auto result = run_backend_engine_call("sync", scope, EngineCallEffect::WritesThrough, start);
    install_engine_call_started_hook(std::move(previous));
    EXPECT_EQ(started, c.started);
    if (c.succeeds) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      // The progress event sent after the cancel is still in the result, as the whole call counts
      // as completed.
      ASSERT_EQ(result->size(), 2u);
      EXPECT_EQ((*result)[0].kind, 104u);
      EXPECT_EQ(text_field(collector_->records().back(), "outcome"), "ok");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().is<vcs::vcs_errors::Cancelled>()) << result.error().display();
      EXPECT_EQ(text_field(collector_->records().back(), "outcome"), "cancelled");
    }
  }
}

// The operation's cancel reaches the engine call: a stand-in that can stop
// early (as a clone's walk does) ends with its own failure once the call is
// cancelled, and the frame reports `Cancelled` for either effect.
TEST_F(FrameTest, CancellationReachesTheEngineCallThatCanStop) {
  for (auto effect : {EngineCallEffect::ReadOnly, EngineCallEffect::Writes}) {
    LogScope scope;
    auto started = std::make_shared<std::promise<void>>();
    auto stopped = std::make_shared<std::promise<void>>();
    EngineCallStarter start = [=](::vossel::client::VosselEventCallback callback) {
      auto status = std::make_shared<std::promise<std::int32_t>>();
      ::vossel::base::CancelSource cancel;
      VosselCall call(status->get_future().share(), cancel);
      std::thread([=] {
        auto asked = std::make_shared<std::promise<void>>();
        auto registration = cancel.token().on_cancel([asked] { asked->set_value(); });
        // Set only after the registration, so the cancel always finds a callback waiting for it.
        started->set_value();
        asked->get_future().wait();
        callback(VosselEvent{2, VosselCallResult{-1, std::string("Clone cancelled"), {}}});
        status->set_value(-1);
        stopped->set_value();
      }).detach();
      return call;
    };
    std::thread canceller([&] {
      started->get_future().wait();
      scope.cancel.cancel();
    });
    auto result = run_backend_engine_call("clone", scope, effect, start);
    canceller.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<vcs::vcs_errors::Cancelled>());
    // A read-only call may be left behind, so the frame's return does not prove that the engine
    // heard the cancel. The time limit turns a cancel that never arrived into a failed check
    // instead of a hang.
    EXPECT_EQ(stopped->get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready)
        << "the engine call never saw the cancel";
  }
  const auto records = collector_->records();
  ASSERT_EQ(records.size(), 4u);
  for (std::size_t i : {1u, 3u}) EXPECT_EQ(text_field(records[i], "outcome"), "cancelled");
}

// A cancelled write call is still awaited, but what it reports while it
// winds down is no progress of the operation any more. The stand-in's status
// is deferred, so its late progress is sent exactly when the frame awaits it.
TEST_F(FrameTest, ACancelledWriteCallShowsNoProgressWhileItIsAwaited) {
  asio::io_context io;
  auto channel = vcs::make_progress_channel(io.get_executor());
  LogScope scope{vcs::CancellationToken(), channel.sender};
  EngineCallStarter start = [](::vossel::client::VosselEventCallback callback) {
    // Sent while the starter runs, before the hook cancels, so this tally of 1 is still shown.
    callback(VosselEvent{104, StageTallyEvent{{0, 0, 0, 0, 0, 0, 0, 0, 1}}});
    // A deferred task runs on the thread that first waits for its result, here the frame after the
    // cancel. The tally of 5 is therefore certain to be late and must not reach the channel.
    return VosselCall(std::async(std::launch::deferred, [callback] {
                        callback(VosselEvent{104, StageTallyEvent{{0, 0, 0, 0, 0, 0, 0, 0, 5}}});
                        callback(VosselEvent{2, VosselCallResult{}});
                        return std::int32_t{0};
                      }).share());
  };
  EngineCallStartedHook previous = install_engine_call_started_hook([&](std::string_view) { scope.cancel.cancel(); });
  auto result = run_backend_engine_call("stage", scope, EngineCallEffect::Writes, start);
  install_engine_call_started_hook(std::move(previous));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<vcs::vcs_errors::Cancelled>());
  std::vector<std::string> texts;
  // Drains the channel until it is empty, so a late "Staging 5 items" would appear as a second
  // text.
  while (auto update = channel.receiver.try_receive()) {
    if (const auto* message = std::get_if<vcs::progress_updates::Message>(&*update)) texts.push_back(message->text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Staging 1 items"}));
  EXPECT_EQ(text_field(collector_->records().back(), "outcome"), "cancelled");
}

// Absolute paths pass through unchanged, relative ones are put under the base, and order is kept.
// No paths give an empty array.
TEST(InterfaceArgs, PathArrayJoinsRelativePathsToTheBase) {
  struct Case { std::vector<std::filesystem::path> paths; std::vector<std::string> expected; };
  const Case cases[] = {
      {{}, {}},
      {{"/abs/file.txt", "rel/file.txt", "top"}, {"/abs/file.txt", "/root/rel/file.txt", "/root/top"}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_interface_path_array(c.paths, "/root"), c.expected);
}

// Entry i of each array belongs to the same pair, so the three must keep equal length and the
// order of the input. Both values here get type 6.
TEST(InterfaceArgs, MetadataBecomesThreeParallelArrays) {
  const auto arrays = build_interface_metadata_arrays({{"created-by", "ada"}, {"Tarnwick-User", "ada@x"}});
  EXPECT_EQ(arrays.keys, (std::vector<std::string>{"created-by", "Tarnwick-User"}));
  EXPECT_EQ(arrays.values, (std::vector<std::string>{"ada", "ada@x"}));
  EXPECT_EQ(arrays.value_types, (std::vector<std::uint32_t>{6, 6}));
  EXPECT_TRUE(build_interface_metadata_arrays({}).keys.empty());
}

// Parents form a chain: the start record names the enclosing operation scope, while messages name
// the command's own id, not "pppppp". Ending the command takes the scope by move, so it cannot be
// used for messages afterwards.
TEST_F(FrameTest, MessageRecordsAndParentScope) {
  {
    lg::LogOperationScope parent("pppppp");
    CommandLogScope scope = log_backend_op_start("storage-flush");
    log_backend_op_message(scope, "first line");
    log_backend_op_message(scope, "second line");
    log_backend_op_end(std::move(scope));
  }
  const auto records = collector_->records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(text_field(records[0], "parent_id"), "pppppp");
  const std::string id = text_field(records[0], "id");
  EXPECT_EQ(text_field(records[1], "message"), "first line");
  EXPECT_EQ(text_field(records[1], "parent_id"), id);
  EXPECT_EQ(text_field(records[2], "message"), "second line");
  EXPECT_EQ(text_field(records[2], "parent_id"), id);
  EXPECT_EQ(text_field(records[3], "ev"), "end");
}

// An empty error text separates the two settings: with verbose logging off the full text is
// absent, with it on the field is there and empty. Status 29 has a listed text, but the empty
// error event still wins.
TEST_F(FrameTest, FullErrorTextFollowsTheSettingFixedAtStart) {
  const bool before = lg::verbose_logging();
  for (bool on : {false, true}) {
    lg::set_verbose_logging(on);
    CommandLogScope scope = log_backend_op_start("branch-list");
    log_backend_op_failure(std::move(scope), last_event_message_or_code(
                                                 std::vector<VosselEvent>{text_event(1, "")}, 29));
  }
  // The setting is global to the process and is put back before an assertion can end the test
  // early.
  lg::set_verbose_logging(before);
  const auto records = collector_->records();
  ASSERT_EQ(records.size(), 4u);
  // The first round writes records 0 and 1 and the second 2 and 3, so 1 is the end record with the
  // setting off and 3 the one with it on.
  EXPECT_EQ(text_field(records[1], "stderr_full"), "<absent>");
  EXPECT_EQ(text_field(records[3], "stderr_full"), "");
  EXPECT_EQ(text_field(records[3], "stderr_snippet"), "");
}

// The third argument sets `offline` and leaves `local` and `remote` at 0. The last two checks hold
// because no retention scope is open for this path.
TEST(InterfaceArgs, GlobalsCarryPathIdentityAndLocalOnly) {
  auto g = build_interface_string_args("/work/repo", "", true);
  EXPECT_EQ(g.path, "/work/repo");
  EXPECT_TRUE(g.identity.empty());
  EXPECT_EQ(g.offline, 1);
  EXPECT_EQ(g.local, 0);
  EXPECT_EQ(g.remote, 0);
  EXPECT_EQ(g.dry_run, 0);
  EXPECT_EQ(build_interface_string_args("/r", "ada", false).identity, "ada");
  EXPECT_EQ(build_interface_string_args("/r", "ada", false).offline, 0);
  EXPECT_EQ(g.setting_18, 0);
  EXPECT_EQ(g.setting_19, 0u);
}

// The request depends on scopes held elsewhere in the process, not on an argument of the call.
TEST(InterfaceArgs, CallsOnAWorkingCopyAskForStoreRetentionWhileAFlowHoldsAScopeForIt) {
  auto asks = [](const std::filesystem::path& root) {
    const auto g = build_interface_string_args(root, "", false);
    // The two settings go together: the retention time is passed exactly when the request is on,
    // and is 0 otherwise.
    EXPECT_EQ(g.setting_19, g.setting_18 != 0 ? static_cast<std::uint64_t>(kFlowStoreRetention.count()) : 0u);
    return g.setting_18 != 0;
  };
  EXPECT_FALSE(asks("/flows/a"));
  {
    // Opened with a trailing slash on purpose: "/flows/a/", "/flows/a" and "/flows/./a" must count
    // as one folder. The match is for that folder alone, so neither a sibling nor a folder below
    // it is covered.
    StoreRetentionScope outer("/flows/a/");
    EXPECT_TRUE(asks("/flows/a"));
    EXPECT_TRUE(asks("/flows/./a"));
    EXPECT_FALSE(asks("/flows/b"));
    EXPECT_FALSE(asks("/flows/a/sub"));
    {
      StoreRetentionScope inner("/flows/a");
      // Moving must hand the hold over, not double its release. Outer and inner make two holds; if
      // both `inner` and `moved` gave one up at the end of the block, none would be left for the
      // outer scope.
      StoreRetentionScope moved(std::move(inner));
      EXPECT_TRUE(asks("/flows/a"));
    }
    // The nested scopes ended; the outer one still holds.
    EXPECT_TRUE(asks("/flows/a"));
    // The request is seen from another thread too, so the holds cannot be kept per thread.
    std::thread([&] { EXPECT_TRUE(asks("/flows/a")); }).join();
  }
  EXPECT_FALSE(asks("/flows/a"));
  EXPECT_FALSE(store_retention_requested("/flows/a"));
}

}  // namespace
}  // namespace tw2::vossel
