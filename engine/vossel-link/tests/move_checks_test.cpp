/*
 * Checks which paths a move or copy may start from or end at, and how moved marks reach the
 * folders above. SetUp builds one layout for all the tests: a top state with a link at "vendor/b"
 * and an ordinary file at "docs/notes.txt". Both lookups walk that state and must refuse the link
 * and whatever lies behind it. They differ on a path that is not there, which is an error for a
 * source and an empty result for a destination.
 */
#include "vossel/link/move_checks.hpp"

#include "link_fixture.hpp"

namespace vossel::link {
namespace {

using state::node_flags::File;
using state::node_flags::NoFlags;

class MoveChecks : public test::LinkFixture {
 protected:
  // The linked state is stored first, because its hash is the pin of the link added to `top`.
  // `top` itself stays in memory, and the checks read it directly.
  void SetUp() override {
    auto b = fresh();
    auto b_access = access_of(2);
    const NodeId lib = test::add_test_node(*b, *b_access, "lib", 0, NoFlags);
    test::add_test_node(*b, *b_access, "inside.txt", lib, File);
    pinned = store_of(*b, *b_access);
    top = fresh();
    const NodeId vendor = test::add_test_node(*top, *access, "vendor", 0, NoFlags);
    add_link(*top, *access, "b", vendor, 2, pinned);
    const NodeId docs = test::add_test_node(*top, *access, "docs", 0, NoFlags);
    file = test::add_test_node(*top, *access, "notes.txt", docs, File);
  }
  std::shared_ptr<const state::StoreAccess> access = access_of(1);
  state::SharedState top;
  state::Hash32 pinned{};
  NodeId file = state::INVALID_NODE;

  // A source must exist, so the result is a plain node id and a missing path is an error.
  StateResult<NodeId> source(std::string_view path) {
    return test::run_on_pool(check_move_path_outside_links(opener, *top, *access, path));
  }
  // Success has two forms here: a node id when the destination exists, and an empty optional when
  // it is free.
  StateResult<std::optional<NodeId>> destination(std::string_view path) {
    return test::run_on_pool(find_move_destination_node(opener, *top, *access, path));
  }
};

TEST_F(MoveChecks, PathsOfTheRepositoryItselfPass) {
  EXPECT_EQ(source("docs/notes.txt").value(), file);
  EXPECT_EQ(destination("docs/notes.txt").value(), std::optional<NodeId>(file));
  // Parents that do not exist yet below an ordinary folder: not there, no error.
  auto fresh_path = destination("docs/new/deeper/x.txt");
  ASSERT_TRUE(fresh_path) << fresh_path.error().display();
  EXPECT_FALSE(fresh_path->has_value());
  EXPECT_TRUE(source("docs/absent.txt").error().is<error_set::NodeNotFound>());
}

TEST_F(MoveChecks, LinksAndPathsInsideThemAreRefused) {
  const std::string prefix = "Moving or copying a path into, out of or within a link, or a link's mount, at ";
  struct Case {
    bool as_destination;
    const char* path;
  };
  const Case cases[] = {
      {false, "vendor/b"},              // the link node itself
      {false, "vendor/b/lib/inside.txt"},  // out of the linked repository
      {true, "vendor/b/lib/inside.txt"},   // onto a path inside it
      {true, "vendor/b/lib/new.txt"},      // into it, not there yet
      {true, "vendor/b/new/deeper.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A call that wrongly succeeds gives an empty string, which then fails the comparison with the
    // prefix. The call runs twice, which works because the checks take the state without changing
    // it.
    const std::string display =
        c.as_destination ? (destination(c.path) ? std::string() : destination(c.path).error().display())
                         : (source(c.path) ? std::string() : source(c.path).error().display());
    EXPECT_EQ(display.substr(0, prefix.size()), prefix);
  }
}

TEST_F(MoveChecks, MovedMarksReachTheNewAncestors) {
  auto folder = test::run_on_pool(state::find_node_by_path(*top, *access, "docs", {})).value().node;
  // Starting at the root is accepted too and must not end in an error.
  EXPECT_TRUE(test::run_on_pool(mark_moved_node_ancestors(*top, *access, 0, 5, state::node_flags::StagedMove)));
  ASSERT_TRUE(test::run_on_pool(mark_moved_node_ancestors(*top, *access, folder, state::INVALID_NODE,
                                                          state::node_flags::StagedMove)));
  auto marked = test::run_on_pool(state::read_state_node(*top, *access, folder)).value();
  // StagedMove is passed in, and the starting folder itself must come out with a Staged bit.
  EXPECT_NE(marked.flags & state::node_flags::Staged, 0);
}

}  // namespace
}  // namespace vossel::link
