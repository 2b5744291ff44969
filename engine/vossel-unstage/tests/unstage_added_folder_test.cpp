/*
 * Damages the stored name of one staged file, then checks that unstaging its added folder fails
 * and changes nothing. The helper edits the name inside its node block and stores the result as
 * the new staged anchor, so the unstage call meets the damage when it loads the staged tree.
 */
#include <gtest/gtest.h>

#include "stage_tree_fixture.hpp"
#include "vossel/file_calls/unstage_call.hpp"
#include "vossel/state/node_block.hpp"
#include "vossel/state/node_marks.hpp"

namespace vossel::unstage::test {
namespace {

namespace nf = state::node_flags;
using file::test::CallResult;
using file::test::StageTreeFixture;

class UnstageAddedFolderTest : public StageTreeFixture {
 protected:
  // Overwrites the stored name of the staged node at `path` with `name` (of
  // the same length) and stores the staged state under the staged anchor.
  bool damage_staged_name(const std::string& path, const std::string& name) {
    return with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      auto anchor = co_await repository::load_current_anchor_state(*repo);
      if (!anchor || !anchor->staged) co_return false;
      state::State& staged = *anchor->staged;
      auto found = co_await state::find_node_by_path(staged, *repo->access, path, state::LinkOpener{});
      if (!found) co_return false;
      const std::uint32_t index = state::block_index_of(found->node);
      auto block = co_await state::get_state_node_block_with_names(staged, *repo->access, index);
      if (!block) co_return false;
      {
        // The guard ends with this scope, so the block's lock is not held across the co_await
        // calls below.
        std::unique_lock guard((*block)->lock);
        const state::Node node = (*block)->content.image.node(state::slot_of(found->node));
        // Only the bytes are replaced and name_length stays as it is, so a longer name would run
        // past this node's part of names. "b" and "/" are both 1 long and pass.
        if (node.name_length != name.size()) co_return false;
        std::copy(name.begin(), name.end(), (*block)->content.names.begin() + node.name_offset);
      }
      state::mark_node_block_dirty(staged, *block, index);
      staged.mark_dirty();
      auto stored = co_await state::store_state(staged, *repo->access);
      if (!stored) co_return false;
      co_return (co_await repository::store_staged_anchor(*repo, *stored)).has_value();
    });
  }
};

// A child of an added folder whose name cannot be read fails the call: passed
// over, it would stay staged below a folder that no longer is.
TEST_F(UnstageAddedFolderTest, AChildWhoseNameCannotBeReadFailsTheCall) {
  commit({{"keep", "k"}});
  scan::test::put(work / "n/a", "1");
  scan::test::put(work / "n/b", "2");
  const CallResult staged = stage_paths({"n"});
  ASSERT_EQ(staged.code, 0) << staged.message;
  ASSERT_TRUE(damage_staged_name("n/b", "/"));
  // Read after the damage, which itself stores a staged anchor; this is the state the failed call
  // must leave in place.
  const auto before = staged_anchor();
  ASSERT_TRUE(before);

  file::VosselFileUnstageArgs args{{(work / "n").string()}};
  file::VosselCallError record = call.run(file::unstage(work, std::move(args)));
  std::vector<std::string> contexts;
  // Copied before take_record gets the record, so the checks do not depend on its pointers
  // afterwards. Locations without a message are skipped, so front() is the first one that has
  // text.
  for (std::size_t i = 0; i < record.locations.len; ++i)
    if (record.locations.ptr[i].message) contexts.emplace_back(record.locations.ptr[i].message, record.locations.ptr[i].message_len);
  const CallResult result = file::test::take_record(record);
  EXPECT_NE(result.code, 0);
  ASSERT_FALSE(contexts.empty()) << result.message;
  EXPECT_EQ(contexts.front(), "Failed to read node name") << result.message;
  EXPECT_EQ(staged_anchor(), before) << "nothing is stored";
  ASSERT_TRUE(staged_flags("n"));
  EXPECT_NE(*staged_flags("n") & nf::Staged, 0);
}

}  // namespace
}  // namespace vossel::unstage::test
