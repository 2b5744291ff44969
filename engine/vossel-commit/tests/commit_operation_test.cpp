/*
 * Runs whole commits against repository instances on disk and compares the branch head, the
 * current anchor and the staged anchor from before and after. A typical test builds a parent with
 * first_revision(), puts changes over it with stage(), runs commit() through the `steps` of the
 * fixture, and reads the result back with records() and header_of(). Each of these helpers opens
 * the repository again, so a test sees what reached the stores and not what one call held in
 * memory. Failures are brought in through `during_pipeline`, `session`, replaced steps, or a store
 * or provider swapped on the opened repository. Smaller tests check the metadata block, pacing,
 * statistics and the merge carry directly.
 */
#include "vossel/commit/commit_operation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "commit_fixture.hpp"
#include "state_test_support.hpp"
#include "vossel/commit/commit_log.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/merge/merge_services.hpp"
#include "vossel/repository/file_probe.hpp"
#include "vossel/state/revision_parents.hpp"
#include "vossel/storage/call_statistics.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/store_handles/metadata_entries.hpp"
#include "vossel/store_handles/metadata_values.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/log_capture.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit::fixture {
namespace {

// Reading call.events() also takes the events out. Tests that count commits therefore read and
// drop the events of their setup first; otherwise the commit inside first_revision() would be
// counted as well.
std::vector<storage::RevisionCommittedEvent> committed_events(state::test::CallContext& call) {
  std::vector<storage::RevisionCommittedEvent> out;
  for (const auto& e : call.events())
    if (auto p = e.payload_as<storage::RevisionCommittedEvent>()) out.push_back(*p);
  return out;
}

TEST_F(CommitFixture, CommitsNumberRevisionsFromTheLargerParentAndMoveTheRecords) {
  const Hash32 first = first_revision();
  EXPECT_EQ(header_of(first).revision_number, 1u);
  EXPECT_EQ(header_of(first).base_state, Hash32{});
  (void)call.events();

  // Covers both ways through put_file(): d/b.txt is found and staged as a modification, while for
  // d/e/c.txt the folder d is found, and e and c.txt are attached as new nodes with c.txt staged
  // as an addition.
  stage(first, {{"d/b.txt", "beta two"}, {"d/e/c.txt", "gamma"}});
  auto second = commit();
  ASSERT_TRUE(second) << second.error().display();
  const state::StateHeader header = header_of(*second);
  EXPECT_EQ(header.revision_number, 2u);
  EXPECT_EQ(header.base_state, first);

  const Records r = records();
  EXPECT_EQ(r.current, *second);
  EXPECT_EQ(r.head, *second);
  EXPECT_FALSE(r.staged) << "nothing stays staged";

  const auto events = committed_events(call);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].repository, kIds.repository);
  EXPECT_EQ(events[0].branch, kBranch);
  EXPECT_EQ(events[0].revision, *second);
  EXPECT_EQ(events[0].revision_number, 2u);
  EXPECT_EQ(events[0].parent, first);
  // A commit with a single parent reports the zero hash as its other parent.
  EXPECT_EQ(events[0].other_parent, Hash32{});
}

// What each situation gives without and with the force switch.
TEST_F(CommitFixture, EdgeCasesWithAndWithoutForce) {
  enum class Situation { NothingStaged, IdenticalTree, BranchAdvanced, StaleStagedState };
  struct Case {
    const char* name;
    Situation situation;
    bool force;
    const char* error;  // kind name or text in the display; null: success
  };
  const Case cases[] = {
      {"nothing staged", Situation::NothingStaged, false, "NothingStaged"},
      {"nothing staged, forced", Situation::NothingStaged, true, nullptr},
      {"identical tree", Situation::IdenticalTree, false, "NothingStaged"},
      {"identical tree, forced", Situation::IdenticalTree, true, nullptr},
      {"branch advanced", Situation::BranchAdvanced, false, "BranchAdvanced"},
      {"branch advanced, forced", Situation::BranchAdvanced, true, nullptr},
      {"stale staged state", Situation::StaleStagedState, false, kStaleParent},
      {"stale staged state, forced", Situation::StaleStagedState, true, nullptr},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own instance folder, because the cases move heads and anchors, and a
    // later case must start again from one plain first revision.
    open_instance(dir / ("case" + std::to_string(index++)));
    const Hash32 first = first_revision();
    // The revision the current anchor names when the tested commit starts, and so the expected
    // parent of its result. Only the stale case moves it on, to the second revision.
    Hash32 current = first;
    Hash32 other{};
    switch (c.situation) {
      case Situation::NothingStaged:
        break;
      case Situation::IdenticalTree:
        // An empty file map still stores a state over `first` and sets the staged anchor.
        // Something is staged, then, but its tree equals the current one, which differs from
        // having no staged anchor at all.
        stage(first, {});
        break;
      case Situation::BranchAdvanced:
        stage(first, {{"a.txt", "alpha two"}});
        other = first;
        // Flipping one byte gives a hash that differs from `first`. Only the branch head is set to
        // it: the current anchor stays on `first`, as if another instance had moved the branch. No
        // state is stored under this hash here, and the forced commit still succeeds.
        other[0] ^= 0xFF;
        set_head(other);
        break;
      case Situation::StaleStagedState: {
        stage(first, {{"a.txt", "alpha two"}});
        auto second = commit();
        ASSERT_TRUE(second) << second.error().display();
        current = *second;
        // The staged state names `first` as its base while the current anchor is already on the
        // second revision. Forced, the commit takes the current revision as its parent instead, so
        // its number is 3 and not 2.
        stage(first, {{"d/b.txt", "made on the first revision"}});
        break;
      }
    }
    const Records before = records();
    // Capture begins after the setup, so lines logged by the commits that prepared the case cannot
    // change the counts below.
    vossel::testing::LogCapture log(base::kLogInfo);
    auto result = commit({.force = c.force});
    const Records after = records();
    // An identical tree is said once at information level, forced or not.
    const auto info_lines = [&](std::string_view text) {
      return std::ranges::count_if(log.lines(), [&](const vossel::testing::LogLine& l) {
        return l.level == base::kLogInfo && l.message.find(text) != std::string::npos;
      });
    };
    const bool identical = c.situation == Situation::IdenticalTree;
    // The conditional operator binds more loosely than &&, so this expects one line when the tree
    // is identical and force is off, and zero in the other cases. The next check is its forced
    // counterpart.
    EXPECT_EQ(info_lines("is identical to current tree"), identical && !c.force ? 1 : 0);
    EXPECT_EQ(info_lines("Force commit of identical merkle tree"), identical && c.force ? 1 : 0);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().debug().find(c.error), std::string::npos) << result.error().debug();
      EXPECT_EQ(after.current, before.current);
      EXPECT_EQ(after.head, before.head);
      EXPECT_EQ(after.staged, before.staged);
      continue;
    }
    ASSERT_TRUE(result) << result.error().display();
    // A forced commit with nothing staged hands back the current revision. It has to leave the
    // loop body here, since the checks below expect a child of `current`, and `current` is not its
    // own parent.
    if (c.situation == Situation::NothingStaged) {
      EXPECT_EQ(*result, current) << "no new revision";
      continue;
    }
    const state::StateHeader header = header_of(*result);
    EXPECT_EQ(header.base_state, current);
    EXPECT_EQ(header.revision_number, header_of(current).revision_number + 1);
    EXPECT_EQ(after.head, *result);
    EXPECT_EQ(after.current, *result);
  }
}

// Only the anchors are read before the refusals; a state that cannot be
// opened is named by its revision after them.
TEST_F(CommitFixture, AnUnreadableStateIsReportedAfterTheRefusalsWithItsRevision) {
  // No state is stored under this hash, so an anchor that names it can be read while opening the
  // state behind it fails.
  const Hash32 missing{0xDE, 0xAD, 0x57};
  struct Case {
    const char* name;
    bool current_missing, staged_missing, stage_change, force;
    const char* error;  // null: the revision state named `missing`
  };
  // The last case needs both a staged change and force. The staged state is based on `first` but
  // the current anchor says `missing`, a mismatch that is refused without force; only a forced
  // commit gets as far as opening the current state. In the middle case the refusal comes first,
  // so the missing state is never reported.
  const Case cases[] = {
      {"staged state missing", false, true, false, false, nullptr},
      {"current state missing, nothing staged", true, false, false, false, "NothingStaged"},
      {"current state missing, forced", true, false, true, true, nullptr},
  };
  const std::string named = "Failed to deserialize revision state " + error_set::to_lower_hex(missing.data(), missing.size());
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_instance(dir / ("unreadable" + std::to_string(index++)));
    const Hash32 first = first_revision();
    if (c.stage_change) stage(first, {{"a.txt", "alpha two"}});
    ASSERT_TRUE(with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      if (c.current_missing && !co_await repository::store_current_anchor(*repo, missing)) co_return false;
      if (c.staged_missing && !co_await repository::store_staged_anchor(*repo, missing)) co_return false;
      co_return true;
    }));
    const Records before = records();
    auto result = commit({.force = c.force});
    ASSERT_FALSE(result);
    const std::string debug = result.error().debug();
    EXPECT_NE(debug.find(c.error ? c.error : named.c_str()), std::string::npos) << debug;
    // The anchor itself was read without trouble and only the state it names is absent, so the
    // message must not put the failure on the anchor.
    EXPECT_EQ(debug.find("Failed to deserialize current revision anchor"), std::string::npos) << debug;
    const Records after = records();
    EXPECT_EQ(after.head, before.head);
    EXPECT_EQ(after.staged, before.staged);
  }
}

TEST_F(CommitFixture, MergeOfDivergentHistoryTakesTheNumberAfterTheLargerParent) {
  const Hash32 first = first_revision();
  stage(first, {{"a.txt", "alpha two"}});
  auto second = commit();
  ASSERT_TRUE(second) << second.error().display();
  // The comma operator stages on the second revision first and then commits, so the third revision
  // is a child of the second.
  auto third = (stage(*second, {{"a.txt", "alpha three"}}), commit());
  ASSERT_TRUE(third) << third.error().display();
  // Changes made on the first revision, merged with the current (third) one.
  const Hash32 merged = stage(first, {{"d/b.txt", "merged"}});
  // Turns the staged state into a merge by adding the third revision as its second parent. Storing
  // the changed state gives a new hash, so the staged anchor has to be pointed at it again;
  // otherwise the commit would still see the state with one parent.
  ASSERT_TRUE(with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    auto s = co_await state::open_state_header(*repo->access, merged);
    if (!s) co_return false;
    state::set_second_state_address(**s, *third);
    auto stored = co_await state::store_state(**s, *repo->access);
    co_return stored && co_await repository::store_staged_anchor(*repo, *stored);
  }));
  vossel::testing::LogCapture log(base::kLogInfo, kCommitLogTarget);
  // No force is needed although the staged base is `first` and the current revision is the third:
  // the second parent is the current revision, so the staged state does not count as stale. The
  // parents keep their places, and the number is the larger of 1 and 3, plus one.
  auto result = commit();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(log.contains("Merge of divergent branch history, other parent is current revision"));
  const state::StateHeader header = header_of(*result);
  EXPECT_EQ(header.base_state, first);
  EXPECT_EQ(header.second_state, *third);
  EXPECT_EQ(header.revision_number, 4u) << "one more than the larger parent's (3)";
  EXPECT_EQ(records().head, *result);
}

TEST_F(CommitFixture, AnotherInstanceAdvancingTheBranchDuringTheCommitRefusesTheSwap) {
  const Hash32 first = first_revision();
  stage(first, {{"a.txt", "alpha two"}});
  Hash32 other = first;
  other[5] ^= 0x5A;
  // The hook runs once the tree is finished and before the records move. The commit has by then
  // passed its early check of the branch, and only the swap of the head can notice the change.
  // `other` is captured by reference and must stay alive until the commit has returned.
  during_pipeline = [&](const repository::Repository& repo) -> asio::awaitable<void> {
    auto moved = co_await branch::store_branch_record(branch_handle_of(repo), branch::kBranchHeadRecord, kBranch, other);
    EXPECT_TRUE(moved);
  };
  const Records before = records();
  auto result = commit();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<error_set::BranchAdvanced>()) << result.error().debug();
  EXPECT_NE(result.error().debug().find("Failed to store current branch latest"), std::string::npos);
  const Records after = records();
  // The comparison is with `other` and not with `before.head`, since the head did move during the
  // commit, though not by its doing. Both anchors must stay put so that the staged change can be
  // committed later.
  EXPECT_EQ(after.head, other) << "the other writer's head stands";
  EXPECT_EQ(after.current, before.current);
  EXPECT_EQ(after.staged, before.staged);
}

// A same-size save after the commit read a file, in the clock tick of the
// time read for it, keeps that time. Once the tick is over, a record of the
// time would pass the saved bytes as the committed ones, and the next commit
// would leave them out.
TEST_F(CommitFixture, ASaveInTheTickOfTheCommitsReadIsNotTrustedByTime) {
  const Hash32 first = first_revision();
  stage(first, {{"a.txt", "alpha two"}});
  // Both texts are nine bytes long and the save keeps the file time, so neither size nor time can
  // tell the saved bytes from the committed ones.
  const std::uint64_t tick = save_after_the_read(work / "a.txt", "ALPHA TWO");
  auto result = commit();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), "ALPHA TWO");
  const auto recorded = with_repository<std::optional<std::uint64_t>>(
      [](repository::SharedRepository repo) -> asio::awaitable<std::optional<std::uint64_t>> {
        co_return co_await state::load_modified_time_record(repository::modified_time_repository_of(*repo),
                                                            state::PathValue::from_display("a.txt"));
      });
  // Passes when no time was recorded and also when a different one was. What must not happen is a
  // record equal to the tick, because the saved file carries that same time.
  EXPECT_NE(recorded, std::optional<std::uint64_t>(tick));
}

TEST_F(CommitFixture, DryRunStoresTheRevisionAndChangesNoRecord) {
  const Hash32 first = first_revision();
  stage(first, {{"a.txt", "alpha two"}});
  const Records before = records();
  (void)call.events();
  auto result = commit({.dry_run = true});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_NE(*result, first);
  EXPECT_EQ(header_of(*result).revision_number, 2u) << "the revision exists";
  const Records after = records();
  EXPECT_EQ(after.current, before.current);
  EXPECT_EQ(after.head, before.head);
  EXPECT_EQ(after.staged, before.staged);
  // The committed event is sent on a dry run too, although neither the head nor an anchor moved.
  // The event alone does not show that the branch now points at the revision.
  EXPECT_EQ(committed_events(call).size(), 1u);
}

TEST_F(CommitFixture, FailedBackgroundWriteFailsTheCommitAfterTheStateWasStored) {
  const Hash32 first = first_revision();
  stage(first, {{"a.txt", "alpha two"}});
  // The upload is accepted; storing the uploaded fragment locally, in the
  // background, fails.
  session = std::make_shared<write::test::FakeSession>();
  // Set only after first_revision(), whose commit ran without a session and so made no upload.
  // finish_tree() hands this text to a new forwarding store on each run, so changing it affects
  // the next commit.
  failing_local_store = "disk refused put ";
  const Records before = records();
  auto result = commit();
  ASSERT_FALSE(result);
  // The write inside the pipeline was accepted, so its own result reports nothing. The failure
  // reaches the commit through the tracker that finish_tree() passed along, and it must stop the
  // commit before the head or an anchor moves.
  EXPECT_NE(result.error().debug().find(kBackgroundUploadFailed), std::string::npos) << result.error().debug();
  EXPECT_NE(result.error().display().find("disk refused put"), std::string::npos) << result.error().display();
  EXPECT_GE(session->puts.load(), 1);
  const Records after = records();
  EXPECT_EQ(after.head, before.head);
  EXPECT_EQ(after.current, before.current);
  EXPECT_EQ(after.staged, before.staged);

  // The failed commit left the staged anchor in place, so the same change is committed again
  // without another stage(). The session stays set, which means the retry uploads as well and only
  // the local store behaves differently.
  failing_local_store.clear();
  auto retried = commit();
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(records().head, *retried);
}

// A recording wrapper of the mutable store: every write, in order.
class RecordingStore final : public mutable_store::MutableStorage {
 public:
  explicit RecordingStore(std::shared_ptr<mutable_store::MutableStorage> inner) : inner_(std::move(inner)) {}
  // Keys in the order in which the writes were asked for. Read it only after the recorded call has
  // returned, since the lock is private and readers do not take it.
  std::vector<mutable_store::Key32> writes;

  mutable_store::MutableFuture<std::optional<store_lock::StoreLockGuard>> hold_lock() override {
    return inner_->hold_lock();
  }
  std::optional<store_lock::StoreLockGuard> join_held_lock() override { return inner_->join_held_lock(); }
  mutable_store::MutableFuture<mutable_store::Value32> get(mutable_store::Partition16 p, mutable_store::Key32 k,
                                                           std::uint32_t kind) override {
    return inner_->get(p, k, kind);
  }
  mutable_store::MutableFuture<void> store(mutable_store::Partition16 p, mutable_store::Key32 k,
                                           mutable_store::Value32 v, std::uint32_t kind) override {
    // Recorded before the call is passed on, so the list shows attempts: a write that then fails
    // is in it too.
    record(k);
    return inner_->store(p, k, v, kind);
  }
  mutable_store::MutableFuture<mutable_store::Value32> compare_and_swap(mutable_store::Partition16 p,
                                                                        mutable_store::Key32 k,
                                                                        mutable_store::Value32 e,
                                                                        mutable_store::Value32 d,
                                                                        std::uint32_t kind) override {
    // A swap counts as a write whether or not the expected value matches. Swaps and plain stores
    // share one list, which makes their order relative to each other visible.
    record(k);
    return inner_->compare_and_swap(p, k, e, d, kind);
  }
  mutable_store::MutableFuture<mutable_store::MutableListStream> list(mutable_store::Partition16 p,
                                                                      std::uint32_t kind) override {
    return inner_->list(p, kind);
  }
  mutable_store::MutableFuture<void> flush(bool durable, bool in_place) override {
    return inner_->flush(durable, in_place);
  }

 private:
  void record(const mutable_store::Key32& key) {
    // Writes may come from several threads; the lock keeps the vector whole and gives them one
    // order.
    std::lock_guard guard(lock_);
    writes.push_back(key);
  }
  std::mutex lock_;
  std::shared_ptr<mutable_store::MutableStorage> inner_;
};

TEST_F(CommitFixture, WritesTheMutableRecordsInCommitOrder) {
  const Hash32 first = first_revision();
  // Synchronised to the current revision, and a merge carry left behind.
  stage(first, {{"a.txt", "alpha two"}}, first);
  // The carry is stored before the recording store is put in place, so this write is missing from
  // the list. The "merge-carry" entry expected at its end is the commit clearing the key.
  ASSERT_TRUE(with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    merge::MergeCarry carry{first, Hash32{}, {"a.txt"}};
    co_return (co_await merge::store_merge_carry(*repo, carry)).has_value();
  }));
  std::shared_ptr<RecordingStore> recording;
  auto result = with_repository<CommitOutcome<Hash32>>(
      [&](repository::SharedRepository repo) -> asio::awaitable<CommitOutcome<Hash32>> {
        // The wrapper has to be in place before the commit starts. The staged anchor store is
        // given its mutable store when it is constructed, so it is built again over the wrapper;
        // swapping the record's store alone would not route its writes through the recorder.
        recording = std::make_shared<RecordingStore>(repo->record->stores.mutable_store);
        repo->record->stores.mutable_store = recording;
        repo->staged_anchor = std::make_shared<state::MutableStagedAnchorStore>(recording, kIds.repository, kIds.instance);
        CommitRequest request;
        request.message = "ordered";
        co_return co_await run_commit_in_filesystem_operation(repo, request, steps);
      });
  ASSERT_TRUE(result) << result.error().display();

  // Maps the derived keys back to readable names, so that a wrong order shows up as record names
  // in the failure message. A key that is not in the map becomes "other".
  std::map<mutable_store::Key32, std::string> names;
  for (const char* record : {"branch-head", "branch-head-status", "branch-head-history", "branch-last-sync"})
    names[branch::derive_branch_record_key(record, kIds.repository, kBranch).hash] = record;
  for (const char* record : {"anchor-current", "anchor-staged"})
    names[state::instance_record_key(record, kIds.instance)] = record;
  names[merge::merge_carry_key()] = "merge-carry";
  std::vector<std::string> written;
  for (const auto& key : recording->writes) written.push_back(names.contains(key) ? names[key] : "other");
  // "other": the modified-time record of the file the commit read.
  const std::vector<std::string> expected{"branch-head",    "branch-head-status", "branch-head-history",
                                          "anchor-current", "branch-last-sync",   "anchor-staged",
                                          "other",          "merge-carry"};
  // Compares the whole list, so an added, dropped or moved write fails the test. The head goes
  // first because its swap can still be refused by another writer, and then nothing else may have
  // changed. The staged anchor is written after the current anchor, and the leftover carry is
  // cleared last.
  EXPECT_EQ(written, expected);
  auto carry = with_repository<bool>([](repository::SharedRepository repo) -> asio::awaitable<bool> {
    auto loaded = co_await merge::load_merge_carry(*repo);
    // True means that no carry was found, so `carry` holds the absence of one.
    co_return !loaded.has_value();
  });
  EXPECT_TRUE(carry) << "the carry (of other parents) was discarded and its key cleared";
}

TEST_F(CommitFixture, ACommitWithoutANewRevisionStillClearsALeftoverMergeCarry) {
  struct Case {
    const char* name;
    bool dry_run;
    bool carry_left;
  };
  const Case cases[] = {{"forced, nothing staged", false, false}, {"forced, nothing staged, dry run", true, true}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_instance(dir / ("carry" + std::to_string(index++)));
    const Hash32 first = first_revision();
    // Stored after first_revision(), because a commit that is not a dry run clears a carry and the
    // one made there would have removed it.
    ASSERT_TRUE(with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      merge::MergeCarry carry{first, Hash32{}, {"a.txt"}};
      co_return (co_await merge::store_merge_carry(*repo, carry)).has_value();
    }));
    auto result = commit({.force = true, .dry_run = c.dry_run});
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, first) << "no new revision";
    const bool left = with_repository<bool>([](repository::SharedRepository repo) -> asio::awaitable<bool> {
      co_return (co_await merge::load_merge_carry(*repo)).has_value();
    });
    EXPECT_EQ(left, c.carry_left);
  }
}

TEST_F(CommitFixture, ChangesMarkedButNotStagedAreMarkedAgainOnTheNextStagedState) {
  const Hash32 first = first_revision();
  const Hash32 staged = stage(first, {{"a.txt", "alpha two"}});
  // d/b.txt is edited on disk and only marked dirty.
  vossel::testing::write_file(work / "d" / "b.txt", "edited on disk");
  // Stores a further state over `staged` that keeps the staged a.txt and adds a dirty mark on
  // d/b.txt, then moves the staged anchor to it. `staged` is the older hash from here on.
  ASSERT_TRUE(mark_dirty_only(staged, "d/b.txt"));
  // SetUp() assigns only the pipeline. The default steps bring in the real marking of dirty
  // changes, and the fixture's pipeline is passed on to them.
  steps = default_commit_steps(steps.pipeline);
  auto result = commit();
  ASSERT_TRUE(result) << result.error().display();
  const Records r = records();
  EXPECT_EQ(r.current, *result);
  ASSERT_TRUE(r.staged) << "the dirty change lives on in a staged state";
  // Every failure inside gives 0, which has no dirty bit, so an unreadable state or a missing node
  // fails the first flag check below and is not mistaken for an unstaged file.
  auto flags = with_repository<std::uint16_t>([&](repository::SharedRepository repo) -> asio::awaitable<std::uint16_t> {
    auto s = co_await state::open_state_header(*repo->access, *r.staged);
    if (!s) co_return 0;
    EXPECT_EQ((*s)->header().base_state, *result) << "built on the new revision";
    auto found = co_await state::find_node_by_path(**s, *repo->access, "d/b.txt", {});
    if (!found) co_return 0;
    auto node = co_await state::read_state_node(**s, *repo->access, found->node);
    co_return node ? node->flags : 0;
  });
  EXPECT_EQ(flags & state::node_flags::Dirty, state::node_flags::Dirty);
  EXPECT_EQ(flags & state::node_flags::Staged, 0) << "marked, not staged";
}

TEST_F(CommitFixture, FailedRemarkingLeavesASuccessfulCommitAndOneErrorLine) {
  const Hash32 first = first_revision();
  const Hash32 staged = stage(first, {{"a.txt", "alpha two"}});
  // A working-copy change marked but not staged.
  ASSERT_TRUE(mark_dirty_only(staged, "d/b.txt"));
  int remarks = 0;
  // Stands in for the step that marks the dirty changes again. By then the new revision is already
  // the current one, so a failure here can only be logged; returning it would report a commit that
  // did happen as failed.
  steps.remark_dirty = [&](const DirtyRemark& remark) -> asio::awaitable<CommitOutcome<void>> {
    ++remarks;
    // The one dirty file may arrive as a mark or as a path, so the test checks the sum and does
    // not depend on which of the two is used.
    EXPECT_EQ(remark.marks.size() + remark.paths.size(), 1u);
    co_return std::unexpected(CommitError::internal("marks refused"));
  };
  vossel::testing::LogCapture log(base::kLogError);
  auto result = commit();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(remarks, 1);
  EXPECT_EQ(log.count("but marking its dirty changes again failed"), 1u);
  EXPECT_EQ(records().current, *result);
}

TEST_F(CommitFixture, AutomaticMergeCommitCarriesTheMergeMessageOnTheBranch) {
  const Hash32 first = first_revision();
  stage(first, {{"d/b.txt", "merged without conflicts"}});
  auto result = with_repository<CommitOutcome<Hash32>>(
      [&](repository::SharedRepository repo) -> asio::awaitable<CommitOutcome<Hash32>> {
        co_return co_await auto_commit_merge(repo, "Merge feature", {}, "", steps);
      });
  ASSERT_TRUE(result) << result.error().display();
  // Gives back a text that names the step that failed. The ASSERT macros contain a plain `return`,
  // which a coroutine does not allow, so the one comparison below does the checking and also shows
  // where reading stopped.
  auto metadata = with_repository<std::string>([&](repository::SharedRepository repo) -> asio::awaitable<std::string> {
    auto s = co_await state::open_state_header(*repo->access, *result);
    if (!s) co_return "unreadable";
    auto blob = co_await state::poll_read_immutable_data(*repo->access, state::read_state_header_digest(**s), 1 << 20);
    if (!blob) co_return "no metadata";
    auto message = store_handles::read_metadata_text(*blob, "message");
    auto on = store_handles::read_metadata_id16(*blob, "branch");
    if (!message || !on) co_return "entries missing";
    co_return std::string(*message) + (*on == kBranch ? " on the branch" : " elsewhere");
  });
  EXPECT_EQ(metadata, "Merge feature on the branch");
  EXPECT_EQ(records().head, *result);
}

// The staged state's metadata is checked whole before the commit's entries
// go after it; an intact one keeps its entries in front of them.
TEST(CommitMetadataBlock, StagedMetadataIsValidatedBeforeEntriesAreAdded) {
  vossel::testing::TempDir dir;
  branch::RepositoryHandle handle;
  handle.access = state::local_store_access(state::test::open_store(dir / "store"), state::test::kRepository);
  std::vector<std::uint8_t> intact;
  const std::vector<std::uint8_t> kept{'k', 'e', 'p', 't'};
  ASSERT_TRUE(store_handles::append_metadata_entry(intact, "origin", kept, store_handles::MetadataValueType::Text));
  // Appends to a copy of the intact block, so each damaged tail follows an entry that is good by
  // itself. A check that stopped after the first entry would let these blocks through.
  const auto with_tail = [&](std::initializer_list<std::uint8_t> tail) {
    std::vector<std::uint8_t> blob = intact;
    blob.insert(blob.end(), tail);
    return blob;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
    std::string error;  // empty: the commit's entries follow the stored ones
  };
  const std::vector<Case> cases = {
      {"intact", intact, ""},
      {"wrong magic", std::vector<std::uint8_t>{1, 2, 3, 4, 1, 0, 0, 0}, "bad metadata header"},
      {"torn entry head", with_tail({1, 0, 0, 0, 1}), "truncated metadata entry"},
      {"entry past the end", with_tail({1, 0, 0, 0, 9, 0, 0, 0, 6, 0, 0, 0, 'k', 'v'}),
       "metadata entry overruns the buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The block is stored as an immutable record and only its address goes into the header, so
    // build_commit_metadata() has to load it through the handle. The state itself is never stored.
    const auto address = vossel::testing::run_await(state::store_state_record(*handle.access, c.blob));
    ASSERT_TRUE(address);
    state::StateHeader header;
    header.revision_metadata = *address;
    const state::State staged(header, state::Hash32{}, false);
    CommitRequest request;
    request.message = "m";
    auto built = vossel::testing::run_await(build_commit_metadata(handle, kBranch, staged, request));
    if (c.error.empty()) {
      ASSERT_TRUE(built) << built.error().display();
      EXPECT_EQ(*store_handles::read_metadata_text(*built, "origin"), "kept");
      EXPECT_EQ(*store_handles::read_metadata_text(*built, "message"), "m");
      continue;
    }
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().display(), "Failed to deserialize metadata: " + c.error);
  }
}

TEST(CommitPacingTest, IntervalsAndDetail) {
  struct Case {
    std::uint32_t level, interval_ms;
    std::optional<std::chrono::milliseconds> interval;
    bool detailed;
  };
  using std::chrono::milliseconds;
  // Level 0 gives no pacing at all, whatever the interval. From level 1 on, an interval of 0
  // becomes 100 ms, 5 is raised to the lower bound of 10, and 10 and 250 stay as they are. Level 2
  // adds the detail.
  const Case cases[] = {{0, 250, std::nullopt, false},   {1, 0, milliseconds(100), false},
                        {1, 5, milliseconds(10), false}, {1, 10, milliseconds(10), false},
                        {1, 250, milliseconds(250), false}, {2, 0, milliseconds(100), true}};
  for (const Case& c : cases) {
    const auto pacing = commit_pacing_for(c.level, c.interval_ms);
    ASSERT_EQ(pacing.has_value(), c.interval.has_value()) << c.level << " " << c.interval_ms;
    if (!pacing) continue;
    EXPECT_EQ(pacing->interval, *c.interval) << c.interval_ms;
    EXPECT_EQ(pacing->detailed, c.detailed);
  }
}

TEST_F(CommitFixture, CallStatisticsFollowTheEventLevel) {
  using storage::CallCounter;
  struct Case {
    const char* name;
    std::uint32_t level;
    bool nothing_staged;
    std::size_t events;          // of kind 231
    std::uint64_t added, committed;  // counted by the statistics event
  } cases[] = {
      {"no progress reporting", 0, false, 0, 0, 0},
      {"progress", 1, false, 1, 2, 2},
      {"detailed progress", 2, false, 1, 2, 2},
      {"a refused commit still reports", 1, true, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_instance(dir / c.name);
    if (!c.nothing_staged) stage(Hash32{}, {{"a.txt", "alpha"}, {"d/b.txt", "beta"}});
    (void)call.events();
    // Raised only around the commit and put back before the next helper runs, so the calls that
    // open the instance and stage the files do not report statistics of their own.
    call.context->event_level = c.level;
    auto committed = commit();
    call.context->event_level = 0;
    // In the last case the new instance has no staged anchor, so the commit is refused, yet its
    // statistics event still arrives with zero counts.
    EXPECT_EQ(committed.has_value(), !c.nothing_staged);
    std::vector<storage::CallStatisticsEvent> reported;
    for (const auto& e : call.events())
      if (auto p = e.payload_as<storage::CallStatisticsEvent>(); p && e.kind == 231) reported.push_back(*p);
    ASSERT_EQ(reported.size(), c.events);
    if (reported.empty()) continue;
    const auto& counters = reported.front().counters;
    EXPECT_EQ(counters[static_cast<std::size_t>(CallCounter::FilesAdded)], c.added);
    EXPECT_EQ(counters[static_cast<std::size_t>(CallCounter::FilesCommitted)], c.committed);
    EXPECT_EQ(counters[static_cast<std::size_t>(CallCounter::FilesDeleted)], 0u);
  }
}

TEST(CallStatistics, DifferencesNeverGoBelowZero) {
  storage::CallStatisticsSnapshot before{}, after{};
  // Slot 0 falls from 5 to 3 and must give 0, not a negative or wrapped value. Slot 1 gives 4 - 1
  // = 3, and slot 33, which starts at zero, gives its full 7.
  before[0] = 5;
  after[0] = 3;  // went down: 0
  before[1] = 1;
  after[1] = 4;
  after[33] = 7;
  const auto difference = storage::statistics_difference(before, after);
  EXPECT_EQ(difference[0], 0u);
  EXPECT_EQ(difference[1], 3u);
  EXPECT_EQ(difference[33], 7u);
}

// A provider that keeps whole revisions itself (as a virtual file system does).
class WholeRevisionProvider final : public working_copy::OsFilesystemProvider {
 public:
  using OsFilesystemProvider::OsFilesystemProvider;
  // Changes this one answer only. Everything else comes from the operating system provider, so the
  // files are still read from the working tree.
  bool holds_whole_revisions() const override { return true; }
};

TEST_F(CommitFixture, LinkAndLayerRequestsByProvider) {
  const Hash32 first = first_revision();
  stage(first, {{"a.txt", "alpha two"}});
  struct Case {
    const char* name;
    bool whole_revisions;
    std::optional<std::string> link, layer;
    const char* error;  // in the debug form; null: a plain commit succeeds
  };
  // All cases share one instance and one staged change. The refused requests must leave that
  // change staged, because the plain commit at the end needs it, so the successful case has to
  // stay last.
  const Case cases[] = {
      {"link, whole revisions", true, "lib", std::nullopt,
       "Unable to commit a link alone on a provider that holds whole revisions"},
      {"layer, whole revisions", true, std::nullopt, "art",
       "Unable to commit a layer on a provider that holds whole revisions"},
      {"link, native", false, "lib", std::nullopt, "NotSupported"},
      {"layer, native", false, std::nullopt, "art", "NotSupported"},
      {"plain, whole revisions", true, std::nullopt, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = with_repository<CommitOutcome<Hash32>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<CommitOutcome<Hash32>> {
          // The provider is replaced on the repository opened for this call. The native cases that
          // follow rely on the next opening to bring the ordinary provider back.
          if (c.whole_revisions)
            repo->record->provider = std::make_shared<WholeRevisionProvider>(repo->working_tree.string());
          CommitRequest request;
          request.message = c.name;
          request.link = c.link;
          request.layer = c.layer;
          co_return co_await run_commit_in_filesystem_operation(repo, request, steps);
        });
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().debug().find(c.error), std::string::npos) << result.error().debug();
    } else {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(records().head, *result);
    }
  }
}

// Every layer's status is told before a staged one is refused on a provider
// that holds whole revisions.
TEST_F(CommitFixture, EveryLayerIsToldBeforeAStagedLayerIsRefused) {
  const Hash32 first = first_revision();
  config::LayerConfig layers;
  for (const char* target : {"art", "sound"}) {
    config::Layer l;
    l.target_path = target;
    l.source_path = "src";
    l.repository = state::RepositoryId{0xA1};
    l.current = Hash32{0x01};
    // Only "art" has a staged revision, and it differs from the current one; the zero hash leaves
    // "sound" with nothing staged. "art" is listed first on purpose, so that a loop that refused
    // at once would never reach "sound".
    l.staged = target == std::string_view("art") ? Hash32{0x02} : Hash32{};
    layers.layers.push_back(l);
  }
  vossel::testing::LogCapture log(base::kLogInfo, kCommitLogTarget);
  auto result = with_repository<CommitOutcome<Hash32>>(
      [&](repository::SharedRepository repo) -> asio::awaitable<CommitOutcome<Hash32>> {
        // Written to the instance's layer file before the commit starts, since the commit takes
        // its layers from there. Nothing is staged in the repository itself, so the layer error
        // below also shows that layers are looked at before a commit is refused as empty.
        auto saved = co_await config::save_layer_config(config::layer_toml_path(repo->engine_folder), layers, {});
        EXPECT_TRUE(saved);
        repo->record->provider = std::make_shared<WholeRevisionProvider>(repo->working_tree.string());
        CommitRequest request;
        request.message = "layers";
        co_return co_await run_commit_in_filesystem_operation(repo, request, steps);
      });
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().debug().find("Unable to commit a layer on a provider that holds whole revisions"),
            std::string::npos)
      << result.error().debug();
  // Two lines for two layers: "sound" was reported although "art", ahead of it, is the one that
  // causes the refusal.
  EXPECT_EQ(log.count("Layer status: "), 2u);
  EXPECT_EQ(records().current, first);
}

TEST_F(CommitFixture, MergeCarryRoundTripsAndADamagedBlobCountsAsNone) {
  auto outcome = with_repository<std::string>([](repository::SharedRepository repo) -> asio::awaitable<std::string> {
    // A path with a space and an empty path are included so that the stored form has to keep the
    // exact boundaries between entries, not just split on blanks or drop empty ones.
    merge::MergeCarry carry{Hash32{1}, Hash32{2}, {"a.txt", "d/b c.txt", ""}};
    if (!co_await merge::store_merge_carry(*repo, carry)) co_return "store";
    auto loaded = co_await merge::load_merge_carry(*repo);
    if (!loaded) co_return "load";
    if (loaded->dirty_paths != carry.dirty_paths || loaded->second_parent != carry.second_parent)
      co_return "round trip";
    // A blob that is not a carry: the key names three stray bytes.
    const std::uint8_t stray[] = {1, 2, 3};
    // The three bytes are stored as a proper record, so the key leads to a blob that can be read
    // but not decoded. This tests damaged content and not a missing blob.
    auto address = co_await state::store_state_record(*repo->access, stray);
    mutable_store::Value32 value{};
    std::copy(address->begin(), address->end(), value.begin());
    (void)co_await repo->record->stores.mutable_store->store(
        repo->id(), merge::merge_carry_key(), value, 0);
    auto damaged = co_await merge::load_merge_carry(*repo);
    if (damaged) co_return "damaged blob";
    // Clearing must work while the key still names the damaged blob; otherwise a carry that cannot
    // be read could never be removed.
    if (!co_await merge::clear_merge_carry(*repo)) co_return "clear";
    co_return "ok";
  });
  EXPECT_EQ(outcome, "ok");
}

}  // namespace
}  // namespace vossel::commit::fixture
