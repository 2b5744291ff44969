// Linked repositories in a merge: the pin comparison between a merge's
// endpoints and the resume of a staged merge across links. Every repository
// keeps its states in a partition of one local store, as linked
// repositories do.

#include <gtest/gtest.h>

#include "call_context.hpp"
#include "link_fixture.hpp"
#include "vossel/merge_start/link_merge_resume.hpp"
#include "vossel/merge_start/link_pin_comparison.hpp"

namespace vossel::merge_start {
namespace {

using link::test::repo_id;
using state::test::add_test_node;
using state::test::run_on_pool;
namespace flags = state::node_flags;

// States are built in memory, stored and reopened, so the code under test reads what the store
// holds and not a leftover object. Number 1 is the parent's partition; the linked repositories use
// the other numbers.
class LinkedMergeTest : public link::test::LinkFixture {
 protected:
  state::test::CallContext call;
  std::shared_ptr<const state::StoreAccess> parent = access_of(1);

  // A stored state of linked repository `n` with files of the given flags.
  Hash32 linked_state(std::uint8_t n, const std::vector<std::pair<std::string, std::uint16_t>>& files) {
    auto s = fresh();
    // The files hang directly under the root, so a file's path is its name. The extra flags make
    // it conflicted, resolved or, with 0, plain.
    for (const auto& [name, f] : files) add_test_node(*s, *access_of(n), name, state::ROOT_NODE, flags::File | f);
    return store_of(*s, *access_of(n));
  }

  // The parent's stored state with a link per (name, repository, pin).
  state::SharedState parent_with_links(const std::vector<std::tuple<std::string, std::uint8_t, Hash32>>& links) {
    auto s = fresh();
    // The links follow a branch of their own, so their pins are the merge's to take.
    const std::array<std::uint8_t, 16> branch{0x42};
    for (const auto& [name, linked, pin] : links) add_link(*s, *parent, name, state::ROOT_NODE, linked, pin, 0, branch);
    return reopen(*parent, store_of(*s, *parent));
  }

  // Marks `s` as a merge across links that merged the links at `merged`
  // (link-list positions) and stores it; answers the stored state.
  state::SharedState as_checkpoint(state::SharedState s, const std::vector<std::size_t>& merged,
                                   std::vector<merge::LinkMergeStateEntry> extra = {}) {
    auto listed = run_on_pool(link::list_links(*s, *parent)).value();
    std::vector<merge::LinkMergeStateEntry> entries;
    for (std::size_t i : merged) {
      merge::LinkMergeStateEntry e;
      e.link_node = listed[i].local_node;
      // The span covers a single link, so the bytes are that link's record alone. std::copy checks
      // no bounds: link_entry must have room for one encoded link.
      const auto bytes = state::encode_link_list(std::span<const state::StateLink>(&listed[i], 1));
      std::copy(bytes.begin(), bytes.end(), e.link_entry.begin());
      entries.push_back(e);
    }
    // Extras follow the real entries, which lets a test add an entry that matches no listed link.
    for (auto& e : extra) entries.push_back(e);
    // Marks and entries must both be on the state before it is stored, since the reopened copy has
    // only what was written.
    merge::mark_merge_conflicts(*s);
    EXPECT_TRUE(run_on_pool(merge::serialize_link_merge_state(*s, *parent, entries)));
    return reopen(*parent, store_of(*s, *parent));
  }

  std::vector<std::string> conflict_events() {
    std::vector<std::string> out;
    for (const auto& e : call.events())
      if (e.kind == kMergeConflictEvent)
        if (const auto* data = std::any_cast<MergeConflictEventData>(&e.payload)) out.push_back(data->path);
    return out;
  }
};

TEST_F(LinkedMergeTest, ResumedLinksWithConflictsEndTheMergeAndReportThemInLinkOrder) {
  const Hash32 first = linked_state(2, {{"a.txt", flags::StagedMergeConflict}, {"done.txt", flags::StagedMergeResolved}});
  const Hash32 second = linked_state(3, {{"plain.txt", 0}});
  const Hash32 third = linked_state(4, {{"x.txt", flags::StagedMergeConflict}, {"y.txt", flags::StagedMergeConflict}});
  // Of the five files, a.txt, x.txt and y.txt are in open conflict; done.txt is resolved and
  // plain.txt carries no mark. That makes three events, from links one and three.
  auto resume = as_checkpoint(parent_with_links({{"one", 2, first}, {"two", 3, second}, {"three", 4, third}}), {0, 1, 2});
  auto resumed = call.run(resume_link_merge(parent, resume));
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_TRUE(resumed->ended);
  EXPECT_EQ(resumed->resume_id, resume->table.address);
  ASSERT_EQ(resumed->staged_links.size(), 3u);
  EXPECT_EQ(resumed->staged_links[0].path, "one");
  EXPECT_EQ(resumed->staged_links[2].pin, third);
  EXPECT_EQ(resumed->staged_links[1].entry.link_id, repo_id(3));
  // Links in their order; one link's paths in its walk's order.
  auto events = conflict_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "a.txt");
  // x.txt and y.txt come from one link, whose walk order is not fixed by this test, so only those
  // two are sorted. a.txt stays at index 0, where the order of the links puts it.
  std::sort(events.begin() + 1, events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"a.txt", "x.txt", "y.txt"}));
}

TEST_F(LinkedMergeTest, ResumedLinksWithoutConflictsLetTheMergeGoOn) {
  const Hash32 clean = linked_state(2, {{"a.txt", flags::StagedMergeResolved}});
  // An entry whose link the state no longer lists stays in the list and
  // gives no staged link.
  merge::LinkMergeStateEntry gone;
  gone.link_node = 999;
  auto resume = as_checkpoint(parent_with_links({{"one", 2, clean}, {"two", 3, clean}}), {0}, {gone});
  auto resumed = call.run(resume_link_merge(parent, resume));
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_FALSE(resumed->ended);
  // The entry for link one and the one for node 999 are both kept, but only the first leads to a
  // staged link.
  EXPECT_EQ(resumed->merge_state.size(), 2u);
  ASSERT_EQ(resumed->staged_links.size(), 1u);
  EXPECT_EQ(resumed->staged_links[0].path, "one");
  EXPECT_TRUE(conflict_events().empty());

  // No link merge state: nothing to resume.
  auto plain = parent_with_links({{"one", 2, clean}});
  auto none = call.run(resume_link_merge(parent, plain));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->merge_state.empty());
  EXPECT_FALSE(none->ended);
}

TEST_F(LinkedMergeTest, AResumedLinkWhoseStateIsMissingFailsTheResume) {
  Hash32 absent{};
  // No state is stored under this hash, so the pin leads nowhere and opening the linked state must
  // fail.
  absent[0] = 0x5A;
  auto resume = as_checkpoint(parent_with_links({{"one", 2, absent}}), {0});
  auto resumed = call.run(resume_link_merge(parent, resume));
  ASSERT_FALSE(resumed);
  EXPECT_NE(resumed.error().debug().find("deserializing resumed link state"), std::string::npos)
      << resumed.error().debug();
}

TEST_F(LinkedMergeTest, ManyResumedLinksReportInTheirOwnOrder) {
  std::vector<std::tuple<std::string, std::uint8_t, Hash32>> links;
  std::vector<std::size_t> merged;
  std::vector<std::string> expected;
  // Counting from 100 keeps the names at three digits, so text order and number order agree. Each
  // link has its own repository, 10 to 39. The indexes 0, 3 and so on to 27 are conflicted, which
  // gives ten expected events, c100 to c127.
  for (std::uint8_t i = 0; i < 30; ++i) {
    const std::string name = "c" + std::to_string(100 + i);
    // Every third link holds a conflict; the others finish sooner.
    const bool conflicted = i % 3 == 0;
    links.emplace_back("l" + std::to_string(100 + i), static_cast<std::uint8_t>(10 + i),
                       linked_state(static_cast<std::uint8_t>(10 + i),
                                    {{name, conflicted ? flags::StagedMergeConflict : std::uint16_t{0}}}));
    merged.push_back(i);
    if (conflicted) expected.push_back(name);
  }
  auto resume = as_checkpoint(parent_with_links(links), merged);
  auto resumed = call.run(resume_link_merge(parent, resume));
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(resumed->staged_links.size(), 30u);
  EXPECT_EQ(conflict_events(), expected);
}

TEST_F(LinkedMergeTest, LinkPinsAreComparedForEveryLinkButTheExcluded) {
  const Hash32 v1 = linked_state(2, {{"a.txt", 0}});
  const Hash32 v2 = linked_state(2, {{"a.txt", 0}, {"b.txt", 0}});
  const Hash32 w1 = linked_state(3, {{"w.txt", 0}});
  auto base = parent_with_links({{"lib", 2, v1}, {"other", 3, w1}});
  auto ours = parent_with_links({{"lib", 2, v1}, {"other", 3, w1}});
  // Only lib moves, and only on the merged branch: base and ours pin v1, source pins v2. other
  // stays at w1 on all three.
  auto source = parent_with_links({{"lib", 2, v2}, {"other", 3, w1}});

  LinkPinEndpoints endpoints;
  endpoints.access = parent;
  endpoints.merged = ours;
  endpoints.base = base;
  endpoints.source = source;
  endpoints.open_link = opener;
  auto records = call.run(compare_link_pins(endpoints));
  ASSERT_TRUE(records) << records.error().display();
  ASSERT_EQ(records->size(), 2u);
  ASSERT_TRUE((*records)[0].change) << "the merged branch moved lib's pin";
  EXPECT_EQ((*records)[0].change->pin, v2);
  EXPECT_FALSE((*records)[1].change) << "nobody moved other's pin";

  auto listed = run_on_pool(link::list_links(*ours, *parent)).value();
  // Links are excluded by their node id in the merged state. Excluding the first leaves one
  // record, and excluding both leaves none.
  endpoints.excluded = {listed[0].local_node};
  records = call.run(compare_link_pins(endpoints));
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].entry.local_node, listed[1].local_node);
  endpoints.excluded = {listed[0].local_node, listed[1].local_node};
  records = call.run(compare_link_pins(endpoints));
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());

  endpoints.merged = fresh();
  // The exclusions are cleared along with the swap to a state without links, or the empty answer
  // could come from them and prove nothing.
  endpoints.excluded.clear();
  records = call.run(compare_link_pins(endpoints));
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty()) << "a state without links";
}

TEST_F(LinkedMergeTest, ALinkListThatCannotBeReadIsNamedOnce) {
  LinkPinEndpoints endpoints;
  endpoints.access = parent;
  endpoints.merged = fresh();
  // The header now names a link list that was never stored, which differs from a state that has no
  // list. The comparison must fail and not answer an empty set of records.
  endpoints.merged->update_header([](state::StateHeader& h) { h.link_list.fill(0x6D); });
  endpoints.source = fresh();
  endpoints.open_link = opener;
  auto records = call.run(compare_link_pins(endpoints));
  ASSERT_FALSE(records) << "a state whose link list is missing compared as if it had none";
  const auto& frames = records.error().trace().locations;
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                          [](const auto& frame) { return frame.context && *frame.context == "Failed to list links"; }),
            1)
      << records.error().debug();
}

}  // namespace
}  // namespace vossel::merge_start
