// The process that runs a window's page dies under the program (killed for
// memory, a crash inside WebKit): the window must get its page back, and the
// program must answer the new page, with the old page's streams gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "machine_online.hpp"
#include "tw2/commands/open_project.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/testing/env_guard.hpp"
#include "window_test_base.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/logging/log_bus.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;

// The parent of process `pid`, from /proc; 0 when it is gone.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The name in parentheses may hold spaces; the state and the parent follow it.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The WebKit page processes that this test process started, however deep.
std::vector<pid_t> own_web_processes() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    if (!std::getline(comm, command) || !command.starts_with("WebKitWebProces")) continue;
    const pid_t pid = std::stoi(name);
    for (pid_t up = parent_of(pid); up > 1; up = parent_of(up)) {
      if (up == getpid()) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

class RecordCollector : public logging::Collector {
 public:
  void collect(const logging::Event& e) override { logging::LogBus::global().publish(e); }
};

class WebProcessWindow : public test::WindowTestBase {
 protected:
  WebProcessWindow() : WindowTestBase(120) {}
  void TearDown() override {
    if (collector_) logging::uninstall_collector(collector_.get());
    WindowTestBase::TearDown();
  }
  // Kills every page process of the program as the kernel's OOM killer would.
  void kill_page_processes() {
    const auto pids = own_web_processes();
    ASSERT_FALSE(pids.empty()) << "no page process of this program was found";
    for (pid_t pid : pids) ASSERT_EQ(::kill(pid, SIGKILL), 0) << pid;
  }
  std::shared_ptr<RecordCollector> collector_ = std::make_shared<RecordCollector>();
};

TEST_F(WebProcessWindow, AKilledPageComesBackAndTheProgramAnswersIt) {
  start_program();
  const std::uint64_t old_page = app_->command_context().page_of("main");
  logged_.clear();
  kill_page_processes();
  wait_until_ready();
  EXPECT_NE(app_->command_context().page_of("main"), old_page);
  auto answered = invoke_from_page("list_operations");
  EXPECT_EQ(answered["ok"], true) << answered.dump();
  EXPECT_TRUE(answered["value"].is_array()) << answered.dump();
}

TEST_F(WebProcessWindow, TheDeadPagesLogStreamEnds) {
  start_program();
  ASSERT_TRUE(logging::install_collector(collector_));
  auto subscribed = invoke_from_page("log_subscribe", {{"channel", "__CHANNEL__:1"}});
  ASSERT_EQ(subscribed["ok"], true) << subscribed.dump();
  web_shell::Shell::run_until([&] { return app_->running_log_streams() >= 1; });
  logged_.clear();
  kill_page_processes();
  wait_until_ready();
  // The stream finds out at its next record that its page is gone.
  logging::log(logging::Level::Warn, "app", "web process test record");
  web_shell::Shell::run_until([&] { return app_->running_log_streams() == 0; });
  EXPECT_EQ(app_->running_log_streams(), 0u);
}

// A Vossel project open in the main window, on the loopback host.
class WebProcessProjectWindow : public WebProcessWindow {
 protected:
  void SetUp() override {
    WebProcessWindow::SetUp();
    env_.set("VOSSEL_GLOBAL_PATH", (work_.path() / "global").string());
    test::fix_machine_online(true);
  }
  void TearDown() override {
    WebProcessWindow::TearDown();
    test::fix_machine_online(false);
  }
  std::shared_ptr<const commands::OpenProject> open_project() {
    host_.emplace(VOSSEL_HOST_PROGRAM, work_.path() / "host");
    host_->grpc_environment({{"auth_url", ""}, {"issuer", ""}});
    auto created = invoke_from_page("create_project", {{"name", "Score"}, {"path", (work_.path() / "Score").string()},
                                                       {"vcs", "vossel"}, {"serverUrl", host_->grpc_url()}});
    EXPECT_EQ(created["ok"], true) << created.dump();
    const std::string id = created["value"].value("id", std::string());
    auto opened = invoke_from_page("open_project", {{"projectId", id}});
    EXPECT_EQ(opened["ok"], true) << opened.dump();
    return app_->command_context().registry->get(id);
  }
  ::vossel::testing::TempDir work_;
  ::vossel::testing::EnvGuard env_;
  std::optional<::vossel::host::HostProcess> host_;
};

// The question reached the page before it died; the page that follows never
// hears of it, so the operation that asked must not wait on it for ever.
TEST_F(WebProcessProjectWindow, AQuestionTheDeadPageShowedIsAnsweredCancelled) {
  start_program();
  auto project = open_project();
  ASSERT_TRUE(project && project->prompts);
  std::optional<commands::PromptResponse> answer;  // written by the asker before `answered`
  std::atomic<bool> answered = false;
  vcs::CancellationToken cancel;
  std::thread asker([&, broker = project->prompts] {
    answer = broker->ask(commands::prompts::Confirm{"Discard the draft?", "It has changes.", std::nullopt},
                         std::string("main"), cancel);
    answered = true;
  });
  // A run that fails on the way must not leave the asker waiting.
  struct Join {
    std::thread& thread;
    vcs::CancellationToken& cancel;
    ~Join() {
      cancel.cancel();
      thread.join();
    }
  } join{asker, cancel};
  ASSERT_TRUE(wait_for("!document.getElementById('prompt').hidden", ""));
  logged_.clear();
  kill_page_processes();
  wait_until_ready();
  web_shell::Shell::run_until([&] { return answered.load(); });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, commands::PromptResponse::Abort);
  EXPECT_EQ(project->prompts->pending_count(), 0u);
}

}  // namespace
}  // namespace tw2::desktop
