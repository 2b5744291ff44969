/*
 * Drives the browser commands through a command harness, comparing replies, error texts and logged
 * warnings. Two kinds of project sit in one registry: a Vossel project whose service is a fake
 * returning entries chosen by the test, and Git projects built with real repositories in a
 * temporary folder. Installing the commands again replaces their bodies, so a test changes how
 * repositories are reached by calling install_browser_commands with other callbacks; the last
 * installation counts. Several tests depend on what was already loaded into a repository's state,
 * so the order of loading, configuring and calling matters in them.
 */
#include "tw2/commands/browser/browser_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/commands/testing/fake_vossel.hpp"
#include "tw2/git_service/repo_state.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/projects/nested_repos.hpp"
#include "nested_fixture.hpp"
#include "test_support.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Path equals name, as for an entry at the top of a project. has_subfolders starts true so that a
// submodule rewritten to false by mark_registered_submodules can be told from an entry left alone.
nlohmann::ordered_json node(std::string name, std::string kind) {
  return {{"name", name}, {"path", name}, {"kind", kind}, {"has_subfolders", true}};
}

// Stands in for a Vossel project's service. It returns the same entries whatever folder is asked
// for, so a test learns which folder a command resolved from seen_path, not from the entries.
class ListingService : public testing::FakeVosselService {
 public:
  std::expected<std::vector<nlohmann::ordered_json>, vcs::VcsError> list_folder_entries(
      const std::string& path) const override {
    seen_path = path;
    return entries;
  }
  std::expected<nlohmann::ordered_json, vcs::VcsError> browse_page(
      const command_helpers::BrowserQuery& q) const override {
    seen_path = q.path;
    // This object has none of the members a real page has, so finding it in a reply proves that
    // the page came from here.
    return nlohmann::ordered_json{{"from", "service"}};
  }
  std::vector<nlohmann::ordered_json> entries;
  // Mutable because the overridden methods that record it are const.
  mutable std::string seen_path;
};

class BrowserCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // No Git callbacks are given, so the commands fall back on the open project's own nested_repos
    // for services and registered ids.
    install_browser_commands(h.dispatcher(), h.context);
    root = h.dir.path() / "proj";
    fs::create_directories(root / "sub");
    std::ofstream(root / "sub" / "f.txt") << "x";
    // Points at the folder above the project. "escape" itself therefore leads out, while
    // "escape/proj" comes back to the root, which lets the tests tell a followed path from a
    // merely textual check.
    fs::create_directory_symlink(h.dir.path(), root / "escape");
    // The target is missing but would lie inside the project, so the path is contained and merely
    // does not exist.
    fs::create_symlink(root / "nothing", root / "dangling");
    auto p = std::make_shared<OpenProject>();
    p->id = id = vcs::new_uuid_v4();
    p->root = root;
    p->kind = ProjectKind::Vossel;
    // The fixture keeps a pointer of the concrete type to the same object the project holds, so a
    // test can set entries and read seen_path after the project is registered.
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
  // "../proj/sub/f.txt" would land back in the project, yet it is refused: ".." is rejected in the
  // normalised text before a link is followed. "escape/proj/sub" passes because the followed path
  // starts with the followed root. The empty path is the root itself. The last row gives its
  // length, 9 + 1 + 1 = 11, because a string built from the bare literal would end at the NUL.
  for (const auto& c : std::vector<Case>{{"sub/f.txt", true, true},
                                         {"sub/missing", true, false},
                                         {"dangling", true, false},
                                         {"", true, true},
                                         {"../proj/sub/f.txt", false, nullptr},
                                         {"/etc/passwd", false, nullptr},
                                         {"escape", false, nullptr},
                                         {"escape/proj/sub", true, true},
                                         // Not "sub/f.txt", where the system calls would stop.
                                         {std::string("sub/f.txt\0x", 11), true, false}}) {
    auto r = h.call("path_exists", {{"projectId", id}, {"path", c.path}});
    EXPECT_EQ(r.ok, c.ok) << c.path << " " << r.value.dump();
    if (c.ok) EXPECT_EQ(r.value, c.reply) << c.path;
    else EXPECT_EQ(r.value, "path " + c.path + " is outside the project");
  }
  // A well-formed id that was never registered gets past argument reading and fails at the
  // registry lookup, while the wrongly typed path below fails while the arguments are read.
  auto other = vcs::new_uuid_v4();
  EXPECT_EQ(h.error("path_exists", {{"projectId", other}, {"path", "x"}}), "project " + other + " is not open");
  EXPECT_EQ(h.error("path_exists", {{"projectId", id}, {"path", 3}}),
            "invalid args `path` for command `path_exists`: invalid type: integer `3`, expected a string");
}

TEST_F(BrowserCommands, LinksThatCannotBeFollowedOrLeadOutThroughMissingFoldersAreRefused) {
  // Relative link targets are resolved from the folder holding the link, so these two point at
  // each other inside the project and following either one never ends.
  fs::create_symlink("loop-b", root / "loop-a");
  fs::create_symlink("loop-a", root / "loop-b");
  // Dangling: where it points nothing exists yet, not even the parent, but a
  // write through it would make the place outside.
  fs::create_symlink(h.dir.path() / "missing" / "deeper", root / "far");
  // Unlike "far", the parent of this target exists; only the last part is missing. Both must count
  // as outside, whatever part of the target is absent.
  fs::create_symlink(h.dir.path() / "new.txt", root / "near");
  const std::string loop = "cannot be followed inside the project";
  const std::string out = "is outside the project";
  struct Case { std::string path; std::string refusal; json exists; };
  // A null in the last column means path_exists must fail. The loops show where the two callers of
  // contain differ: contain_project_path refuses them with a text, while path_exists turns
  // Unfollowable into a plain false. A link leading outside is an error for both.
  for (const auto& c : std::vector<Case>{{"loop-a", loop, false},
                                         {"loop-a/x", loop, false},
                                         {"far", out, nullptr},
                                         {"far/x.txt", out, nullptr},
                                         {"near", out, nullptr},
                                         {"dangling", "", false}}) {
    SCOPED_TRACE(c.path);
    auto contained = contain_project_path(root, c.path);
    if (c.refusal.empty()) {
      EXPECT_TRUE(contained);
    } else {
      // Must stop the test here on failure, since the next line reads the error, which an expected
      // holding a value does not have.
      ASSERT_FALSE(contained);
      EXPECT_EQ(contained.error(), "path " + c.path + " " + c.refusal);
    }
    // The status query of a loop fails like any other: no such path.
    auto r = h.call("path_exists", {{"projectId", id}, {"path", c.path}});
    EXPECT_EQ(r.ok, !c.exists.is_null()) << r.value.dump();
    EXPECT_EQ(r.value, c.exists.is_null() ? json("path " + c.path + " " + out) : c.exists);
  }
}

TEST_F(BrowserCommands, ChildrenAreSortedFoldersFirstAndNamesAreMadeSafe) {
  // Given out of order, with a name that is not valid UTF-8. The last two names differ in case at
  // their first letter: by raw bytes C3 84 would come before C3 A4, but once folded both start
  // alike and the third letter decides, "a" before "g".
  service->entries = {node("b.txt", "File"), node("B", "Submodule"), node("a.txt", "Directory"), node("A", "Directory"),
                      node("bad\xff.bin", "File"), node("\xC3\x84rger", "File"), node("\xC3\xA4ra", "File")};
  // The trailing slashes are stripped in resolve_scope_path before the service is asked, hence
  // "sub" below.
  auto list = h.ok("get_folder_children", {{"projectId", id}, {"path", "sub///"}});
  EXPECT_EQ(service->seen_path, "sub");
  std::vector<std::string> names;
  for (auto& e : list) names.push_back(e["name"]);
  // Folder-likes first; then by the lower-cased name, "\u00e4ra" before "\u00c4rger".
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a.txt", "B", "b.txt", "bad\xEF\xBF\xBD.bin", "\xC3\xA4ra", "\xC3\x84rger"}));
  // Index 2 is "B", the submodule. The project has no nested repositories, so no id is registered
  // and the true set by node is overwritten.
  EXPECT_EQ(list[2]["has_subfolders"], false);
  EXPECT_EQ(h.ok("get_file_entry", {{"projectId", id}, {"path", "sub/b.txt"}})["kind"], "File");
  // An entry that is not found is a successful null reply, not an error.
  EXPECT_TRUE(h.ok("get_file_entry", {{"projectId", id}, {"path", "sub/zzz"}}).is_null());
  // Found by the name the listing replied.
  EXPECT_EQ(h.ok("get_file_entry", {{"projectId", id}, {"path", "sub/" + names[4]}})["name"], names[4]);
  // Each spelling must be cut back to "sub/b.txt" before it is split into parent and name.
  // Otherwise "sub/b.txt/" would split into the parent "sub/b.txt" and an empty name, and
  // seen_path would show the wrong folder.
  for (const char* named : {"sub/b.txt/", "sub/b.txt//", "sub/b.txt/."}) {
    EXPECT_EQ(h.ok("get_file_entry", {{"projectId", id}, {"path", named}})["name"], "b.txt") << named;
    EXPECT_EQ(service->seen_path, "sub") << named;
  }
  // ".." as the last part is cleared to an empty name, which matches no listed entry; the parent
  // folder is not looked up in its place.
  EXPECT_TRUE(h.ok("get_file_entry", {{"projectId", id}, {"path", "sub/.."}}).is_null());
  h.context.registry->remove(id);
  EXPECT_EQ(h.error("get_folder_children", {{"projectId", id}, {"path", ""}}), "project " + id + " is not open");
}

// A Git project: a.txt and art/b.png committed, c.txt untracked; its root
// repository's service is the one the commands reach.
class GitBrowserCommands : public BrowserCommands {
 protected:
  void SetUp() override {
    // Has to run before the installation at the end of this method: the base installs the commands
    // without callbacks, and would otherwise replace the bodies that reach the Git repository.
    BrowserCommands::SetUp();
    work = h.dir.path() / "git";
    fs::create_directories(work / "art");
    git::test::git_text(work, {"init", "-q"});
    std::ofstream(work / "a.txt") << "aa";
    std::ofstream(work / "art" / "b.png") << "png!";
    git::test::git_text(work, {"add", "a.txt", "art/b.png"});
    // The identity is passed for this one commit, so the test does not depend on the Git
    // configuration of the machine.
    git::test::git_text(work, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "one"});
    // Written after the commit and never added, so it is absent from the committed tree and can be
    // listed only through the working-copy overlay.
    std::ofstream(work / "c.txt") << "ccc";
    repo = std::make_shared<git_service::GitRepoService>(work, git::test::new_handles());
    // git_listing_state checks for a missing tree before it copies the changes overlay, but makes
    // no such check for the changes, so they are loaded here.
    ASSERT_TRUE(git_service::load_changes_slice(*repo, vcs::CancellationToken()));
    // The kind keeps its default, which takes the Git path in the commands. nested_repos is not
    // set either, so path resolution goes on to the registered callback.
    auto p = std::make_shared<OpenProject>();
    p->id = git_id = vcs::new_uuid_v4();
    p->root = work;
    h.context.registry->replace(p);
    BrowserGitRepos repos;
    // The parameter `repo` hides the fixture's member of that name, hence `this->repo`. Ids other
    // than the root's get an error, so a path resolved to the wrong repository shows up as a
    // failed call.
    repos.service = [this](const std::string& project, const std::string& repo)
        -> std::expected<std::shared_ptr<git_service::GitRepoService>, std::string> {
      if (project == git_id && repo.empty()) return this->repo;
      return std::unexpected("no repository " + repo);
    };
    // Setting this to return an empty list differs from leaving it unset: an empty list gives each
    // path to the root, while unset makes resolve_scope_path look for ".git" entries on disk.
    repos.registered = [](const std::string&) { return std::vector<std::string>{}; };
    install_browser_commands(h.dispatcher(), h.context, std::move(repos));
  }
  // Starts from a complete set because get_browser_page reads each key directly, with no defaults.
  // `edits` replaces the values it names; an empty object leaves the set as it is.
  json page_args(json edits) const {
    json args = {{"projectId", git_id},         {"path", ""},          {"drillDown", false},
                 {"folderSortField", "name"},   {"folderSortDirection", "asc"}, {"fileSortField", "name"},
                 {"fileSortDirection", "asc"},  {"filterText", ""},    {"hideHidden", false},
                 {"offset", 0},                 {"limit", 10}};
    args.update(edits);
    return args;
  }
  static std::vector<std::string> paths(const json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["path"]);
    return out;
  }
  fs::path work;
  std::string git_id;
  std::shared_ptr<git_service::GitRepoService> repo;
};

TEST_F(GitBrowserCommands, ChildrenComeFromTheTreeWithTheWorkingCopyLaidOver) {
  auto list = h.ok("get_folder_children", {{"projectId", git_id}, {"path", ""}});
  ASSERT_EQ(list.size(), 3u) << list.dump();
  std::vector<std::string> shown;
  for (const auto& e : list) shown.push_back(e["name"].get<std::string>() + ":" + e["kind"].get<std::string>());
  EXPECT_EQ(shown, (std::vector<std::string>{"art:Directory", "a.txt:File", "c.txt:File"}));
  // "unchanged" belongs to the committed a.txt, "untracked" to c.txt, which the overlay adds.
  EXPECT_EQ(list[1]["status"], "unchanged");
  EXPECT_EQ(list[2]["status"], "untracked");
  EXPECT_EQ(h.ok("get_folder_children", {{"projectId", git_id}, {"path", "art"}})[0]["path"], "art/b.png");
  EXPECT_EQ(h.ok("get_file_entry", {{"projectId", git_id}, {"path", "c.txt"}})["status"], "untracked");
  EXPECT_EQ(h.ok("get_file_entry", {{"projectId", git_id}, {"path", "art/b.png"}})["kind"], "File");
}

// The registered repositories decide which repository holds a path; a
// folder with its own ".git" that is not registered is the root's.
TEST_F(GitBrowserCommands, TheRegistryNotTheDiskNamesTheRepositoryOfAPath) {
  // An empty folder is enough, since the search on disk tests just for existence; that search
  // would name "loose" as the repository.
  fs::create_directories(work / "loose" / ".git");
  std::vector<std::string> asked;
  BrowserGitRepos repos;
  // Gives the same service for any id: the test looks at the ids asked for, not at the entries
  // listed.
  repos.service = [&](const std::string&, const std::string& repo_id)
      -> std::expected<std::shared_ptr<git_service::GitRepoService>, std::string> {
    asked.push_back(repo_id);
    return repo;
  };
  repos.registered = [](const std::string&) { return std::vector<std::string>{"art"}; };
  install_browser_commands(h.dispatcher(), h.context, std::move(repos));
  for (const auto& [path, holder] : std::vector<std::pair<std::string, std::string>>{
           {"loose", ""}, {"loose/x/", ""}, {"art//", "art"}, {"art/deep", "art"}}) {
    // One listing asks twice, first for the sparse state and then for the tree, so the list is
    // emptied for each path and the last request, the one that supplied the entries, is checked.
    asked.clear();
    h.ok("get_folder_children", {{"projectId", git_id}, {"path", path}});
    ASSERT_FALSE(asked.empty()) << path;
    EXPECT_EQ(asked.back(), holder) << path;
  }
  // contain accepts this path, as it normalises to "art/deep". The refusal comes from
  // find_repo_holding_path, which is given the text as it was sent.
  EXPECT_EQ(h.error("get_folder_children", {{"projectId", git_id}, {"path", "art/./deep"}}),
            "Invalid project path: art/./deep");
}

// A sparse state git cannot read is named in the log with git's own words,
// and the listing still answers.
TEST_F(GitBrowserCommands, AnUnreadableSparseStateIsLoggedWithItsErrorAndTheListingGoesOn) {
  // The tree is loaded while the configuration is still valid, so the listing below finds it in
  // the state and the sparse query is what meets the bad value.
  ASSERT_TRUE(git_service::load_changes_tree(*repo, vcs::CancellationToken()));
  git::test::git_text(work, {"config", "core.sparseCheckout", "true"});
  git::test::git_text(work, {"config", "core.sparseCheckoutCone", "maybe"});
  // Drops what the setup logged, so that the count below covers this one call.
  git::test::log_capture().clear();
  auto list = h.ok("get_folder_children", {{"projectId", git_id}, {"path", "art"}});
  EXPECT_EQ(paths(list), (std::vector<std::string>{"art/b.png"}));
  std::vector<std::string> warnings;
  for (const auto& e : git::test::log_capture().snapshot())
    if (e.level == logging::Level::Warn && e.target == "app") warnings.push_back(e.field("message"));
  ASSERT_EQ(warnings.size(), 1u);
  const std::string prefix = "listing art: sparse state unreadable, no sparse badges: ";
  EXPECT_TRUE(warnings[0].starts_with(prefix)) << warnings[0];
  EXPECT_NE(warnings[0].find("bad boolean config value"), std::string::npos) << warnings[0];
  // The failure must not be stored as a loaded state, or later listings would skip the query and
  // show no badges without a warning.
  EXPECT_FALSE(git_service::is_sparse_loaded(repo->state()));
}

TEST_F(GitBrowserCommands, BrowserPageListsFoldersWholeAndPagesFiles) {
  struct Case { json edits; std::vector<std::string> folders, files; std::uint64_t total_files; };
  // Totals are counted after the filter and before paging: offset 1 skips a.txt and shows one
  // file, but the total stays 2. The filter "B.P" finds "b.png", so case does not matter. Drilling
  // down lists files of subfolders and returns no folders.
  for (const auto& c : std::vector<Case>{
           {json::object(), {"art"}, {"a.txt", "c.txt"}, 2},
           // Only "desc" reverses; any other field sorts by name.
           {{{"fileSortDirection", "desc"}}, {"art"}, {"c.txt", "a.txt"}, 2},
           {{{"fileSortDirection", "DESC"}, {"fileSortField", "colour"}}, {"art"}, {"a.txt", "c.txt"}, 2},
           // Folders are not paged; limit 0 shows no file and counts them all.
           {{{"offset", 1}, {"limit", 5}}, {"art"}, {"c.txt"}, 2},
           {{{"limit", 0}}, {"art"}, {}, 2},
           {{{"drillDown", true}}, {}, {"a.txt", "art/b.png", "c.txt"}, 3},
           {{{"drillDown", true}, {"filterText", "B.P"}}, {}, {"art/b.png"}, 1},
           {{{"path", "art"}}, {}, {"art/b.png"}, 1}}) {
    auto page = h.ok("get_browser_page", page_args(c.edits));
    EXPECT_EQ(paths(page["folders"]), c.folders) << c.edits.dump();
    EXPECT_EQ(paths(page["files"]), c.files) << c.edits.dump();
    EXPECT_EQ(page["total_file_count"], c.total_files) << c.edits.dump();
    EXPECT_EQ(page["total_folder_count"], c.folders.size()) << c.edits.dump();
    EXPECT_EQ(page["hidden_file_count"], 0) << c.edits.dump();
  }
  auto page = h.ok("get_browser_page", page_args(json::object()));
  EXPECT_EQ(page["files"][1]["status"], "untracked");
  EXPECT_EQ(page["folders"][0]["kind"], "Directory");
}

// The page reads the entries and then the counts, in this order.
TEST_F(GitBrowserCommands, BrowserPageKeepsItsMemberOrder) {
  auto page = h.call("get_browser_page", page_args(json::object()));
  ASSERT_TRUE(page.ok) << page.value.dump();
  std::vector<std::string> keys;
  // Read from `sent`, which keeps the order of the members; a plain json object would sort its
  // keys and hide a wrong order.
  for (const auto& item : page.sent.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"folders", "files", "total_file_count", "total_folder_count",
                                            "hidden_file_count", "hidden_folder_count"}));
}

// Every listed node carries the front end's record keys in their order,
// whichever command lists it.
TEST_F(GitBrowserCommands, ListedNodesKeepTheirKeyOrder) {
  // finish_entries assigns "path" and "name" again on each entry. Both keys already exist, so
  // ordered_json keeps them in place; a key removed and added again would move to the end and fail
  // here.
  const std::vector<std::string> expected = {
      "name",          "path",          "kind",           "children",     "size",           "mtime",
      "status",        "is_binary",     "is_lfs",         "blob_id",      "thumbnail_key",  "absolute_path",
      "display_name",  "object_class",  "has_subfolders", "is_sparse",    "is_partial",     "child_status_counts",
      "is_staged",     "submodule",     "untracked_repository"};
  auto keys = [](const nlohmann::ordered_json& node) {
    std::vector<std::string> out;
    for (const auto& item : node.items()) out.push_back(item.key());
    return out;
  };
  auto children = h.call("get_folder_children", {{"projectId", git_id}, {"path", ""}});
  ASSERT_TRUE(children.ok) << children.value.dump();
  // Guards the loop below, which would pass without checking anything on an empty list.
  ASSERT_EQ(children.sent.size(), 3u);
  for (const auto& node : children.sent) EXPECT_EQ(keys(node), expected) << node.dump();
  auto entry = h.call("get_file_entry", {{"projectId", git_id}, {"path", "art/b.png"}});
  ASSERT_TRUE(entry.ok) << entry.value.dump();
  EXPECT_EQ(keys(entry.sent), expected) << entry.sent.dump();
  // Direct children and drill-down build their pages by different routes, so both are checked.
  for (const json& edits : {json::object(), json{{"drillDown", true}}}) {
    auto page = h.call("get_browser_page", page_args(edits));
    ASSERT_TRUE(page.ok) << page.value.dump();
    for (const char* list : {"folders", "files"})
      for (const auto& node : page.sent[list]) EXPECT_EQ(keys(node), expected) << edits.dump() << node.dump();
  }
}

// A Vossel project's page comes from its service.
TEST_F(BrowserCommands, BrowserPageOfAVosselProjectIsTheService) {
  json args = {{"projectId", id},              {"path", "sub"},       {"drillDown", false},
               {"folderSortField", "name"},    {"folderSortDirection", "asc"}, {"fileSortField", "size"},
               {"fileSortDirection", "desc"},  {"filterText", ""},    {"hideHidden", true},
               {"offset", 0},                  {"limit", 10}};
  // The body merely converts the number, and a conversion to unsigned would not object to -1, so
  // the refusal has to come from the argument check.
  for (json bad : {json(-1), json(2.5)}) {
    json wrong = args;
    wrong["limit"] = bad;
    EXPECT_TRUE(h.error("get_browser_page", wrong).starts_with("invalid args `limit` for command `get_browser_page`"));
  }
  // "from" is not among the keys in_page_order puts first; it survives because the remaining
  // members are appended after them.
  EXPECT_EQ(h.ok("get_browser_page", args), (json{{"from", "service"}}));
  EXPECT_EQ(service->seen_path, "sub");
}

TEST(BrowserSubmoduleMarks, OnlyRegisteredSubmodulesHaveSubfoldersUnlessKept) {
  // `has` is a json value because it holds either the boolean written by the function or the text
  // "untouched", which shows that the entry was skipped.
  struct Case { std::string kind, path; bool keep; nlohmann::ordered_json has; };
  std::vector<std::string> ids{"libs/mid", "libs/mid/deps/leaf"};
  // Ids are compared exactly once backslashes are turned round: "libs\mid\deps\leaf" matches,
  // "libs/Mid" does not. With keep set even a registered submodule gets false, not its earlier
  // value.
  for (const auto& c : std::vector<Case>{{"Submodule", "libs/mid", false, true},
                                         {"Submodule", "libs\\mid\\deps\\leaf", false, true},
                                         {"Submodule", "libs/mid", true, false},
                                         {"Submodule", "libs/Mid", false, false},
                                         {"Submodule", "libs/other", false, false},
                                         {"Directory", "libs/mid", false, "untouched"},
                                         {"File", "libs/mid", true, "untouched"}}) {
    std::vector<nlohmann::ordered_json> entries{{{"kind", c.kind}, {"path", c.path}, {"has_subfolders", "untouched"}}};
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
  // Lives on the test's stack. root_repo later wraps it in a shared pointer whose deleter does
  // nothing, so it has to outlive the calls made through that pointer.
  git_service::GitRepoService root_service{project.work, git::test::new_handles()};
  auto nested = std::make_shared<projects::NestedRepoRegistry>();
  nested->rebuild(root_service, nullptr, nullptr);
  ASSERT_NE(nested->get("libs/mid/deps/leaf"), nullptr);
  auto p = std::make_shared<OpenProject>();
  p->id = vcs::new_uuid_v4();
  p->root = project.work;
  // With this set, resolve_scope_path uses the registry and ignores the registered callback, and
  // git_service_of can find nested services without a service callback.
  p->nested_repos = nested;
  h.context.registry->replace(p);
  auto sparse_loaded = [&](const std::string& repo) {
    return git_service::is_sparse_loaded(nested->get(repo)->service->state());
  };
  // Both start unloaded, so a state found loaded later was loaded by the command in between.
  ASSERT_FALSE(sparse_loaded("libs/mid"));
  ASSERT_FALSE(sparse_loaded("libs/mid/deps/leaf"));
  auto mid = h.ok("get_folder_children", {{"projectId", p->id}, {"path", "libs/mid/"}});
  std::vector<std::string> names;
  for (const auto& e : mid) names.push_back(e["path"]);
  // Entry paths are relative to their repository until finish_entries puts "libs/mid/" in front.
  // The folder leads, and "README.md" is last because it sorts as "readme.md".
  EXPECT_EQ(names, (std::vector<std::string>{"libs/mid/deps", "libs/mid/.gitmodules", "libs/mid/mid.txt",
                                             "libs/mid/README.md"}));
  EXPECT_TRUE(sparse_loaded("libs/mid"));
  // Listing the outer repository must not touch the state of the one below it; asking for leaf.txt
  // then does, since its parent folder is that repository's own root.
  EXPECT_FALSE(sparse_loaded("libs/mid/deps/leaf"));
  EXPECT_EQ(h.ok("get_file_entry", {{"projectId", p->id}, {"path", "libs/mid/deps/leaf/leaf.txt"}})["path"],
            "libs/mid/deps/leaf/leaf.txt");
  EXPECT_TRUE(sparse_loaded("libs/mid/deps/leaf"));
  // With the root's service reachable, a drill-down takes in the files of the
  // registered repositories below, under their project paths.
  auto root_repo = std::shared_ptr<git_service::GitRepoService>(&root_service, [](auto*) {});
  // `registered` stays unset, so the ids of the repositories to drill into come from the project's
  // nested_repos.
  BrowserGitRepos repos;
  repos.service = [&](const std::string&, const std::string& repo)
      -> std::expected<std::shared_ptr<git_service::GitRepoService>, std::string> {
    if (repo.empty()) return root_repo;
    auto found = nested->resolve_present(project.work, repo);
    if (!found) return std::unexpected(found.error().display());
    return (*found)->service;
  };
  install_browser_commands(h.dispatcher(), h.context, std::move(repos));
  json args = {{"projectId", p->id},          {"path", ""},          {"drillDown", true},
               {"folderSortField", "name"},   {"folderSortDirection", "asc"}, {"fileSortField", "name"},
               {"fileSortDirection", "asc"},  {"filterText", ".txt"}, {"hideHidden", false},
               {"offset", 0},                 {"limit", 10}};
  auto drilled = h.ok("get_browser_page", args);
  names.clear();
  for (const auto& e : drilled["files"]) names.push_back(e["path"]);
  EXPECT_EQ(names, (std::vector<std::string>{"art/a.txt", "libs/mid/deps/leaf/leaf.txt", "libs/mid/mid.txt"}));
  EXPECT_EQ(drilled["total_file_count"], 3);
  // A repository showing a followed branch is left out, and so is the one below it.
  nested->get("libs/mid")->service->state().set_followed_branch("main");
  auto without_mid = h.ok("get_browser_page", args);
  // Undone at once, since a followed branch would also change the later calls: a drill-down
  // started in libs/mid would skip the repositories below it and log no warning.
  nested->get("libs/mid")->service->state().set_followed_branch(std::nullopt);
  names.clear();
  for (const auto& e : without_mid["files"]) names.push_back(e["path"]);
  EXPECT_EQ(names, (std::vector<std::string>{"art/a.txt"})) << without_mid.dump();
  EXPECT_EQ(without_mid["total_file_count"], 1);
  // Below a folder the submodule itself is no file of the listing.
  args["path"] = "libs";
  // "mid" would match the submodule's own name too, so the reply shows that the entry is not
  // counted as a file.
  args["filterText"] = "mid";
  names.clear();
  auto below_libs = h.ok("get_browser_page", args);
  for (const auto& e : below_libs["files"]) names.push_back(e["path"]);
  EXPECT_EQ(names, (std::vector<std::string>{"libs/mid/mid.txt"})) << below_libs.dump();
  args["drillDown"] = false;
  args["path"] = "libs";
  args["filterText"] = "";
  auto libs = h.ok("get_browser_page", args);
  ASSERT_EQ(libs["files"].size(), 1u) << libs.dump();
  // On a page of direct children a submodule is among the files, although sort_browser_entries
  // groups it with the folders.
  EXPECT_EQ(libs["files"][0]["path"], "libs/mid");
  EXPECT_EQ(libs["files"][0]["kind"], "Submodule");
  EXPECT_EQ(libs["files"][0]["has_subfolders"], true);
  EXPECT_EQ(h.error("get_folder_children", {{"projectId", p->id}, {"path", "libs/./mid"}}),
            "Invalid project path: libs/./mid");

  // Drilling down inside a nested repository, the warnings name the ones
  // below it by their project paths.
  BrowserGitRepos without_leaf;
  without_leaf.service = [&](const std::string&, const std::string& repo)
      -> std::expected<std::shared_ptr<git_service::GitRepoService>, std::string> {
    // Answers for libs/mid alone, so asking for the repository below it yields an error, which
    // becomes that listing's resolve_error.
    if (repo == "libs/mid") return nested->get(repo)->service;
    return std::unexpected("no repository " + repo);
  };
  install_browser_commands(h.dispatcher(), h.context, std::move(without_leaf));
  args["drillDown"] = true;
  // The registered id "libs/mid/deps/leaf" is cut to "deps/leaf" for the listing, 8 characters and
  // a slash removed. The prefix goes back on for the service lookup and for the warning, which is
  // why both name the full project path.
  args["path"] = "libs/mid";
  args["filterText"] = ".txt";
  git::test::log_capture().clear();
  auto in_mid = h.ok("get_browser_page", args);
  std::vector<std::string> warnings;
  for (const auto& e : git::test::log_capture().snapshot())
    if (e.level == logging::Level::Warn && e.target == "app") warnings.push_back(e.field("message"));
  names.clear();
  for (const auto& e : in_mid["files"]) names.push_back(e["path"]);
  EXPECT_EQ(names, (std::vector<std::string>{"libs/mid/mid.txt"})) << in_mid.dump();
  // One unreachable repository costs a warning, not the page: mid.txt is still listed above.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"drill-down: libs/mid/deps/leaf and the submodules below it left out: "
                                      "no repository libs/mid/deps/leaf"}));
}

}  // namespace
}  // namespace tw2::commands
