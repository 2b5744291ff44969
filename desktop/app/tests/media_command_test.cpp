// `extract_media_at_rev` through the dispatcher on a real git repository.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <vossel/testing/test_support.hpp>

#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/desktop/media_commands.hpp"

namespace tw2::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Blocks until the command has replied, then returns its success flag with the result or error.
// The reply callback shares ownership of the promise, so the promise outlives whichever side
// finishes first. A command must reply once: a second set_value would throw.
std::pair<bool, json> call(dispatch::Dispatcher& d, json payload) {
  auto answer = std::make_shared<std::promise<std::pair<bool, json>>>();
  dispatch::Invoke invoke;
  invoke.command = "extract_media_at_rev";
  invoke.payload = std::move(payload);
  invoke.reply = dispatch::IpcReply([answer](bool ok, json v) { answer->set_value({ok, std::move(v)}); });
  EXPECT_TRUE(d.dispatch_ipc_command(invoke));
  return answer->get_future().get();
}

// A file that cannot be opened reads as an empty string, so a wrong path shows up as a failed
// comparison.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Identity is passed per command, so commits work without any git configuration on the machine.
// Git by default refuses to clone a submodule from a local path, hence protocol.file.allow. The
// trailing space lets callers append a subcommand.
std::string git_in(const fs::path& repo) {
  return "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@x -c protocol.file.allow=always ";
}

class MediaCommand : public ::testing::Test {
 protected:
  const std::string id = "6f1c2a4e-0000-4000-8000-0000000000cc";
  vossel::testing::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  AppState state;
  // Built from state.projects, so it has to be declared after state.
  std::shared_ptr<commands::vcs::VcsProjects> repos = std::make_shared<commands::vcs::VcsProjects>(state.projects,
                                                                                                 git_service::AppEventSink{});
  // Each task gets its own thread, which lets call() block on the future while the command runs.
  dispatch::Dispatcher d{[](std::function<void()> task) { std::thread(std::move(task)).detach(); }};

  void SetUp() override {
    fs::create_directories(repo);
    d.manage(dispatch::StateKind::AppState);
    install_media_commands(d, state, repos, dir.path() / "data");
  }
  void open_project() {
    OpenProject project;
    project.id = id;
    project.root = repo;
    state.add_open_project(project);
  }
  json args(const std::string& rel_path) {
    return {{"projectId", id}, {"relPath", rel_path}, {"rev", "HEAD"}, {"cachedOnly", false}};
  }
};

TEST_F(MediaCommand, ExtractsAVersionOfAnOpenGitProject) {
  std::ofstream(repo / "clip.wav") << "RIFF first";
  const std::string git = git_in(repo);
  run(git + "init -q && " + git + "add . && " + git + "commit -qm one");
  // Left uncommitted: HEAD still holds "RIFF first", so reading that back proves the bytes come
  // from the commit and not from the working tree.
  std::ofstream(repo / "clip.wav") << "RIFF second";
  open_project();

  json a = args("clip.wav");
  auto [ok, path] = call(d, a);
  ASSERT_TRUE(ok) << path;
  EXPECT_EQ(read_text(path.get<std::string>()), "RIFF first");
  // Well formed but never opened, unlike the malformed id below, for which only the failure is
  // checked.
  a["projectId"] = "6f1c2a4e-0000-4000-8000-0000000000dd";
  EXPECT_EQ(call(d, a), (std::pair<bool, json>{false, "project 6f1c2a4e-0000-4000-8000-0000000000dd is not open"}));
  a["projectId"] = "no-uuid";
  EXPECT_FALSE(call(d, a).first);
}

// The file of a submodule comes from the submodule's repository; a path
// leading out of the project never reaches git.
TEST_F(MediaCommand, ReadsTheNestedRepositoryHoldingThePath) {
  const fs::path lib = dir.path() / "lib-origin";
  fs::create_directories(lib);
  std::ofstream(lib / "clip.wav") << "RIFF nested";
  run(git_in(lib) + "init -q && " + git_in(lib) + "add . && " + git_in(lib) + "commit -qm lib");
  std::ofstream(repo / "top.txt") << "top";
  const std::string git = git_in(repo);
  // The submodule's origin needs its commit before it can be cloned here, and the last commit puts
  // lib into HEAD.
  run(git + "init -q && " + git + "add . && " + git + "commit -qm one && " + git + "submodule -q add '" +
      lib.string() + "' lib && " + git + "commit -qm sub");
  open_project();

  // The outer HEAD records only a commit id for lib, so these bytes can't come from its own
  // objects.
  auto [ok, path] = call(d, args("lib/clip.wav"));
  ASSERT_TRUE(ok) << path;
  EXPECT_EQ(read_text(path.get<std::string>()), "RIFF nested");
  EXPECT_EQ(call(d, args("../x")), (std::pair<bool, json>{false, "Invalid project path: ../x"}));
}

}  // namespace
}  // namespace tw2::desktop
