// Choosing the head a file history starts from, over real stored states.

#include <gtest/gtest.h>

#include <map>

#include "state_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/file_ops/history_start.hpp"
#include "vossel/state/store_state.hpp"

namespace vossel::file_ops {
namespace {

using state::Hash32;

class HistoryStartTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<const state::StoreAccess> access =
      state::local_store_access(state::test::open_store(dir / "store"), state::test::kRepository);
  std::map<std::string, Hash32> ids{{"none", Hash32{}}};
  std::uint8_t tag = 0;

  // Stores an empty revision numbered `number` whose parent is `parent`.
  void revision(const std::string& name, std::uint64_t number, const std::string& parent) {
    state::StateHeader header;
    header.revision_number = number;
    header.base_state = ids.at(parent);
    auto st = std::make_shared<state::State>(header, Hash32{}, false);
    // A file of its own gives every revision its own address.
    state::NodeAddress address{++tag, 0xF1};
    state::test::add_test_node(*st, *access, name, state::ROOT_NODE, state::node_flags::File, address);
    auto stored = state::test::run_on_pool(state::store_state(*st, *access));
    ASSERT_TRUE(stored) << stored.error().display();
    ASSERT_FALSE(storage::is_zero_hash(*stored));
    ids[name] = *stored;
  }

  void SetUp() override {
    revision("r0", 0, "none");
    revision("r1", 1, "r0");
    revision("r2", 2, "r1");
    revision("r3", 3, "r2");
    revision("s2", 2, "r1");  // a line that left r1 beside r2
    revision("t1", 1, "none");  // a line of its own
    revision("t4", 4, "t1");
    // A damaged line that never loses a number.
    revision("d5a", 5, "none");
    revision("d5b", 5, "d5a");
    revision("d5c", 5, "d5b");
    revision("d5d", 5, "d5c");
    revision("l4", 4, "none");
  }

  std::expected<Hash32, FileHistoryError> choose(const std::string& local, const std::string& remote) {
    return state::test::run_on_pool(choose_history_start_head(*access, ids.at(local), ids.at(remote)));
  }
};

TEST_F(HistoryStartTest, TheHeadThatIsAheadStarts) {
  struct Case {
    const char* local;
    const char* remote;
    const char* chosen;
  };
  const Case cases[] = {
      {"r2", "none", "r2"},  // no remote head
      {"none", "r2", "r2"},  // no local head
      {"r2", "r2", "r2"},    // the same head
      {"r1", "r3", "r3"},    // remote ahead on the same line
      {"r3", "r1", "r3"},    // local numbered higher
      {"s2", "r3", "s2"},    // the remote line passes below without meeting it
      {"r0", "r3", "r3"},    // a local head numbered 0 on the remote line
      {"r0", "t4", "r0"},    // numbered 0 and not on the line: the line ends
  };
  for (const Case& c : cases) {
    auto got = choose(c.local, c.remote);
    ASSERT_TRUE(got) << c.local << " " << c.remote << ": " << got.error().display();
    EXPECT_EQ(*got, ids.at(c.chosen)) << c.local << " " << c.remote;
  }
}

TEST_F(HistoryStartTest, ALineThatNeverLosesANumberIsBounded) {
  auto got = choose("l4", "d5d");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<error_set::MaxHistorySearchDepth>());
}

TEST_F(HistoryStartTest, AStateThatCannotBeOpenedIsPassedOn) {
  ids["missing"] = Hash32{0xAB, 0xCD};
  EXPECT_FALSE(choose("r1", "missing"));
  EXPECT_FALSE(choose("missing", "r1"));
}

}  // namespace
}  // namespace vossel::file_ops
