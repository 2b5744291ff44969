/*
 * Checks how a layer's revision is chosen for a main revision: first the latest state of the
 * layer's branch, then a search through its history for equal metadata, then the same for a list
 * of layers in one sync. The tests build short revision lines in test repositories, where each
 * revision carries one "build" value, and set local and remote heads by hand. Expectations are
 * written as indexes into such a line, 0 being the oldest. Search settings come either as an
 * argument or, when that is left out, from the execution context of the call.
 */
#include "vossel/layer/layer_revisions.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "call_context.hpp"
#include "find_test_support.hpp"
#include "vossel/store_handles/metadata_entries.hpp"
#include "vossel/error_set/error_kind.hpp"
#include "vossel/testing/forwarding_storage.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::layer {
namespace {

using find::test::kMain;
using find::test::make_revision;
using find::test::Repo;
using find::test::Revision;
using find::test::run;

// A line of revisions, oldest first, each carrying metadata "build" = value.
struct Line {
  std::vector<Revision> revisions;
  // The reference points into the vector, so the line has to outlive it. The index is not checked.
  const Hash32& at(std::size_t i) const { return revisions[i].id; }
};

// Revision numbers start at 1, so index i has number i + 1, and each revision names the one before
// it as its parent. No head is set here; a test does that itself, locally or on the server. Lines
// stored in one repository are given different salts by the tests that need them kept apart.
Line store_line(Repo& repo, const std::vector<std::string>& values, std::uint8_t salt = 0) {
  Line line;
  Hash32 parent{};
  std::uint64_t number = 1;
  for (const auto& value : values) {
    std::vector<std::uint8_t> blob;
    const std::vector<std::uint8_t> bytes(value.begin(), value.end());
    // The blob has to be stored before the revision is made, because the revision refers to its
    // metadata by the hash that storing returns. EXPECT is used since ASSERT cannot return from a
    // function with a result.
    EXPECT_TRUE(store_handles::append_metadata_entry(blob, "build", bytes, store_handles::MetadataValueType::Text));
    const Hash32 metadata = run(state::store_state_record(*repo.handle.access, blob)).value();
    line.revisions.push_back(make_revision(number++, parent, salt, {}, 0, metadata));
    parent = line.revisions.back().id;
  }
  repo.store_locally(line.revisions);
  return line;
}

// A metadata value names the entry to compare, such as "build"; nullopt means that no entry is
// compared. The current revision is left unset, and a test that needs one fills it in afterwards.
Layer layer_with_metadata(const Repo& repo, std::optional<std::string> metadata) {
  Layer l;
  l.target_path = "art";
  l.repository = repo.handle.id;
  l.metadata = std::move(metadata);
  return l;
}

struct LatestCase {
  const char* name;
  int local;   // index into the line, -1 none
  int remote;  // likewise
  int expected;  // -1: fails
};

// The higher revision number wins, whichever side holds it. With the local head at index 2 and the
// remote at index 0, numbers 3 and 1 are compared and index 2 is expected. A side without a head
// drops out, and only when both are missing does the call fail.
TEST(LayerLatest, LocalAndRemoteHeadsAreComparedByRevisionNumber) {
  const LatestCase cases[] = {
      {"local only", 2, -1, 2},  {"remote only", -1, 1, 1},          {"both equal", 1, 1, 1},
      {"remote older", 2, 0, 2}, {"remote newer", 0, 2, 2},          {"neither", -1, -1, -1},
  };
  for (const auto& c : cases) {
    // Each case gets its own repository, so a head set by one case cannot leak into a case that
    // expects none.
    Repo layer;
    const Line line = store_line(layer, {"a", "b", "c"});
    if (c.local >= 0) layer.set_head(kMain, line.at(static_cast<std::size_t>(c.local)));
    if (c.remote >= 0) layer.server->set_branch(kMain, line.at(static_cast<std::size_t>(c.remote)));
    auto latest = run(load_layer_latest_states(layer.handle, kMain));
    if (c.expected < 0) {
      ASSERT_FALSE(latest) << c.name;
      EXPECT_NE(latest.error().display().find("Failed to find latest revision for layer branch"), std::string::npos)
          << c.name;
    } else {
      ASSERT_TRUE(latest) << c.name << ": " << latest.error().display();
      EXPECT_EQ(*latest, line.at(static_cast<std::size_t>(c.expected))) << c.name;
    }
  }
}

// Both heads have revision number 2 but different ids, so the number alone cannot decide and the
// remote one has to be returned.
TEST(LayerLatest, EqualNumbersChooseTheRemote) {
  Repo layer;
  const Line a = store_line(layer, {"a", "b"}, 1);
  const Line b = store_line(layer, {"x", "y"}, 2);  // a diverged line of equal numbers
  layer.set_head(kMain, a.at(1));
  layer.server->set_branch(kMain, b.at(1));
  EXPECT_EQ(run(load_layer_latest_states(layer.handle, kMain)).value(), b.at(1));
}

// A head naming a revision this store does not hold yet (the remote's newer
// latest before any download) loses to the other side instead of failing.
TEST(LayerLatest, AHeadWhoseStateIsNotStoredGivesWayToTheOther) {
  // No revision is stored under this hash, so a head that names it can be found but its state
  // cannot be read.
  Hash32 unstored{};
  unstored[0] = 0x5a;
  struct Case {
    const char* name;
    bool local_unstored;
  };
  // The stored head is index 1 in both cases, on the local side in the first and on the remote
  // side in the second, so the expected answer is the same.
  for (const Case c : {Case{"remote latest not stored", false}, Case{"local head not stored", true}}) {
    Repo layer;
    const Line line = store_line(layer, {"a", "b"});
    layer.set_head(kMain, c.local_unstored ? unstored : line.at(1));
    layer.server->set_branch(kMain, c.local_unstored ? line.at(1) : unstored);
    auto latest = run(load_layer_latest_states(layer.handle, kMain));
    ASSERT_TRUE(latest) << c.name << ": " << latest.error().display();
    EXPECT_EQ(*latest, line.at(1)) << c.name;
  }
}

// Reads of one address succeed once; every later read fails.
class ReadsOnce final : public vossel::testing::ForwardingStorage {
 public:
  ReadsOnce(std::shared_ptr<store::ImmutableStorage> inner, const Hash32& address)
      : ForwardingStorage(std::move(inner)), address_(address) {}
  // Counts matching reads through both overrides together, so a fragment read followed by a
  // payload read of the same address already reaches the refusal. Atomic, so the count holds even
  // if reads come from different threads.
  std::atomic<int> reads{0};

  F<store::StoredFragment> get_fragment(storage::Partition p, storage::Address a) override {
    // The address is compared first, so reads of other addresses neither count nor fail. The
    // increment yields the old value: the first matching read sees 0 and passes, the second sees 1
    // and is refused.
    if (a.hash == address_ && reads++ > 0) return refuse<store::StoredFragment>();
    return inner_->get_fragment(p, a);
  }
  F<store::ReadIntoResult> read_payload_into(storage::Partition p, storage::Address a,
                                             std::span<std::uint8_t> b) override {
    if (a.hash == address_ && reads++ > 0) return refuse<store::ReadIntoResult>();
    return inner_->read_payload_into(p, a, b);
  }

 private:
  // A coroutine, so the refusal arrives as an ordinary error result when the caller awaits the
  // read, in the same way as a real store failure.
  template <class T>
  static F<T> refuse() {
    co_return std::unexpected(storage::StoreError::make(error_set::NotSupported{"unreadable"}));
  }
  Hash32 address_;
};

// Equal heads would allow a shortcut that reads the state once. Making the second read fail turns
// that shortcut into a visible difference: the call would succeed where this test demands an
// error.
TEST(LayerLatest, EqualHeadsAreBothRead) {
  Repo layer;
  const Line line = store_line(layer, {"a", "b"});
  layer.set_head(kMain, line.at(1));
  layer.server->set_branch(kMain, line.at(1));
  // The wrapper needs the id of the newest revision, so the line is stored before the access is
  // replaced. It forwards to the original store, which keeps the stored revisions reachable.
  auto counting = std::make_shared<ReadsOnce>(layer.handle.access->store, line.at(1));
  layer.handle.access = state::local_store_access(counting, layer.handle.id);
  auto latest = run(load_layer_latest_states(layer.handle, kMain));
  ASSERT_FALSE(latest) << "the remote latest is read as well, and it cannot be";
  EXPECT_TRUE(vossel::testing::has_context(latest.error(), "reading the remote latest state")) << latest.error().display();
  // The first read must pass and a later one be refused, so fewer than two would mean that the
  // error came from elsewhere.
  EXPECT_GE(counting->reads.load(), 2);
}

// The two repositories are separate, so equal values in them are the only link between a main
// revision and a layer revision.
class LayerMatchTest : public ::testing::Test {
 protected:
  Repo main;
  Repo layer;
};

// With no entry to compare there is no search: the given latest layer revision and the given main
// revision come back as they are, even though both lines carry values.
TEST_F(LayerMatchTest, WithoutAnEntryNameTheLatestIsChosen) {
  const Line layers = store_line(layer, {"10", "20"});
  const Line mains = store_line(main, {"20"});
  auto match = run(match_layer_revision_by_metadata(main.handle, layer.handle, layer_with_metadata(layer, std::nullopt),
                                                    mains.at(0), layers.at(1), {}));
  ASSERT_TRUE(match);
  EXPECT_EQ(match->layer_revision, layers.at(1));
  EXPECT_EQ(match->main_revision, mains.at(0));
}

// The main revision asked for has "40". The search starts at the layer's latest, "50" at index 4,
// and has to go one step back to index 3.
TEST_F(LayerMatchTest, TheLayerRevisionWithTheMainRevisionsValueIsChosen) {
  const Line layers = store_line(layer, {"10", "20", "30", "40", "50"});
  const Line mains = store_line(main, {"20", "40"});
  auto match = run(match_layer_revision_by_metadata(main.handle, layer.handle, layer_with_metadata(layer, "build"),
                                                    mains.at(1), layers.at(4), {}));
  ASSERT_TRUE(match) << match.error().display();
  EXPECT_EQ(match->layer_revision, layers.at(3));
  EXPECT_EQ(match->main_revision, mains.at(1));
}

// The older main revision has "20", which the layer holds as well, but without the nearest setting
// only the requested revision with "45" may be matched.
TEST_F(LayerMatchTest, WithoutNearestAValueTheLayerLacksFails) {
  const Line layers = store_line(layer, {"10", "20"});
  const Line mains = store_line(main, {"20", "45"});
  auto match = run(match_layer_revision_by_metadata(main.handle, layer.handle, layer_with_metadata(layer, "build"),
                                                    mains.at(1), layers.at(1), {}));
  ASSERT_FALSE(match);
  EXPECT_NE(match.error().display().find("Failed to find matching revision for link metadata"), std::string::npos)
      << match.error().display();
}

// No layer revision has "45", so the main side steps back to "20" at index 0, which matches the
// layer's index 1. The result names that older main revision, which tells the caller that it is
// not the one asked for.
TEST_F(LayerMatchTest, WithNearestAnOlderMainRevisionMatches) {
  const Line layers = store_line(layer, {"10", "20", "30"});
  const Line mains = store_line(main, {"20", "45"});
  LayerSearchSettings nearest;
  nearest.nearest = true;
  auto match = run(match_layer_revision_by_metadata(main.handle, layer.handle, layer_with_metadata(layer, "build"),
                                                    mains.at(1), layers.at(2), nearest));
  ASSERT_TRUE(match) << match.error().display();
  EXPECT_EQ(match->layer_revision, layers.at(1));
  EXPECT_EQ(match->main_revision, mains.at(0));
}

TEST_F(LayerMatchTest, TheSearchLimitEndsTheSearch) {
  const Line layers = store_line(layer, {"10", "20", "30"});
  const Line mains = store_line(main, {"99"});
  LayerSearchSettings limited;
  limited.limit = 2;
  auto match = run(match_layer_revision_by_metadata(main.handle, layer.handle, layer_with_metadata(layer, "build"),
                                                    mains.at(0), layers.at(2), limited));
  ASSERT_FALSE(match);
  // Settings without an explicit limit still bound the search, at 1000.
  EXPECT_EQ(LayerSearchSettings{}.effective_limit(), 1000u);
}

// The stored revisions carry only "build", so looking up "other" fails as an error of its own and
// is not treated as a value that merely differs.
TEST_F(LayerMatchTest, ARevisionWithoutTheEntryFailsWithItsContext) {
  const Line layers = store_line(layer, {"10"});
  const Line mains = store_line(main, {"10"});
  auto match = run(match_layer_revision_by_metadata(main.handle, layer.handle, layer_with_metadata(layer, "other"),
                                                    mains.at(0), layers.at(0), {}));
  ASSERT_FALSE(match);
  EXPECT_TRUE(vossel::testing::has_context(match.error(), "Failed to get the metadata value for revision link"));
}

// The deleter does nothing, so the pointer shares no ownership and the Repo has to outlive every
// OpenedLayer made from it. Without that deleter the handle, which is a member of the Repo, would
// be deleted on release.
std::shared_ptr<const branch::RepositoryHandle> shared_handle(const Repo& repo) {
  return std::shared_ptr<const branch::RepositoryHandle>(&repo.handle, [](const branch::RepositoryHandle*) {});
}

TEST_F(LayerMatchTest, SyncLeavesOutUnchangedLayersUnlessAskedAndFailsOnAMissingBranch) {
  const Line layers = store_line(layer, {"10", "20"});
  const Line mains = store_line(main, {"20"});
  layer.set_head(kMain, layers.at(1));
  Layer unchanged = layer_with_metadata(layer, "build");
  // The match for main value "20" is the layer's index 1. Setting it as current makes the layer
  // unchanged.
  unchanged.current = layers.at(1);
  const std::vector<OpenedLayer> opened{{unchanged, shared_handle(layer)}};

  // The fifth argument asks for unchanged layers too. With false the layer is resolved but left
  // out of the result; with true it is listed with the revision it already has.
  auto quiet = run(sync_layer_revisions(main.handle, opened, kMain, mains.at(0), false, {}));
  ASSERT_TRUE(quiet) << quiet.error().display();
  EXPECT_TRUE(quiet->layers.empty());
  auto all = run(sync_layer_revisions(main.handle, opened, kMain, mains.at(0), true, {}));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->layers.size(), 1u);
  EXPECT_EQ(all->layers[0].revision, layers.at(1));
  // The layer matched the very main revision that was asked for, so no other one is reported.
  EXPECT_FALSE(all->diverged_main_revision);

  // With a default-constructed branch id the result is empty instead of an error, even though all
  // layers were asked for.
  EXPECT_TRUE(run(sync_layer_revisions(main.handle, opened, branch::BranchId{}, mains.at(0), true, {}))->layers.empty());

  // A layer whose branch is nowhere fails the sync instead of staying put.
  Repo empty_layer;
  const std::vector<OpenedLayer> missing{{layer_with_metadata(empty_layer, "build"), shared_handle(empty_layer)}};
  auto failed = run(sync_layer_revisions(main.handle, missing, kMain, mains.at(0), true, {}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(vossel::testing::has_context(failed.error(), "Failed to find a matching revision for a layer"));
}

// A main revision whose state cannot be opened fails the layer's resolution
// like any other failure of its match.
TEST_F(LayerMatchTest, AnUnreadableMainRevisionFailsTheSyncWithTheLayersContext) {
  const Line layers = store_line(layer, {"10"});
  layer.set_head(kMain, layers.at(0));
  Hash32 unstored{};
  unstored[0] = 0x5a;
  const std::vector<OpenedLayer> opened{{layer_with_metadata(layer, "build"), shared_handle(layer)}};
  auto failed = run(sync_layer_revisions(main.handle, opened, kMain, unstored, true, {}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(vossel::testing::has_context(failed.error(), "Failed deserializing state")) << failed.error().display();
  EXPECT_TRUE(vossel::testing::has_context(failed.error(), "Failed to find a matching revision for a layer"))
      << failed.error().display();
}

// The resolution is announced as a warning and each layer's match as
// information, so a sync's log shows them at its default level.
TEST_F(LayerMatchTest, SyncAnnouncesTheResolutionAsAWarningAndEachMatchAsInformation) {
  const Line layers = store_line(layer, {"10", "20"});
  const Line mains = store_line(main, {"20"});
  layer.set_head(kMain, layers.at(1));
  const Layer art = layer_with_metadata(layer, "build");
  const std::vector<OpenedLayer> opened{{art, shared_handle(layer)}};
  // Capturing from trace level up records the messages whatever their level, so the checks below
  // can tell a wrong level from a missing message.
  vossel::testing::LogCapture log(base::kLogTrace, kSyncLogTarget);
  auto matched = run(sync_layer_revisions(main.handle, opened, kMain, mains.at(0), true, {}));
  ASSERT_TRUE(matched) << matched.error().display();
  EXPECT_TRUE(log.contains(base::kLogWarn, "Resolving layer revisions")) << ::testing::PrintToString(log.texts());
  // The line has to identify the layer and give both revisions as full 32-byte hashes in hex, the
  // layer's first and the main one second.
  EXPECT_TRUE(log.contains(base::kLogInfo, "Layer " + debug_form(art) + " found revision " +
                                               error_set::to_lower_hex(layers.at(1).data(), 32) +
                                               " matching main revision " +
                                               error_set::to_lower_hex(mains.at(0).data(), 32)))
      << ::testing::PrintToString(log.texts());
}

// The main revision asked for has "30", which neither layer holds, so each falls back on its own.
// The first layer has only "20" and matches main index 1; the second has only "10" and matches
// index 0. One sync can report a single diverged main revision, so two different ones cannot be
// combined.
TEST_F(LayerMatchTest, LayersMatchingDifferentOlderMainRevisionsFailTheSync) {
  const Line mains = store_line(main, {"10", "20", "30"});
  const Line first = store_line(layer, {"20"});
  layer.set_head(kMain, first.at(0));
  Repo second_layer;
  const Line second = store_line(second_layer, {"10"});
  second_layer.set_head(kMain, second.at(0));
  LayerSearchSettings nearest;
  nearest.nearest = true;

  const std::vector<OpenedLayer> one{{layer_with_metadata(layer, "build"), shared_handle(layer)}};
  // On its own the first layer succeeds, and the older main revision it matched is reported as the
  // diverged one.
  auto diverged = run(sync_layer_revisions(main.handle, one, kMain, mains.at(2), false, nearest));
  ASSERT_TRUE(diverged) << diverged.error().display();
  EXPECT_EQ(diverged->diverged_main_revision, std::optional<Hash32>(mains.at(1)));

  const std::vector<OpenedLayer> two{{layer_with_metadata(layer, "build"), shared_handle(layer)},
                                     {layer_with_metadata(second_layer, "build"), shared_handle(second_layer)}};
  auto failed = run(sync_layer_revisions(main.handle, two, kMain, mains.at(2), false, nearest));
  ASSERT_FALSE(failed);
  // The whole text is compared, so this error is expected without any context added around it.
  EXPECT_EQ(failed.error().display(), "Layers have diverging matching main repository revisions");
}

// The history search settings come from the call's execution context: its
// limit ends a search that would find a match beyond it, and its nearest
// flag lets an older main revision match.
TEST_F(LayerMatchTest, TheCallsSearchSettingsDecideTheMatch) {
  std::vector<std::string> values;
  for (int i = 0; i < 150; ++i) values.push_back(std::to_string(i));
  // The search starts at index 149 and needs 150 revisions to reach index 0, so a match also
  // proves that it continues past its first batch.
  const Line layers = store_line(layer, values);  // the match "0" lies beyond the first batch of 100
  layer.set_head(kMain, layers.at(149));
  struct Case {
    const char* name;
    std::vector<std::string> mains;  // the sync asks for the newest
    // Zero leaves the limit unset, so the default of 1000 applies and covers all 150 revisions. A
    // limit of 100 ends the search at index 50, before the match.
    std::uint32_t limit;
    bool nearest;
    int matched_main;  // index into mains; -1: the sync fails
  };
  const Case cases[] = {
      {"default limit", {"0"}, 0, false, 0},
      {"a limit below the match", {"0"}, 100, false, -1},
      {"without nearest", {"0", "none"}, 0, false, -1},
      {"with nearest", {"0", "none"}, 0, true, 0},
  };
  // The main lines of all cases go into the same repository and some repeat the same values, so
  // each line gets its own salt.
  std::uint8_t salt = 1;
  for (const Case& c : cases) {
    const Line mains = store_line(main, c.mains, salt++);
    state::test::CallContext call;
    call.context->history_search_limit = c.limit;
    call.context->history_search_nearest = c.nearest;
    const std::vector<OpenedLayer> opened{{layer_with_metadata(layer, "build"), shared_handle(layer)}};
    // The settings argument is left out here, which is what makes the sync take the limit and the
    // nearest flag from the call's context set above.
    auto synced = call.run(sync_layer_revisions(main.handle, opened, kMain, mains.revisions.back().id, true));
    // A failing case ends here, since its -1 cannot serve as an index into the main line below.
    if (c.matched_main < 0) {
      ASSERT_FALSE(synced) << c.name;
      EXPECT_TRUE(vossel::testing::has_context(synced.error(), "Failed to find a matching revision for a layer"))
          << c.name;
      continue;
    }
    ASSERT_TRUE(synced) << c.name << ": " << synced.error().display();
    ASSERT_EQ(synced->layers.size(), 1u) << c.name;
    EXPECT_EQ(synced->layers[0].revision, layers.at(0)) << c.name;
    const Hash32& matched = mains.at(static_cast<std::size_t>(c.matched_main));
    // A main revision is reported only if it differs from the newest one asked for. For {"0"}
    // index 0 is the newest, so nothing is reported; for {"0", "none"} with nearest, index 0 is
    // older and must be named.
    EXPECT_EQ(synced->diverged_main_revision,
              matched == mains.revisions.back().id ? std::nullopt : std::optional<Hash32>(matched))
        << c.name;

    // The single match, also called without settings, has to read the same context and reach the
    // same main revision as the sync did.
    auto single = call.run(match_layer_revision_by_metadata(main.handle, layer.handle, layer_with_metadata(layer, "build"),
                                                            mains.revisions.back().id, layers.at(149)));
    ASSERT_TRUE(single) << c.name;
    EXPECT_EQ(single->main_revision, matched) << c.name;
  }
}

}  // namespace
}  // namespace vossel::layer
