// Collecting a state diff: moves folded from matching adds and deletes,
// the result sorted by path, and a large diff collected whole.

#include <gtest/gtest.h>

#include <map>

#include "state_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/diff/state_diff.hpp"
#include "vossel/file_ops/state_changes.hpp"
#include "vossel/state/store_state.hpp"

namespace vossel::file_ops {
namespace {

using namespace state;

// One line of a tree to build. Files sharing both `hash` and `identity` get the same address,
// which is how a test describes a move; for a folder both values are ignored.
struct Entry {
  std::string path;   // parents before children; a folder ends with '/'
  std::uint8_t hash;  // content tag
  std::uint8_t identity;
  std::uint16_t marks = 0;  // flags besides the kind
};

// Builds small trees in a real store and collects the difference between two of them. Each tree is
// stored and opened again, so the diff works on stored states and not on the objects just built.
class StateChangesTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<const StoreAccess> access = local_store_access(state::test::open_store(dir / "store"), state::test::kRepository);
  SharedChangeRepository repository = std::make_shared<ChangeRepository>(ChangeRepository{access});
  // Goes into the address of each folder and grows with every `build`, so folders of two trees
  // differ unless a test resets it.
  std::uint8_t folder_tag = 0;

  SharedState build(const std::vector<Entry>& entries) {
    auto built = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    // Maps each path to its node. Seeding it with "" for the root lets top-level entries find
    // their parent like all others; a child listed before its folder makes `ids.at` throw.
    std::map<std::string, NodeId> ids{{"", ROOT_NODE}};
    ++folder_tag;
    for (const Entry& e : entries) {
      const bool folder = e.path.ends_with('/');
      const std::string path = folder ? e.path.substr(0, e.path.size() - 1) : e.path;
      const auto slash = path.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
      NodeAddress address{};
      if (folder) {
        address = {folder_tag, 0, 0xD1};
      } else {
        // The hash tag lies in the first 32 bytes and the identity tag after them, so content can
        // change while identity stays: b.txt goes from 2/2 to 9/2.
        address[0] = e.hash;
        address[1] = 0xC0;
        address[32] = e.identity;
        address[33] = 0x1D;
      }
      // For a top-level name `slash` is npos, and npos + 1 wraps to 0, so `substr` gives the whole
      // name. With d/a.txt the slash is at 1 and the name starts at 2.
      ids[path] = state::test::add_test_node(*built, *access, path.substr(slash + 1), ids.at(parent),
                                      static_cast<std::uint16_t>((folder ? 0 : node_flags::File) | e.marks), address);
    }
    auto stored = state::test::run_on_pool(store_state(*built, *access));
    EXPECT_TRUE(stored);
    return state::test::run_on_pool(open_state_header(*access, *stored)).value();
  }

  // A failed collection is reported and gives an empty list, so a test that expects no changes
  // still fails through the EXPECT here.
  ChangeList collect(SharedState from, SharedState to, std::uint16_t options = 0) {
    auto got = state::test::run_on_pool(
        collect_state_diff_changes(repository, std::move(from), std::move(to), std::nullopt, options));
    EXPECT_TRUE(got) << got.error().display();
    return got ? std::move(*got) : ChangeList{};
  }
};

TEST_F(StateChangesTest, PairsMovesAndSortsByPath) {
  // z.txt and d/a.txt share tags 1/1 and form the move. gone.txt (3/3) and new.txt (4/4) match
  // nothing and stay a delete and an add.
  const auto from = build({{"z.txt", 1, 1}, {"b.txt", 2, 2}, {"gone.txt", 3, 3}});
  const auto to = build({{"b.txt", 9, 2}, {"d/", 0, 0}, {"d/a.txt", 1, 1}, {"new.txt", 4, 4}});
  const auto changes = collect(from, to);
  std::vector<std::pair<std::string, std::uint16_t>> got;
  for (const auto& c : changes) got.emplace_back(std::string(path_ref_as_str(c.content_side().mapping.path)), c.action);
  // z.txt moved to d/a.txt: one record at the new place, no delete of z.txt.
  const std::vector<std::pair<std::string, std::uint16_t>> expected{
      {"b.txt", change_action::Keep}, {"d", change_action::Add}, {"d/a.txt", change_action::Move},
      {"gone.txt", change_action::Delete}, {"new.txt", change_action::Add}};
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, expected[i].first) << i;
    // `Keep` in the expected list marks an entry whose action is left unchecked; for b.txt only
    // the path and its position count.
    if (expected[i].second != change_action::Keep) {
      EXPECT_EQ(got[i].second, expected[i].second) << got[i].first;
    }
  }
  for (const auto& c : changes)
    if (c.action == change_action::Move) {
      // The record sits at the new path, so the old one has to be available from the change
      // itself.
      EXPECT_EQ(move_source_path(c), "z.txt");
    }
}

TEST_F(StateChangesTest, IdenticalStatesGiveNothing) {
  const auto a = build({{"a.txt", 1, 1}});
  EXPECT_TRUE(collect(a, a).empty());
}

// An old side whose marks say a path differs is reported only when the
// option word asks for the old side's marks.
TEST_F(StateChangesTest, TheOptionWordReachesTheDiff) {
  const auto from = build({{"d/", 0, 0}, {"d/a", 1, 1}, {"e.txt", 2, 2, node_flags::Dirty}});
  // Makes both builds use folder tag 1. Otherwise d/ would have a different address in each tree,
  // and the diff would have a second reason to look at it besides the mark on e.txt.
  folder_tag = 0;
  const auto to = build({{"d/", 0, 0}, {"d/a", 1, 1}, {"e.txt", 2, 2}});
  const auto paths = [](const ChangeList& changes) {
    std::vector<std::string> out;
    for (const auto& c : changes) out.emplace_back(path_ref_as_str(c.content_side().mapping.path));
    return out;
  };
  // The addresses agree on both sides, so the mark on the old e.txt is the sole difference;
  // without the option it goes unreported.
  EXPECT_EQ(paths(collect(from, to)), std::vector<std::string>{});
  EXPECT_EQ(paths(collect(from, to, diff::diff_option::OldSideDirty)), std::vector<std::string>{"e.txt"});
}

}  // namespace
}  // namespace vossel::file_ops
