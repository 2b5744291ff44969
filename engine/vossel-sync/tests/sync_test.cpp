// Synchronising a working copy: the target a sync chooses from the local and
// remote latest revisions, what it writes into the working copy and what it
// records.

#include "sync_fixture.hpp"

namespace vossel::sync::test {
namespace {

const Tree kFirst = files({{"a.txt", "one"}, {"dir/b.txt", "bee"}, {"gone.txt", "bye"}});
const Tree kSecond = files({{"a.txt", "two"}, {"dir/b.txt", "bee"}, {"dir/new.txt", "fresh"}});
const Tree kThird = files({{"a.txt", "three"}, {"dir/b.txt", "bee"}});
const Tree kOther = files({{"a.txt", "other"}, {"dir/b.txt", "bee"}});

enum class Want { Local, Remote, Current, NoRemote, Unreachable, Merge };

struct ChoiceCase {
  const char* name;
  bool remote;                  // a remote is configured
  bool remote_has_second;       // the server's latest is the second revision (else the branch is unknown there)
  bool local_has_second;        // the local latest is the second revision (else the first)
  bool unsynchronised;          // "branch-head-status" holds a value
  bool diverged;                // the local latest is a revision of its own beside the server's second
  bool force;
  std::optional<error_set::KindId> server_failure;
  Want want;
};

class TargetChoice : public SyncFixture, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(TargetChoice, RealizesAndRecordsTheChosenLatest) {
  const ChoiceCase& c = GetParam();
  const Hash32 first = commit(kFirst);
  const Hash32 second = commit(kSecond, first);
  const Hash32 own = commit(kOther, first);
  check_out(c.diverged ? kOther : kFirst, c.diverged ? own : first);
  set_local_latest(c.diverged ? own : (c.local_has_second ? second : first));
  if (c.unsynchronised) set_record(branch::kBranchHeadStatusRecord, kMain, Hash32{1});
  if (c.remote) {
    use_remote();
    publish(second);
    if (c.remote_has_second) server->set_branch(kMain, second);
  }
  if (c.server_failure)
    server->fail_branch_get(c.server_failure == error_set::KindId::Disconnected
                                ? error_set::TransportError::make(error_set::Disconnected{})
                                : error_set::TransportError::make(error_set::NotAuthenticated{}));
  call.context->filter_bypass = c.force;
  const auto before_head = read_record("branch-head", kMain);

  auto synced = sync();
  switch (c.want) {
    case Want::NoRemote:
      ASSERT_FALSE(synced);
      EXPECT_TRUE(synced.error().is<error_set::NoRemote>()) << synced.error().display();
      return;
    case Want::Unreachable:
      ASSERT_FALSE(synced) << "an unreachable server never means nothing to sync";
      EXPECT_EQ(synced.error().kind(), *c.server_failure) << synced.error().display();
      EXPECT_EQ(anchor().revision, first);
      return;
    case Want::Merge:
      ASSERT_TRUE(synced) << synced.error().display();
      ASSERT_EQ(merges.size(), 1u);
      EXPECT_EQ(merges[0].current, own);
      EXPECT_EQ(merges[0].target, second);
      EXPECT_EQ(events_of<WorkingCopyMovedEvent>(kWorkingCopyMovedEvent).size(), 1u);
      EXPECT_EQ(disk(), realize::test::expected_image(kOther)) << "the merge alone writes the working copy";
      return;
    default:
      break;
  }
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_TRUE(merges.empty());
  const Hash32 target = c.want == Want::Current ? first : second;
  EXPECT_EQ(anchor().revision, target);
  EXPECT_EQ(disk(), realize::test::expected_image(c.want == Want::Current ? kFirst : kSecond));
  const auto events = events_of<SyncTargetEvent>(kSyncTargetEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->target, target);
  EXPECT_EQ(events[0]->target_not_from_remote, c.want != Want::Remote);
  EXPECT_EQ(events[0]->remote_contacted, c.remote);
  if (c.want == Want::Remote) {
    EXPECT_EQ(read_record("branch-head", kMain), second);
    EXPECT_EQ(read_record(branch::kBranchLastSyncRecord, kMain), second);
  } else {
    EXPECT_EQ(read_record("branch-head", kMain), before_head) << "a local target leaves the branch records";
    EXPECT_FALSE(read_record(branch::kBranchLastSyncRecord, kMain));
  }
}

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
        ChoiceCase{"ServerDownFails", true, true, false, false, false, false, error_set::KindId::Disconnected,
                   Want::Unreachable},
        ChoiceCase{"LoginRefusedFails", true, true, false, false, false, false, error_set::KindId::NotAuthenticated,
                   Want::Unreachable}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vossel::sync::test
