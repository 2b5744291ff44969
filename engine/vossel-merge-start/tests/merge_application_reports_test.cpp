// What one repository's merge application reports and records: its events
// with their progress counters, the refusal of a merge kind it does not
// know, the metadata it leaves in the staged state for the commit, and the
// per-path copy of file metadata.

#include <gtest/gtest.h>

#include <fstream>

#include "diverged_branches_fixture.hpp"
#include "vossel/merge_start/merge_apply.hpp"
#include "vossel/merge_start/merge_metadata.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/store_handles/metadata_entries.hpp"
#include "vossel/store_handles/metadata_values.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::merge_start::application_reports_test {

using sync::test::files;
using sync::test::kFeature;
using sync::test::kMain;

// The fixture adds one thing to DivergedBranches: reading back the metadata blob a state points
// at, so tests can check what a merge left behind and not only what it returned.
class MergeApplicationReports : public diverged_test::DivergedBranches {
 protected:
  // Goes from state id to header, from header to metadata digest, and from digest to blob. An
  // empty result has three causes: the header did not open, the state has no metadata, or the blob
  // could not be read. The first and last also record a test failure, so an empty result without a
  // failure means no metadata. EXPECT is used because gtest's ASSERT macros need a function
  // returning void.
  std::vector<std::uint8_t> staged_metadata(const Hash32& staged_id) {
    auto staged = call.run(state::open_state_header(*repo->access, staged_id));
    EXPECT_TRUE(staged) << staged.error().display();
    if (!staged) return {};
    const Hash32 digest = state::read_state_header_digest(**staged);
    // A zero digest is how a state says it has no metadata. It has to be caught here, as there is
    // no blob to look up under it.
    if (state::is_zero_hash(digest)) return {};
    auto blob = call.run(state::read_metadata_blob(*repo->access, digest));
    EXPECT_TRUE(blob) << blob.error().display();
    return blob.value_or(std::vector<std::uint8_t>{});
  }
};

TEST_F(MergeApplicationReports, TheWorkingCopyAndStagedEventsCarryTheFinishedProducersFlag) {
  // The arguments are the files of the base, of main and of the feature branch. Main alone changes
  // a.txt, while the feature branch changes b.txt and adds c.txt, so merging into main has exactly
  // two files to write.
  diverge({{"a.txt", "a\n"}, {"b.txt", "b\n"}}, {{"a.txt", "a2\n"}, {"b.txt", "b\n"}},
          {{"a.txt", "a\n"}, {"b.txt", "b2\n"}, {"c.txt", "c\n"}});
  vossel::testing::LogCapture log(base::kLogWarn, kMergeLogTarget);
  // Stopping before the commit keeps the result staged, so the staged event can be compared with
  // the anchor below.
  auto merged = merge_feature(/*no_commit=*/true);
  ASSERT_TRUE(merged) << merged.error().display();
  // The branch id is raw bytes, so the log line is expected to show it in lower-case hex, followed
  // by the source revision.
  EXPECT_TRUE(log.contains(3, "Starting merge of branch " + error_set::to_lower_hex(kFeature.data(), kFeature.size()) +
                                  " revision " + sync::test::hex_of(feature_revision)));

  const auto started = events_of<MergeStartedEventData>(kMergeStartedEvent);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]->source_branch, kFeature);
  EXPECT_EQ(started[0]->source_revision, feature_revision);
  EXPECT_EQ(started[0]->source_revision_number, 2u);

  // Event 180 is sent by the realization's ticker too, and the merge's own
  // one, sent last, must read like those: progress readers know one record.
  const auto updates = events_of<storage::RealizeProgressEvent>(kMergeWorkingCopyEvent);
  // Guards updates.back() below, which is undefined on an empty vector.
  ASSERT_FALSE(updates.empty());
  // The failed assertion leaves the test at once, so no null pointer reaches the dereference on
  // the next line.
  for (const auto* e : updates) ASSERT_NE(e, nullptr) << "a kind 180 event without the realization's record";
  const storage::RealizeProgressEvent& last = *updates.back();
  EXPECT_TRUE(last.producer_finished) << "the producer sent its last item";
  EXPECT_EQ(last.files_realized, 2u) << "b.txt and c.txt written";
  EXPECT_EQ(last.files_total, 2u) << "b.txt and c.txt sent to the writers";
  // Files are already pinned at 2 of 2, so equal sums also force the deletions done to equal the
  // deletions planned.
  EXPECT_EQ(last.files_realized + last.deletions_realized, last.files_total + last.deletions_total)
      << "a finished working copy has done all its work";
  EXPECT_EQ(last.bytes_realized, last.bytes_total) << "every byte sent was written";

  const auto staged = events_of<MergeStagedEventData>(kMergeStagedEvent);
  ASSERT_EQ(staged.size(), 1u);
  // The staged event carries as a number what the progress record holds as producer_finished.
  EXPECT_EQ(staged[0]->progress.flag, 1);
  // The comparison is by position: each pair has the done count before its total, then resolved
  // before conflicted merges, and bytes come last. Two counters swapped in the event fail here
  // whenever their values differ.
  const std::array<std::uint64_t, 8> last_counters{last.files_realized,     last.files_total,
                                                   last.deletions_realized, last.deletions_total,
                                                   last.merges_resolved,    last.merges_conflicted,
                                                   last.bytes_realized,     last.bytes_total};
  EXPECT_EQ(staged[0]->progress.counters, last_counters);
  EXPECT_EQ(staged[0]->staged, staged_anchor());
  EXPECT_EQ(staged[0]->conflicts, 0);
  EXPECT_TRUE(events_of<MergeConflictEventData>(kMergeConflictEvent).empty());
}

// The conflict pass runs with no conflict too and ends as it always does.
TEST_F(MergeApplicationReports, AMergeWithoutConflictsStillRunsTheConflictPassToItsEnd) {
  // No file is changed on both sides, so there is nothing for the conflict pass to work on.
  diverge({{"a.txt", "a\n"}, {"b.txt", "b\n"}}, {{"a.txt", "a2\n"}, {"b.txt", "b\n"}},
          {{"a.txt", "a\n"}, {"b.txt", "b2\n"}});
  // These messages come from the realization's log target, not from the merge's own as in the test
  // above. The capture has to exist before the merge runs.
  vossel::testing::LogCapture log(base::kLogInfo, "vossel_revision::fs::realize");
  auto merged = merge_feature(/*no_commit=*/true);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_FALSE(merged->conflicts);
  // An exact count catches a pass that runs twice as well as one that is skipped.
  EXPECT_EQ(log.count("Realize 0 conflicts"), 1u);
  EXPECT_EQ(log.count("Merged paths realized"), 1u);
}

TEST_F(MergeApplicationReports, AKindOutsideTheThreeIsRefusedBeforeAnythingIsTouched) {
  // The feature branch adds b.txt so that a merge that went ahead by mistake would leave a visible
  // file in the working copy.
  diverge({{"a.txt", "a\n"}}, {{"a.txt", "a2\n"}}, {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  // One set of branches serves all the kinds, which works only because a refused merge changes
  // nothing; the anchor and file checks are repeated after each kind.
  for (const std::uint8_t kind : {0, 4, 200}) {
    SCOPED_TRACE(int(kind));
    // The application is filled in by hand and given straight to stage_merge_result, since the
    // kind has to be a number that is not a valid MergeKind.
    MergeApplication application;
    application.repository = repo.get();
    application.set.base = base_revision;
    application.set.source = feature_revision;
    application.set.target = main_revision;
    application.set.source_branch = kFeature;
    application.set.target_branch = kMain;
    application.kind = static_cast<MergeKind>(kind);
    auto staged = call.run(stage_merge_result(application));
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().display(), "Invalid merge type");
    // A zero anchor means nothing was staged.
    EXPECT_EQ(staged_anchor(), Hash32{});
    EXPECT_FALSE(std::filesystem::exists(work / "b.txt"));
  }
}

// "merged-by" names the identity of the call, not the one the repository
// handle carries.
TEST_F(MergeApplicationReports, AMergeRecordsTheBranchItIsMadeOnAndWhoMergedIt) {
  diverge({{"a.txt", "a\n"}}, {{"a.txt", "a2\n"}}, {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  ASSERT_TRUE(call.context->identity_slot->fill_if_empty("ana@example.org"));
  // The two identities differ on purpose: with equal ones the check on merged-by could not tell
  // which was used.
  repo->identity = "someone-else@example.org";
  auto merged = merge_feature(/*no_commit=*/true);
  ASSERT_TRUE(merged) << merged.error().display();
  const auto blob = staged_metadata(merged->id);
  auto branch = store_handles::find_metadata_value(blob, "branch");
  ASSERT_TRUE(branch);
  // The stored type number is pinned along with the value, because a reader needs both to
  // interpret the entry. The value is the branch id's raw bytes, not its hex text.
  EXPECT_EQ(branch->type, 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(branch->bytes.begin(), branch->bytes.end()),
            std::vector<std::uint8_t>(kMain.begin(), kMain.end()))
      << "the target branch, not the merged branch the source revision names";
  auto by = store_handles::find_metadata_value(blob, "merged-by");
  ASSERT_TRUE(by);
  EXPECT_EQ(by->type, 6u);
  EXPECT_EQ(std::string(by->bytes.begin(), by->bytes.end()), "ana@example.org");
}

// The automatic commit of a clean merge is committed by the call's identity
// too, as a plain commit is.
TEST_F(MergeApplicationReports, TheAutomaticCommitIsCommittedByTheCallsIdentity) {
  diverge({{"a.txt", "a\n"}}, {{"a.txt", "a2\n"}}, {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  ASSERT_TRUE(call.context->identity_slot->fill_if_empty("ana@example.org"));
  repo->identity = "someone-else@example.org";
  auto merged = merge_feature(/*no_commit=*/false);
  ASSERT_TRUE(merged) << merged.error().display();
  // Without a commit there would be no committed-by to look for, so the test stops here if the
  // merge was only staged.
  ASSERT_TRUE(merged->committed);
  const auto blob = staged_metadata(merged->id);
  auto by = store_handles::find_metadata_value(blob, "committed-by");
  ASSERT_TRUE(by);
  EXPECT_EQ(std::string(by->bytes.begin(), by->bytes.end()), "ana@example.org");
}

TEST_F(MergeApplicationReports, WithoutAnIdentityNoMergedByIsWritten) {
  diverge({{"a.txt", "a\n"}}, {{"a.txt", "a2\n"}}, {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  // Makes sure the missing entry below is due to an empty identity slot and not to the fixture
  // having filled it.
  ASSERT_EQ(call.context->identity_slot->get(), std::nullopt);
  // The handle does have an identity, which shows that it is not used as a fallback when the call
  // has none.
  repo->identity = "someone-else@example.org";
  auto merged = merge_feature(/*no_commit=*/true);
  ASSERT_TRUE(merged) << merged.error().display();
  const auto blob = staged_metadata(merged->id);
  // Finding branch proves that a real blob was read. Without this check, an empty result from
  // staged_metadata would satisfy the next line too.
  EXPECT_TRUE(store_handles::find_metadata_value(blob, "branch"));
  EXPECT_FALSE(store_handles::find_metadata_value(blob, "merged-by"));
}

// An identity too long for one metadata entry fails the merge with the
// entry's own refusal, and the staged anchor stays where it was.
TEST_F(MergeApplicationReports, AMergedByEntryThatCannotBeAppendedFailsTheMerge) {
  diverge({{"a.txt", "a\n"}}, {{"a.txt", "a2\n"}}, {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  // The value alone is 1 << 20 = 1048576 bytes, the whole limit. In the layout keys_of walks, the
  // 8 leading bytes, the 12-byte entry head and the 9-byte key bring the blob to 1048605, so it
  // cannot fit even as the only entry.
  ASSERT_TRUE(call.context->identity_slot->fill_if_empty(std::string(std::size_t{1} << 20, 'a')));
  auto merged = merge_feature(/*no_commit=*/true);
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().is<error_set::Oversized>()) << merged.error().display();
  // The context shows which step failed; the size error alone could have come from another entry.
  EXPECT_TRUE(vossel::testing::has_context(merged.error(), "setting merged-by metadata")) << merged.error().display();
  EXPECT_NE(merged.error().display().find("exceeds the whole 1048576 byte metadata limit"), std::string::npos)
      << merged.error().display();
  EXPECT_EQ(staged_anchor(), Hash32{});
}

// Both sides edit one file in different places: the text merge settles it,
// so only the file both sides changed in one place is reported in conflict.
TEST_F(MergeApplicationReports, AConflictTheTextMergeSettledIsNotReported) {
  diverge({{"t.txt", "1\n2\n3\n4\n5\n"}, {"u.txt", "x\n"}},
          {{"t.txt", "1 main\n2\n3\n4\n5\n"}, {"u.txt", "x main\n"}},
          {{"t.txt", "1\n2\n3\n4\n5 feature\n"}, {"u.txt", "x feature\n"}});
  auto merged = merge_feature(/*no_commit=*/false);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_TRUE(merged->conflicts);
  // A commit was allowed here, so it is the remaining conflict that holds it back.
  EXPECT_FALSE(merged->committed);
  std::vector<std::string> reported;
  for (const auto* e : events_of<MergeConflictEventData>(kMergeConflictEvent)) reported.push_back(e->path);
  // Comparing the whole list also proves that t.txt sent no conflict event.
  EXPECT_EQ(reported, std::vector<std::string>{"u.txt"});
  const auto staged = events_of<MergeStagedEventData>(kMergeStagedEvent);
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0]->conflicts, 1);
  // Binary mode keeps line endings as they are on disk, so the comparison is byte for byte.
  std::ifstream in(work / "t.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1 main\n2\n3\n4\n5 feature\n");
}

// Builds a metadata blob with the entries in the order given, all of type Text. The order matters,
// as the filter test compares key lists in sequence.
std::vector<std::uint8_t> metadata_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::uint8_t> block;
  for (const auto& [key, value] : entries)
    EXPECT_TRUE(store_handles::append_metadata_entry(block, key, std::vector<std::uint8_t>(value.begin(), value.end()),
                                                     store_handles::MetadataValueType::Text));
  return block;
}

// Lists the keys in stored order. Entries start after 8 leading bytes; each has a 12-byte head,
// whose first two 32-bit numbers are the key and value lengths, then the key and the value. For
// "build" with value "7" the step is 12 + 5 + 1 = 18, so an entry at 8 is followed by one at 26.
// The blob must be well formed, as the lengths are taken at their word.
std::vector<std::string> keys_of(std::span<const std::uint8_t> blob) {
  std::vector<std::string> out;
  for (std::size_t at = 8; at + 12 <= blob.size();) {
    base::ByteReader head(blob.subspan(at, 12));
    const std::uint32_t key_length = head.u32();
    const std::uint32_t value_length = head.u32();
    out.emplace_back(reinterpret_cast<const char*>(blob.data() + at + 12), key_length);
    at += 12 + key_length + value_length;
  }
  return out;
}

TEST(MergeMetadataFilter, NeverInheritedKeysAndUnselectedKeysAreDropped) {
  // Of these twelve entries only p4-changelist and build can be inherited. The last key is not
  // valid UTF-8 and is dropped even when all keys are selected.
  const auto blob = metadata_of({{"message", "m"},
                                 {"p4-changelist", "42"},
                                 {"timestamp", "t"},
                                 {"branch", "b"},
                                 {"committed-by", "c"},
                                 {"merged-by", "m"},
                                 {"cherry-picked-from", "x"},
                                 {"reverted-from", "x"},
                                 {"restored-from", "x"},
                                 {"fast-forward-merge", "x"},
                                 {"build", "7"},
                                 {"\xff\xfe", "not a key"}});
  struct Case {
    const char* name;
    InheritSelection selection;
    // Keys are expected in the order of the source blob, not of the request: asking for "build"
    // and "*" still gives p4-changelist first.
    std::vector<std::string> kept;
  };
  // The third case names message outright and still loses it, so the never-inherited keys win over
  // an explicit request.
  const Case cases[] = {
      {"all keys", InheritSelection::from_request({"*"}), {"p4-changelist", "build"}},
      {"all keys whatever else is listed", InheritSelection::from_request({"build", "*"}), {"p4-changelist", "build"}},
      {"a list", InheritSelection::from_request({"p4-changelist", "message"}), {"p4-changelist"}},
      {"a list naming nothing present", InheritSelection::from_request({"other"}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = filter_inherited_metadata(blob, c.selection);
    // A result is present whenever something was dropped, even if no entry is left, as in the last
    // case. No result means the source blob can be used unchanged, so the two must not be
    // confused.
    ASSERT_TRUE(kept) << "entries were dropped: a new blob";
    EXPECT_EQ(keys_of(*kept), c.kept);
  }
  // Nothing dropped: the source's blob is shared as it is.
  EXPECT_FALSE(filter_inherited_metadata(metadata_of({{"p4-changelist", "42"}, {"build", "7"}}),
                                         InheritSelection::from_request({"*"})));
}

// Being skipped is not an error: the copy succeeds for all four paths, and only the log tells the
// skipped ones apart.
TEST_F(MergeApplicationReports, FileMetadataIsCopiedOnlyWhereBothStatesHoldThePath) {
  const Hash32 source_id = commit(files({{"both.txt", "s"}, {"source_only.txt", "s"}}));
  const Hash32 staged_id = commit(files({{"both.txt", "t"}, {"staged_only.txt", "t"}}));
  auto source = call.run(state::open_state_header(*repo->access, source_id)).value();
  auto staged = call.run(state::open_state_header(*repo->access, staged_id)).value();
  vossel::testing::LogCapture log(base::kLogInfo, kMergeLogTarget);
  for (const char* path : {"", "staged_only.txt", "source_only.txt", "both.txt"})
    ASSERT_TRUE(call.run(copy_node_metadata_to_staged(*repo->access, *source, *staged, path))) << path;
  // The root is never copied; a path on one side only is skipped.
  const std::vector<std::string> expected{
      "2 Merge metadata skipped due to missing 'source' node for ",
      "2 Merge metadata skipped due to missing 'source' node for staged_only.txt",
      "2 Merge metadata skipped due to missing 'staged' node for source_only.txt"};
  // The whole log is compared, so both.txt must have added no line of its own.
  EXPECT_EQ(log.texts(), expected);
}

TEST_F(MergeApplicationReports, TwoCopiesIntoOneStagedBlockRegisterItOnceAndCountTwice) {
  const Hash32 source_id = commit(files({{"x.txt", "s"}, {"y.txt", "s"}}));
  const Hash32 staged_id = commit(files({{"x.txt", "t"}, {"y.txt", "t"}}));
  auto source = call.run(state::open_state_header(*repo->access, source_id)).value();
  auto staged = call.run(state::open_state_header(*repo->access, staged_id)).value();
  // The source's files carry metadata addresses of their own.
  std::map<std::string, Hash32> wanted;
  // Gives each source file an address of its own, starting with 'x' or 'y', so that a copy into
  // the wrong slot shows up at the end.
  for (const char* path : {"x.txt", "y.txt"}) {
    const state::NodeId node =
        call.run(state::find_node_by_path(*source, *repo->access, path, state::LinkOpener{})).value().node;
    auto block = call.run(state::get_file_metadata_block(*source, *repo->access, state::block_index_of(node))).value();
    state::NodeFileMetadata record;
    record.metadata[0] = static_cast<std::uint8_t>(path[0]);
    record.metadata[31] = 0x5a;
    {
      // The record and the dirty mark change together under the block's lock, which is released at
      // the end of this scope, before the block is queued.
      std::unique_lock lock(block->lock);
      block->image.set_record(state::slot_of(node), record);
      block->dirty = true;
    }
    state::queue_dirty_file_metadata_block(*source, block, state::block_index_of(node));
    wanted[path] = record.metadata;
  }
  const Hash32 stored_source = call.run(state::store_state(*source, *repo->access)).value();
  // Reopening from the stored id makes the copy read addresses that went through storage, not the
  // blocks edited above.
  source = call.run(state::open_state_header(*repo->access, stored_source)).value();
  const state::NodeId x = call.run(state::find_node_by_path(*staged, *repo->access, "x.txt", state::LinkOpener{})).value().node;
  const state::NodeId y = call.run(state::find_node_by_path(*staged, *repo->access, "y.txt", state::LinkOpener{})).value().node;
  // The counts below hold only if both files live in one metadata block; in two blocks there would
  // be two registrations.
  ASSERT_EQ(state::block_index_of(x), state::block_index_of(y));
  auto block = call.run(state::get_file_metadata_block(*staged, *repo->access, state::block_index_of(x))).value();
  // Both baselines are taken before the copies, so the checks do not depend on what opening the
  // state or fetching the block did.
  const std::uint64_t counted = block->change_counter;
  const std::size_t registered = staged->table.dirty_metadata.size();

  for (const char* path : {"x.txt", "y.txt"})
    ASSERT_TRUE(call.run(copy_node_metadata_to_staged(*repo->access, *source, *staged, path))) << path;
  // Each copy counts as a change, but the second finds the block already registered and adds no
  // second entry to the dirty list.
  EXPECT_EQ(block->change_counter, counted + 2);
  EXPECT_EQ(staged->table.dirty_metadata.size(), registered + 1);
  EXPECT_EQ(block->image.record(state::slot_of(x)).metadata, wanted["x.txt"]);
  EXPECT_EQ(block->image.record(state::slot_of(y)).metadata, wanted["y.txt"]);
}

TEST_F(MergeApplicationReports, ACopyOfAnAddressTheStagedNodeAlreadyHoldsStillCountsAsAChange) {
  // Neither side's files carry metadata: the copied address equals the
  // staged one.
  const Hash32 source_id = commit(files({{"x.txt", "s"}}));
  const Hash32 staged_id = commit(files({{"x.txt", "t"}}));
  auto source = call.run(state::open_state_header(*repo->access, source_id)).value();
  auto staged = call.run(state::open_state_header(*repo->access, staged_id)).value();
  const state::NodeId x = call.run(state::find_node_by_path(*staged, *repo->access, "x.txt", state::LinkOpener{})).value().node;
  auto block = call.run(state::get_file_metadata_block(*staged, *repo->access, state::block_index_of(x))).value();
  const std::uint64_t counted = block->change_counter;
  const std::size_t registered = staged->table.dirty_metadata.size();
  // Kept to show that the copy leaves the address as it was, so the counter and registration below
  // cannot come from a new value.
  const auto before = block->image.record(state::slot_of(x)).metadata;

  ASSERT_TRUE(call.run(copy_node_metadata_to_staged(*repo->access, *source, *staged, "x.txt")));
  EXPECT_EQ(block->image.record(state::slot_of(x)).metadata, before);
  // The copy does not compare addresses first: writing an equal one still raises the counter,
  // marks the block dirty and registers it.
  EXPECT_EQ(block->change_counter, counted + 1);
  EXPECT_TRUE(block->dirty);
  EXPECT_EQ(staged->table.dirty_metadata.size(), registered + 1);
}

}  // namespace vossel::merge_start::application_reports_test
