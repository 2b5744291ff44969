// The main module's project commands through the dispatcher, on real git
// repositories where they act on one.
#include "tw2/desktop/main_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <vossel/testing/test_support.hpp>

namespace tw2::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using MainAnswer = std::pair<bool, json>;

class MainCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    d_.manage(dispatch::StateKind::AppState);
    d_.manage(dispatch::StateKind::VosselAuth);
    install_main_commands(d_, state_);
    repo_ = dir_.path() / "repo";
    fs::create_directories(repo_);
    git("init -q -b main");
    git("config user.name tester");
    git("config user.email tester@example.org");
    write("scene.txt", "base\n");
    git("add .");
    git("commit -qm base");
    OpenProject project;
    project.id = kId;
    project.root = repo_;
    state_.add_open_project(project);
  }

  MainAnswer call(const std::string& command, json payload) {
    auto answer = std::make_shared<std::promise<MainAnswer>>();
    dispatch::Invoke invoke;
    invoke.command = command;
    invoke.payload = std::move(payload);
    invoke.reply = dispatch::IpcReply([answer](bool ok, json v) { answer->set_value({ok, std::move(v)}); });
    EXPECT_TRUE(d_.dispatch_ipc_command(invoke));
    return answer->get_future().get();
  }

  // Runs git in the repository; returns its exit status.
  int git(const std::string& args) {
    return std::system(("git -C '" + repo_.string() + "' " + args + " >/dev/null 2>&1").c_str());
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(repo_ / name) << text; }

  // A branch "other" whose change to scene.txt conflicts with one on main.
  void diverge() {
    ASSERT_EQ(git("checkout -qb other"), 0);
    write("scene.txt", "theirs\n");
    ASSERT_EQ(git("commit -qam theirs"), 0);
    ASSERT_EQ(git("checkout -q main"), 0);
    write("scene.txt", "ours\n");
    ASSERT_EQ(git("commit -qam ours"), 0);
  }

  static constexpr const char* kId = "6f1c2a4e-0000-4000-8000-0000000000e1";
  vossel::testing::TempDir dir_;
  fs::path repo_;
  AppState state_;
  dispatch::Dispatcher d_{[](std::function<void()> task) { std::thread(std::move(task)).detach(); }};
};

TEST_F(MainCommands, FinalizeCarriesOnAResolvedMergeOnly) {
  EXPECT_EQ(call("finalize_if_resolved", {{"projectId", kId}}), (MainAnswer{true, false}));
  diverge();
  ASSERT_NE(git("merge other"), 0);
  EXPECT_EQ(call("finalize_if_resolved", {{"projectId", kId}, {"repo", nullptr}}), (MainAnswer{true, false}));
  EXPECT_TRUE(fs::exists(repo_ / ".git" / "MERGE_HEAD"));
  write("scene.txt", "both\n");
  ASSERT_EQ(git("add scene.txt"), 0);
  EXPECT_EQ(call("finalize_if_resolved", {{"projectId", kId}}), (MainAnswer{true, true}));
  EXPECT_FALSE(fs::exists(repo_ / ".git" / "MERGE_HEAD"));
  EXPECT_EQ(git("rev-parse -q --verify HEAD^2"), 0);  // a merge commit
}

TEST_F(MainCommands, FinalizeContinuesACherryPick) {
  diverge();
  ASSERT_NE(git("cherry-pick other"), 0);
  write("scene.txt", "picked\n");
  ASSERT_EQ(git("add scene.txt"), 0);
  EXPECT_EQ(call("finalize_if_resolved", {{"projectId", kId}}), (MainAnswer{true, true}));
  EXPECT_FALSE(fs::exists(repo_ / ".git" / "CHERRY_PICK_HEAD"));
  std::ifstream in(repo_ / "scene.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "picked\n");
}

TEST_F(MainCommands, FinalizeErrors) {
  auto [ok, text] = call("finalize_if_resolved", {{"projectId", "no-uuid"}, {"repo", 5}});
  EXPECT_FALSE(ok);
  // The first bad argument is the one named; `repo` is not read.
  EXPECT_TRUE(text.get<std::string>().starts_with("invalid args `projectId` for command `finalize_if_resolved`"))
      << text;
  const std::string other = "6f1c2a4e-0000-4000-8000-0000000000e2";
  EXPECT_EQ(call("finalize_if_resolved", {{"projectId", other}}), (MainAnswer{false, "project " + other + " is not open"}));
  EXPECT_EQ(call("finalize_if_resolved", {{"projectId", kId}, {"repo", "../elsewhere"}}),
            (MainAnswer{false, "repository ../elsewhere is not inside the project"}));
  OpenProject vossel;
  vossel.id = other;
  vossel.root = dir_.path();
  vossel.kind = ProjectKind::Vossel;
  state_.add_open_project(vossel);
  EXPECT_EQ(call("finalize_if_resolved", {{"projectId", other}}),
            (MainAnswer{false, "finalize_if_resolved is not available in this build"}));
}

TEST_F(MainCommands, ViewedBranch) {
  ASSERT_EQ(git("branch feature"), 0);
  EXPECT_EQ(call("set_viewed_branch", {{"projectId", kId}, {"branch", "feature"}}), (MainAnswer{true, nullptr}));
  EXPECT_EQ(state_.viewed_branch(kId, std::nullopt), "feature");
  EXPECT_EQ(call("set_viewed_branch", {{"projectId", kId}, {"branch", "nope"}}),
            (MainAnswer{false, "branch `nope` not found"}));
  EXPECT_EQ(state_.viewed_branch(kId, std::nullopt), "feature");
  // Null branch, repo absent: valid, and the views follow the checkout again.
  EXPECT_EQ(call("set_viewed_branch", {{"projectId", kId}, {"branch", nullptr}}), (MainAnswer{true, nullptr}));
  EXPECT_EQ(state_.viewed_branch(kId, std::nullopt), std::nullopt);
}

TEST_F(MainCommands, ClonePreflightChecksTheTargetFolder) {
  const fs::path d = dir_.path();
  fs::create_directories(d / "empty");
  fs::create_directories(d / "locked");
  ::chmod((d / "locked").c_str(), 0500);
  fs::create_symlink(d / "empty", d / "link");
  struct Case {
    std::string path;
    std::vector<std::string> findings;
  } cases[] = {
      {(d / "new").string(), {}},
      {(d / "empty").string(), {}},
      {(repo_).string(), {"the target folder is not empty: " + repo_.string()}},
      {(repo_ / "scene.txt").string(), {"the target is a file: " + (repo_ / "scene.txt").string()}},
      {(d / "link").string(), {"the target is a symbolic link: " + (d / "link").string()}},
      {(d / "missing" / "new").string(), {"the parent folder does not exist: " + (d / "missing").string()}},
      {"relative/path", {"the target folder must be an absolute path: relative/path"}},
  };
  for (const auto& c : cases) EXPECT_EQ(clone_target_findings(c.path), c.findings) << c.path;
  if (::geteuid() != 0) {  // the owner of everything may write anywhere
    EXPECT_EQ(clone_target_findings((d / "locked" / "new").string()),
              std::vector<std::string>{"the parent folder is not writable: " + (d / "locked").string()});
  }
  ::chmod((d / "locked").c_str(), 0700);
  EXPECT_EQ(call("preflight_vossel_clone", {{"url", "vossel://host/team/castle"}, {"path", repo_.string()}}),
            (MainAnswer{true, json::array({"the target folder is not empty: " + repo_.string()})}));
  EXPECT_FALSE(call("preflight_vossel_clone", {{"url", "vossel://host/team/castle"}}).first);
}

TEST_F(MainCommands, BrowserPage) {
  json args = {{"projectId", kId},
               {"path", ""},
               {"drillDown", false},
               {"folderSortField", "name"},
               {"folderSortDirection", "asc"},
               {"fileSortField", "size"},
               {"fileSortDirection", "desc"},
               {"filterText", ""},
               {"hideHidden", true},
               {"offset", 0},
               {"limit", 10}};
  EXPECT_EQ(call("get_browser_page", args), (MainAnswer{false, "the project's tree is not loaded"}));
  OpenProject project;
  project.id = kId;
  project.root = repo_;
  project.kind = ProjectKind::Vossel;
  project.browser_tree = std::make_shared<const std::vector<command_helpers::BrowserEntry>>(
      std::vector<command_helpers::BrowserEntry>{{"Art", true, 0, 0},
                                                 {"a.png", false, 5, 1},
                                                 {"b.png", false, 9, 2},
                                                 {".cache", true, 0, 0},
                                                 {"Art/c.png", false, 1, 3}});
  state_.add_open_project(project);
  auto [ok, page] = call("get_browser_page", args);
  ASSERT_TRUE(ok) << page;
  EXPECT_EQ(page, json::parse(R"({"folders":[{"path":"Art","name":"Art","is_folder":true,"size":0,"mtime":0}],
      "files":[{"path":"b.png","name":"b.png","is_folder":false,"size":9,"mtime":2},
               {"path":"a.png","name":"a.png","is_folder":false,"size":5,"mtime":1}],
      "total_file_count":2,"total_folder_count":1,"hidden_file_count":0,"hidden_folder_count":1})"));
  for (json bad : {json(-1), json(2.5)}) {
    args["limit"] = bad;
    auto [failed, text] = call("get_browser_page", args);
    EXPECT_FALSE(failed);
    EXPECT_TRUE(text.get<std::string>().starts_with("invalid args `limit` for command `get_browser_page`")) << text;
  }
}

// Pages reach local files of the data folder and of the projects opened so far.
TEST(OpenProjects, TheirFoldersJoinTheLocalFileScope) {
  vossel::testing::TempDir dir;
  const auto root = dir.path() / "castle";
  const auto outside = dir.path() / "elsewhere.txt";
  std::filesystem::create_directories(root / "Content");
  std::ofstream(root / "Content/map.umap") << "map";
  std::ofstream(outside) << "x";
  AppState state;
  EXPECT_FALSE(state.local_files.allows(root / "Content/map.umap"));
  OpenProject project;
  project.id = "6f1c2a4e-0000-4000-8000-0000000000d4";
  project.root = root;
  state.add_open_project(project);
  EXPECT_TRUE(state.local_files.allows(root / "Content/map.umap"));
  EXPECT_TRUE(state.local_files.allows(root / "Content/../Content/map.umap"));
  EXPECT_FALSE(state.local_files.allows(outside));
  EXPECT_FALSE(state.local_files.allows(root / "Content/../../elsewhere.txt"));
}

}  // namespace
}  // namespace tw2::desktop
