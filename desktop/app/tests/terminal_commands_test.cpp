// The terminal commands through the dispatcher, with real shells: the launch
// plan's folder and environment, profiles and the commands' errors.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>
#include <vossel/testing/env_guard.hpp>
#include <vossel/testing/test_support.hpp>

#include "tw2/desktop/terminal_commands.hpp"

namespace tw2::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class TerminalCommands : public ::testing::Test {
 protected:
  TerminalCommands()
      : dispatcher_([](std::function<void()> task) { std::thread(std::move(task)).detach(); }) {
    dispatcher_.manage(dispatch::StateKind::AppState);
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "bin");
    std::ofstream(dir_.path() / "bin" / "tw") << "";
    std::ofstream(dir_.path() / "shells") << "/bin/bash\n/bin/zsh\n";
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    setenv("HOME", (dir_.path() / "home").c_str(), 1);
    env_.data_dir = dir_.path() / "data";
    env_.executable_dir = dir_.path() / "bin";
    env_.profiles = {dir_.path() / "shells", "/bin/zsh"};
    env_.open_channel = [this](const std::string&, const dispatch::CommandArgs&) {
      return terminal::TerminalChannel([this](const std::string& text) {
        json m = json::parse(text);
        std::lock_guard lock(mutex_);
        if (m["type"] == "output")
          for (int b : m["data"]) output_ += static_cast<char>(b);
        changed_.notify_all();
        return true;
      });
    };
    install_terminal_commands(dispatcher_, state_, env_);
  }
  ~TerminalCommands() override {
    state_.terminals.end_all_terminal_sessions();
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
    else unsetenv("HOME");
  }

  // One reply, whichever thread sends it.
  std::pair<bool, json> call(const std::string& name, json payload) {
    auto answer = std::make_shared<std::promise<std::pair<bool, json>>>();
    dispatch::Invoke invoke;
    invoke.command = name;
    invoke.payload = std::move(payload);
    invoke.window = "main";
    invoke.reply = dispatch::IpcReply([answer](bool ok, json value) { answer->set_value({ok, std::move(value)}); });
    EXPECT_TRUE(dispatcher_.dispatch_ipc_command(invoke));
    return answer->get_future().get();
  }
  json open(json extra = json::object()) {
    json payload = {{"rows", 24}, {"cols", 200}, {"channel", "__CHANNEL__:7"}};
    payload.update(extra);
    return call("terminal_open", payload).second;
  }
  bool wait_for_text(const std::string& text) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return output_.find(text) != std::string::npos; });
  }
  // Runs `line` in the key's shell and waits for its marked answer.
  std::string ask(const std::string& shell_words, json project = nullptr) {
    static int n = 0;
    const std::string mark = "@@" + std::to_string(++n) + "@@";
    json payload = {{"data", "echo \"" + mark + shell_words + mark + "\"\n"}};
    if (!project.is_null()) payload["projectId"] = project;
    EXPECT_TRUE(call("terminal_write", payload).first);
    EXPECT_TRUE(wait_for_text(mark + "\r\n")) << output_;
    std::lock_guard lock(mutex_);
    auto end = output_.rfind(mark + "\r\n");
    auto begin = output_.rfind(mark, end - 1);
    return output_.substr(begin + mark.size(), end - begin - mark.size());
  }

  std::optional<std::string> saved_home_;
  vossel::testing::TempDir dir_;
  AppState state_;
  TerminalEnvironment env_;
  dispatch::Dispatcher dispatcher_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
};

// Only regular files count as the tools; a folder of the same name does not.
TEST(ProgramToolDirs, OnlyRegularToolFilesCount) {
  vossel::testing::TempDir dir;
  TerminalEnvironment env;
  env.executable_dir = dir.path() / "bin";
  env.resource_dir = dir.path() / "res";
  fs::create_directories(env.executable_dir / "tw");
  fs::create_directories(*env.resource_dir / "vossel" / "vossel");
  EXPECT_TRUE(program_tool_dirs(env).empty());
  fs::remove(*env.resource_dir / "vossel" / "vossel");
  std::ofstream(*env.resource_dir / "vossel" / "vossel") << "";
  EXPECT_EQ(program_tool_dirs(env), std::vector<fs::path>{*env.resource_dir / "vossel"});
}

TEST_F(TerminalCommands, ProfilesAndErrors) {
  auto [ok, list] = call("terminal_list_profiles", json::object());
  ASSERT_TRUE(ok);
  EXPECT_EQ(list, json::parse(R"([{"id":"/bin/bash","label":"bash","is_default":false},
                                  {"id":"/bin/zsh","label":"zsh","is_default":true}])"));
  const std::string missing = "6f1c2a4e-0000-4000-8000-0000000000aa";
  struct Case {
    json payload;
    std::string error;
  } cases[] = {
      {{{"projectId", missing}}, "project " + missing + " is not open"},
      {{{"profileId", "/bin/fish"}}, "unknown shell profile: /bin/fish"},
  };
  for (const auto& c : cases) {
    json payload = {{"rows", 1}, {"cols", 1}, {"channel", "__CHANNEL__:1"}};
    payload.update(c.payload);
    EXPECT_EQ(call("terminal_open", payload), (std::pair<bool, json>{false, c.error}));
  }
  EXPECT_EQ(call("terminal_write", {{"data", "x"}}), (std::pair<bool, json>{false, "no terminal session for project"}));
  EXPECT_EQ(call("terminal_close", {{"projectId", missing}}), (std::pair<bool, json>{true, nullptr}));
  EXPECT_EQ(state_.terminals.size(), 0u);
}

TEST_F(TerminalCommands, NoProjectStartsInHomeWithTheProgramsVariables) {
  for (const char* shell : {"/bin/bash", "/bin/zsh"}) {
    SCOPED_TRACE(shell);
    ASSERT_EQ(open({{"profileId", shell}}), nullptr);
    const std::string bin = (dir_.path() / "bin").string();
    EXPECT_EQ(ask("$PWD|$TW2_TERMINAL|$TW2_CRASH_REPORTS|$_TW2_PATH_PREFIX|${PATH%%:*}"),
              (dir_.path() / "home").string() + "|1|1|" + bin + "|" + bin);
  }
  // The second open replaced the first.
  EXPECT_EQ(state_.terminals.size(), 1u);
}

TEST_F(TerminalCommands, GitProjectGetsItsGitEnvironmentAndCrashSettingAtOnce) {
  const std::string id = "6f1c2a4e-0000-4000-8000-0000000000bb";
  fs::create_directories(dir_.path() / "repo");
  OpenProject project;
  project.id = id;
  project.root = dir_.path() / "repo";
  project.git.git_path = "/usr/bin/git";
  project.git.exec_path = "/usr/lib/git-core";
  state_.add_open_project(project);
  fs::create_directories(env_.data_dir);
  std::ofstream(env_.data_dir / "application.ini") << "[app]\ncrash_reports = false\n";
  ASSERT_EQ(open({{"projectId", id}, {"profileId", "/bin/bash"}}), nullptr);
  EXPECT_EQ(ask("$PWD|$GIT_EXEC_PATH|$TW2_CRASH_REPORTS|${_TW2_PATH_PREFIX}", id),
            (dir_.path() / "repo").string() + "|/usr/lib/git-core|0|/usr/bin:" + (dir_.path() / "bin").string());
  EXPECT_EQ(call("terminal_resize", {{"projectId", id}, {"rows", 0}, {"cols", 0}}).first, true);
  EXPECT_EQ(call("terminal_close", {{"projectId", id}}), (std::pair<bool, json>{true, nullptr}));
  EXPECT_EQ(state_.terminals.size(), 0u);
}

// A repository named by the terminal the program was started from reaches
// no tab's git; the rest of that environment does.
TEST_F(TerminalCommands, RepositoryVariablesOfTheProgramStayOutOfTheShell) {
  const std::string id = "6f1c2a4e-0000-4000-8000-0000000000cc";
  fs::create_directories(dir_.path() / "repo");
  OpenProject project;
  project.id = id;
  project.root = dir_.path() / "repo";
  project.git.git_path = "/usr/bin/git";
  state_.add_open_project(project);
  const std::string elsewhere = (dir_.path() / "elsewhere" / ".git").string();
  vossel::testing::EnvGuard guard;
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
                           "GIT_NAMESPACE"})
    guard.set(name, elsewhere);
  guard.set("TW2_TEST_KEPT", "kept");
  const std::string asked =
      "${GIT_DIR-unset}|${GIT_WORK_TREE-unset}|${GIT_INDEX_FILE-unset}|${GIT_COMMON_DIR-unset}|"
      "${GIT_OBJECT_DIRECTORY-unset}|${GIT_NAMESPACE-unset}|$TW2_TEST_KEPT";
  const std::string answer = "unset|unset|unset|unset|unset|unset|kept";
  ASSERT_EQ(open({{"projectId", id}, {"profileId", "/bin/bash"}}), nullptr);
  EXPECT_EQ(ask(asked, id), answer);
  ASSERT_EQ(open({{"profileId", "/bin/bash"}}), nullptr);
  EXPECT_EQ(ask(asked), answer);
}

// The program's own PATH is inherited only when it is UTF-8 text.
TEST_F(TerminalCommands, APathThatIsNotUtf8CountsAsUnset) {
  const std::string bin = (dir_.path() / "bin").string();
  struct Case {
    const char* own;
    std::string expected;
  } cases[] = {
      {"/usr/bin", bin + ":/usr/bin"},
      {"\xff/bin", bin},
  };
  dispatch::CommandArgs args;
  args.values = {{"rows", 24}, {"cols", 80}};
  vossel::testing::EnvGuard guard;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own);
    guard.set("PATH", c.own);
    auto plan = terminal_launch_plan(state_, env_, args);
    ASSERT_TRUE(plan) << plan.error();
    std::vector<std::string> paths;
    for (const auto& [name, value] : plan->env)
      if (name == "PATH") paths.push_back(value);
    EXPECT_EQ(paths, std::vector<std::string>{c.expected});
  }
}

TEST_F(TerminalCommands, NoShellsNoDefault) {
  TerminalEnvironment empty = env_;
  empty.profiles = {dir_.path() / "no-shells", std::nullopt};
  AppState state;
  auto plan = terminal_launch_plan(state, empty, dispatch::CommandArgs{});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "no shell profiles detected");
}

}  // namespace
}  // namespace tw2::desktop
