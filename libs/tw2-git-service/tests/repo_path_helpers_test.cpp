/*
 * Checks the path helpers with tables of inputs and expected answers, and with small walks that
 * collect what a stepping helper yields. The stepping helpers take a position and an end and move
 * the position forward themselves, so a caller keeps one position across calls and loops until the
 * result is empty. The row and entry walks yield results in input order. Paths are compared part
 * by part and case counts, while the filter for changed entries ignores case and looks for a
 * substring.
 */
#include "tw2/git_service/repo_path_helpers.hpp"

#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

namespace tw2::git_service {
namespace {

using Strings = std::vector<std::string>;

// The empty prefix holds every path here, and a path is inside itself. "art" does not hold
// "artwork", although the text starts the same, and "a/b" does not hold "a/b/": this helper takes
// the slash at the end as a difference.
TEST(RepoPathHelpers, SameOrInsideGoesPartByPart) {
  const struct {
    const char* prefix;
    const char* path;
    bool inside;
  } cases[] = {
      {"", "", true},          {"", "anything/at/all", true}, {"art", "art/tex", true}, {"art", "artwork", false},
      {"art/tex", "art", false}, {"art/tex", "art/tex", true}, {"Art", "art/x", false},   {"a/b", "a/b/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_same_or_inside(c.prefix, c.path), c.inside) << c.prefix << " | " << c.path;
}

TEST(RepoPathHelpers, DeepestContainingIdLeavesARepositoryFolderToItsParent) {
  const Strings ids{"art", "art/tex"};
  EXPECT_EQ(deepest_containing_repo_id(ids, "art/tex/a.png"), "art/tex");
  // An id equal to the path does not count as containing it. The folder "art/tex" itself is an
  // entry of "art", while a file below it belongs to "art/tex".
  EXPECT_EQ(deepest_containing_repo_id(ids, "art/tex"), "art");
  EXPECT_EQ(deepest_containing_repo_id(ids, "music/a.wav"), "");
  // Finding no id gives the empty string rather than an error.
  EXPECT_EQ(deepest_containing_repo_id({}, "art/a"), "");
  EXPECT_EQ(deepest_containing_repo_id({"", "a"}, "a/b"), "a");
}

git::RepoRow row(std::string path, git::SubmoduleRowState state = git::SubmoduleRowState::Loaded,
                 git::SubmoduleRelation relation = git::SubmoduleRelation::Same) {
  git::RepoRow r;
  r.path = std::move(path);
  r.state = state;
  r.relation = relation;
  return r;
}

// Collects the ids of all rows the helper yields; the position is shared by the calls, which is
// what ends the loop.
Strings nested_ids(const std::vector<git::RepoRow>& rows, std::string_view id) {
  Strings out;
  auto pos = rows.cbegin();
  while (auto next = next_nested_row_inside(pos, rows.cend(), id)) out.push_back(next->id);
  return out;
}

TEST(RepoPathHelpers, NestedRowsInsideAreLoadedOrSparseAndParse) {
  using State = git::SubmoduleRowState;
  // For "a", the row "a" itself and "ab" stay out, and so do the states other than Loaded and
  // Sparse. "a/../b", "a//b" and "a/b/" are dropped because they do not parse as ids, whereas
  // "a\x" does parse and comes back as "a/x". For the empty id, the row with the empty path is the
  // one left out as the folder itself.
  const std::vector<git::RepoRow> rows{
      row("a/b"),      row("a/b/c", State::Sparse), row("a"),      row("ab"),        row("b"),
      row(""),         row("a/n", State::NotLoaded), row("a/d", State::Disconnected), row("a/e", State::Error),
      row("a/../b"),   row("a//b"),                 row("a/b/"),   row("a\\x"),
  };
  EXPECT_EQ(nested_ids(rows, "a"), (Strings{"a/b", "a/b/c", "a/x"}));
  EXPECT_EQ(nested_ids(rows, ""), (Strings{"a/b", "a/b/c", "a", "ab", "b", "a/x"}));
}

TEST(RepoPathHelpers, TakenChildrenFollowRelationAndNearestParent) {
  using Rel = git::SubmoduleRelation;
  const struct {
    Rel relation;
    bool commits;
    bool taken;
  } cases[] = {
      {Rel::Ahead, false, true},     {Rel::Same, true, true},      {Rel::Same, false, false},
      {Rel::Behind, true, false},    {Rel::Diverged, true, false}, {Rel::Unknown, true, false},
  };
  // A child is taken when it is Ahead, or when it is Same and the callback reports commits for it.
  // Behind, Diverged and Unknown are refused here even with commits set to true.
  for (const auto& c : cases) {
    const std::vector<git::RepoRow> rows{row("a/b", git::SubmoduleRowState::Loaded, c.relation),
                                         row("a/b/c", git::SubmoduleRowState::Loaded, Rel::Ahead)};
    // The pairs hold pointers into rows, so rows must stay alive and unchanged while they are
    // walked.
    std::vector<NestedRow> pairs{{"a/b", &rows[0]}, {"a/b/c", &rows[1]}};
    const std::map<std::string, bool> steps{{"a/b", c.commits}};
    auto commits = [&](const std::string& id) {
      auto it = steps.find(id);
      return it != steps.end() && it->second;
    };
    auto taken = [&](const Strings& ids) {
      Strings out;
      auto pos = pairs.cbegin();
      while (auto next = next_taken_child(pos, pairs.cend(), ids, "a", commits)) out.push_back(*next);
      return out;
    };
    // a/b/c belongs to a/b, unless a/b is not among the ids.
    EXPECT_EQ(taken({"a", "a/b", "a/b/c"}), c.taken ? Strings{"a/b"} : Strings{}) << static_cast<int>(c.relation);
    // Without "a/b" among the ids, the nearest parent of "a/b/c" is "a", so it becomes a child of
    // "a". "a/b" is still judged by its own relation, because the candidates come from the pairs
    // and the ids only settle who the parent is.
    Strings without = c.taken ? Strings{"a/b", "a/b/c"} : Strings{"a/b/c"};
    EXPECT_EQ(taken({"a", "a/b/c"}), without) << static_cast<int>(c.relation);
  }
}

TEST(RepoPathHelpers, NotExcludedUnlessAnEntryCoversThePath) {
  // Entries are tidied before the comparison: "docs//sub/" covers "docs/sub/x" and "docs/./a"
  // covers "docs/a". An entry that comes down to nothing, "" or "./", covers every path, whereas
  // an empty list covers none. A leading slash is kept, so "/docs" and "docs" are different
  // folders.
  const struct {
    Strings entries;
    const char* path;
    bool kept;
  } cases[] = {
      {{"docs"}, "docs/a.txt", false}, {{"docs"}, "docs", false},          {{"docs"}, "docsx/a", true},
      {{"./"}, "any/path", false},     {{""}, "any/path", false},          {{"docs//sub/"}, "docs/sub/x", false},
      {{}, "docs/a", true},            {{"/docs"}, "docs/a", true},        {{"/docs"}, "/docs/a", false},
      {{"../docs"}, "docs/a", true},   {{"x", "docs/./a"}, "docs/a", false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& e : c.entries) shown += "[" + e + "]";
    EXPECT_EQ(path_not_excluded(c.entries, c.path), c.kept) << shown << " " << c.path;
  }
}

TEST(RepoPathHelpers, PathSetComparesNormalisedTexts) {
  EXPECT_TRUE(path_set_contains_normalized({"a\\b.txt"}, "a/b.txt"));
  EXPECT_TRUE(path_set_contains_normalized({"x", "a/b.txt"}, "a\\b.txt"));
  EXPECT_FALSE(path_set_contains_normalized({"A/b.txt"}, "a/b.txt"));
  EXPECT_FALSE(path_set_contains_normalized({}, "a"));
  // The byte FF is not valid UTF-8 and becomes U+FFFD, written EF BF BD, so a stored lossy text
  // still matches the raw path.
  EXPECT_TRUE(path_set_contains_normalized({"bad\xEF\xBF\xBD"}, "bad\xFF"));
}

TEST(RepoPathHelpers, ChangedEntriesMatchNameOrEitherOptionalText) {
  std::vector<TreeNode> nodes(4);
  nodes[0].name = "Art/Textures/a.png";
  nodes[1].name = "plain.txt";
  nodes[1].object_class = "Texture2D";
  nodes[2].name = "other";
  nodes[2].display_name = "Nothing";
  nodes[3].name = "Sub";
  nodes[3].display_name = "TEXT";
  // An entry matches when its name, object class or display name contains the filter: "tex" finds
  // "Textures", "Texture2D" and "TEXT". The empty filter matches every entry.
  auto matching = [&](std::string_view filter) {
    Strings out;
    auto pos = nodes.cbegin();
    while (auto next = next_matching_changed_entry(pos, nodes.cend(), filter)) out.push_back(next->name);
    return out;
  };
  EXPECT_EQ(matching("tex"), (Strings{"Art/Textures/a.png", "plain.txt", "Sub"}));
  EXPECT_EQ(matching(""), (Strings{"Art/Textures/a.png", "plain.txt", "other", "Sub"}));
  EXPECT_EQ(matching("zzz"), Strings{});
}

TEST(RepoPathHelpers, ValuesForKeysFailOnTheFirstMissingKey) {
  const std::unordered_map<std::string, int> map{{"a", 1}, {"b", 2}};
  auto gather = [&](const Strings& keys) {
    std::vector<int> out;
    // An empty result means either the end of the keys or a missing key; only this flag tells them
    // apart. With "a", "x", "b" the walk yields 1, fails at "x" and does not reach "b".
    bool failed = false;
    auto pos = keys.cbegin();
    while (auto v = next_value_for_key(pos, keys.cend(), map, failed)) out.push_back(*v);
    return std::pair{out, failed};
  };
  EXPECT_EQ(gather({"a", "b"}), (std::pair{std::vector<int>{1, 2}, false}));
  EXPECT_EQ(gather({"a", "x", "b"}), (std::pair{std::vector<int>{1}, true}));
  EXPECT_EQ(gather({}), (std::pair{std::vector<int>{}, false}));
  const std::unordered_map<std::string, int> none;
  bool failed = false;
  const Strings one{"a"};
  auto pos = one.cbegin();
  EXPECT_FALSE(next_value_for_key(pos, one.cend(), none, failed));
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace tw2::git_service
