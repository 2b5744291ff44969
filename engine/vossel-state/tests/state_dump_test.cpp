/*
 * Checks the dump of a state's tree: which nodes are reported, in what order and with what detail,
 * and how damaged trees end. DumpTree holds two in-memory states, and its opener lets a link in
 * one lead into the other or back into its own. A dump sends its nodes as events through the call
 * context, and events() and paths() turn those into values to compare. SampleTree adds a fixed
 * tree that tests then damage through edit(), which has to happen before the dump.
 */
#include "vossel/state/state_dump.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "call_context.hpp"
#include "tree_builder.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
namespace nf = node_flags;

struct DumpTree {
  vossel::testing::TempDir dir;
  std::shared_ptr<const StoreAccess> access = local_store_access(test::open_store(dir / "store"), kRepository);
  SharedState state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  SharedState linked = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  test::CallContext call;

  // A new node becomes the first child of its parent, so siblings are dumped in the reverse of the
  // order in which they were added.
  NodeId add(SharedState s, const char* name, NodeId parent, std::uint16_t flags, NodeAddress address = {},
             NodeId child = 0) {
    return test::add_test_node(*s, *access, name, parent, flags, address, child);
  }
  // Changes the stored record directly, which is how the tests make trees that adding nodes would
  // not give. It reaches nodes of `state` only, not of `linked`.
  void edit(NodeId id, const std::function<void(Node&)>& change) { test::poke_test_node(*state, *access, id, change); }
  // Address byte 0 picks the linked state: 0xAA the other one, else this one.
  LinkOpener opener() {
    return [this](const RepositoryId&, const Hash32& address) -> asio::awaitable<StateResult<OpenedLink>> {
      co_return OpenedLink{access, address[0] == 0xAA ? linked : state};
    };
  }

  // Dumps as the repository dump does: from `start`, or the root's children.
  StateResult<void> dump(std::uint64_t max_depth, std::string start = "") {
    return call.run(dump_state_from_path(*state, *access, opener(), start, max_depth));
  }
  std::vector<storage::StateDumpNodeEvent> events() {
    std::vector<storage::StateDumpNodeEvent> out;
    for (auto& e : call.events()) {
      // An event of another kind fails the test, but the loop goes on so that the rest can still
      // be compared.
      EXPECT_EQ(e.kind, 152u);
      if (auto* p = e.payload_as<storage::StateDumpNodeEvent>()) out.push_back(*p);
    }
    return out;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.emplace_back(e.path.view());
    return out;
  }
};

// d/{f1,f2,f3}, e (empty), top, lnk -> linked state: inner/{deep}
struct SampleTree : DumpTree {
  NodeId d, f1, f2, f3, e, top, lnk;
  NodeAddress top_address{}, link_address{};
  SampleTree() {
    NodeId inner = add(linked, "inner", ROOT_NODE, nf::NoFlags);
    add(linked, "deep", inner, nf::File);
    // The marked bytes sit at the ends of the two parts that the link detail prints, 0 to 31 and
    // 32 to 47, so a part cut at the wrong place would show.
    link_address[0] = 0xAA;
    link_address[31] = 0x01;
    link_address[32] = 0x52;
    link_address[47] = 0x0F;
    lnk = add(state, "lnk", ROOT_NODE, nf::Link, link_address, ROOT_NODE);
    // Each byte equals its index, so the printed address shows its own byte order and where it is
    // split, after byte 31.
    for (std::size_t i = 0; i < top_address.size(); ++i) top_address[i] = static_cast<std::uint8_t>(i);
    top = add(state, "top", ROOT_NODE, nf::File | nf::Staged, top_address);
    e = add(state, "e", ROOT_NODE, nf::NoFlags);
    // Added last to be listed first: the root's children come out as d, e, top, lnk, and d's as
    // f1, f2, f3.
    d = add(state, "d", ROOT_NODE, nf::Dirty);
    f3 = add(state, "f3", d, nf::File);
    f2 = add(state, "f2", d, nf::File);
    f1 = add(state, "f1", d, nf::File);
  }
};

TEST(StateDump, ListsTheTreeInPreOrderDownToTheMaximumDepth) {
  struct Case {
    std::uint64_t max_depth;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {1, {"d/", "e/", "top", "lnk"}},
      {2, {"d/", "d/f1", "d/f2", "d/f3", "e/", "top", "lnk", "lnk/inner/"}},
      {0, {"d/", "d/f1", "d/f2", "d/f3", "e/", "top", "lnk", "lnk/inner/", "lnk/inner/deep"}},
  };
  for (const Case& c : cases) {
    SampleTree t;
    auto dumped = t.dump(c.max_depth);
    ASSERT_TRUE(dumped) << dumped.error().display();
    EXPECT_EQ(t.paths(), c.paths) << "maximum depth " << c.max_depth;
  }
}

TEST(StateDump, APathPastALinkDumpsTheLinkedNode) {
  struct Case {
    const char* start;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"d", {"d/", "d/f1", "d/f2", "d/f3"}},
      {"lnk/inner", {"inner/", "inner/deep"}},
      {"lnk/inner/deep", {"deep"}},
  };
  for (const Case& c : cases) {
    SampleTree t;
    auto dumped = t.dump(0, c.start);
    ASSERT_TRUE(dumped) << c.start << ": " << dumped.error().display();
    EXPECT_EQ(t.paths(), c.paths) << c.start;
  }
  SampleTree t;
  auto missing = t.dump(0, "lnk/nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error_set::NodeNotFound>());
}

TEST(StateDump, EventsCarryTheRecordAndADetailByKind) {
  SampleTree t;
  ASSERT_TRUE(t.dump(1));
  const auto events = t.events();
  ASSERT_EQ(events.size(), 4u);
  // f1 was added last, so it is the first child that d records.
  EXPECT_EQ(events[0].detail.view(), "child " + std::to_string(t.f1));
  EXPECT_EQ(events[1].detail.view(), "child 0");  // empty folder: its recorded child
  EXPECT_EQ(events[2].detail.view(), "addr 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f-"
                                     "202122232425262728292a2b2c2d2e2f");
  // Bytes 32 to 47 of the address are printed first, and bytes 0 to 31 follow as "rev".
  EXPECT_EQ(events[3].detail.view(), "link 5200000000000000000000000000000f rev "
                                     "aa00000000000000000000000000000000000000000000000000000000000001 node 0");
  const auto& top = events[2];
  EXPECT_EQ(top.node_id, t.top);
  EXPECT_EQ(top.parent_id, ROOT_NODE);
  EXPECT_EQ(top.sibling_id, t.lnk);
  EXPECT_EQ(top.size, 3u);
  EXPECT_EQ(top.flags, nf::File | nf::Staged);
  EXPECT_EQ(events[0].flags, nf::Dirty);
}

std::mutex log_lock;
// The sink is a plain function without captures, so its lines have to live outside the test.
// Nothing clears them, which is why the test searches for its line instead of comparing the whole
// list.
std::vector<std::string> log_lines;
void capture_log(std::uint32_t, const char* target, std::size_t target_len, const char* message,
                 std::size_t message_len) {
  std::lock_guard guard(log_lock);
  log_lines.push_back(std::string(target, target_len) + ": " + std::string(message, message_len));
}

TEST(StateDump, ADiscardedNodeIsOnlyLogged) {
  SampleTree t;
  t.edit(t.f2, [](Node& n) { n.flags |= nf::Discarded; });
  const auto previous_sink = base::install_vossel_log_sink(capture_log);
  const auto previous_level = base::max_log_level();
  base::set_max_log_level(base::kLogDebug);
  auto dumped = t.dump(0);
  // Level and sink are restored before the first ASSERT, which would otherwise leave the test
  // early with the capture still installed.
  base::set_max_log_level(previous_level);
  base::install_vossel_log_sink(previous_sink);
  ASSERT_TRUE(dumped) << dumped.error().display();
  // Only f2 is missing: the walk goes on to its sibling f3.
  EXPECT_EQ(t.paths(), (std::vector<std::string>{"d/", "d/f1", "d/f3", "e/", "top", "lnk", "lnk/inner/",
                                                 "lnk/inner/deep"}));
  std::lock_guard guard(log_lock);
  EXPECT_NE(std::find(log_lines.begin(), log_lines.end(),
                      "vossel_revision::state::dump: Ignoring discarded node " + std::to_string(t.f2)),
            log_lines.end());
}

TEST(StateDump, ANodeWithAnUnusableNameIsSkippedWithoutALogLine) {
  SampleTree t;
  // Stored names pass the checks on the way in: point the record at the ".."
  // inside its own name instead.
  const NodeId odd = t.add(t.state, "a..b", t.d, nf::File);
  t.edit(odd, [](Node& n) {
    n.name_offset += 1;
    n.name_length = 2;
  });
  // Captures from trace level up, so that a line at a low level would be noticed too.
  vossel::testing::LogCapture log(base::kLogTrace);
  auto dumped = t.dump(0);
  ASSERT_TRUE(dumped) << dumped.error().display();
  EXPECT_EQ(t.paths(), (std::vector<std::string>{"d/", "d/f1", "d/f2", "d/f3", "e/", "top", "lnk", "lnk/inner/",
                                                 "lnk/inner/deep"}));
  EXPECT_TRUE(log.texts().empty()) << ::testing::PrintToString(log.texts());
}

TEST(StateDump, DamagedTreesEndInAnError) {
  {
    SampleTree t;  // a child naming another parent
    // f2 is still in d's list of children but names node 77 as its parent. Events sent before the
    // error stay sent, hence "d/" and "d/f1".
    t.edit(t.f2, [](Node& n) { n.parent = 77; });
    auto dumped = t.dump(0);
    ASSERT_FALSE(dumped);
    EXPECT_TRUE(dumped.error().is<error_set::InvalidNodeHierarchy>());
    EXPECT_EQ(t.paths(), (std::vector<std::string>{"d/", "d/f1"}));
  }
  {
    DumpTree t;  // a chain of discarded nodes that loops
    NodeId b = t.add(t.state, "b", ROOT_NODE, nf::File);
    NodeId a = t.add(t.state, "a", ROOT_NODE, nf::File);
    t.edit(a, [](Node& n) { n.flags |= nf::Discarded; });
    // Adding a after b made the chain a, b; pointing b back to a closes the loop. Both nodes are
    // discarded, so the loop has to be noticed even though it produces no events.
    t.edit(b, [a](Node& n) {
      n.flags |= nf::Discarded;
      n.sibling = a;
    });
    auto dumped = t.dump(0);
    ASSERT_FALSE(dumped);
    EXPECT_TRUE(dumped.error().is<error_set::InvalidNodeHierarchy>());
  }
  {
    DumpTree t;  // a link that designates its own state
    NodeAddress self{};
    // Any first byte other than 0xAA makes the opener return `state`, so the link contains itself.
    // No maximum depth is given, so the dump has to end the descent on its own.
    self[0] = 0x01;
    t.add(t.state, "self", ROOT_NODE, nf::Link, self, ROOT_NODE);
    auto dumped = t.dump(0);
    ASSERT_FALSE(dumped);
    EXPECT_TRUE(dumped.error().is<error_set::InvalidPath>());
    EXPECT_EQ(t.paths().size(), 9u);  // the link and eight levels of it
  }
}

}  // namespace
}  // namespace vossel::state
