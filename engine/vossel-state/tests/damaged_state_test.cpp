// Stored states damaged at random places: opening, listing and building
// paths end in a value or an error, never a crash or a hang, and every name
// that reaches a path is a valid path component.
#include <gtest/gtest.h>

#include <random>

#include "state_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
using test::run_on_pool;

// Lists every folder reachable from the root and builds each child's path.
asio::awaitable<int> explore(State& state, const StoreAccess& access, std::vector<std::string>& paths) {
  // The list serves as both the work queue and the record of folders found, so the loop indexes it
  // while it grows. Damaged links can form a cycle that adds the same folder again and again.
  // Nothing here removes duplicates, so the limit of 2,000 folders is what ends the loop.
  std::vector<NodeId> folders{ROOT_NODE};
  int errors = 0;
  for (std::size_t i = 0; i < folders.size() && i < 2'000; ++i) {
    auto walk = co_await open_named_child_walk(state, access, folders[i]);
    if (!walk) {
      ++errors;
      continue;
    }
    for (;;) {
      auto child = co_await next_child_with_name(*walk);
      // The outer value is the error case and the inner one the end of the folder. After an error
      // the walk is given up, not asked again, so a broken sibling link costs one error and the
      // rest of that folder.
      if (!child) {
        ++errors;
        break;
      }
      if (!*child) break;
      if ((*child)->node.is_directory()) folders.push_back((*child)->id);
      auto path = co_await get_state_node_path(state, access, (*child)->id);
      if (path) paths.push_back(*path); else ++errors;
    }
  }
  co_return errors;
}

TEST(DamagedStates, RandomDamageNeverCrashesOrLeaksBadNames) {
  vossel::testing::TempDir dir;
  auto access = local_store_access(test::open_store(dir / "store"), kRepository);
  auto state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  run_on_pool([](State& s, const StoreAccess& a) -> asio::awaitable<void> {
    // The nodes added are 1 + 40 + 1 + 10 = 52, the number the slot draw below uses.
    auto dir_id = co_await test::add_node(s, a, "dir", 0, false);
    for (int i = 0; i < 40; ++i) (void)co_await test::add_node(s, a, "file" + std::to_string(i), *dir_id, true);
    auto sub = co_await test::add_node(s, a, "sub", *dir_id, false);
    for (int i = 0; i < 10; ++i) (void)co_await test::add_node(s, a, "leaf" + std::to_string(i), *sub, true);
  }(*state, *access));
  ASSERT_TRUE(run_on_pool(store_state(*state, *access)));
  auto block = run_on_pool(get_state_node_block_with_names(*state, *access, 0)).value();
  const BlockImage pristine = block->content.image;
  const std::vector<std::uint8_t> names = block->content.names;

  // The fixed seed repeats the same damage on every run, so a failing round can be reproduced.
  std::mt19937 random(1234);
  int rounds_with_errors = 0;
  for (int round = 0; round < 60; ++round) {
    BlockImage image = pristine;
    std::vector<std::uint8_t> table = names;
    auto bytes = image.mutable_bytes();
    // A round makes 1 to 8 writes: round 0 makes one, round 7 eight, round 8 one again.
    for (int flips = 0; flips < 1 + round % 8; ++flips) {
      // Damage the records' links and name references, or the name table.
      if (random() % 3 == 0 && !table.empty()) {
        // One write in four puts in the path separator on purpose, as a plain random byte would
        // seldom be one.
        table[random() % table.size()] = static_cast<std::uint8_t>(random() % 4 == 0 ? '/' : random());
      } else {
        const std::size_t slot = random() % 52;
        const std::size_t field = 8 + 4 * (random() % 5);  // child, parent, sibling, name offset, length
        // One of the first two bytes of the field changes. A field draw of 3 gives 8 + 4 * 3 = 20,
        // the name offset, so byte 20 or 21 of the record is written.
        bytes[kNodeBlockHeaderSize + slot * kNodeRecordSize + field + random() % 2] = static_cast<std::uint8_t>(random());
      }
    }
    // Records are stored from the bottom up, because the parent record holds the address of the
    // one below: name table, node block, block list, tree header, state header. Changing the image
    // after it is stored would leave the damage out of the opened state.
    image.set_name_table_address(run_on_pool(store_state_record(*access, table)).value());
    TreeHeader tree = TreeHeader::new_tree();
    tree.node_block_list = run_on_pool(store_state_record(*access, encode_block_list(std::vector<Hash32>{
        run_on_pool(store_state_record(*access, image.bytes())).value()}))).value();
    StateHeader header;
    header.tree = run_on_pool(store_state_record(*access, encode_tree_header(tree))).value();
    auto damaged = run_on_pool(open_state_header(*access, run_on_pool(store_state_record(*access, encode_state_header(header))).value())).value();
    std::vector<std::string> paths;
    // The comparison adds 0 or 1, so this counts rounds with errors and not the errors themselves.
    rounds_with_errors += run_on_pool(explore(*damaged, *access, paths)) > 0;
    for (const auto& p : paths) {
      std::size_t start = 0;
      // "dir/sub/leaf3" is checked as "dir", "sub" and "leaf3". A doubled or trailing slash gives
      // an empty component, which is checked too.
      for (;;) {
        const std::size_t slash = p.find('/', start);
        const std::string component = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        EXPECT_TRUE(validate_node_name(component)) << p;
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
    }
  }
  EXPECT_GT(rounds_with_errors, 0);  // the damage was seen
}

}  // namespace
}  // namespace vossel::state
