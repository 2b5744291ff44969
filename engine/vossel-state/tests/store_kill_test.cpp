// Killing a process that stores states must never leave a reported address
// behind that cannot be opened. This test binary runs itself as the writer:
// it edits and stores one state in a loop, flushes the content store (the
// store commits its index in the background, so an address is published
// only after a flush) and reports every stored address on
// its output (an unbuffered write, so a report is on the pipe before the
// next store begins). The test kills it right after a randomly chosen line,
// which falls in the middle of edits or of a store, opens the last address
// it saw and reads the whole tree back. The next writer goes on from there.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>

#include "state_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/child_process.hpp"
#include "vossel/testing/kill_rounds.hpp"

namespace vossel::state::kill_test {
namespace {

constexpr const char* kRoleVariable = "VOSSEL_STATE_KILL_ROLE";
constexpr const char* kRole = "store-loop";

std::string hex(const Hash32& h) { return hex_lower(h); }
Hash32 unhex(const std::string& text) {
  Hash32 h{};
  for (std::size_t i = 0; i < h.size() && 2 * i + 1 < text.size(); ++i)
    h[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  return h;
}

void say(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] auto n = ::write(1, text.data(), text.size());
}

// The writer: edits and stores until it is killed. Lines: "edit", "store",
// "flush", and "stored <address> <live nodes>" once the state is durable.
asio::awaitable<int> store_loop(std::string root, Hash32 from, std::uint64_t live, unsigned seed) {
  auto access = local_store_access(test::open_store(root), test::kRepository);
  auto opened = co_await open_state_header(*access, from);
  if (!opened) co_return 2;
  SharedState state = *opened;
  std::mt19937 rng(seed);
  std::vector<NodeId> files;  // attached by this writer and still live
  std::vector<NodeId> folders{ROOT_NODE};
  for (unsigned round = 0;; ++round) {
    say("edit");
    const unsigned adds = 1 + rng() % 60;
    for (unsigned i = 0; i < adds; ++i) {
      const bool folder = rng() % 8 == 0;
      const std::string name = "n" + std::to_string(seed) + "_" + std::to_string(round) + "_" + std::to_string(i);
      auto id = co_await test::add_node(*state, *access, name, folders[rng() % folders.size()], !folder);
      if (!id) co_return 3;
      (folder ? folders : files).push_back(*id);
      ++live;
    }
    if (!files.empty() && rng() % 2 == 0) {
      const std::size_t at = rng() % files.size();
      auto discarded = co_await discard_state_node(*state, *access, files[at], DiscardOptions{});
      if (!discarded) co_return 4;
      files.erase(files.begin() + static_cast<std::ptrdiff_t>(at));
      --live;
    }
    if (!files.empty()) {
      const NodeId f = files[rng() % files.size()];
      const std::string name = "m" + std::to_string(f);
      auto moved = co_await relocate_node(*state, *access, f, folders[rng() % folders.size()], std::string_view(name),
                                          NodeFlagUpdate::none());
      if (!moved) co_return 5;
    }
    say("store");
    auto stored = co_await store_state(*state, *access);
    if (!stored) co_return 6;
    say("flush");
    auto flushed = co_await access->store->flush_store(1, 0);
    if (!flushed) co_return 7;
    say("stored " + hex(*stored) + " " + std::to_string(live));
  }
}

[[maybe_unused]] const bool kChild = vossel::testing::run_child_role(kRoleVariable, kRole, [] {
  const std::string root = std::getenv("VOSSEL_STATE_KILL_ROOT");
  const Hash32 from = unhex(std::getenv("VOSSEL_STATE_KILL_FROM"));
  const std::uint64_t live = std::stoull(std::getenv("VOSSEL_STATE_KILL_LIVE"));
  const unsigned seed = static_cast<unsigned>(std::stoul(std::getenv("VOSSEL_STATE_KILL_SEED")));
  return test::run_on_pool(store_loop(root, from, live, seed));
});

// Every live node of the state, reached from the root with its name; the
// count, or a description of what could not be read.
asio::awaitable<std::string> read_whole_tree(State& state, const StoreAccess& access, std::uint64_t& count) {
  auto tree = co_await load_state_tree_header(state, access);
  if (!tree) co_return "tree header: " + tree.error().display();
  for (std::uint32_t b = 0; b < tree->block_count; ++b)
    if (auto block = co_await get_state_node_block_with_names(state, access, b); !block)
      co_return "block " + std::to_string(b) + ": " + block.error().display();
  std::vector<NodeId> folders{ROOT_NODE};
  while (!folders.empty()) {
    const NodeId folder = folders.back();
    folders.pop_back();
    auto walk = co_await open_named_child_walk(state, access, folder);
    if (!walk) co_return "walk: " + walk.error().display();
    for (;;) {
      auto child = co_await next_child_with_name(*walk);
      if (!child) co_return "child: " + child.error().display();
      if (!*child) break;
      ++count;
      if ((*child)->node.is_directory()) folders.push_back((*child)->id);
    }
    if (walk->skipped_names != 0) co_return "unreadable names below " + std::to_string(folder);
  }
  co_return std::string{};
}

TEST(StoreKillTest, TheLastReportedStateSurvivesAKill) {
  const int wanted_kills = vossel::testing::kill_rounds(50);
  vossel::testing::TempDir dir;
  const std::string root = (dir / "store").string();
  std::mt19937 rng(std::random_device{}());
  const unsigned base_seed = rng();
  SCOPED_TRACE("seed " + std::to_string(base_seed));
  Hash32 last{};
  std::uint64_t live = 0;
  int mid_store = 0;
  for (int kill = 0; kill < wanted_kills; ++kill) {
    vossel::testing::ChildOptions o;
    o.role_variable = kRoleVariable;
    o.role = kRole;
    o.env = {"VOSSEL_STATE_KILL_ROOT=" + root, "VOSSEL_STATE_KILL_FROM=" + hex(last),
             "VOSSEL_STATE_KILL_LIVE=" + std::to_string(live),
             "VOSSEL_STATE_KILL_SEED=" + std::to_string(base_seed + static_cast<unsigned>(kill))};
    vossel::testing::ChildProcess child(o);
    // Wait for a random number of lines, then kill at once: the writer is
    // then somewhere in its next edits or store.
    const int lines = 1 + static_cast<int>(rng() % 12);
    std::string text;
    while (std::count(text.begin(), text.end(), '\n') < lines) {
      std::string more;
      ASSERT_TRUE(child.read_until(more, "\n", std::chrono::minutes(2))) << "the writer stopped: " << text << more;
      text += more;
    }
    child.kill_and_wait();
    text += child.read_rest();
    std::istringstream in(text);
    std::string line, last_line;
    // A line the kill cut short has no newline: getline then stops at the end.
    while (std::getline(in, line))
      if (!in.eof() && line.rfind("stored ", 0) == 0) last_line = line;
    if (text.ends_with("store\n") || text.ends_with("flush\n")) ++mid_store;
    if (last_line.empty()) continue;  // killed before its first store: the previous state stands
    std::istringstream fields(last_line.substr(7));
    std::string address;
    fields >> address >> live;
    last = unhex(address);
    auto access = local_store_access(test::open_store(root), test::kRepository);
    auto opened = test::run_on_pool(open_state_header(*access, last));
    ASSERT_TRUE(opened) << "kill " << kill << ": " << opened.error().display();
    std::uint64_t count = 0;
    ASSERT_EQ(test::run_on_pool(read_whole_tree(**opened, *access, count)), "") << "kill " << kill;
    ASSERT_EQ(count, live) << "kill " << kill;
  }
  EXPECT_GT(live, 0u);
  std::cout << "kills during a store: " << mid_store << " of " << wanted_kills << "\n";
}

}  // namespace
}  // namespace vossel::state::kill_test
