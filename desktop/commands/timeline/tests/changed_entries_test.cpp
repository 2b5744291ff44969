/*
 * Checks how changed files are chosen, ordered, paged and grouped into folders, first as plain
 * functions on hand-made nodes and then as commands over a real git working copy. The fixture
 * builds a repository with four known changes, and the command tests compare replies with those.
 * The last tests register their own repositories: one nested in another, where paths in requests
 * and replies are relative to the project, and one of the Vossel kind, where the commands must
 * report an error.
 */
#include <gtest/gtest.h>

#include "timeline_fixture.hpp"
#include "tw2/commands/timeline/changed_entries.hpp"

namespace tw2::commands::timeline::test {
namespace {

using git_service::TreeNode;
using Strings = std::vector<std::string>;

// Builds the smallest usable node. The name comes from the path, so "libs/art" is named "art", and
// by default the node is a modified file.
TreeNode node(std::string path, git::TreeNodeKind kind = git::TreeNodeKind::File,
              git_service::NodeStatus status = git_service::NodeStatus::Modified) {
  TreeNode n;
  n.path = path;
  n.name = last_path_part(path);
  n.kind = kind;
  n.status = status;
  return n;
}

TEST(TreeNodeJson, SubmoduleKeysKeepTheirOrder) {
  TreeNode n = node("libs/art", git::TreeNodeKind::Submodule);
  n.submodule = git::SubmoduleInfo{};
  n.submodule->head = "h";
  n.submodule->behind = 1;
  // Comparing the dumped text instead of json values makes the key order part of the check. It
  // also shows that an unset recorded or branch is written as null and not left out.
  EXPECT_EQ(git_service::tree_node_json(n)["submodule"].dump(),
            R"({"recorded":null,"head":"h","relation":"unknown","ahead":0,"behind":1,"branch":null,"detached":false,)"
            R"("initialized":false,"sparse":false,"newCommits":false,"modified":false,"untracked":false,)"
            R"("addedOrRemoved":false})");
}

TEST(ChangedEntryRules, WhichNodesAreListed) {
  using K = git::TreeNodeKind;
  using S = git_service::NodeStatus;
  // Without a relation the node gets no submodule record at all, which is the case where its
  // status has to decide.
  auto sub = [](std::optional<git::SubmoduleRelation> relation, bool added_or_removed, S status = S::Modified) {
    TreeNode n = node("lib", K::Submodule, status);
    if (relation) {
      n.submodule = git::SubmoduleInfo{};
      n.submodule->relation = *relation;
      n.submodule->added_or_removed = added_or_removed;
    }
    return n;
  };
  struct Case {
    TreeNode n;
    bool listed;
  };
  // Plain files are listed unless conflicted, directories and symlinks are not. A submodule with a
  // record is listed when it was added or removed, or when its relation is Behind or Diverged; a
  // conflict overrides this too.
  const std::vector<Case> cases = {
      {node("a.txt"), true},
      {node("a", K::Directory), false},
      {node("l", K::Symlink), false},
      {node("c.txt", K::File, S::Conflicted), false},
      {sub(std::nullopt, false, S::Added), true},
      {sub(std::nullopt, false, S::Deleted), true},
      {sub(std::nullopt, false, S::Modified), false},
      {sub(git::SubmoduleRelation::Same, true), true},
      {sub(git::SubmoduleRelation::Same, true, S::Conflicted), false},
      {sub(git::SubmoduleRelation::Same, false, S::Added), false},  // the submodule's record decides, not the status
      {sub(git::SubmoduleRelation::Behind, false), true},
      {sub(git::SubmoduleRelation::Diverged, false), true},
      {sub(git::SubmoduleRelation::Ahead, false), false},
      {sub(git::SubmoduleRelation::Unknown, false), false},
  };
  // The row index is printed on failure, as the nodes have no readable form of their own here.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(is_listed_change(cases[i].n), cases[i].listed) << i;
}

TEST(ChangedEntryRules, FoldersAreMadeRelativeToTheRepository) {
  struct Case {
    std::string prefix, folder;
    std::optional<std::string> out;  // none: refused
  };
  // Each row holds prefix, requested folder and result. With prefix "libs/core", the folder
  // "libs/core/src/a" becomes "src/a", while an empty folder or the prefix itself, with or without
  // a trailing slash, means the repository root. A parent folder, a leading slash and a ".." part
  // are refused.
  const std::vector<Case> cases = {
      {"", "x/y", "x/y"},          {"libs/core", "", ""},           {"libs/core", "libs/core", ""},
      {"libs/core", "libs/core/", ""}, {"libs/core", "libs/core/src/a", "src/a"},
      {"libs/core", "libs", std::nullopt}, {"libs/core", "other", std::nullopt},
      {"libs/core", "/libs/core/src", std::nullopt}, {"libs/core", "libs/core/../x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = folder_in_repository(c.prefix, c.folder);
    if (c.out) {
      ASSERT_TRUE(got) << c.folder;
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got) << c.folder;
      // The message quotes the folder as it was asked for but names the repository by the last
      // part of its prefix, "core".
      EXPECT_EQ(got.error(), c.folder + " is not inside core");
    }
  }
}

// Bounds are a half-open range within the total: offset 4 and limit 3 of 10 give 4 to 7, and
// offset 20 gives the empty range 10 to 10. With offset 2 and limit UINT64_MAX a plain sum would
// wrap round to 1, below the start, so the end has to saturate before it is clamped to 10.
TEST(ChangedEntryRules, PagesSaturateAndClamp) {
  EXPECT_EQ(page_bounds(10, std::nullopt, std::nullopt), (std::pair<std::size_t, std::size_t>{0, 10}));
  EXPECT_EQ(page_bounds(10, 4, 3), (std::pair<std::size_t, std::size_t>{4, 7}));
  EXPECT_EQ(page_bounds(10, 20, 3), (std::pair<std::size_t, std::size_t>{10, 10}));
  EXPECT_EQ(page_bounds(10, 2, UINT64_MAX), (std::pair<std::size_t, std::size_t>{2, 10}));
  EXPECT_EQ(page_bounds(10, 0, 0), (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST(ChangedEntryRules, SortAndFilterKeepTheirContracts) {
  std::vector<TreeNode> nodes = {node("b/Zed.txt"), node("a/apple.txt"), node("c/mid.txt")};
  // The nodes differ in just what the sorts look at: one has a display name that is unlike its
  // file name, and another is the only one given a size and a time.
  nodes[2].display_name = "Aardvark";
  nodes[0].size = 5;
  nodes[0].mtime = 7;
  auto paths = [](const std::vector<TreeNode>& ns) {
    Strings out;
    for (const auto& n : ns) out.push_back(n.path);
    return out;
  };
  auto sorted = nodes;
  sort_tree_nodes(sorted, std::nullopt, std::nullopt);
  // The default order goes by shown name and ignores case: Aardvark, apple.txt, Zed.txt. Bytewise,
  // Zed.txt would come before apple.txt.
  EXPECT_EQ(paths(sorted), (Strings{"c/mid.txt", "a/apple.txt", "b/Zed.txt"}));
  sort_tree_nodes(sorted, "location", "desc");
  EXPECT_EQ(paths(sorted), (Strings{"c/mid.txt", "b/Zed.txt", "a/apple.txt"}));
  sort_tree_nodes(sorted, "size", "asc");
  // The nodes without a size sort before the one with size 5.
  EXPECT_EQ(paths(sorted).back(), "b/Zed.txt");
  sort_tree_nodes(sorted, "modified", "DESC");  // only "desc" is descending
  // Taken as descending, "DESC" would have moved the node with a time away from the end.
  EXPECT_EQ(paths(sorted).back(), "b/Zed.txt");
}

TEST(ChangedEntryRules, FolderAggregationCountsBelowAndListsDirectFiles) {
  // The path "a" stands both for a changed file and for the folder above two others, so the result
  // must hold it once among the folders and once among the files.
  const std::vector<ChangePair> pairs = {{"a/b/c.txt", "modified"}, {"a/d.txt", "added"}, {"e.txt", "modified"},
                                         {"B/x", "deleted"},        {"a", "modified"}};
  auto top = aggregate_change_folders(pairs, "");
  ASSERT_EQ(top.folders.size(), 2u);
  EXPECT_EQ(top.folders[0].path, "B");  // bytewise: upper case first
  EXPECT_EQ(top.folders[1].path, "a");
  // a/b/c.txt and a/d.txt both count for "a", however deep they lie. One is modified and one
  // added, which gives two status counts.
  EXPECT_EQ(top.folders[1].file_count, 2u);
  EXPECT_EQ(top.folders[1].status_counts.size(), 2u);
  EXPECT_EQ(top.files, (std::set<std::string>{"e.txt", "a"}));
  auto in_a = aggregate_change_folders(pairs, "a");
  ASSERT_EQ(in_a.folders.size(), 1u);
  EXPECT_EQ(in_a.folders[0].path, "a/b");
  EXPECT_EQ(in_a.folders[0].name, "b");
  EXPECT_EQ(in_a.files, (std::set<std::string>{"a/d.txt"}));  // "a" itself is neither
  auto counts = aggregate_change_folders({{"f/1", "added"}, {"f/2", "modified"}, {"f/3", "modified"}}, "");
  // The larger count comes first: two modified files go ahead of one added, although the added one
  // was met first.
  EXPECT_EQ(counts.folders[0].status_counts[0].status, "modified");
  EXPECT_EQ(counts.folders[0].status_counts[0].count, 2u);
}

// --- the commands over a real working copy -------------------------------------

struct WorkingChanges : TimelineTest {
  fs::path repo;
  // Leaves four changes against the base commit: three modified files, one of them binary, and one
  // new file that is staged.
  void SetUp() override {
    repo = make_repo(tmp.path() / "repo");
    write_file(repo / "a/b/c.txt", "one\n");
    write_file(repo / "e.txt", "one\n");
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once. Git takes a file with such a byte for binary.
    write_file(repo / "bin.dat", std::string("\0\1\2", 3));
    commit_all(repo, "base");
    write_file(repo / "a/b/c.txt", "one\ntwo\nthree\n");
    write_file(repo / "e.txt", "changed\n");
    write_file(repo / "a/d.txt", "new\n");
    write_file(repo / "bin.dat", std::string("\0\3\4", 3));
    // A git diff against HEAD leaves untracked files out, so the new file must be staged to have
    // line counts.
    git_ok(repo, {"add", "a/d.txt"});
    add_repo(repo);
  }
};

TEST_F(WorkingChanges, EntriesArePagedFilteredAndSorted) {
  json page = h.ok("get_changed_file_entries", args());
  EXPECT_EQ(page["total_count"], 4);
  EXPECT_EQ(page["total_unfiltered_count"], 4);
  Strings names;
  for (const auto& e : page["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (Strings{"bin.dat", "c.txt", "d.txt", "e.txt"}));
  // ".TXT" matches the three text files regardless of case. In descending order they are e.txt,
  // d.txt, c.txt, so offset 1 with limit 1 leaves d.txt, while total_count stays at 3 because it
  // is taken before paging.
  json narrowed = h.ok("get_changed_file_entries",
                       args({{"filterText", ".TXT"}, {"sortDirection", "desc"}, {"offset", 1}, {"limit", 1}}));
  EXPECT_EQ(narrowed["total_count"], 3);
  ASSERT_EQ(narrowed["entries"].size(), 1u);
  EXPECT_EQ(narrowed["entries"][0]["name"], "d.txt");
  EXPECT_EQ(narrowed["entries"][0]["status"], "added");
  // An offset beyond the end gives an empty page, not an error.
  EXPECT_EQ(h.ok("get_changed_file_entries", args({{"offset", 99}}))["entries"], json::array());
}

TEST_F(WorkingChanges, PathsAllAndBelowAFolder) {
  json all = h.ok("get_changed_paths", args());
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(h.ok("get_changed_paths", args({{"filter", "c.T"}})), json::array({"a/b/c.txt"}));
  json in_a = h.ok("get_changed_paths_in_folder", args({{"folderPath", "a"}}));
  EXPECT_EQ(in_a, json::array({"a/b/c.txt", "a/d.txt"}));
  // A folder without changes, or one that does not exist, gives an empty list; the empty folder
  // stands for the whole repository.
  EXPECT_EQ(h.ok("get_changed_paths_in_folder", args({{"folderPath", "nowhere"}})), json::array());
  EXPECT_EQ(h.ok("get_changed_paths_in_folder", args({{"folderPath", ""}})).size(), 4u);
}

TEST_F(WorkingChanges, LineStatisticsAgainstHead) {
  json stats = h.ok("get_changed_line_stats", args());
  std::map<std::string, json> by_path;
  for (const auto& s : stats) by_path[s["path"]] = s;
  ASSERT_EQ(by_path.size(), 4u) << stats.dump();
  // The file grew from one line to three with the first one kept, hence two additions and no
  // deletion. In e.txt the single line was replaced, which counts as a deletion.
  EXPECT_EQ(by_path["a/b/c.txt"]["additions"], 2);
  EXPECT_EQ(by_path["a/b/c.txt"]["deletions"], 0);
  EXPECT_EQ(by_path["e.txt"]["deletions"], 1);
  EXPECT_EQ(by_path["bin.dat"]["is_binary"], true);
}

// Before the first commit the staged files count against the empty tree.
TEST_F(WorkingChanges, LineStatisticsBeforeTheFirstCommit) {
  // An orphan checkout keeps the index and the files but leaves HEAD on a branch without commits,
  // so there is no commit to compare with.
  git_ok(repo, {"checkout", "-q", "--orphan", "fresh"});
  git_ok(repo, {"add", "-A"});
  json stats = h.ok("get_changed_line_stats", args());
  std::map<std::string, json> by_path;
  for (const auto& s : stats) by_path[s["path"]] = s;
  // Against an empty tree a file can only gain lines.
  EXPECT_EQ(by_path["a/b/c.txt"]["deletions"], 0) << stats.dump();
  EXPECT_GT(by_path["a/b/c.txt"]["additions"].get<int>(), 0) << stats.dump();
}

TEST_F(WorkingChanges, AFailedLineCountIsAnErrorNotAnEmptyList) {
  // Without its .git directory the repository can no longer answer a diff, and the command has to
  // pass that failure on.
  fs::remove_all(repo / ".git");
  EXPECT_NE(h.error("get_changed_line_stats", args()), "");
}

TEST_F(WorkingChanges, TheFolderTreeOfTheWorkingCopy) {
  json top = h.ok("get_changed_file_tree", args({{"folderPath", ""}}));
  ASSERT_EQ(top["folders"].size(), 1u);
  EXPECT_EQ(top["folders"][0]["path"], "a");
  // The count covers a/b/c.txt as well as a/d.txt, though only the latter lies directly in the
  // folder.
  EXPECT_EQ(top["folders"][0]["file_count"], 2);
  Strings files;
  for (const auto& f : top["files"]) files.push_back(f["path"]);
  // Sorted here so that the check does not depend on the order of the reply.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (Strings{"bin.dat", "e.txt"}));
  json in_a = h.ok("get_changed_file_tree", args({{"folderPath", "a"}}));
  EXPECT_EQ(in_a["folders"][0]["path"], "a/b");
  ASSERT_EQ(in_a["files"].size(), 1u);
  EXPECT_EQ(in_a["files"][0]["path"], "a/d.txt");
}

// Paths inside the nested repository start at "src", but callers see and send them with
// "libs/core" in front. The prefix has to come off the requested folder and go back onto every
// path in the reply, for each of the five commands.
TEST_F(TimelineTest, ANestedRepositoryPrefixesEveryPath) {
  auto root = make_repo(tmp.path() / "project");
  auto nested = make_repo(root / "libs" / "core");
  write_file(nested / "src/x.txt", "x");
  git_ok(nested, {"add", "src/x.txt"});
  add_repo(root);
  add_repo(nested, "libs/core");
  const json repo{{"repo", "libs/core"}};
  EXPECT_EQ(h.ok("get_changed_paths", args(repo)), json::array({"libs/core/src/x.txt"}));
  EXPECT_EQ(h.ok("get_changed_paths_in_folder", args({{"repo", "libs/core"}, {"folderPath", "libs/core/src"}})),
            json::array({"libs/core/src/x.txt"}));
  EXPECT_EQ(h.error("get_changed_paths_in_folder", args({{"repo", "libs/core"}, {"folderPath", "docs"}})),
            "docs is not inside core");
  // The prefix itself is the root of the nested repository, so its first folder is "src", reported
  // with the prefix.
  json tree = h.ok("get_changed_file_tree", args({{"repo", "libs/core"}, {"folderPath", "libs/core"}}));
  EXPECT_EQ(tree["folders"][0]["path"], "libs/core/src");
  json entries = h.ok("get_changed_file_entries", args(repo));
  EXPECT_EQ(entries["entries"][0]["path"], "libs/core/src/x.txt");
  json stats = h.ok("get_changed_line_stats", args(repo));
  EXPECT_EQ(stats[0]["path"], "libs/core/src/x.txt");
}

TEST_F(TimelineTest, VosselWorkingCopyPathsNeedTheVosselSide) {
  repos->add_vossel(kVosselProject);
  // No counts without the side: an empty list would read as "no changed lines".
  EXPECT_EQ(h.error("get_changed_line_stats", args({}, kVosselProject)), "the Vossel back end is not part of this build");
  EXPECT_EQ(h.error("get_changed_paths", args({}, kVosselProject)), "the Vossel back end is not part of this build");
}

}  // namespace
}  // namespace tw2::commands::timeline::test
