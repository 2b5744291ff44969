#include "tw2/commands/feedback/feedback_commands.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/logging/log_record.hpp"
#include "vossel/testing/connect_proxy.hpp"
#include "vossel/testing/env_guard.hpp"
#include "tw2/tools/listen_in_background.hpp"
#include "tw2/tools/update_host.hpp"

namespace tw2::commands {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The maker's web service as a loopback stand-in: records what it received.
class WebhookStandIn {
 public:
  WebhookStandIn() {
    server_.Post(R"(/webhooks/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      requests.push_back(req);
      res.status = status;
      if (long_body != 0) return serve_long_body(res);
      if (!broken_body) return res.set_content("nope", "text/plain");
      // The status and headers go out, then the body breaks off.
      res.set_content_provider(100, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
        sink.write("nop", 3);
        return false;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tw2::tools::listen_in_background(server_);
  }
  ~WebhookStandIn() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "//"; }
  // Waits until the long body was either sent whole or refused by the
  // client; true when every byte went out.
  bool long_body_sent_whole() {
    std::unique_lock lock(mutex_);
    body_ended_.wait(lock, [this] { return body_outcome_.has_value(); });
    bool whole = *body_outcome_;
    body_outcome_.reset();
    return whole;
  }
  std::vector<httplib::Request> requests;
  int status = 200;
  bool broken_body = false;
  // Answers with this many bytes of body, far more than socket buffers hold.
  std::size_t long_body = 0;

 private:
  void serve_long_body(httplib::Response& res) {
    res.set_content_provider(long_body, "text/plain", [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
      const std::string chunk(std::min<std::size_t>(length, 64 << 10), 'x');
      const bool wrote = sink.write(chunk.data(), chunk.size());
      if (!wrote || offset + chunk.size() == long_body) {
        std::lock_guard lock(mutex_);
        body_outcome_ = wrote;
        body_ended_.notify_all();
      }
      return wrote;
    });
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable body_ended_;
  std::optional<bool> body_outcome_;
};

std::map<std::string, std::string> unzip(const std::string& bytes) {
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string content(static_cast<std::size_t>(archive_entry_size(e)), '\0');
    archive_read_data(a, content.data(), content.size());
    out[archive_entry_pathname(e)] = content;
  }
  archive_read_free(a);
  return out;
}

void write(const fs::path& p, std::size_t size, char fill = 'x') {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(size, fill);
}

TEST(FeedbackLogs, RanksFilterAndBudget) {
  struct Case { const char* name; std::optional<std::uint64_t> rank; };
  for (auto [name, rank] : std::vector<Case>{{"app.log", 0}, {"app.3.log", 3}, {"notes.txt", UINT64_MAX},
                                             {"README.TXT", UINT64_MAX}, {"app-4711.log", std::nullopt},
                                             {"app-4711.2.log", std::nullopt}, {"git-x.log", 0}, {"a.lo", std::nullopt},
                                             {"x.png", std::nullopt}, {"a.99999999999999999999999.log", std::nullopt},
                                             {"a.18446744073709551616.log", std::nullopt},
                                             {"a.18446744073709551615.log", UINT64_MAX},
                                             {"a.000000000000000000000007.log", 7}})
    EXPECT_EQ(feedback_log_rank(name), rank) << name;
  tw2::testing::TempDir dir;
  auto logs = dir.path() / "logs";
  for (auto n : {"app.log", "app.1.log", "app.2.log"}) write(logs / "app" / n, 1 << 20);
  write(logs / "big" / "app.log", 3 << 20);
  write(logs / "big" / "app.1.log", 10);
  std::ofstream(logs / "secret.txt") << "clone https://ada:hunter2@example.com/r.git\n";
  // A runaway log far larger than memory: only what the budget lets in is held.
  write(logs / "runaway" / "app.log", 10);
  write(logs / "runaway" / "huge.log", 0);
  fs::resize_file(logs / "runaway" / "huge.log", std::uintmax_t{1} << 40);
  auto zip = zip_feedback_logs(logs);
  ASSERT_TRUE(zip) << zip.error();
  auto files = unzip(*zip);
  std::vector<std::string> names;
  for (auto& [n, c] : files) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"app/app.1.log", "app/app.log", "runaway/app.log", "secret.txt"}));
  EXPECT_EQ(files["secret.txt"].find("hunter2"), std::string::npos);
  EXPECT_NE(files["secret.txt"].find("[REDACTED]"), std::string::npos);
  EXPECT_FALSE(zip_feedback_logs(dir.path() / "none"));
}

class FeedbackCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TW2_DEFAULT_SERVER", web.base());
    install_feedback_commands(h.dispatcher(), h.context);
  }
  WebhookStandIn web;
  vossel::testing::EnvGuard env;
  testing::CommandHarness h;
};

TEST_F(FeedbackCommands, AReportIsOneOperationAndAFormOfFiveTexts) {
  EXPECT_EQ(h.error("send_feedback", {{"subject", "s"}, {"message", "m"}, {"email", "  "}, {"attachLogs", false},
                                      {"attachScreenshot", false}}),
            "an email address is required");
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(h.error("send_feedback", {{"subject", "s"}, {"message", "m"}, {"email", "a@b"}, {"attachLogs", nullptr},
                                      {"attachScreenshot", false}}),
            "invalid args `attachLogs` for command `send_feedback`: invalid type: null, expected a boolean");
  EXPECT_TRUE(h.ok("send_feedback", {{"subject", "s"}, {"message", "m"}, {"email", " a@b "}, {"attachLogs", false},
                                     {"attachScreenshot", false}})
                  .is_null());
  ASSERT_EQ(web.requests.size(), 1u);
  const auto& form = web.requests[0];
  EXPECT_EQ(form.path, "/webhooks/feedback");
  EXPECT_EQ(form.files.size(), 5u);
  EXPECT_EQ(form.get_file_value("email").content, " a@b ");
  EXPECT_EQ(form.get_file_value("os").content, "macos");
  auto events = h.events();
  EXPECT_EQ(events.front().name, "op:started");
  EXPECT_EQ(events.front().payload["title"], "Sending message");
  EXPECT_TRUE(events.front().payload["projectId"].is_null());
  EXPECT_EQ(events.back().name, "op:finished");
}

TEST_F(FeedbackCommands, AttachmentsAndARejection) {
  write(h.context.data_dir / "logs" / "app" / "app.log", 10);
  h.context.capture_main_window = [] { return std::expected<std::string, std::string>("\x89PNG"); };
  web.status = 503;
  EXPECT_EQ(h.error("send_feedback", {{"subject", "s"}, {"message", "m"}, {"email", "a@b"}, {"attachLogs", true},
                                      {"attachScreenshot", true}}),
            "feedback webhook returned 503 Service Unavailable");
  ASSERT_EQ(web.requests.size(), 1u);
  EXPECT_EQ(web.requests[0].get_file_value("logs").filename, "logs.zip");
  EXPECT_EQ(web.requests[0].get_file_value("screenshot").content, "\x89PNG");
  std::vector<json> updates;
  for (const auto& e : h.events())
    if (e.name == "op:progress") updates.push_back(e.payload["update"]);
  EXPECT_EQ(updates, (std::vector<json>{{{"description", "Taking a screenshot"}},
                                        {{"description", "Collecting logs"}},
                                        {{"description", "Uploading"}}}));
  EXPECT_EQ(h.events().back().name, "op:failed");
}

TEST_F(FeedbackCommands, AReportThatThrowsEndsItsOperation) {
  h.context.capture_main_window = []() -> std::expected<std::string, std::string> {
    throw std::runtime_error("capture broke");
  };
  EXPECT_EQ(h.error("send_feedback", {{"subject", "s"}, {"message", "m"}, {"email", "a@b"}, {"attachLogs", false},
                                      {"attachScreenshot", true}}),
            "capture broke");
  EXPECT_TRUE(web.requests.empty());
  auto events = h.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "op:failed");
  EXPECT_EQ(events.back().payload["error"], "The operation ended unexpectedly");
}

TEST_F(FeedbackCommands, OnboardingSendsOneJsonDocument) {
  EXPECT_TRUE(h.ok("send_onboarding", {{"heardFrom", "friend"}, {"usage", "games"}, {"getUpdates", true}, {"email", " x@y "}})
                  .is_null());
  ASSERT_EQ(web.requests.size(), 1u);
  EXPECT_EQ(web.requests[0].path, "/webhooks/onboarding");
  EXPECT_EQ(web.requests[0].body,
            R"({"email":"x@y","heard_from":"friend","heard_from_other":"","usage":"games","get_updates":true,"app_version":"1.0.0","os":"macos"})");
  for (auto [status, text] : std::vector<std::pair<int, std::string>>{{599, "599 <unknown status code>"},
                                                                      {410, "410 Gone"},
                                                                      {451, "451 Unavailable For Legal Reasons"}}) {
    web.status = status;
    EXPECT_EQ(h.error("send_onboarding", {{"heardFrom", "f"}, {"usage", "u"}, {"getUpdates", false}}),
              "onboarding webhook returned " + text);
  }
  // An address of only Unicode white space is blank.
  EXPECT_EQ(h.error("send_feedback", {{"subject", "s"}, {"message", "m"}, {"email", "\u00A0\u3000"},
                                      {"attachLogs", false}, {"attachScreenshot", false}}),
            "an email address is required");
  env.set("TW2_DEFAULT_SERVER", "http://127.0.0.1:1");
  EXPECT_EQ(h.error("send_onboarding", {{"heardFrom", "f"}, {"usage", "u"}, {"getUpdates", false}}).substr(0, 34),
            "failed to send onboarding answers:");
}

// Behind a proxy that is down both posts fail on the proxy, and the error
// says so by its address rather than naming nothing.
TEST_F(FeedbackCommands, AFailureThroughAProxyNamesTheProxy) {
  const std::string down = vossel::testing::ConnectProxy::down_url();
  const std::string where = "127.0.0.1 port " + down.substr(down.rfind(':') + 1);
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) env.set(name, std::nullopt);
  env.set("TW2_DEFAULT_SERVER", "http://webhooks.invalid");
  for (const char* variable : {"http_proxy", "all_proxy"}) {
    env.set(variable, down);
    auto feedback = h.error("send_feedback", {{"subject", "s"}, {"message", "m"}, {"email", "a@b"},
                                              {"attachLogs", false}, {"attachScreenshot", false}});
    EXPECT_TRUE(feedback.starts_with("failed to send feedback: ")) << feedback;
    EXPECT_NE(feedback.find(where), std::string::npos) << variable << ": " << feedback;
    auto onboarding = h.error("send_onboarding", {{"heardFrom", "f"}, {"usage", "u"}, {"getUpdates", false}});
    EXPECT_TRUE(onboarding.starts_with("failed to send onboarding answers: ")) << onboarding;
    EXPECT_NE(onboarding.find(where), std::string::npos) << variable << ": " << onboarding;
    env.set(variable, std::nullopt);
  }
}

// A base address of another scheme is no web service: curl would read a
// local file, or speak another protocol, and judge a status it never got.
TEST_F(FeedbackCommands, OnlyAWebAddressIsPostedTo) {
  tw2::testing::TempDir dir;
  for (auto hook : {"feedback", "onboarding"}) write(dir.path() / "webhooks" / hook, 4);
  env.set("TW2_DEFAULT_SERVER", "file://" + dir.path().string());
  auto feedback = h.error("send_feedback", {{"subject", "s"}, {"message", "m"}, {"email", "a@b"},
                                            {"attachLogs", false}, {"attachScreenshot", false}});
  EXPECT_TRUE(feedback.starts_with("failed to send feedback: ")) << feedback;
  EXPECT_EQ(h.events().back().name, "op:failed");
  auto onboarding = h.error("send_onboarding", {{"heardFrom", "f"}, {"usage", "u"}, {"getUpdates", false}});
  EXPECT_TRUE(onboarding.starts_with("failed to send onboarding answers: ")) << onboarding;
}

// A secure connection that is refused says which server and why, not
// libcurl's "SSL peer certificate or SSH remote key was not OK": a server
// whose certificate no trusted authority signed (the test CA is not in this
// machine's store), and a server that answers in the clear at a TLS address.
TEST_F(FeedbackCommands, ARefusedSecureConnectionNamesTheServerAndWhy) {
  tw2::testing::TempDir dir;
  tw2::tools::UpdateHost tls_host(dir.path());
  struct Case {
    std::string base;
    std::string why;
  } cases[] = {
      {tls_host.url("/"),
       "the certificate of 127.0.0.1 is not trusted: no authority this computer trusts has signed it"},
      {"https" + web.base().substr(4), "no secure connection could be made to 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    env.set("TW2_DEFAULT_SERVER", c.base);
    EXPECT_EQ(h.error("send_feedback", {{"subject", "s"}, {"message", "m"}, {"email", "a@b"},
                                        {"attachLogs", false}, {"attachScreenshot", false}}),
              "failed to send feedback: " + c.why);
    EXPECT_EQ(h.events().back().name, "op:failed");
    EXPECT_EQ(h.error("send_onboarding", {{"heardFrom", "f"}, {"usage", "u"}, {"getUpdates", false}}),
              "failed to send onboarding answers: " + c.why);
  }
  EXPECT_TRUE(web.requests.empty());
  EXPECT_TRUE(tls_host.requests().empty());
}

// An accepted answer is judged by its status alone: its body is neither
// waited for nor held, however long the server keeps sending.
TEST_F(FeedbackCommands, AnAcceptedAnswerIsNotReadToItsEnd) {
  web.long_body = std::size_t{64} << 20;
  struct Case { const char* command; json args; };
  for (const auto& [command, args] : std::vector<Case>{
           {"send_onboarding", {{"heardFrom", "f"}, {"usage", "u"}, {"getUpdates", true}}},
           {"send_feedback", {{"subject", "s"}, {"message", "m"}, {"email", "a@b"}, {"attachLogs", false},
                              {"attachScreenshot", false}}}}) {
    EXPECT_TRUE(h.ok(command, args).is_null()) << command;
    EXPECT_FALSE(web.long_body_sent_whole()) << command;
  }
  EXPECT_EQ(h.events().back().name, "op:finished");
}

// The warnings of the feedback module, as the log sees them.
class WarningCollector : public logging::Collector {
 public:
  void collect(const logging::Event& event) override {
    if (event.level != logging::Level::Warn) return;
    std::lock_guard lock(mutex_);
    records_.push_back(logging::make_log_record(event, 0));
  }
  std::vector<logging::LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<logging::LogRecord> records_;
};

TEST_F(FeedbackCommands, AnAnswerWhoseBodyBreaksOffIsJudgedByItsStatus) {
  auto warnings = std::make_shared<WarningCollector>();
  ASSERT_TRUE(logging::install_collector(warnings));
  web.broken_body = true;
  struct Case { int status; json reply; std::size_t warnings; };
  for (const auto& [status, reply, count] :
       std::vector<Case>{{200, nullptr, 0}, {422, "onboarding webhook returned 422 Unprocessable Entity", 1}}) {
    web.status = status;
    auto got = h.call("send_onboarding", {{"heardFrom", "f"}, {"usage", "u"}, {"getUpdates", true}});
    EXPECT_EQ(got.ok, reply.is_null()) << status;
    EXPECT_EQ(got.value, reply) << status;
    EXPECT_EQ(warnings->records().size(), count) << status;
  }
  web.status = 503;
  EXPECT_EQ(h.error("send_feedback", {{"subject", "s"}, {"message", "m"}, {"email", "a@b"}, {"attachLogs", false},
                                      {"attachScreenshot", false}}),
            "feedback webhook returned 503 Service Unavailable");
  logging::uninstall_collector(warnings.get());
  auto records = warnings->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "onboarding webhook rejected");
  EXPECT_EQ(records[0].target, "tw2_desktop::commands::feedback");
  EXPECT_EQ(records[0].fields, (std::map<std::string, std::string>{{"body", ""}, {"status", "422"}}));
  EXPECT_EQ(records[1].message, "feedback webhook rejected");
}

}  // namespace
}  // namespace tw2::commands
