/*
 * Runs revision listings against an in-process repository and server and checks the events they
 * send. `World` stores a few short lines of revisions and gives local heads and server latests
 * different numbers, so the numbers listed show which side supplied the start. `list` runs the
 * call, `events` sorts what it sent, and `numbers` reduces that to what the tables hold. Flags go
 * on the call context before `list`, and each case gets a new `World` because events stay with the
 * call.
 */
#include "vossel/history/history_listing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lookup_test_support.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/store_handles/metadata_entries.hpp"

namespace vossel::history {
namespace {

using namespace test;
using find::test::kFeature;
using find::test::kMain;
using find::test::make_revision;
using store_handles::MetadataValueType;

// The head set for it is feature's 9, whose metadata names feature, so a listing kept to this
// branch meets a foreign revision at once.
constexpr BranchId kOther{0x4f, 0x54, 0x48};
constexpr BranchId kNoHead{0x4e, 0x4f};
constexpr BranchId kServerOnly{0x53, 0x56};

struct Listing {
  std::optional<HistoryStartEvent> start;
  std::vector<HistoryRevisionEvent> revisions;
};

// main: numbers 1..6, timestamps 100..600; feature: 7..9 on top of main's 6;
// `unreadable`: 7 on top of main's 6, its metadata nowhere; `merge`: 7 on
// top of main's 6 merging feature's 7. The name "feature" is known only to
// the server, for a branch without a head here whose latest is feature's 8.
struct World {
  Lookup lookup;
  std::vector<Revision> main_line, feature_line;
  Revision unreadable, merge;

  // Metadata has to be stored while the revisions are built, since a revision carries the hash
  // that storing returns.
  World() {
    Hash32 parent{};
    for (std::uint64_t n = 1; n <= 6; ++n) {
      main_line.push_back(make_revision(n, parent, 0, {}, 0, metadata(kMain, n * 100)));
      parent = main_line.back().id;
    }
    // `parent` still holds main's 6 here, which makes it the parent of feature's 7.
    for (std::uint64_t n = 7; n <= 9; ++n) {
      feature_line.push_back(make_revision(n, parent, 1, {}, 0, metadata(kFeature, n * 100)));
      parent = feature_line.back().id;
    }
    unreadable = make_revision(7, main_line[5].id, 2, {}, 0, Hash32{0x42});
    merge = make_revision(7, main_line[5].id, 3, feature_line[0].id, 0, metadata(kMain, 700));
    lookup.repo.store_locally(main_line);
    lookup.repo.store_locally(feature_line);
    lookup.repo.store_locally(unreadable);
    lookup.repo.store_locally(merge);
    lookup.repo.put_on_server(main_line);
    lookup.repo.put_on_server(feature_line);
    // Each side gets its own latest: main is 6 here and 4 on the server, feature 9 here and 7
    // there. With the current anchor on feature's 8, the three possible starts on feature differ
    // in their first number.
    lookup.repo.set_head(kMain, main_line[5].id);
    lookup.repo.set_head(kFeature, feature_line[2].id);
    lookup.repo.set_head(kOther, feature_line[2].id);
    lookup.repo.server->set_branch(kMain, main_line[3].id);
    lookup.repo.server->set_branch(kFeature, feature_line[0].id);
    lookup.repo.server->set_branch_record({kServerOnly, feature_line[1].id, {}}, "feature");
    lookup.claim_name("main", kMain);
    lookup.claim_name("mixed", kOther);
  }

  // Stores a blob with a branch and a timestamp entry and returns its hash. The timestamp goes in
  // lowest byte first: 300 is 0x012C, so `time` begins 0x2C, 0x01. A failed store is reported by
  // the expectation and yields a zero hash.
  Hash32 metadata(const BranchId& branch, std::uint64_t timestamp) {
    std::vector<std::uint8_t> blob;
    std::array<std::uint8_t, 8> time{};
    for (std::size_t i = 0; i < 8; ++i) time[i] = static_cast<std::uint8_t>(timestamp >> (8 * i));
    EXPECT_TRUE(store_handles::append_metadata_entry(blob, "branch", branch, MetadataValueType::Id).has_value());
    EXPECT_TRUE(store_handles::append_metadata_entry(blob, "timestamp", time, MetadataValueType::U64).has_value());
    auto stored = find::test::run(state::store_state_record(*lookup.repo.handle.access, blob));
    EXPECT_TRUE(stored.has_value());
    return stored.value_or(Hash32{});
  }

  RevisionHistoryResult list(VosselRevisionHistoryArgs args) {
    const CurrentAnchor anchor{feature_line[1].id, kFeature};
    return lookup.run(list_revision_history(lookup.repo.handle, std::move(args),
                                            [anchor]() -> asio::awaitable<state::StateResult<CurrentAnchor>> {
                                              co_return anchor;
                                            }));
  }

  // Splits the call's events by payload type while checking that at most one start event came and
  // that no revision preceded it.
  Listing events() {
    Listing out;
    for (const auto& e : lookup.call.events()) {
      if (auto start = e.payload_as<HistoryStartEvent>()) {
        EXPECT_FALSE(out.start) << "one start event";
        EXPECT_TRUE(out.revisions.empty()) << "the start event comes first";
        out.start = *start;
      }
      if (auto revision = e.payload_as<HistoryRevisionEvent>()) out.revisions.push_back(*revision);
    }
    return out;
  }
};

std::vector<std::uint64_t> numbers(const Listing& listing) {
  std::vector<std::uint64_t> out;
  for (const auto& r : listing.revisions) out.push_back(r.number);
  return out;
}

TEST(HistoryListing, ListingsAsATable) {
  // Every `World` is built from the same values, so ids taken from this one also name revisions in
  // the worlds built per case.
  const World names;  // for the hashes and ids the cases name
  const std::string main_hex = branch::branch_hex(kMain);
  struct Case {
    const char* name;
    // Filled by position: specifier, branch, oldest date, length, and whether to keep to the
    // branch.
    VosselRevisionHistoryArgs args;
    bool local = false;
    bool remote = false;
    std::vector<std::uint64_t> expected{};
    std::optional<BranchId> start_branch = std::nullopt;  // none: no start event
  };
  // The date case reads 600, 500, 400 and 300, all kept; 200 is below 300 and ends the list
  // unreported, so a timestamp equal to the date still counts. A date of 650 lets the unreadable 7
  // through and stops at main's 6 with 600. A branch-only listing does report the first revision
  // of another branch, which is why feature's 9, 8, 7 are followed by main's 6.
  const Case cases[] = {
      {"a specifier", {"main@6"}, false, false, {6, 5, 4, 3, 2, 1}, kMain},
      {"length 1 reports only the start", {"main@6", {}, 0, 1}, false, false, {6}, kMain},
      {"a start without parent", {"main@1"}, false, false, {1}, kMain},
      {"the first revision older than the date ends it", {"main@6", {}, 300}, false, false, {6, 5, 4, 3}, kMain},
      {"unreadable metadata passes the date", {find::revision_hex(names.unreadable.id), {}, 650}, false, false,
       {7}, BranchId{}},
      {"only the branch: the first revision elsewhere is the last",
       {find::revision_hex(names.feature_line[2].id), {}, 0, 0, true}, false, false, {9, 8, 7, 6}, kFeature},
      {"a branch by id", {{}, branch::branch_hex(kFeature), 0, 0, true}, false, false, {9, 8, 7, 6}, kFeature},
      {"a branch by name", {{}, std::string("main")}, false, false, {6, 5, 4, 3, 2, 1}, kMain},
      {"a name only the server knows", {{}, std::string("feature")}, false, false, {8, 7, 6, 5, 4, 3, 2, 1},
       kServerOnly},
      {"only the branch stops even at the start", {{}, std::string("mixed"), 0, 0, true}, false, false, {9},
       kOther},
      {"the current anchor", {}, false, false, {8, 7, 6, 5, 4, 3, 2, 1}, kFeature},
      {"the current anchor's local head", {}, true, false, {9, 8, 7, 6, 5, 4, 3, 2, 1}, kFeature},
      {"the current anchor's remote latest", {}, false, true, {7, 6, 5, 4, 3, 2, 1}, kFeature},
      {"a branch's remote latest", {{}, std::string("main")}, false, true, {4, 3, 2, 1}, kMain},
      {"a branch without a head, the server not knowing it", {{}, branch::branch_hex(kNoHead)}, false, false, {}},
  };
  for (const auto& c : cases) {
    World world;
    // With both flags false a named branch starts at its local head: main at 6, although the
    // server says 4. The server's latest serves when there is no head, as for the name only it
    // knows.
    world.lookup.call.context->local_only = c.local;
    world.lookup.call.context->remote_only = c.remote;
    auto listed = world.list(c.args);
    ASSERT_TRUE(listed.has_value()) << c.name << ": " << listed.error().display();
    const Listing listing = world.events();
    EXPECT_EQ(numbers(listing), c.expected) << c.name;
    if (c.start_branch) {
      ASSERT_TRUE(listing.start) << c.name;
      EXPECT_EQ(*listing.start, (HistoryStartEvent{find::test::kRepository, *c.start_branch})) << c.name;
    } else {
      EXPECT_FALSE(listing.start) << c.name;
    }
  }
}

// The walk goes on through the first parent: after the merge comes main's 6, not feature's 7,
// which appears only as the merge's second parent. A revision without a second parent reports a
// zero hash there.
TEST(HistoryListing, RevisionEventsCarryTheHeaderFields) {
  World world;
  ASSERT_TRUE(world.list({find::revision_hex(world.merge.id), {}, 0, 2}).has_value());
  const Listing listing = world.events();
  const std::vector<HistoryRevisionEvent> expected{
      {world.merge.id, 7, world.main_line[5].id, world.feature_line[0].id},
      {world.main_line[5].id, 6, world.main_line[4].id, Hash32{}},
  };
  EXPECT_EQ(listing.revisions, expected);
}

TEST(HistoryListing, LengthZeroMeansAHundred) {
  Lookup lookup;
  // Five more than the cap, so the walk is cut off after number 6 and does not simply run out of
  // revisions.
  const auto line = find::test::make_line(1, 105);
  lookup.repo.store_locally(line);
  auto listed = lookup.run(list_revision_history(lookup.repo.handle, {find::revision_hex(line.back().id)}, nullptr));
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  std::size_t revisions = 0;
  for (const auto& e : lookup.call.events()) revisions += e.payload_as<HistoryRevisionEvent>() != nullptr;
  EXPECT_EQ(revisions, 100u);
}

TEST(HistoryListing, FailuresAsATable) {
  struct Case {
    const char* name;
    VosselRevisionHistoryArgs args;
    bool local;
    const char* expected;  // a context, or the message
  };
  // A branch argument may be an id in hex, as in the listing table, but 32 zero digits are looked
  // up as a name and fail there. A 64-digit hash resolves without any lookup, so its failure comes
  // only when the state is loaded.
  const Case cases[] = {
      {"revision and branch", {"main@6", std::string("main")}, false,
       "cannot specify both revision and branch in history options"},
      {"an unresolvable specifier", {"nosuch@3"}, false, "resolving revision for history"},
      {"32 zero digits are a name", {{}, std::string(32, '0')}, false, "loading branch name"},
      {"an unknown branch name", {{}, std::string("nosuch")}, false, "loading branch name"},
      {"a state that is not held", {std::string(64, 'e')}, true, "deserializing state"},
  };
  for (const auto& c : cases) {
    World world;
    world.lookup.call.context->local_only = c.local;
    auto listed = world.list(c.args);
    ASSERT_FALSE(listed.has_value()) << c.name;
    const std::string shown = listed.error().debug();
    EXPECT_TRUE(find::test::has_context(listed.error(), c.expected) || listed.error().display() == c.expected)
        << c.name << ": " << shown;
    // A call that fails has sent no start event, even when it fails as late as loading the first
    // state.
    EXPECT_FALSE(world.events().start) << c.name;
  }
}

// A branch without a head makes the listing turn to the server, whose failure here is taken as no
// start: the call succeeds and sends nothing. Under `local_only` the same outcome has to come
// without a single connect.
TEST(HistoryListing, UnreachableServerListsNothingAndLocalNeverAsks) {
  for (const bool local : {false, true}) {
    World world;
    world.lookup.repo.server->fail_branch_get(find::test::transport_error(error_set::KindId::Disconnected));
    world.lookup.call.context->local_only = local;
    const int connects_before = world.lookup.repo.server->connects;
    auto listed = world.list({{}, branch::branch_hex(kNoHead)});
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    const Listing listing = world.events();
    EXPECT_FALSE(listing.start);
    EXPECT_TRUE(listing.revisions.empty());
    if (local) {
      EXPECT_EQ(world.lookup.repo.server->connects, connects_before) << "a local listing never asks the server";
    }
  }
}

// Empty arguments leave the current anchor as the only start, so the loader is called and its
// error comes back with the step added as context.
TEST(HistoryListing, AnchorFailure) {
  World world;
  auto listed = world.lookup.run(list_revision_history(
      world.lookup.repo.handle, {}, []() -> asio::awaitable<state::StateResult<CurrentAnchor>> {
        co_return std::unexpected(state::internal_error("anchor unreadable"));
      }));
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(find::test::has_context(listed.error(), "deserializing current anchor")) << listed.error().debug();
}

}  // namespace
}  // namespace vossel::history
