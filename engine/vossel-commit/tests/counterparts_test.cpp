/*
 * Builds two small state trees in one store and checks how a node of the first is paired with its
 * counterpart in the second. A pairing by equal id holds for a file when both records carry the
 * same non-zero identifier; otherwise the node's path is looked up in the other tree. The tests
 * run the combined search, then its two matchers and the path lookup separately, and last the
 * errors. Absence is a successful result holding no id, while a failed read is an error carrying
 * the context of its step.
 */
#include "vossel/commit/counterparts.hpp"

#include <gtest/gtest.h>

#include "state_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {
namespace {

using namespace state;
using state::test::add_test_node;
using state::test::kRepository;
using state::test::poke_test_node;
using state::test::run_on_pool;

constexpr std::optional<NodeId> kNone = std::nullopt;

// Members are initialised in declaration order, and `access` opens its store inside `dir`, so
// `dir` must stay first. Both trees share `access`, which lets one search read either of them.
class CounterpartsTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<const StoreAccess> access = local_store_access(test::open_store(dir / "store"), kRepository);
  SharedState tree = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  SharedState other = std::make_shared<State>(StateHeader{}, Hash32{}, false);

  NodeId add(State& s, const char* name, NodeId parent, std::uint16_t flags) {
    return add_test_node(s, *access, name, parent, flags);
  }
  // Sets the 16-byte address identifier to `tag` repeated (0: all zero).
  void identify(State& s, NodeId id, std::uint8_t tag) {
    poke_test_node(s, *access, id, [&](Node& n) { std::fill(n.address.begin() + 32, n.address.end(), tag); });
  }
};

// The order of the add calls is the test data: inserting or moving one shifts the later ids and
// breaks the pairs that the cases rely on.
TEST_F(CounterpartsTest, IdsAreTrustedOnlyForFilesOfTheSameIdentifier) {
  // Both trees hand out slots in order, so ids line up by construction.
  const NodeId docs = add(*tree, "docs", 0, 0);
  const NodeId a = add(*tree, "a.txt", docs, node_flags::File);
  const NodeId b = add(*tree, "b.txt", docs, node_flags::File);
  const NodeId z = add(*tree, "z.txt", docs, node_flags::File);
  const NodeId lib = add(*tree, "lib", 0, 0);
  const NodeId gone = add(*tree, "gone.txt", 0, node_flags::File);

  const NodeId other_docs = add(*other, "docs", 0, 0);
  const NodeId moved = add(*other, "moved.txt", other_docs, node_flags::File);
  const NodeId c = add(*other, "c.txt", other_docs, node_flags::File);
  const NodeId y = add(*other, "y.txt", other_docs, node_flags::File);
  // Takes the slot that `lib` has in the first tree. Pairing directories by id would therefore
  // give "src", and the expected answer `other_lib` can come only from the path.
  add(*other, "src", 0, 0);
  // Differs from "b.txt" in case, so finding it by path also shows that names are compared without
  // regard to case.
  const NodeId other_b = add(*other, "B.txt", other_docs, node_flags::File);
  const NodeId other_z = add(*other, "z.txt", other_docs, node_flags::File);
  const NodeId other_lib = add(*other, "lib", 0, 0);
  ASSERT_EQ(a, moved);
  ASSERT_EQ(b, c);
  ASSERT_EQ(z, y);

  identify(*tree, a, 1);
  identify(*other, moved, 1);
  identify(*tree, b, 2);
  identify(*other, c, 3);
  identify(*other, other_b, 2);
  identify(*tree, gone, 5);
  // `gone` and `other_b` are both the sixth node added, so they share an id. Identifier 5 here
  // against 2 there rejects the id, and no "gone.txt" exists for the path step to find.
  identify(*other, gone, 2);  // the same id holds another file there

  const std::uint32_t blocks = run_on_pool(load_state_tree_header(*other, *access)).value().block_count;
  struct Case {
    const char* name;
    NodeId node;
    std::uint32_t other_blocks;
    std::optional<NodeId> expected;
  } cases[] = {
      {"same id and identifier, other path", a, blocks, moved},
      {"same id, other identifier: by path", b, blocks, other_b},
      {"zero identifiers: by path", z, blocks, other_z},
      {"directory: by path", lib, blocks, other_lib},
      {"directory of the same name and id", docs, blocks, other_docs},
      {"block past the other tree's count: by path, absent", a, 0, kNone},
      {"path absent in the other tree", gone, blocks, kNone},
      {"root", ROOT_NODE, blocks, kNone},
  };
  // The first assertion separates a failed search from one that finds nothing, since `*found` may
  // itself be empty.
  for (const auto& k : cases) {
    auto found = run_on_pool(find_node_counterpart(*access, *tree, k.node, *other, k.other_blocks));
    ASSERT_TRUE(found) << k.name << ": " << found.error().display();
    EXPECT_EQ(*found, k.expected) << k.name;
  }

  // The matchers on their own.
  const Node a_record = run_on_pool(read_state_node(*tree, *access, a)).value();
  // The id matcher accepts `a` although its path differs, while the path matcher finds no
  // docs/a.txt. Together they show that the first case above was settled by id.
  EXPECT_EQ(run_on_pool(match_counterpart_by_id(*access, a_record, a, *other, blocks)).value(), a);
  EXPECT_EQ(run_on_pool(match_counterpart_by_path(*access, *tree, a, *other)).value(), kNone);
  EXPECT_EQ(run_on_pool(match_counterpart_by_path(*access, *tree, b, *other)).value(), other_b);
}

// Covers an empty path, a missing name, and paths that continue below a file or a link. The link
// is created with the id of `inner`, yet "link/inner" gives nothing.
TEST_F(CounterpartsTest, PathLookupAnswersNoneWithoutFailing) {
  const NodeId docs = add(*tree, "docs", 0, 0);
  const NodeId file = add(*tree, "File.txt", docs, node_flags::File);
  const NodeId target = add(*tree, "inner", 0, 0);
  add_test_node(*tree, *access, "link", 0, node_flags::Link, NodeAddress{}, target);
  struct Case {
    const char* path;
    std::optional<NodeId> expected;
  } cases[] = {
      {"docs", docs},        {"DOCS/file.TXT", file}, {"", kNone},           {"missing", kNone},
      {"docs/File.txt/below", kNone}, {"link/inner", kNone},
  };
  for (const auto& k : cases) {
    auto found = run_on_pool(find_current_node_at_path(*access, *tree, k.path));
    ASSERT_TRUE(found) << k.path << ": " << found.error().display();
    EXPECT_EQ(*found, k.expected) << k.path;
  }
}

TEST_F(CounterpartsTest, FailuresCarryTheStepsContext) {
  add(*other, "x", 0, node_flags::File);
  auto unreadable = run_on_pool(find_node_counterpart(*access, *tree, INVALID_NODE, *other, 1));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(vossel::testing::has_context(unreadable.error(), "Failed reading a node to find its counterpart"));

  // A file whose id lies in a block the other tree's count claims but its
  // block list cannot supply.
  const NodeId file = add(*tree, "f", 0, node_flags::File);
  // A non-zero identifier is needed here, because a zero one would leave the id unused and the
  // block would not be read.
  identify(*tree, file, 7);
  Node record = run_on_pool(read_state_node(*tree, *access, file)).value();
  const NodeId far = make_node_id(3, 1);
  // Block 3 is within the claimed 1,000,000 blocks, so the count check lets the read go ahead and
  // its failure must surface as an error, not as an absent counterpart.
  auto same_id = run_on_pool(match_counterpart_by_id(*access, record, far, *other, 1'000'000));
  ASSERT_FALSE(same_id);
  EXPECT_TRUE(vossel::testing::has_context(same_id.error(), "Failed reading the node of the same ID in the other tree"));
}

}  // namespace
}  // namespace vossel::commit
