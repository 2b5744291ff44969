/*
 * Follows a record from the log call to the page's channel, with a fake `send_channel` that stores
 * messages. A collector publishes each event to the process's bus, a stream thread picks the
 * record up, and `sent` receives it under `mutex`. Tests wait for a marker to arrive before they
 * judge what came earlier, since a stream sends in the order it receives. The last test drives
 * `LogStreams` alone, without bus or command.
 */
#include "tw2/commands/log/log_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "tw2/commands/cmd_log.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/logging/log_bus.hpp"

namespace tw2::commands {
namespace {

using nlohmann::json;

// Feeds the process's bus the way the log router does.
class BusCollector : public logging::Collector {
 public:
  void collect(const logging::Event& e) override { logging::LogBus::global().publish(e); }
};

class LogCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    collector = std::make_shared<BusCollector>();
    ASSERT_TRUE(logging::install_collector(collector));
    // Runs on the stream threads, so `sent` and `h.windows` are touched under `mutex`. Returning
    // false for an unknown window is what ends a stream.
    h.context.send_channel = [this](const std::string& channel, const std::string& window, const json& message) {
      std::lock_guard lock(mutex);
      if (!h.windows.contains(window)) return false;
      sent.push_back({channel, message});
      arrived.notify_all();
      return true;
    };
    streams = install_log_commands(h.dispatcher(), h.context);
  }
  void TearDown() override {
    // Joined here and not left to the members' destruction: `mutex`, `arrived` and `sent` are
    // declared after `streams`, so they would be destroyed first while a stream could still call
    // the sender.
    streams.reset();
    logging::uninstall_collector(collector.get());
  }
  // Waits for a message whose "message" holds `text`.
  json await_message(const std::string& text) {
    std::unique_lock lock(mutex);
    json found;
    // Scans from the first message at each wake-up, so one that came before the call is found too.
    arrived.wait(lock, [&] {
      for (auto& [c, m] : sent)
        if (m.value("message", "").find(text) != std::string::npos) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }
  testing::CommandHarness h;
  std::shared_ptr<BusCollector> collector;
  std::unique_ptr<LogStreams> streams;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<std::string, json>> sent;
};

TEST_F(LogCommands, ARecordReachesTheChannelAfterTheSubscription) {
  logging::log(logging::Level::Warn, "app", "before the subscription");
  // The command's body makes no such checks: these errors arise before it runs, and no stream is
  // started.
  EXPECT_EQ(h.error("log_subscribe", {{"channel", "abc"}}),
            "invalid channel value `abc`, expected a string in the `__CHANNEL__:ID` format");
  EXPECT_EQ(h.error("log_subscribe", {{"channel", "__CHANNEL__:abc"}}),
            "invalid channel value `__CHANNEL__:abc`, expected a string in the `__CHANNEL__:ID` format");
  EXPECT_EQ(h.error("log_subscribe", {{"channel", 5}}),
            "invalid args `channel` for command `log_subscribe`: invalid type: integer `5`, expected a string");
  EXPECT_TRUE(h.ok("log_subscribe", {{"channel", "__CHANNEL__:7"}}).is_null());
  logging::log(logging::Level::Warn, "app", "marker one");
  auto m = await_message("marker one");
  EXPECT_EQ(m["kind"], "record");
  EXPECT_EQ(m["level"], "warn");
  EXPECT_EQ(m["fields"], json::object());
  std::lock_guard lock(mutex);
  for (auto& [c, msg] : sent) EXPECT_EQ(msg.value("message", "").find("before the subscription"), std::string::npos);
}

TEST_F(LogCommands, NoCredentialReachesTheLogOrTheStream) {
  h.ok("log_subscribe", {{"channel", "__CHANNEL__:1"}});
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0.sig";
  const std::string password = "hunter2secret";
  with_command_log("set_project_remote_url", [&]() -> dispatch::CommandResult {
    return std::unexpected(json("push to https://user:" + password + "@example.com/r.git failed, Authorization: Bearer " + token));
  });
  logging::log(logging::Level::Warn, "app", "url https://user:" + password + "@example.com/r.git sent ?access_token=" + token + " end marker");
  await_message("end marker");
  // The bus's own records are checked too, because the stream scrubs once more and would hide a
  // miss there.
  for (const auto& r : logging::LogBus::global().snapshot()) {
    std::string all = r.message;
    for (auto& [k, v] : r.fields) all += " " + v;
    EXPECT_EQ(all.find(password), std::string::npos) << all;
    EXPECT_EQ(all.find(token), std::string::npos) << all;
  }
  std::lock_guard lock(mutex);
  // Proves that the failed command's record was streamed; otherwise the checks could pass for lack
  // of it.
  bool saw_end = false;
  for (auto& [c, m] : sent) {
    EXPECT_EQ(m.dump().find(password), std::string::npos) << m.dump();
    EXPECT_EQ(m.dump().find(token), std::string::npos) << m.dump();
    saw_end |= m["fields"].value("outcome", "") == "fail";
  }
  EXPECT_TRUE(saw_end);
}

TEST_F(LogCommands, AStreamEndsWhenItsWindowIsGone) {
  h.ok("log_subscribe", {{"channel", "__CHANNEL__:2"}});
  logging::log(logging::Level::Info, "app", "first marker");
  await_message("first marker");
  {
    std::lock_guard lock(mutex);
    h.windows.clear();
  }
  // The stream ends on this record's refused send, or sooner if the stop request below comes
  // first; either way the third is not sent.
  logging::log(logging::Level::Info, "app", "second marker");
  logging::log(logging::Level::Info, "app", "third marker");
  streams.reset();  // joins: the stream ended on its failed send
  std::lock_guard lock(mutex);
  for (auto& [c, m] : sent) EXPECT_EQ(m.value("message", "").find("third"), std::string::npos);
}

// A reload keeps the window but numbers the new page's channels from the
// start again: the old page's stream must not write into them.
TEST_F(LogCommands, AStreamEndsWhenItsPageIsReplaced) {
  // Atomic because the stream threads read it through `page_of` while the test changes it.
  std::atomic<std::uint64_t> page{1};
  h.context.page_of = [&page](const std::string&) { return page.load(); };
  h.ok("log_subscribe", {{"channel", "__CHANNEL__:1"}});
  logging::log(logging::Level::Info, "app", "old page marker");
  await_message("old page marker");
  // The first stream noted page 1: at its next record it finds 2 and returns before sending. The
  // second notes 2 and goes on.
  page = 2;
  h.ok("log_subscribe", {{"channel", "__CHANNEL__:1"}});
  logging::log(logging::Level::Info, "app", "new page marker");
  await_message("new page marker");
  auto copies = [&] {
    std::lock_guard lock(mutex);
    return std::ranges::count_if(sent, [](auto& s) { return s.second.value("message", "") == "new page marker"; });
  };
  // Either the old stream ends at the record or it sends it a second time.
  while (streams->running() > 1 && copies() == 1) std::this_thread::yield();
  EXPECT_EQ(copies(), 1);
  // `held()` would not do here, as an ended thread stays in the list until the next start.
  EXPECT_EQ(streams->running(), 1u);
}

}  // namespace
}  // namespace tw2::commands

namespace tw2::commands {
namespace {

// A page subscribes again on every reload: ended streams' threads are joined
// at the next start instead of piling up until shutdown.
TEST(LogStreamsThreads, EndedStreamsAreJoinedAtTheNextStart) {
  LogStreams streams;
  for (int i = 0; i < 3; ++i) streams.start([](std::stop_token) {});
  // A start joins just the streams whose flags are set, so all three must have ended first.
  streams.wait_until_running_at_most(0);
  std::promise<void> release;
  // Shared because `std::function` needs a copyable closure, and a plain future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  streams.start([released](std::stop_token) { released.wait(); });
  EXPECT_EQ(streams.held(), 1u);
  release.set_value();
  streams.wait_until_running_at_most(0);
}

}  // namespace
}  // namespace tw2::commands
