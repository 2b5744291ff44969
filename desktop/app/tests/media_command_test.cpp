// `extract_media_at_rev` through the dispatcher on a real git repository.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <vossel/testing/test_support.hpp>

#include "tw2/desktop/media_commands.hpp"

namespace tw2::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::pair<bool, json> call(dispatch::Dispatcher& d, json payload) {
  auto answer = std::make_shared<std::promise<std::pair<bool, json>>>();
  dispatch::Invoke invoke;
  invoke.command = "extract_media_at_rev";
  invoke.payload = std::move(payload);
  invoke.reply = dispatch::IpcReply([answer](bool ok, json v) { answer->set_value({ok, std::move(v)}); });
  EXPECT_TRUE(d.dispatch_ipc_command(invoke));
  return answer->get_future().get();
}

TEST(MediaCommand, ExtractsAVersionOfAnOpenGitProject) {
  vossel::testing::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo);
  std::ofstream(repo / "clip.wav") << "RIFF first";
  const std::string git = "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@x ";
  ASSERT_EQ(std::system((git + "init -q && " + git + "add . && " + git + "commit -qm one").c_str()), 0);
  std::ofstream(repo / "clip.wav") << "RIFF second";

  AppState state;
  dispatch::Dispatcher d([](std::function<void()> task) { std::thread(std::move(task)).detach(); });
  d.manage(dispatch::StateKind::AppState);
  install_media_commands(d, state, dir.path() / "data");
  const std::string id = "6f1c2a4e-0000-4000-8000-0000000000cc";
  OpenProject project;
  project.id = id;
  project.root = repo;
  state.add_open_project(project);

  json args = {{"projectId", id}, {"relPath", "clip.wav"}, {"rev", "HEAD"}, {"cachedOnly", false}};
  auto [ok, path] = call(d, args);
  ASSERT_TRUE(ok) << path;
  std::ifstream in(path.get<std::string>());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "RIFF first");
  args["projectId"] = "6f1c2a4e-0000-4000-8000-0000000000dd";
  EXPECT_EQ(call(d, args), (std::pair<bool, json>{false, "project 6f1c2a4e-0000-4000-8000-0000000000dd is not open"}));
  args["projectId"] = "no-uuid";
  EXPECT_FALSE(call(d, args).first);
}

}  // namespace
}  // namespace tw2::desktop
