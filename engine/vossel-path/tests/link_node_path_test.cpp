/*
 * Checks that a node number resolves through an asynchronous source to a parsed path, and that
 * text appended to a path extends its display form and its folded key together. Errors keep their
 * kind on the way out and gain a context frame.
 */
#include "vossel/path/link_node_path.hpp"

#include <gtest/gtest.h>

#include <map>

#include "vossel/testing/test_support.hpp"

namespace vossel::path::test {
namespace {

using namespace vossel::error_set;

class FakeState final : public NodePathSource {
 public:
  std::map<std::uint32_t, std::string> paths;
  asio::awaitable<std::expected<std::string, StateError>> node_path(std::uint32_t node) override {
    auto it = paths.find(node);
    if (it == paths.end()) co_return std::unexpected(StateError::make(NodeNotFound{}));
    co_return it->second;
  }
};

// Takes the last frame as the newest; an empty trace or a frame without context gives an empty
// string, so neither is dereferenced.
std::string newest_context(const StateError& e) {
  const auto& frames = e.trace().locations;
  return frames.empty() || !frames.back().context ? std::string() : *frames.back().context;
}

TEST(ResolveLinkNode, ParsesTheNodesPath) {
  auto state = std::make_shared<FakeState>();
  // Node 2 has an empty path, which is the root and no error; node 3 is refused for its "..".
  state->paths = {{1, "Lib/Src"}, {2, ""}, {3, "lib/../x"}};
  auto found = vossel::testing::run_await(resolve_link_node(state, 1));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(path_ref_as_str(*found), "Lib/Src");
  EXPECT_EQ(path_entry_as_str(*found), "lib/src");
  auto root = vossel::testing::run_await(resolve_link_node(state, 2));
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(root->is_root());

  auto refused = vossel::testing::run_await(resolve_link_node(state, 3));
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().is<InvalidPath>());
  // The error carries the text as stored, not a normalised form.
  EXPECT_EQ(refused.error().get_if<InvalidPath>()->inner.path, "lib/../x");
  EXPECT_EQ(newest_context(refused.error()), "Invalid link source path");
  // The link context is the second of two frames, so the earlier one is kept.
  EXPECT_EQ(refused.error().trace().locations.size(), 2u);

  auto missing = vossel::testing::run_await(resolve_link_node(state, 9));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<NodeNotFound>());
  EXPECT_EQ(newest_context(missing.error()), "Failed resolving link node");
}

TEST(AppendFileNameSuffix, FoldsTheSuffix) {
  // The suffix goes on without a separator, and just the key is lower-cased.
  const VosselPathBuf b = append_file_name_suffix(vossel_path_value_from_str("Dir/File.TXT"), "~MINE");
  EXPECT_EQ(b.display, "Dir/File.TXT~MINE");
  EXPECT_EQ(b.key, "dir/file.txt~mine");
  // C3 84 is UTF-8 for Ä and folds to C3 A4, ä, so folding reaches beyond ASCII. The literal is
  // split because the hex escape would otherwise swallow the "B".
  const VosselPathBuf c = vossel_path_join_child_string(vossel_path_value_from_str("Dir"), "\xC3\x84" "B");
  EXPECT_EQ(c.key, "dir/\xC3\xA4" "b");
}

}  // namespace
}  // namespace vossel::path::test
