/*
 * Checks how path records become a tree of nodes, how nodes are found again by path, and how
 * folder totals, sparse flags and JSON are derived from them. The nodes sit in one sequence and
 * name their parent and children by index, with the root at index 0 under the empty path. Building
 * fills in what the records say and adds the folders between; folder totals and sparse flags come
 * from separate passes that a test has to run before it reads them. The sparse rules are tested
 * first on bare paths through a matcher, then on a whole tree.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/sparse_marking.hpp"
#include "tw2/git_service/state_slice.hpp"

namespace tw2::git_service {
namespace {

using git::TreeNodeKind;
using git::TreePathRecord;

TreePathRecord record(std::string path, NodeStatus status = NodeStatus::Modified, std::optional<std::uint64_t> size = {},
                      TreeNodeKind kind = TreeNodeKind::File) {
  TreePathRecord r;
  r.path = path;
  // Without a slash rfind returns npos, and adding 1 wraps to 0, so "e" is its own name. For
  // "a/b/c.txt" the last slash is at 3 and the name starts at 4.
  r.name = path.substr(path.rfind('/') + 1);
  r.status = status;
  r.size = size;
  r.kind = kind;
  return r;
}

// The path must exist, since the lookup result is dereferenced unchecked. The empty path names the
// root.
std::vector<std::string> child_paths(const ArenaTree& tree, std::string_view path) {
  std::vector<std::string> out;
  for (NodeId id : arena_tree_lookup_path(tree, path)->children) out.push_back(tree.nodes[id].path);
  return out;
}

// The record with an empty path adds no node. Folder "a" is created for the first record and
// reused for the second, so its children are "a/b" and then "a/d.txt".
TEST(ArenaTree, BuildsFoldersInFirstAppearanceOrder) {
  ArenaTree tree = arena_tree_build_from_paths({record("a/b/c.txt"), record("a/d.txt"), record(""), record("e")},
                                               std::filesystem::path("/repo"));
  EXPECT_EQ(child_paths(tree, ""), (std::vector<std::string>{"a", "e"}));
  EXPECT_EQ(child_paths(tree, "a"), (std::vector<std::string>{"a/b", "a/d.txt"}));
  // Doubled and trailing slashes are ignored in a lookup.
  const TreeNode* b = arena_tree_lookup_path(tree, "a//b/");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->kind, TreeNodeKind::Directory);
  // The file inside is Modified, but building alone does not pass a status up to its folder.
  EXPECT_EQ(b->status, NodeStatus::Unchanged);
  EXPECT_EQ(b->absolute_path, "/repo/a/b");
  EXPECT_EQ(tree.nodes[*b->parent].path, "a");
  // Set because "a" directly holds the folder "a/b"; "a/b" holds nothing but a file.
  EXPECT_TRUE(arena_tree_lookup_path(tree, "a")->has_subfolders);
  EXPECT_FALSE(b->has_subfolders);
  EXPECT_EQ(tree.nodes.size(), 6u);  // root, a, a/b, a/b/c.txt, a/d.txt, e
  EXPECT_EQ(arena_tree_lookup_path(tree, "nope"), nullptr);
  std::vector<std::string> files;
  // Goes down through all levels and leaves the folders themselves out.
  for (const TreeNode* n : arena_tree_files_under(tree, "a")) files.push_back(n->path);
  EXPECT_EQ(files, (std::vector<std::string>{"a/b/c.txt", "a/d.txt"}));
}

TEST(ArenaTree, TreesDifferingOnlyInTheirStampAreNoChange) {
  StateSlice<ArenaTree> slice;
  ArenaTree tree = arena_tree_build_from_paths({record("a/b.txt")}, std::filesystem::path("/repo"));
  ASSERT_TRUE(slice.update_if_changed(tree));
  // Read after the first update, which counts as a change because the slice was still empty. The
  // stamp-only update must leave this number alone.
  const auto version = slice.version();
  tree.stamp = 9;
  EXPECT_FALSE(slice.update_if_changed(tree));
  EXPECT_EQ(slice.version(), version);
  // Any real difference in a node, here a size, has to count as a change again.
  arena_tree_lookup_path_mut(tree, "a/b.txt")->size = 3;
  EXPECT_TRUE(slice.update_if_changed(tree));
}

TEST(ArenaTree, RepeatedAndFolderEntries) {
  // Consecutive repeats: the first wins; with another entry between, the later overwrites.
  ArenaTree tree = arena_tree_build_from_paths({record("x", NodeStatus::Added), record("x", NodeStatus::Deleted)});
  EXPECT_EQ(arena_tree_lookup_path(tree, "x")->status, NodeStatus::Added);
  tree = arena_tree_build_from_paths({record("x", NodeStatus::Added), record("y"), record("x", NodeStatus::Deleted)});
  EXPECT_EQ(arena_tree_lookup_path(tree, "x")->status, NodeStatus::Deleted);
  // An entry for a folder right after a file inside it is skipped.
  tree = arena_tree_build_from_paths({record("x/y"), record("x", NodeStatus::Deleted)});
  EXPECT_EQ(arena_tree_lookup_path(tree, "x")->kind, TreeNodeKind::Directory);
  // The root exists even without records, so an empty tree still has a nodes[0].
  EXPECT_EQ(arena_tree_build_from_paths({}).nodes.size(), 1u);
}

TEST(ArenaTree, AggregatesFoldersAndCopiesMetadata) {
  auto conflicted = record("f/a", NodeStatus::Conflicted, 10);
  ArenaTree tree = arena_tree_build_from_paths(
      {conflicted, record("f/b", NodeStatus::Modified), record("g/i", NodeStatus::Ignored, 4), record("h/u", NodeStatus::Unchanged)});
  // Conflicted outranks Modified in "f". Sizes add up over the files that have one: "f" gets 10,
  // "g" gets 4 and the root 14, while "h" has no sized file and stays without a size instead of
  // getting 0.
  arena_tree_aggregate_folders(tree);
  EXPECT_EQ(arena_tree_lookup_path(tree, "f")->status, NodeStatus::Conflicted);
  EXPECT_EQ(arena_tree_lookup_path(tree, "f")->size, 10u);
  // An ignored file does not mark its folder as changed, though its size of 4 still counts towards
  // the root's 14.
  EXPECT_EQ(arena_tree_lookup_path(tree, "g")->status, NodeStatus::Unchanged);
  EXPECT_FALSE(arena_tree_lookup_path(tree, "h")->size);
  EXPECT_EQ(tree.nodes[0].size, 14u);
  EXPECT_EQ(tree.nodes[0].status, NodeStatus::Conflicted);

  // Stands for the tree before a rebuild. Size and mtime are carried over as a pair, and only
  // where the earlier node has an mtime; display name and object class are carried without that
  // condition.
  ArenaTree earlier = arena_tree_build_from_paths({record("f/a", NodeStatus::Modified, 99), record("f/b")});
  arena_tree_lookup_path_mut(earlier, "f/a")->mtime = 5;
  arena_tree_lookup_path_mut(earlier, "f/a")->display_name = "Shown";
  arena_tree_lookup_path_mut(earlier, "f/b")->object_class = "mesh";
  arena_tree_lookup_path_mut(earlier, "f/b")->size = 7;  // no mtime: the size stays
  arena_tree_carry_metadata(tree, earlier);
  const TreeNode* a = arena_tree_lookup_path(tree, "f/a");
  // The earlier 99 replaces the 10 from the new record because the earlier node has an mtime.
  EXPECT_EQ(a->size, 99u);
  EXPECT_EQ(a->mtime, 5u);
  EXPECT_EQ(a->display_name, "Shown");
  EXPECT_EQ(arena_tree_lookup_path(tree, "f/b")->object_class, "mesh");
  EXPECT_FALSE(arena_tree_lookup_path(tree, "f/b")->size);

  // Nodes are written in index order: 0 is the root, 1 is "f" and 2 is the conflicted "f/a".
  const nlohmann::json json = tree;
  EXPECT_EQ(json["nodes"][0]["kind"], "Directory");
  EXPECT_EQ(json["nodes"][2]["status"], "conflicted");
}

TEST(SparseMarking, ConeAndNonConeSelections) {
  // The folder is given with outer slashes and capitals, and the paths below are matched
  // regardless of both.
  const auto cone = build_sparse_matcher(git::SparseMode::Cone, {"/Assets/Textures/"});
  // In cone mode a file at the top is kept, as are files directly inside a parent of a selected
  // folder ("assets/readme.txt") and everything below the selected folder. The parent folder
  // itself is kept too, since it leads to the selection, but its sibling branch "assets/models" is
  // excluded.
  const struct {
    const char* path;
    bool dir;
    bool excluded;
  } cone_cases[] = {{"README.md", false, false},         {"assets/readme.txt", false, false},
                    {"assets/textures/a/b.png", false, false}, {"assets/models/x.fbx", false, true},
                    {"assets", true, false},              {"assets/models", true, true},
                    {"ASSETS/Textures/a.png", false, false}};
  for (const auto& c : cone_cases) EXPECT_EQ(sparse_path_is_excluded(c.path, cone, c.dir), c.excluded) << c.path;
  EXPECT_TRUE(sparse_path_is_excluded("a/b", build_sparse_matcher(git::SparseMode::Cone, {}), false));

  // The last line that matches decides, and "!" takes a path out again: big.psd is excluded,
  // small.psd is kept. "docs/" matches only a folder and what lies below it, and "/build" only at
  // the top. A folder on the way to a match, such as "a/b" for "a/b/c", is kept unless a later
  // line cancels that match. No lines at all exclude everything.
  const struct {
    std::vector<std::string> lines;
    const char* path;
    bool dir;
    bool excluded;
  } noncone_cases[] = {{{"*.psd", "!big.psd"}, "a/big.psd", false, true},
                       {{"*.psd", "!big.psd"}, "a/small.psd", false, false},
                       {{"docs/"}, "docs", true, false},
                       {{"docs/"}, "docs/x/y.txt", false, false},
                       {{"docs/"}, "docs", false, true},
                       {{"/build"}, "build/x", false, false},
                       {{"/build"}, "src/build/x", false, true},
                       {{"a/b/c"}, "a/b", true, false},
                       {{"a/b/c", "!a/b/c"}, "a/b", true, true},
                       {{}, "x", false, true}};
  for (const auto& c : noncone_cases)
    EXPECT_EQ(sparse_path_is_excluded(c.path, build_sparse_matcher(git::SparseKind::Patterns, c.lines), c.dir), c.excluded)
        << c.path << " " << (c.lines.empty() ? "" : c.lines[0]);

  ArenaTree tree = arena_tree_build_from_paths({record("top.txt"), record("art/keep/a.png"), record("art/drop/b.png"),
                                                record("code/c.cpp")});
  // "art" holds both a kept and an excluded folder, so it is partial, and so is the root.
  // "art/drop" has nothing kept below it, so it is sparse but not partial.
  arena_tree_mark_sparse(tree, git::SparseMode::Cone, {"art/keep"});
  EXPECT_TRUE(arena_tree_lookup_path(tree, "art")->is_partial);
  EXPECT_TRUE(tree.nodes[0].is_partial);
  EXPECT_TRUE(arena_tree_lookup_path(tree, "art/drop/b.png")->is_sparse);
  EXPECT_FALSE(arena_tree_lookup_path(tree, "art/drop")->is_partial);
  EXPECT_TRUE(arena_tree_lookup_path(tree, "code")->is_sparse);
  // Mode None clears the flags left by the earlier marking, even though a folder is still passed.
  arena_tree_mark_sparse(tree, git::SparseMode::None, {"art/keep"});
  for (const TreeNode& n : tree.nodes) EXPECT_FALSE(n.is_sparse || n.is_partial) << n.path;
}

TEST(ArenaTreeJson, SubmoduleRecordRoundTripsUnderItsJsonNames) {
  git::SubmoduleInfo info;
  info.recorded = "r";
  info.head = "h";
  info.relation = git::SubmoduleRelation::Diverged;
  info.ahead = 2;
  info.behind = 3;
  info.branch = "main";
  // Sets four flags at once. modified keeps its default, so the check below shows that a false
  // flag is written as well.
  info.initialized = info.new_commits = info.untracked = info.added_or_removed = true;
  const nlohmann::json json = submodule_info_json(info);
  EXPECT_EQ(json["relation"], "diverged");
  EXPECT_EQ(json["newCommits"], true);
  EXPECT_EQ(json["addedOrRemoved"], true);
  EXPECT_EQ(json["modified"], false);
  EXPECT_EQ(submodule_info_from_json(json), info);
  // JSON null means there is no submodule and reads back as an empty optional, not as a default
  // record.
  EXPECT_EQ(submodule_info_from_json(nlohmann::json()), std::nullopt);
  // A lone 0xE9 byte is not valid UTF-8. nlohmann::json throws on such text when dumping, so the
  // byte has to be replaced by U+FFFD (EF BF BD) while the record is converted.
  info.branch = std::string("caf\xe9");
  const auto lossy = submodule_info_json(info);
  EXPECT_EQ(lossy["branch"], "caf\xEF\xBF\xBD");
  EXPECT_NO_THROW((void)lossy.dump());
}

// The listing form writes every key in its order, absent values as null,
// and a folder's counts in the producer's order.
TEST(ArenaTreeJson, ListingFormKeepsEveryKeyInOrder) {
  // parent is set but does not appear in the expected text. The exact comparison also depends on
  // key order, and a plain nlohmann::json would sort the keys by name.
  TreeNode leaf;
  leaf.parent = 0;
  leaf.name = "a.txt";
  leaf.path = "art/a.txt";
  EXPECT_EQ(tree_node_json(leaf).dump(),
            R"({"name":"a.txt","path":"art/a.txt","kind":"File","children":[],"size":null,"mtime":null,)"
            R"("status":"unchanged","is_binary":false,"is_lfs":false,"blob_id":null,"thumbnail_key":null,)"
            R"("absolute_path":null,"display_name":null,"object_class":null,"has_subfolders":false,)"
            R"("is_sparse":false,"is_partial":false,"child_status_counts":[],"is_staged":false,"submodule":null,)"
            R"("untracked_repository":null})");
  TreeNode folder;
  folder.name = folder.path = "libs";
  folder.kind = TreeNodeKind::Submodule;
  folder.status = NodeStatus::Conflicted;
  folder.children = {3, 4};
  folder.child_status_counts = {{NodeStatus::Modified, 3}, {NodeStatus::Added, 1}};
  folder.untracked_repository = git::UntrackedRepositoryKind::OwnRepository;
  const std::string dump = tree_node_json(folder).dump();
  // Children are written as node indexes, not as nested nodes. The last part includes the closing
  // brace, so it also checks that untracked_repository comes last.
  for (const char* part : {R"("kind":"Submodule","children":[3,4],)", R"("status":"conflicted",)",
                           R"("child_status_counts":[{"status":"modified","count":3},{"status":"added","count":1}],)",
                           R"("untracked_repository":"ownRepository"})"})
    EXPECT_NE(dump.find(part), std::string::npos) << part << " in " << dump;
}

}  // namespace
}  // namespace tw2::git_service

namespace tw2::git_service {
namespace {

// One file name with stray bytes would otherwise make dump() throw and lose the whole tree. Both
// the path and the thumbnail key need the replacement, byte by byte: two bad bytes give two
// U+FFFD.
TEST(ArenaTreeJson, ANameThatIsNotUtf8DoesNotFailTheTree) {
  // A working-copy file's thumbnail key carries its path as it is on disk.
  TreePathRecord bad = record("bad\xff\xfe.psd");
  bad.thumbnail_key = "wc:3_1000:bad\xff\xfe.psd";
  auto tree = arena_tree_build_from_paths({record("ok.txt"), bad}, std::filesystem::path("/p"));
  const nlohmann::json json = tree;
  // Declared outside the macro, which runs its statement in a block of its own, so the text is
  // still there for the checks below.
  std::string text;
  ASSERT_NO_THROW(text = json.dump());
  EXPECT_NE(text.find("bad\xEF\xBF\xBD\xEF\xBF\xBD.psd"), std::string::npos);
  EXPECT_NE(text.find("ok.txt"), std::string::npos);
}

}  // namespace
}  // namespace tw2::git_service

namespace tw2::git_service {
namespace {

TEST(ArenaTreeLookup, FoldedLookupFallsBackToCaseAndSeparatorFreeKeys) {
  ArenaTree tree = arena_tree_build_from_paths({record("A/b.txt"), record("a/B.txt"), record("Straße/X.txt")});
  // An exact lookup tells case apart, so both files stay reachable although they fold to one key.
  EXPECT_NE(arena_tree_lookup_path(tree, "A/b.txt"), arena_tree_lookup_path(tree, "a/B.txt"));
  EXPECT_FALSE(tree.folded_index.built());
  // An exact hit never builds the folded index.
  EXPECT_EQ(arena_tree_lookup_path_folded(tree, "a/B.txt")->path, "a/B.txt");
  EXPECT_FALSE(tree.folded_index.built());
  // Both fold to "a/b.txt": the node with the higher id wins.
  EXPECT_EQ(arena_tree_lookup_path_folded(tree, "a\\b.txt")->path, "a/B.txt");
  // The index is built on the first lookup without an exact match, which keeps its cost away from
  // trees that never need it.
  EXPECT_TRUE(tree.folded_index.built());
  EXPECT_EQ(arena_tree_lookup_path_folded(tree, "STRASSE/x.txt"), nullptr);  // lower-casing does not fold ß to ss
  EXPECT_EQ(arena_tree_lookup_path_folded(tree, "STRAßE\\x.TXT")->path, "Straße/X.txt");
  EXPECT_EQ(fold_path_key("İ"), "i\xCC\x87");  // full mapping: capital dotted I becomes two code points
  // A byte that is not UTF-8 turns into U+FFFD in the key instead of making the folding fail.
  EXPECT_EQ(fold_path_key("a\xff"), "a\xEF\xBF\xBD");
  const ArenaTree copy = tree;  // the built index travels with a copy
  EXPECT_TRUE(copy.folded_index.built());
  EXPECT_EQ(arena_tree_lookup_path_folded(copy, "straße/x.txt")->path, "Straße/X.txt");
}

TEST(ArenaTreeLookup, ChildrenFilesStatsAndDisplayInfo) {
  ArenaTree tree = arena_tree_build_from_paths(
      {record("d/a.txt"), record("d/sub", NodeStatus::Modified, {}, TreeNodeKind::Submodule), record("d/e/f.txt")});
  const auto children = arena_tree_children_of(tree, "d");
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 3u);
  // A missing path gives an empty optional, which a caller can tell from a folder without
  // children.
  EXPECT_EQ(arena_tree_children_of(tree, "nope"), std::nullopt);
  const auto files = collect_file_nodes(std::span<const TreeNode* const>(*children));
  // collect_file_nodes looks at the nodes it is handed and does not go down into them: the
  // submodule and the folder "d/e" are dropped, and "d/e/f.txt" is not found. Given all nodes of
  // the tree, it finds both files.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]->path, "d/a.txt");
  EXPECT_EQ(collect_file_nodes(std::span<const TreeNode>(tree.nodes)).size(), 2u);

  // The result says whether anything changed, so an unknown path and repeated values both give
  // false. Clearing the mtime makes the same call a change again, although the size still matches.
  EXPECT_FALSE(arena_tree_set_file_stat(tree, "nope", 1, 2));
  EXPECT_TRUE(arena_tree_set_file_stat(tree, "d/a.txt", 5, 9));  // absent before
  EXPECT_FALSE(arena_tree_set_file_stat(tree, "d/a.txt", 5, 9));
  arena_tree_lookup_path_mut(tree, "d/a.txt")->mtime.reset();
  EXPECT_TRUE(arena_tree_set_file_stat(tree, "d/a.txt", 5, 9));

  EXPECT_FALSE(arena_tree_set_display_info(tree, "nope", "x", "y"));
  EXPECT_TRUE(arena_tree_set_display_info(tree, "d/a.txt", "Shown", std::nullopt));
  EXPECT_FALSE(arena_tree_set_display_info(tree, "d/a.txt", "Shown", std::nullopt));
  // An absent value means "leave as it is", not "clear": the name "Shown" is still there after a
  // later call sets only the object class.
  EXPECT_FALSE(arena_tree_set_display_info(tree, "d/a.txt", std::nullopt, std::nullopt));
  EXPECT_TRUE(arena_tree_set_display_info(tree, "d/a.txt", std::nullopt, "mesh"));
  EXPECT_EQ(arena_tree_lookup_path(tree, "d/a.txt")->display_name, "Shown");
  EXPECT_EQ(arena_tree_lookup_path(tree, "d/a.txt")->object_class, "mesh");
}

TEST(ArenaTreeLookup, ObjectRefUnlessNull) {
  // Git uses an id of nothing but zeros for "no object", so it gives no reference. An empty id is
  // passed on, and so is one that merely starts with zeros; backslashes in the path become
  // slashes.
  EXPECT_EQ(object_ref_unless_null(std::string(40, '0'), "a"), std::nullopt);
  EXPECT_EQ(object_ref_unless_null("", "a\\b"), (std::pair<std::string, std::string>{"", "a/b"}));
  EXPECT_EQ(object_ref_unless_null("00ab", "x"), (std::pair<std::string, std::string>{"00ab", "x"}));
}

TEST(ArenaTreeAggregate, SizesTimesAndCountsOfFolders) {
  auto a = record("f/a", NodeStatus::Added, 10);
  a.mtime = 7;
  ArenaTree tree = arena_tree_build_from_paths({a, record("f/b", NodeStatus::Untracked)});
  // A leftover count, put there to show that aggregating empties the list.
  arena_tree_lookup_path_mut(tree, "f")->child_status_counts.push_back({NodeStatus::Added, 1});
  arena_tree_aggregate_folders(tree);
  const TreeNode* f = arena_tree_lookup_path(tree, "f");
  EXPECT_EQ(f->size, 10u);
  EXPECT_EQ(f->mtime, 7u);
  // Added outranks Untracked. Size and mtime come from "f/a" alone, since "f/b" has neither.
  EXPECT_EQ(f->status, NodeStatus::Added);
  EXPECT_TRUE(f->child_status_counts.empty());
  ArenaTree none = arena_tree_build_from_paths({record("g/x")});
  arena_tree_aggregate_folders(none);
  EXPECT_FALSE(arena_tree_lookup_path(none, "g")->size);
  EXPECT_FALSE(arena_tree_lookup_path(none, "g")->mtime);
}

TEST(SparseMarking, GlobsFlagsAndModeTexts) {
  const auto m = build_sparse_matcher(git::SparseKind::Patterns, {"Art/*.PNG", "[bad", "a\\*b"});
  EXPECT_TRUE(m.case_insensitive);
  EXPECT_EQ(m.lines, (std::vector<std::string>{"art/*.png", "[bad", "a\\*b"}));
  EXPECT_FALSE(sparse_path_is_excluded("art/x.png", m, false));
  EXPECT_TRUE(sparse_path_is_excluded("art/sub/x.png", m, false));  // "*" does not cross "/"
  // patterns runs parallel to lines: the broken glob keeps its place and is only flagged.
  EXPECT_FALSE(m.patterns[1].glob_valid);
  EXPECT_TRUE(sparse_path_is_excluded("[bad", m, false));  // an uncompilable glob never matches
  EXPECT_FALSE(sparse_path_is_excluded("a*b", m, false));  // an escaped "*" is literal
  EXPECT_TRUE(sparse_path_is_excluded("axb", m, false));
  EXPECT_EQ(sparse_mode_text(git::SparseMode::None), "disabled");
  EXPECT_EQ(sparse_mode_text(git::SparseMode::Cone), "cone");
  EXPECT_EQ(sparse_mode_text(git::SparseMode::Patterns), "noncone");

  ArenaTree tree = arena_tree_build_from_paths({record("d/keep/a"), record("d/drop/b")});
  // Set by hand instead of through arena_tree_mark_sparse, so that only the collection of
  // descendant flags is tested.
  arena_tree_lookup_path_mut(tree, "d/drop/b")->is_sparse = true;
  const auto flags = sparse_descendant_flags(tree.nodes);
  const auto id_of = [&](std::string_view p) { return tree.path_index.at(std::string(p)); };
  // The first flag says that something below is sparse, the second that something below is not.
  // "d" has both, which is the mixed case; the other two folders have one each. The result is
  // indexed by node id.
  EXPECT_EQ(flags[id_of("d")], (std::pair<bool, bool>{true, true}));
  EXPECT_EQ(flags[id_of("d/drop")], (std::pair<bool, bool>{true, false}));
  EXPECT_EQ(flags[id_of("d/keep")], (std::pair<bool, bool>{false, true}));
}

}  // namespace
}  // namespace tw2::git_service
