#include "tw2/commands/browser/browser_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/commands/testing/fake_vossel.hpp"
#include "tw2/git_service/repo_state.hpp"
#include "tw2/projects/nested_repos.hpp"
#include "nested_fixture.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json node(std::string name, std::string kind) {
  return {{"name", name}, {"path", name}, {"kind", kind}, {"has_subfolders", true}};
}

class ListingService : public testing::FakeVosselService {
 public:
  std::expected<std::vector<json>, vcs::VcsError> list_folder_entries(const std::string& path) const override {
    seen_path = path;
    return entries;
  }
  std::expected<json, vcs::VcsError> browse_page(const command_helpers::BrowserQuery& q) const override {
    seen_path = q.path;
    return json{{"from", "service"}};
  }
  std::vector<json> entries;
  mutable std::string seen_path;
};

class BrowserCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    install_browser_commands(h.dispatcher(), h.context);
    root = h.dir.path() / "proj";
    fs::create_directories(root / "sub");
    std::ofstream(root / "sub" / "f.txt") << "x";
    fs::create_directory_symlink(h.dir.path(), root / "escape");
    fs::create_symlink(root / "nothing", root / "dangling");
    auto p = std::make_shared<OpenProject>();
    p->id = id = vcs::new_uuid_v4();
    p->root = root;
    p->kind = ProjectKind::Vossel;
    p->vossel = service = std::make_shared<ListingService>();
    h.context.registry->replace(p);
  }
  testing::CommandHarness h;
  fs::path root;
  std::string id;
  std::shared_ptr<ListingService> service;
};

TEST_F(BrowserCommands, PathExistsStaysInsideTheProject) {
  struct Case { std::string path; bool ok; json reply; };
  for (const auto& c : std::vector<Case>{{"sub/f.txt", true, true},
                                         {"sub/missing", true, false},
                                         {"dangling", true, false},
                                         {"", true, true},
                                         {"../proj/sub/f.txt", false, nullptr},
                                         {"/etc/passwd", false, nullptr},
                                         {"escape", false, nullptr},
                                         {"escape/proj/sub", true, true}}) {
    auto r = h.call("path_exists", {{"projectId", id}, {"path", c.path}});
    EXPECT_EQ(r.ok, c.ok) << c.path << " " << r.value.dump();
    if (c.ok) EXPECT_EQ(r.value, c.reply) << c.path;
    else EXPECT_EQ(r.value, "path " + c.path + " is outside the project");
  }
  auto other = vcs::new_uuid_v4();
  EXPECT_EQ(h.error("path_exists", {{"projectId", other}, {"path", "x"}}), "project " + other + " is not open");
  EXPECT_EQ(h.error("path_exists", {{"projectId", id}, {"path", 3}}),
            "invalid args `path` for command `path_exists`: invalid type: integer `3`, expected a string");
}

TEST_F(BrowserCommands, ChildrenAreSortedFoldersFirstAndNamesAreMadeSafe) {
  service->entries = {node("b.txt", "File"), node("B", "Submodule"), node("a.txt", "Directory"), node("A", "Directory"),
                      node("bad\xff.bin", "File"), node("\xC3\x84rger", "File"), node("\xC3\xA4ra", "File")};
  auto list = h.ok("get_folder_children", {{"projectId", id}, {"path", "sub///"}});
  EXPECT_EQ(service->seen_path, "sub");
  std::vector<std::string> names;
  for (auto& e : list) names.push_back(e["name"]);
  // Folder-likes first; then by the lower-cased name, "\u00e4ra" before "\u00c4rger".
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a.txt", "B", "b.txt", "bad\xEF\xBF\xBD.bin", "\xC3\xA4ra", "\xC3\x84rger"}));
  EXPECT_EQ(list[2]["has_subfolders"], false);
  EXPECT_EQ(h.ok("get_file_entry", {{"projectId", id}, {"path", "sub/b.txt"}})["kind"], "File");
  EXPECT_TRUE(h.ok("get_file_entry", {{"projectId", id}, {"path", "sub/zzz"}}).is_null());
  for (const char* named : {"sub/b.txt/", "sub/b.txt//", "sub/b.txt/."}) {
    EXPECT_EQ(h.ok("get_file_entry", {{"projectId", id}, {"path", named}})["name"], "b.txt") << named;
    EXPECT_EQ(service->seen_path, "sub") << named;
  }
  EXPECT_TRUE(h.ok("get_file_entry", {{"projectId", id}, {"path", "sub/.."}}).is_null());
  h.context.registry->remove(id);
  EXPECT_EQ(h.error("get_folder_children", {{"projectId", id}, {"path", ""}}), "project " + id + " is not open");
}

TEST_F(BrowserCommands, AGitEntryWithoutALoadedTreeSaysSo) {
  auto p = std::make_shared<OpenProject>();
  p->id = vcs::new_uuid_v4();
  p->root = root;
  h.context.registry->replace(p);
  EXPECT_EQ(h.error("get_folder_children", {{"projectId", p->id}, {"path", ""}}), "tree not loaded");
}

// A Git project's page comes from the tree it holds once loaded; a Vossel
// project's from its service.
TEST_F(BrowserCommands, BrowserPageOfTheLoadedTreeOrTheService) {
  auto git = std::make_shared<OpenProject>();
  git->id = vcs::new_uuid_v4();
  git->root = root;
  h.context.registry->replace(git);
  json args = {{"projectId", git->id},      {"path", ""},          {"drillDown", false},
               {"folderSortField", "name"}, {"folderSortDirection", "asc"}, {"fileSortField", "size"},
               {"fileSortDirection", "desc"}, {"filterText", ""},   {"hideHidden", true},
               {"offset", 0},               {"limit", 10}};
  EXPECT_EQ(h.error("get_browser_page", args), "the project's tree is not loaded");
  auto loaded = std::make_shared<OpenProject>();
  loaded->id = git->id;
  loaded->root = root;
  loaded->browser_tree = std::make_shared<const std::vector<command_helpers::BrowserEntry>>(
      std::vector<command_helpers::BrowserEntry>{{"Art", true, 0, 0},
                                                 {"a.png", false, 5, 1},
                                                 {"b.png", false, 9, 2},
                                                 {".cache", true, 0, 0},
                                                 {"Art/c.png", false, 1, 3}});
  h.context.registry->replace(loaded);
  EXPECT_EQ(h.ok("get_browser_page", args), json::parse(R"({"folders":[{"path":"Art","name":"Art","is_folder":true,"size":0,"mtime":0}],
      "files":[{"path":"b.png","name":"b.png","is_folder":false,"size":9,"mtime":2},
               {"path":"a.png","name":"a.png","is_folder":false,"size":5,"mtime":1}],
      "total_file_count":2,"total_folder_count":1,"hidden_file_count":0,"hidden_folder_count":1})"));
  for (json bad : {json(-1), json(2.5)}) {
    json wrong = args;
    wrong["limit"] = bad;
    EXPECT_TRUE(h.error("get_browser_page", wrong).starts_with("invalid args `limit` for command `get_browser_page`"));
  }
  args["projectId"] = id;
  args["path"] = "sub";
  EXPECT_EQ(h.ok("get_browser_page", args), (json{{"from", "service"}}));
  EXPECT_EQ(service->seen_path, "sub");
}

TEST(BrowserSubmoduleMarks, OnlyRegisteredSubmodulesHaveSubfoldersUnlessKept) {
  struct Case { std::string kind, path; bool keep; json has; };
  std::vector<std::string> ids{"libs/mid", "libs/mid/deps/leaf"};
  for (const auto& c : std::vector<Case>{{"Submodule", "libs/mid", false, true},
                                         {"Submodule", "libs\\mid\\deps\\leaf", false, true},
                                         {"Submodule", "libs/mid", true, false},
                                         {"Submodule", "libs/Mid", false, false},
                                         {"Submodule", "libs/other", false, false},
                                         {"Directory", "libs/mid", false, "untouched"},
                                         {"File", "libs/mid", true, "untouched"}}) {
    std::vector<json> entries{{{"kind", c.kind}, {"path", c.path}, {"has_subfolders", "untouched"}}};
    mark_registered_submodules(entries, ids, c.keep);
    EXPECT_EQ(entries[0]["has_subfolders"], c.has) << c.kind << " " << c.path << " " << c.keep;
  }
}

TEST_F(BrowserCommands, VosselSubmodulesOfAProjectWithoutNestedRepositoriesHaveNoSubfolders) {
  service->entries = {node("mod", "Submodule"), node("dir", "Directory")};
  auto list = h.ok("get_folder_children", {{"projectId", id}, {"path", ""}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["has_subfolders"], true);  // a folder is left as listed
  EXPECT_EQ(list[1]["has_subfolders"], false);
}

TEST_F(BrowserCommands, AGitListingResolvesNestedRepositoriesAndReadsTheirSparseState) {
  auto project = git::test::make_nested_project(h.dir.path() / "nested");
  git_service::GitRepoService root_service{project.work, git::test::new_handles()};
  auto nested = std::make_shared<projects::NestedRepoRegistry>();
  nested->rebuild(root_service, nullptr, nullptr);
  ASSERT_NE(nested->get("libs/mid/deps/leaf"), nullptr);
  auto p = std::make_shared<OpenProject>();
  p->id = vcs::new_uuid_v4();
  p->root = project.work;
  p->nested_repos = nested;
  h.context.registry->replace(p);
  auto sparse_loaded = [&](const std::string& repo) {
    return git_service::is_sparse_loaded(nested->get(repo)->service->state());
  };
  ASSERT_FALSE(sparse_loaded("libs/mid"));
  ASSERT_FALSE(sparse_loaded("libs/mid/deps/leaf"));
  // The Git file tree is not kept here, so the listing itself still says so.
  EXPECT_EQ(h.error("get_folder_children", {{"projectId", p->id}, {"path", "libs/mid/"}}), "tree not loaded");
  EXPECT_TRUE(sparse_loaded("libs/mid"));
  EXPECT_FALSE(sparse_loaded("libs/mid/deps/leaf"));
  EXPECT_EQ(h.error("get_file_entry", {{"projectId", p->id}, {"path", "libs/mid/deps/leaf/leaf.txt"}}), "tree not loaded");
  EXPECT_TRUE(sparse_loaded("libs/mid/deps/leaf"));
  EXPECT_EQ(h.error("get_folder_children", {{"projectId", p->id}, {"path", "libs/./mid"}}),
            "Invalid project path: libs/./mid");
}

}  // namespace
}  // namespace tw2::commands
