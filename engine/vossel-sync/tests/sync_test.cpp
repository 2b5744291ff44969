// Synchronising a working copy: the target a sync chooses from the local and
// remote latest revisions, what it writes into the working copy and what it
// records.

#include "sync_fixture.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::sync::test {
namespace {

// From this tree to kSecond, "a.txt" changes, "dir/b.txt" stays the same, "gone.txt" goes away and
// "dir/new.txt" appears, so one move between them shows a write, a keep, a removal and an
// addition. kOther also starts from this tree but gives "a.txt" a text of its own, which makes it
// the diverging side. kThird is only the content of a merge result.
const Tree kFirst = files({{"a.txt", "one"}, {"dir/b.txt", "bee"}, {"gone.txt", "bye"}});
const Tree kSecond = files({{"a.txt", "two"}, {"dir/b.txt", "bee"}, {"dir/new.txt", "fresh"}});
const Tree kThird = files({{"a.txt", "three"}, {"dir/b.txt", "bee"}});
const Tree kOther = files({{"a.txt", "other"}, {"dir/b.txt", "bee"}});

// Local and Remote both end on the second revision and differ in which side the sync says it came
// from. Current means the working copy stays on the first revision, and Merge means the sync hands
// over to the merge instead of writing files itself.
enum class Want { Local, Remote, Current, NoRemote, Merge, Failure };

// The cases fill these fields by position and five of the flags stand side by side, so a field
// moved or inserted here silently changes the meaning of each case unless the list below follows.
struct ChoiceCase {
  const char* name;
  bool remote;                  // a remote is configured
  bool remote_has_second;       // the server's latest is the second revision (else the branch is unknown there)
  bool local_has_second;        // the local latest is the second revision (else the first)
  bool unsynchronised;          // "branch-head-status" holds a value
  // Takes precedence over local_has_second, which is not looked at when this is set.
  bool diverged;                // the local latest is a revision of its own beside the server's second
  bool force;
  // Empty means the server answers the branch query.
  std::optional<error_set::KindId> server_failure;
  Want want;
};

class TargetChoice : public SyncFixture, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(TargetChoice, RealizesAndRecordsTheChosenLatest) {
  const ChoiceCase& c = GetParam();
  const Hash32 first = commit(kFirst);
  const Hash32 second = commit(kSecond, first);
  // A sibling of the second revision: both have the first as parent, so neither line contains the
  // other.
  const Hash32 own = commit(kOther, first);
  check_out(c.diverged ? kOther : kFirst, c.diverged ? own : first);
  set_local_latest(c.diverged ? own : (c.local_has_second ? second : first));
  // The value is no revision made here; the case needs only that the record is present.
  if (c.unsynchronised) set_record(branch::kBranchHeadStatusRecord, kMain, Hash32{1});
  if (c.remote) {
    use_remote();
    // Done even when the server does not know the branch, so those cases differ from the others in
    // the branch entry alone.
    publish(second);
    if (c.remote_has_second) server->set_branch(kMain, second);
  }
  // Only two kinds are told apart: any kind but Disconnected is sent as NotAuthenticated. A case
  // with a third kind needs its own arm here, or the kind compared under Want::Failure will not
  // match.
  if (c.server_failure)
    server->fail_branch_get(c.server_failure == error_set::KindId::Disconnected
                                ? error_set::TransportError::make(error_set::Disconnected{})
                                : error_set::TransportError::make(error_set::NotAuthenticated{}));
  call.context->filter_bypass = c.force;
  // Taken before the sync, so the check at the end can compare with whatever the setup stored,
  // whichever revision that was.
  const auto before_head = read_record("branch-head", kMain);
  vossel::testing::LogCapture logs(base::kLogInfo, std::string(kSyncLogTarget));

  auto synced = sync();
  // The wants that write no target tree check their own outcome and return. Local, Remote and
  // Current leave the switch for the shared checks below.
  switch (c.want) {
    case Want::NoRemote:
      ASSERT_FALSE(synced);
      EXPECT_TRUE(synced.error().is<error_set::NoRemote>()) << synced.error().display();
      return;
    case Want::Failure:
      ASSERT_FALSE(synced);
      EXPECT_EQ(synced.error().kind(), *c.server_failure) << synced.error().display();
      EXPECT_TRUE(vossel::testing::has_context(synced.error(), "Remote branch query failed"))
          << synced.error().display();
      // The refused query ends the sync before a target is announced, so the working copy stays
      // where check_out put it and no target event is sent.
      EXPECT_EQ(anchor().revision, first);
      EXPECT_TRUE(events_of<SyncTargetEvent>(kSyncTargetEvent).empty());
      return;
    case Want::Merge:
      ASSERT_TRUE(synced) << synced.error().display();
      ASSERT_EQ(merges.size(), 1u);
      EXPECT_EQ(merges[0].current, own);
      EXPECT_EQ(merges[0].target, second);
      EXPECT_EQ(events_of<WorkingCopyMovedEvent>(kWorkingCopyMovedEvent).size(), 1u);
      // The fixture records the merge call and writes no files, so the tree from check_out must
      // still be there; any difference would come from the sync itself.
      EXPECT_EQ(disk(), realize::test::expected_image(kOther)) << "the merge alone writes the working copy";
      return;
    default:
      break;
  }
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_TRUE(merges.empty());
  // Current expects the first revision because the local latest is also the first in that case, so
  // going on from it moves nothing.
  const Hash32 target = c.want == Want::Current ? first : second;
  EXPECT_EQ(anchor().revision, target);
  EXPECT_EQ(disk(), realize::test::expected_image(c.want == Want::Current ? kFirst : kSecond));
  const auto events = events_of<SyncTargetEvent>(kSyncTargetEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->target, target);
  EXPECT_EQ(events[0]->target_not_from_remote, c.want != Want::Remote);
  EXPECT_EQ(events[0]->remote_contacted, c.remote);
  // Says whether the query was answered, not whether the branch exists.
  // UnknownOnServerTakesLocalLatest expects true for both flags, as the server did reply;
  // ServerDownGoesOnFromLocalLatest expects contacted true and known false.
  EXPECT_EQ(events[0]->remote_branch_known, c.remote && !c.server_failure);
  const std::string side = c.want == Want::Remote ? "remote" : "local";
  // The whole text is matched, with the revision's number before its id: 1 for the first revision,
  // 2 for the second, as in "Target revision is 2 -> ... (from remote)".
  EXPECT_EQ(logs.count("Target revision is " + std::to_string(c.want == Want::Current ? 1 : 2) + " -> " +
                       hex_of(target) + " (from " + side + ")"),
            1u);
  // Only a target taken from the server moves the branch head and notes a last sync. In
  // SynchronizedTakesRemoteLatest the head starts at the first revision and must end at the
  // second.
  if (c.want == Want::Remote) {
    EXPECT_EQ(read_record("branch-head", kMain), second);
    EXPECT_EQ(read_record(branch::kBranchLastSyncRecord, kMain), second);
  } else {
    EXPECT_EQ(read_record("branch-head", kMain), before_head) << "a local target leaves the branch records";
    EXPECT_FALSE(read_record(branch::kBranchLastSyncRecord, kMain));
  }
}

// Several cases are pairs that differ in one flag, so a failure points at that flag.
// DivergedMerges and DivergedForcedTakesRemote differ only in force: without it the sync asks for
// a merge, with it the working copy goes from its own revision straight to the server's second and
// no merge is called.
INSTANTIATE_TEST_SUITE_P(
    Sync, TargetChoice,
    ::testing::Values(
        ChoiceCase{"NoRemoteTakesLocalLatest", false, false, true, false, false, false, std::nullopt, Want::Local},
        ChoiceCase{"SynchronizedTakesRemoteLatest", true, true, false, false, false, false, std::nullopt, Want::Remote},
        ChoiceCase{"UnknownOnServerTakesLocalLatest", true, false, true, false, false, false, std::nullopt, Want::Local},
        ChoiceCase{"RemoteAheadTakesRemoteLatest", true, true, false, true, false, false, std::nullopt, Want::Remote},
        ChoiceCase{"LocalAheadKeepsLocalLatest", true, true, true, true, false, false, std::nullopt, Want::Local},
        ChoiceCase{"DivergedMerges", true, true, false, true, true, false, std::nullopt, Want::Merge},
        ChoiceCase{"DivergedForcedTakesRemote", true, true, false, true, true, true, std::nullopt, Want::Remote},
        ChoiceCase{"ServerDownGoesOnFromLocalLatest", true, true, false, false, false, false,
                   error_set::KindId::Disconnected, Want::Current},
        ChoiceCase{"LoginRefusedFails", true, true, false, false, false, false,
                   error_set::KindId::NotAuthenticated, Want::Failure}),
    [](const auto& info) { return std::string(info.param.name); });


// A server that cannot be reached leaves its latest unknown: the sync goes on
// from the local latest and says, in its log and in event 178, that the
// server did not answer; it never reads as "nothing to sync". Without a
// local latest there is nothing to go on from. A refused sign-in fails the
// sync and changes nothing.
struct TroubleCase {
  const char* name;
  bool connection_fails;  // else the branch query fails
  // Disconnected lets the sync go on from the local latest; the test treats any other kind as a
  // failure that must come back unchanged.
  error_set::KindId failure;
  bool has_local_latest;
};

class RemoteTrouble : public SyncFixture, public ::testing::WithParamInterface<TroubleCase> {};

TEST_P(RemoteTrouble, GoesOnFromTheLocalLatestAndSaysTheServerDidNotAnswer) {
  const TroubleCase& c = GetParam();
  const Hash32 first = commit(kFirst);
  const Hash32 second = commit(kSecond, first);
  check_out(kFirst, first);
  // The working copy is on the first revision and the local latest is the second, so going on from
  // the local latest shows as a real move on disk.
  if (c.has_local_latest) set_local_latest(second);
  set_record(branch::kBranchHeadStatusRecord, kMain, Hash32{1});
  use_remote();
  publish(second);
  // The server holds the same revision as the local latest, so the target's id cannot tell which
  // side it came from. The last sync record, the event's flags and the log lines have to show
  // that.
  server->set_branch(kMain, second);
  // Builds a fresh error on each call, because it serves both the replaced connection and the
  // branch query. It refers to the test parameter, which outlives the sync.
  auto failure = [&] {
    return c.failure == error_set::KindId::Disconnected ? error_set::TransportError::make(error_set::Disconnected{})
                                                        : error_set::TransportError::make(error_set::NotAuthenticated{});
  };
  if (c.connection_fails)
    services.connect = [failure]()
        -> asio::awaitable<branch::TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
      co_return std::unexpected(failure());
    };
  else
    server->fail_branch_get(failure());
  vossel::testing::LogCapture logs(base::kLogInfo, std::string(kSyncLogTarget));

  auto synced = sync();
  // A refused sign-in must stop the sync although a local latest is there to go on from: the
  // anchor, the files and the events all stay as they were.
  if (c.failure != error_set::KindId::Disconnected) {
    ASSERT_FALSE(synced) << "a refused sign-in is not taken for a server that is down";
    EXPECT_EQ(synced.error().kind(), c.failure) << synced.error().display();
    EXPECT_EQ(anchor().revision, first);
    EXPECT_EQ(disk(), realize::test::expected_image(kFirst));
    EXPECT_TRUE(events_of<SyncTargetEvent>(kSyncTargetEvent).empty());
    return;
  }
  // With the server down and no local latest, neither side offers a target, so the sync fails and
  // the anchor does not move.
  if (!c.has_local_latest) {
    ASSERT_FALSE(synced);
    EXPECT_TRUE(synced.error().is<error_set::NoRemote>()) << synced.error().display();
    EXPECT_EQ(anchor().revision, first);
    return;
  }
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(anchor().revision, second);
  EXPECT_EQ(disk(), realize::test::expected_image(kSecond));
  // The head still holds what set_local_latest stored, so this alone does not show where the
  // target came from; the missing last sync record does.
  EXPECT_EQ(read_record("branch-head", kMain), second);
  EXPECT_FALSE(read_record(branch::kBranchLastSyncRecord, kMain)) << "nothing was taken from the server";
  const auto events = events_of<SyncTargetEvent>(kSyncTargetEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->target, second);
  EXPECT_TRUE(events[0]->target_not_from_remote);
  // Expected even in ConnectionDown, where no connection came about, so the flag tells of the
  // attempt and not of its success.
  EXPECT_TRUE(events[0]->remote_contacted);
  EXPECT_FALSE(events[0]->remote_branch_known);
  EXPECT_EQ(logs.count(c.connection_fails ? "Remote connection failed: " : "Remote branch query failed: "), 1u);
  // With a failed query the line is still logged once, while a failed connection ends the remote
  // part before it.
  EXPECT_EQ(logs.count("Remote latest revision is "), c.connection_fails ? 0u : 1u);
  EXPECT_EQ(logs.count("nothing to sync"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sync, RemoteTrouble,
    ::testing::Values(TroubleCase{"ConnectionDown", true, error_set::KindId::Disconnected, true},
                      TroubleCase{"ConnectionLoginRefusedFails", true, error_set::KindId::NotAuthenticated, true},
                      TroubleCase{"QueryDown", false, error_set::KindId::Disconnected, true},
                      TroubleCase{"QueryLoginRefusedFails", false, error_set::KindId::NotAuthenticated, true},
                      TroubleCase{"QueryDownWithoutLocalLatest", false, error_set::KindId::Disconnected, false}),
    [](const auto& info) { return std::string(info.param.name); });


// Whether the diverged lines need a merge: the walk back from the server's
// latest looks for the working copy's revision, as a revision of the line
// (by its own id) or as one merged into it (its second parent).
enum class Line { TargetFollowsCurrent, TargetMergedCurrent, TargetMissesCurrent, TargetUnnumberedOnCurrent };

struct MergeCheckCase {
  const char* name;
  Line line;
  bool merges;
};

class MergeCheck : public SyncFixture, public ::testing::WithParamInterface<MergeCheckCase> {};

TEST_P(MergeCheck, MergesOnlyWhenTheTargetLineLacksTheCurrentRevision) {
  const MergeCheckCase& c = GetParam();
  const Hash32 first = commit(kFirst);
  // In these two cases the working copy sits on a sibling of the target's first parent. In the
  // others it sits on the first revision, which is the target's parent.
  const bool on_own = c.line == Line::TargetMergedCurrent || c.line == Line::TargetMissesCurrent;
  const Hash32 current = on_own ? commit(kOther, first) : first;
  Hash32 target{};
  switch (c.line) {
    case Line::TargetFollowsCurrent: target = commit(kSecond, first); break;
    // The current revision goes in as second parent, so the walk finds it there although the
    // line's own ids are only the target and the first revision.
    case Line::TargetMergedCurrent: target = commit(kSecond, first, kMain, current); break;
    // The same call as for TargetFollowsCurrent; what differs is the current revision, which is
    // now the sibling and appears nowhere on this line.
    case Line::TargetMissesCurrent: target = commit(kSecond, first); break;
    // Based on the current revision but numbered 0 (no local latest, so no
    // branch point is sought): its own id is not the current revision, and
    // its number ends the walk.
    case Line::TargetUnnumberedOnCurrent: target = commit(kSecond, first, kMain, {}, 0); break;
  }
  check_out(on_own ? kOther : kFirst, current);
  if (c.line != Line::TargetUnnumberedOnCurrent) set_local_latest(current);
  set_record(branch::kBranchHeadStatusRecord, kMain, Hash32{1});
  use_remote();
  publish(target);
  server->set_branch(kMain, target);

  auto synced = sync();
  ASSERT_TRUE(synced) << synced.error().display();
  const auto events = events_of<SyncTargetEvent>(kSyncTargetEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->target, target);
  // The target is the server's latest in all four cases; needing a merge changes how the sync gets
  // there, not what it aims at.
  EXPECT_FALSE(events[0]->target_not_from_remote);
  if (c.merges) {
    ASSERT_EQ(merges.size(), 1u);
    EXPECT_EQ(merges[0].current, current);
    EXPECT_EQ(merges[0].target, target);
    EXPECT_EQ(anchor().revision, current) << "the merge alone moves the working copy";
  } else {
    EXPECT_TRUE(merges.empty());
    EXPECT_EQ(anchor().revision, target);
    EXPECT_EQ(disk(), realize::test::expected_image(kSecond));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sync, MergeCheck,
    ::testing::Values(MergeCheckCase{"TargetFollowsCurrent", Line::TargetFollowsCurrent, false},
                      MergeCheckCase{"TargetMergedCurrent", Line::TargetMergedCurrent, false},
                      MergeCheckCase{"TargetMissesCurrent", Line::TargetMissesCurrent, true},
                      MergeCheckCase{"TargetUnnumberedOnCurrent", Line::TargetUnnumberedOnCurrent, true}),
    [](const auto& info) { return std::string(info.param.name); });

// After a merge, event 181 describes the state the merge answered with: its
// id, its number and the merge marks of its flag word.
class DivergedSync : public SyncFixture {};

TEST_F(DivergedSync, TheMovedEventDescribesTheStateTheMergeAnswered) {
  const Hash32 first = commit(kFirst);
  const Hash32 remote = commit(kSecond, first);
  const Hash32 own = commit(kOther, first);
  check_out(kOther, own);
  set_local_latest(own);
  set_record(branch::kBranchHeadStatusRecord, kMain, Hash32{1});
  use_remote();
  publish(remote);
  server->set_branch(kMain, remote);
  struct Case {
    std::uint32_t flags;
    bool merge_in_progress;
    bool unresolved_conflicts;
  };
  // The flag words check each mark alone, neither and both. 0x10 gives only a merge in progress
  // and 0x2 only unresolved conflicts; 0x6 is 0x2 with 0x4 added and gives both, so the merge mark
  // must not be tied to 0x10 alone.
  for (const Case& c : {Case{0x0, false, false}, Case{0x10, true, false}, Case{0x2, false, true},
                        Case{0x6, true, true}}) {
    // The merge result is made by hand: the tree is built, its header changed, and only then is it
    // stored, since the stored state is what the sync reads back and its id is what the event must
    // name.
    const Hash32 staged = call.run([&]() -> asio::awaitable<Hash32> {
      auto built = co_await states->build(kThird);
      (*built)->update_header([&](state::StateHeader& h) {
        // Neither side of the merge has this number, so finding 3 in the event shows that it was
        // read from the merge's answer.
        h.revision_number = 3;
        h.base_state = remote;
        h.second_state = own;
        // Added to the flags the build already set, not put in their place.
        h.flags |= c.flags;
      });
      co_return (co_await state::store_state(**built, *repo->access)).value();
    }());
    merged_state = staged;
    (void)call.events();
    // Each turn syncs again from the same diverged start, as the recorded merge leaves the working
    // copy where it was. Without emptying both lists, the counts of one below would include
    // earlier turns.
    received.clear();
    merges.clear();

    auto synced = sync();
    ASSERT_TRUE(synced) << synced.error().display();
    ASSERT_EQ(merges.size(), 1u) << c.flags;
    const auto moved = events_of<WorkingCopyMovedEvent>(kWorkingCopyMovedEvent);
    ASSERT_EQ(moved.size(), 1u) << c.flags;
    EXPECT_EQ(moved[0]->branch, kMain);
    EXPECT_EQ(moved[0]->state, staged) << c.flags;
    EXPECT_EQ(moved[0]->number, 3u);
    EXPECT_EQ(moved[0]->merge_in_progress, c.merge_in_progress) << c.flags;
    EXPECT_EQ(moved[0]->unresolved_conflicts, c.unresolved_conflicts) << c.flags;
  }
}

}  // namespace
}  // namespace vossel::sync::test
