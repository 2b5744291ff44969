/*
 * Tests how merged link pins are carried into the staged state, which links are selected for a new
 * branch, and what a link event contains. The fixture builds a real merged state with three links,
 * while the services handed to carry_merged_link_pins are mostly fakes that count calls and record
 * arguments. Tests set the fixture's switches, build the services, run the call on a pool and then
 * compare the counters. Runs that repeat within one test reopen the merged state from its stored
 * id, to drop what the previous run changed.
 */
#include "vossel/link/carry_link_pins.hpp"

#include <gtest/gtest.h>

#include "call_context.hpp"
#include "link_fixture.hpp"

namespace vossel::link::test {
namespace {

// Repository 1 holds the merged state. Its links "lib" and "lib2" both point to repository 2 and
// "other" points to repository 3, so three links need only two branches.
class CarryLinkPins : public LinkFixture {
 protected:
  std::shared_ptr<const state::StoreAccess> access = access_of(1);
  state::SharedState merged = fresh();
  NodeId lib = 0, lib2 = 0, other = 0;
  // endpoint is the id of the untouched merged state, used to reopen it. stored_id is set only
  // when the fake store succeeds.
  state::Hash32 endpoint{}, stored_id{};
  bool conflicts = false;
  bool category_fails = false;
  // Number of branches already created at which the next creation is refused. The default of -1
  // never matches, so no creation fails.
  int fail_creation_at = -1;
  int stages = 0, applies = 0, stores = 0, metadata_reads = 0, commits = 0, events = 0;
  std::vector<std::string> created, removed, categories;
  std::map<std::string, std::string> committed_messages;
  // Copied when services() is called, so a test has to replace it before that.
  std::function<std::vector<LinkListEntry>(const std::vector<LinkListEntry>&)> select =
      [](const std::vector<LinkListEntry>& all) { return all; };

  // The pinned states are stored first because a link node's address contains the id of the state
  // it pins. The merged state is then stored and reopened, so that tests start from a stored state
  // with a known id.
  void SetUp() override {
    auto pinned = fresh();
    add_test_node(*pinned, *access_of(2), "x", 0, state::node_flags::File);
    const auto pin2 = store_of(*pinned, *access_of(2));
    auto pinned3 = fresh();
    add_test_node(*pinned3, *access_of(3), "y", 0, state::node_flags::File);
    const auto pin3 = store_of(*pinned3, *access_of(3));
    lib = add_link(*merged, *access, "lib", 0, 2, pin2);
    lib2 = add_link(*merged, *access, "lib2", 0, 2, pin2);
    other = add_link(*merged, *access, "other", 0, 3, pin3);
    endpoint = store_of(*merged, *access);
    merged = reopen(*access, endpoint);
  }

  MergedLink merged_link(const std::string& path, NodeId node, std::uint8_t repository) {
    MergedLink m;
    m.path = path;
    m.node_id = node;
    m.repository = repo_id(repository);
    return m;
  }

  // The lambdas capture this, so the services must not outlive the fixture. They read the switches
  // when called, except for select.
  CarryServices services() {
    CarryServices s;
    s.open_link = opener;
    s.merge_revision = [this]() -> asio::awaitable<StateResult<RevisionMergeResult>> {
      RevisionMergeResult r;
      // Hands out the fixture's own state, not a copy, so a test can inspect through merged what
      // the carry wrote.
      r.merged = merged;
      r.conflicts = conflicts;
      r.core.diff_base = endpoint;
      r.core.diff_source = endpoint;
      co_return r;
    };
    s.stage_link = [this](const MergedLink&, state::SharedState) -> asio::awaitable<StateResult<void>> {
      ++stages;
      co_return StateResult<void>{};
    };
    s.apply_outcomes = [this](state::SharedState, const std::vector<LinkPinOutcome>&) -> asio::awaitable<StateResult<void>> {
      ++applies;
      co_return StateResult<void>{};
    };
    s.store_staged = [this](state::SharedState m) -> asio::awaitable<StateResult<void>> {
      ++stores;
      auto id = co_await state::store_state(*m, *access);
      if (!id) co_return std::unexpected(std::move(id).error());
      stored_id = *id;
      co_return StateResult<void>{};
    };
    s.select_links = select;
    // Only "category" can be made to fail. Keys other than "name" answer "work".
    s.parent_branch_entry = [this](const std::string& key) -> asio::awaitable<StateResult<std::string>> {
      ++metadata_reads;
      if (key == "category" && category_fails) co_return std::unexpected(state::internal_error("no category"));
      co_return key == "name" ? std::string("feature") : std::string("work");
    };
    s.create_branch = [this](const LinkListEntry& first, const std::string&, const std::string& category)
        -> asio::awaitable<StateResult<LinkBranch>> {
      // Recorded before the refusal check, so categories counts attempts while created counts
      // successes.
      categories.push_back(category);
      if (static_cast<int>(created.size()) == fail_creation_at) co_return std::unexpected(state::internal_error("refused"));
      // The first two id bytes are enough to tell the repositories apart: repository 2 becomes
      // "a002" and repository 3 becomes "a003".
      created.push_back(error_set::to_lower_hex(first.link_id.data(), 2));
      co_return LinkBranch{true, BranchId{9}, first.link_id};
    };
    s.remove_branch = [this](const LinkBranch& b) -> asio::awaitable<StateResult<void>> {
      removed.push_back(error_set::to_lower_hex(b.repository.data(), 2));
      co_return StateResult<void>{};
    };
    s.emit_link_event = [this](const LinkListEntry&, const LinkBranch&) { ++events; };
    s.auto_commit = [this](const std::map<std::string, std::string>& messages) -> asio::awaitable<StateResult<state::Hash32>> {
      ++commits;
      committed_messages = messages;
      co_return state::Hash32{0xC0};
    };
    return s;
  }

  // Node 999 is not in the merged state and stands for a link that the merge removed. It appears
  // in both lists, so a test can see it dropped from each.
  CarryRequest request() {
    CarryRequest r;
    r.access = access;
    r.merged_links = {merged_link("lib", lib, 2), merged_link("gone", 999, 2)};
    r.merge_state = {LinkMergeStateEntry{lib, {}}, LinkMergeStateEntry{999, {}}};
    return r;
  }
};

TEST_F(CarryLinkPins, ARemovedLinkIsLeftOutAndTheRestIsStagedStoredBranchedAndCommitted) {
  CarryRequest r = request();
  r.link_messages = {{"lib", "vendor update"}, {"gone", "dropped"}};
  auto result = run_on_pool(carry_merged_link_pins(r, services()));
  ASSERT_TRUE(result) << result.error().display();
  // This id comes from the fake commit, so it shows that the result is the commit and not the
  // stored staged state.
  EXPECT_EQ(*result, state::Hash32{0xC0});
  EXPECT_EQ(stages, 1);
  EXPECT_EQ(applies, 1);
  EXPECT_EQ(stores, 1);
  // Read back from the state itself: of the entries for lib and 999, only the one for lib may
  // remain.
  const auto state_entries = run_on_pool(read_link_merge_state(*merged, *access)).value();
  ASSERT_EQ(state_entries.size(), 1u);
  EXPECT_EQ(state_entries[0].node, lib);
  // One branch per linked repository: "lib" and "lib2" share repository 2.
  EXPECT_EQ(created.size(), 2u);
  // Events go out per selected link, not per branch: lib, lib2 and other give three for two
  // branches.
  EXPECT_EQ(events, 3);
  EXPECT_EQ(committed_messages, (std::map<std::string, std::string>{{"lib", "vendor update"}}));
}

TEST_F(CarryLinkPins, NoStageChangesNothingAndReturnsTheMergedState) {
  CarryRequest r = request();
  r.no_stage = true;
  auto result = run_on_pool(carry_merged_link_pins(r, services()));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, endpoint);
  // The counters only ever go up, so a sum of zero proves each of them is zero.
  EXPECT_EQ(stages + applies + stores + commits + metadata_reads, 0);
}

// Stopping before the commit gives the stored staged state's id, not the
// revision it is based on.
TEST_F(CarryLinkPins, StoppingBeforeTheCommitReturnsTheStoredStagedState) {
  struct Case {
    const char* name;
    bool conflicts;
    bool no_commit;
  };
  // Each case sets just one of the two reasons to stop, so either must be enough by itself.
  const Case cases[] = {{"conflicts", true, false}, {"no commit", false, true}};
  for (const Case& c : cases) {
    // The previous round wrote into merged, so each round starts again from the stored endpoint.
    merged = reopen(*access, endpoint);
    stores = commits = 0;
    stored_id = {};
    conflicts = c.conflicts;
    CarryRequest r = request();
    r.no_commit = c.no_commit;
    auto result = run_on_pool(carry_merged_link_pins(r, services()));
    ASSERT_TRUE(result) << c.name << ": " << result.error().display();
    EXPECT_EQ(stores, 1) << c.name;
    EXPECT_EQ(commits, 0) << c.name;
    // Rules out a match between two zero ids in the comparison below, as stored_id was reset to
    // zero.
    EXPECT_FALSE(state::is_zero_hash(stored_id)) << c.name;
    EXPECT_EQ(*result, stored_id) << c.name;
  }
}

TEST_F(CarryLinkPins, WhenEveryLinkIsLeftOutNoMergeStateIsWritten) {
  CarryRequest r = request();
  r.merged_links = {merged_link("gone", 999, 2)};
  r.merge_state = {LinkMergeStateEntry{999, {}}};
  ASSERT_TRUE(run_on_pool(carry_merged_link_pins(r, services())));
  // A zero address means the state refers to no merge state at all, which is stricter than an
  // empty list.
  EXPECT_TRUE(state::is_zero_hash(read_link_merge_state_address(*merged)));
}

// A failed creation ends the stage: no later linked repository is asked for
// a branch, and the ones created before it are removed.
TEST_F(CarryLinkPins, AFailedCreationRemovesTheBranchesCreatedBeforeIt) {
  struct Case {
    int fail_at;
    std::size_t created;
  };
  // With fail_at 0 the first request is refused and nothing needs removing. With 1 the first
  // repository gets its branch, the second is refused and the first branch must be removed.
  for (const Case c : {Case{0, 0}, Case{1, 1}}) {
    merged = reopen(*access, endpoint);
    created.clear();
    removed.clear();
    categories.clear();
    events = commits = 0;
    fail_creation_at = c.fail_at;
    auto result = run_on_pool(carry_merged_link_pins(request(), services()));
    ASSERT_FALSE(result) << c.fail_at;
    // Two repositories need a branch, so a single attempt for fail_at 0 shows that the second was
    // not asked for.
    EXPECT_EQ(categories.size(), static_cast<std::size_t>(c.fail_at) + 1) << c.fail_at << ": creation attempts";
    EXPECT_EQ(created, removed) << c.fail_at;
    EXPECT_EQ(created.size(), c.created) << c.fail_at;
    // Even the link whose branch was created gets no event, so events must wait until all
    // creations have succeeded.
    EXPECT_EQ(events, 0) << c.fail_at;
    EXPECT_EQ(commits, 0) << c.fail_at;
    EXPECT_EQ(*result.error().trace().locations.back().context, "creating branches for merged links") << c.fail_at;
  }
}

// The two halves share one fixture. The second can compare categories without clearing it because
// the first requests no branch.
TEST_F(CarryLinkPins, NoSelectedLinkReadsNoMetadataAndAMissingCategoryIsEmpty) {
  select = [](const std::vector<LinkListEntry>&) { return std::vector<LinkListEntry>{}; };
  ASSERT_TRUE(run_on_pool(carry_merged_link_pins(request(), services())));
  EXPECT_EQ(metadata_reads, 0);
  EXPECT_TRUE(created.empty());

  select = [](const std::vector<LinkListEntry>& all) { return all; };
  category_fails = true;
  merged = reopen(*access, endpoint);
  ASSERT_TRUE(run_on_pool(carry_merged_link_pins(request(), services())));
  // One empty category for each of the two repositories: the failed read is replaced by an empty
  // string and does not end the carry.
  EXPECT_EQ(categories, (std::vector<std::string>{"", ""}));
}

// Only links that follow the parent's branch and that the compared state
// does not already link to the same repository at the same path.
TEST_F(LinkFixture, SelectionKeepsNewLinksThatFollowTheParentsBranch) {
  auto access = access_of(1);
  auto pinned = fresh();
  add_test_node(*pinned, *access_of(2), "x", 0, state::node_flags::File);
  const auto pin = store_of(*pinned, *access_of(2));
  auto staged = fresh();
  const NodeId moved = add_link(*staged, *access, "moved", 0, 2, pin);
  // A branch of its own, not zero, means the link does not follow the parent, so it is passed over
  // although the compared state lacks it.
  add_link(*staged, *access, "own", 0, 2, pin, 0, BranchId{7});
  add_link(*staged, *access, "kept", 0, 2, pin);
  const NodeId swapped = add_link(*staged, *access, "swapped", 0, 2, pin);
  auto compared = fresh();
  add_link(*compared, *access, "kept", 0, 2, pin);
  // Same path as in the staged state but repository 3 instead of 2, so the staged link counts as
  // new. "kept" matches in both and is left out.
  add_link(*compared, *access, "swapped", 0, 3, pin);
  auto links = run_on_pool(list_links(*staged, *access)).value();
  auto selected = run_on_pool(select_links_needing_branch(opener, *staged, *compared, *access, links));
  ASSERT_TRUE(selected) << selected.error().display();
  std::vector<std::pair<std::string, NodeId>> got;
  for (const auto& candidate : *selected) got.emplace_back(candidate.path, candidate.entry.local_node);
  // Sorted so that the test does not depend on the order of selection.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, NodeId>>{{"moved", moved}, {"swapped", swapped}}));
}

// The link event names the link's path, "/" for the root, with its ids,
// revision and flags as given.
TEST(LinkEvent, CarriesThePathOrASlashForTheRoot) {
  state::test::CallContext call;
  const RepositoryId repository{0xA0, 2};
  const BranchId branch{0x11};
  const state::Hash32 revision{0xCC};
  call.run([&]() -> asio::awaitable<void> {
    // The two calls differ in path and flags, 4 and 0, so a value fixed in the emitter would fail
    // one of the rounds below.
    emit_link_event("", repository, branch, revision, 4);
    emit_link_event("art/lib", repository, branch, revision, 0);
    co_return;
  }());
  const auto events = call.events();
  ASSERT_EQ(events.size(), 2u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, static_cast<std::uint32_t>(kLinkEvent));
    const auto* event = events[i].payload_as<LinkEvent>();
    // Stops the test before the payload is dereferenced if it is not a LinkEvent.
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->path.view(), i == 0 ? "/" : "art/lib");
    // The byte just past the length must be zero, so that a reader can also take the path as a C
    // string.
    EXPECT_EQ(event->path.data()[event->path.length()], '\0');
    EXPECT_EQ(event->repository, repository);
    EXPECT_EQ(event->branch, branch);
    EXPECT_EQ(event->revision, revision);
    EXPECT_EQ(event->flags, i == 0 ? 4u : 0u);
  }
}

}  // namespace
}  // namespace vossel::link::test
