/*
 * Tests the parts that spread work on a set of paths over several directory nodes. Split points
 * pick the directories, the ancestor lookup finds the node responsible for a path, routing hands
 * out that node with the remaining path or else the root, and merging gathers the results by name.
 * The fake node is identified by its pointer, and the shared_ptr use counts show whether handles
 * are released. Path values carry a display text and a folded key, and routing must keep both in
 * step.
 */
#include "vossel/util/fan_out.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::util::test {
namespace {

struct FakeNode {
  std::string name;
};
struct FakeContext {
  int scan_id = 0;
};

path::VosselPath value(std::string_view text) { return path::vossel_path_value_from_str(text); }

// The name is copied out before the move, because the pointer is empty once it has been handed to
// the first member.
FanOutNodeHandle<FakeNode> handle(std::shared_ptr<FakeNode> node) {
  auto text = node->name;
  return FanOutNodeHandle<FakeNode>{std::move(node), value(text)};
}

TEST(FanOut, SplitPointsNameEachPartingDirectoryOnceInComponentOrder) {
  struct Case {
    std::vector<std::string_view> paths;
    std::vector<FanOutSplitPoint> expected;
  };
  // A directory is listed with its depth when at least two of the paths lie below it, shallower
  // ones first. So x/y/1 and x/y/2 give x as well as x/y, whereas a/b with a/b/c gives only a,
  // since just one path lies below a/b. The root is not listed even where x and z part there. In
  // the last row '-' sorts before '/' as a byte, so a/b-c comes ahead of a/b/x and must not
  // disturb the grouping.
  const Case cases[] = {
      {{"a/b/c", "a/b/d", "a/x"}, {{"a", 1}, {"a/b", 2}}},
      {{"a/b", "a/b/c"}, {{"a", 1}}},
      {{"a/b/c"}, {}},
      {{}, {}},
      {{"x/y/1", "x/y/2", "z/w/1", "z/w/2"}, {{"x", 1}, {"z", 1}, {"x/y", 2}, {"z/w", 2}}},
      {{"a/b-c", "a/b/x", "a/b/y"}, {{"a", 1}, {"a/b", 2}}},
  };
  for (const Case& c : cases) {
    std::vector<path::VosselPath> paths;
    for (auto text : c.paths) paths.push_back(value(text));
    EXPECT_EQ(fan_out_split_points(paths), c.expected) << (c.paths.empty() ? "(none)" : c.paths.front());
  }
}

TEST(FanOut, FindsTheDeepestProperAncestorNode) {
  FanOutNodeMap<FakeNode> nodes;
  for (const char* dir : {"x", "x/y", "q/r/s"}) {
    nodes.emplace(dir, handle(std::make_shared<FakeNode>(FakeNode{dir})));
  }
  struct Case {
    const char* path;
    const char* expected;  // nullptr: none
  };
  // Matching goes by whole components: x/yz falls to x, not to x/y. A path is not its own
  // ancestor, so x/y gives x, and q/r/t finds nothing because neither q nor q/r is in the map.
  const Case cases[] = {{"x/y/z", "x/y"}, {"x/y", "x"}, {"x", nullptr},         {"x/yz", "x"},
                        {"q/r/t", nullptr}, {"q/r/s/t/u", "q/r/s"}, {"/x", nullptr}, {"", nullptr}};
  for (const Case& c : cases) {
    const auto* found = find_deepest_ancestor_node<FakeNode>(c.path, nodes);
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.path;
    } else {
      ASSERT_NE(found, nullptr) << c.path;
      EXPECT_EQ(found->first, c.expected);
      EXPECT_EQ(found->second.node->name, c.expected);
    }
  }
  EXPECT_EQ(find_deepest_ancestor_node<FakeNode>("x/y/z", FanOutNodeMap<FakeNode>{}), nullptr);
}

TEST(FanOut, RoutesToTheNodeWithTheRestOfThePathOrToTheRoot) {
  FanOutNodeMap<FakeNode> nodes;
  auto x = std::make_shared<FakeNode>(FakeNode{"X"});
  auto xy = std::make_shared<FakeNode>(FakeNode{"X/Y"});
  nodes.emplace("X", handle(x));
  nodes.emplace("X/Y", handle(xy));
  auto root = std::make_shared<FakeNode>(FakeNode{""});
  const FakeContext context{7};

  struct Case {
    const char* path;
    const FakeNode* node;  // nullptr: the root
    const char* rest;      // display text; the key text is its fold
    const char* rest_key;
  };
  // X/Y/Z goes to the node X/Y with Z left over, but X/Y itself goes to X with Y left over, as a
  // node handles only what lies below it.
  const Case cases[] = {{"X/Y/Z", xy.get(), "Z", "z"},
                        {"X/Y", x.get(), "Y", "y"},
                        {"Q/r", nullptr, "Q/r", "q/r"},
                        {"X/Y/Z/W", xy.get(), "Z/W", "z/w"},
                        {"x/y/z", nullptr, "x/y/z", "x/y/z"}};  // nodes match exact bytes
  for (const Case& c : cases) {
    auto routed = route_to_fan_out_node(context, value(c.path), nodes, root);
    EXPECT_EQ(routed.context.scan_id, 7) << c.path;
    EXPECT_EQ(path::path_ref_as_str(routed.rest), c.rest) << c.path;
    EXPECT_EQ(path::path_entry_as_str(routed.rest), c.rest_key) << c.path;
    // Either the node or the root is set, never both, so a caller can tell the two routes apart by
    // the node alone.
    if (c.node == nullptr) {
      EXPECT_FALSE(routed.node.has_value()) << c.path;
      EXPECT_EQ(routed.root, root) << c.path;
      EXPECT_TRUE(routed.node_path.is_root()) << c.path;
    } else {
      ASSERT_TRUE(routed.node.has_value()) << c.path;
      EXPECT_EQ(routed.node->node.get(), c.node) << c.path;
      EXPECT_EQ(path::path_ref_as_str(routed.node_path), c.node->name) << c.path;
      EXPECT_EQ(routed.root, nullptr) << c.path;
    }
  }
  // The two owners are the local xy and the handle in the map; the cases hold raw pointers, which
  // do not count.
  EXPECT_EQ(xy.use_count(), 2);  // the map's handle only: routes cloned and released theirs
}

using FanOutError = error_set::StateError;

using CountMap = std::map<std::string, std::uint32_t, std::less<>>;
using CountResult = std::expected<std::optional<std::uint32_t>, FanOutError>;
using HandleMap = std::map<std::string, FanOutNodeHandle<FakeNode>, std::less<>>;
using HandleResult = std::expected<std::optional<FanOutNodeHandle<FakeNode>>, FanOutError>;

// Naming the value and error types here lets the tests pass 1u, std::nullopt or a std::unexpected
// directly and have it converted to CountResult.
std::expected<void, FanOutError> merge_count(CountMap& results, const std::vector<std::string>& names, std::size_t index,
                                       CountResult result) {
  return merge_fan_out_result<std::uint32_t, FanOutError>(results, names, index, std::move(result));
}

std::expected<void, FanOutError> merge_handle(HandleMap& results, const std::vector<std::string>& names,
                                        std::size_t index, HandleResult result) {
  return merge_fan_out_result<FanOutNodeHandle<FakeNode>, FanOutError>(results, names, index, std::move(result));
}

TEST(FanOut, MergingKeepsTheLaterResultPerNameAndLeavesTheMapOnErrors) {
  // The name "a" stands at 0 and 2, so the 3 merged for index 2 replaces the 1 from index 0. The
  // empty result for "b" adds no entry, and the later error for it is returned with the map
  // unchanged.
  const std::vector<std::string> names = {"a", "b", "a"};
  CountMap results;
  EXPECT_TRUE(merge_count(results, names, 0, 1u).has_value());
  EXPECT_TRUE(merge_count(results, names, 1, std::nullopt).has_value());
  EXPECT_TRUE(merge_count(results, names, 2, 3u).has_value());
  auto failed = merge_count(results, names, 1, std::unexpected(FanOutError::internal("node scan failed")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "node scan failed");
  EXPECT_EQ(results, (CountMap{{"a", 3u}}));

  // The node-handle form releases a replaced handle.
  HandleMap nodes;
  auto first = std::make_shared<FakeNode>(FakeNode{"first"});
  auto second = std::make_shared<FakeNode>(FakeNode{"second"});
  EXPECT_TRUE(merge_handle(nodes, names, 0, handle(first)).has_value());
  EXPECT_TRUE(merge_handle(nodes, names, 2, handle(second)).has_value());
  // Only the local pointer is left: replacing the entry for "a" has released the handle the map
  // held.
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(nodes.at("a").node, second);
}

TEST(FanOutDeathTest, AnIndexOutsideTheNamesIsFatal) {
  const std::vector<std::string> names = {"a"};
  CountMap results;
  // With one name, 1 is the first index out of range. The call runs in a child process that has to
  // die with "outside" in its error output.
  EXPECT_DEATH((void)merge_count(results, names, 1, 1u), "outside");
}

}  // namespace
}  // namespace vossel::util::test
