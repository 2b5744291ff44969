/*
 * Drives branch pushes from in-process working copies against a fake revision service and a shared
 * fragment store, then checks what the server recorded, where the local heads stand, and which
 * events, log lines and error contexts came out. Most tests build history with a side's commit and
 * make_branch, script the server's answers or failures, and then run the whole push through the
 * fixture. Where something has to happen between planning and sending, a test calls
 * reconcile_push_history and push_branch_line itself and carries the plan across in a PushTarget.
 * Remote deletion, branch listing, branch information and the wording of failures are checked
 * against the same fakes.
 */
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <map>

#include "push_test_support.hpp"
#include "vossel/branch_push/branch_push.hpp"
#include "vossel/branch_push/push_fragments.hpp"
#include "vossel/branch_push/push_line.hpp"
#include "vossel/branch_push/push_reconcile.hpp"
#include "vossel/branch_push/remote_branches.hpp"
#include "vossel/branch/fragment_upload.hpp"
#include "vossel/find/branch_head.hpp"
#include "vossel/state/immutable_fragments.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::branch_push::test {
namespace {

// The last branch-info event among `events` (which must outlive it), or null.
template <class Events>
const BranchInfoEvent* last_branch_info(const Events& events) {
  // Stays null when no event matches, so callers assert on it before reading a field.
  const BranchInfoEvent* event = nullptr;
  // Each match overwrites the one before, so the last wins. The pointer leads into the event's own
  // payload, which is why callers keep the events in a named variable while they use it.
  for (const auto& e : events)
    if (e.kind == kBranchInfoEvent) event = e.template payload_as<BranchInfoEvent>();
  return event;
}

// Two working copies of one repository against one server.
class PushTest : public ::testing::Test {
 protected:
  // Declared ahead of the two sides because members are initialised in declaration order and both
  // sides are built from these pointers.
  std::shared_ptr<FakeRevisionService> server = std::make_shared<FakeRevisionService>();
  std::shared_ptr<ServerStore> store = std::make_shared<ServerStore>();
  // Both sides get the same server and store, so a revision pushed by one can be read by the
  // other, while each keeps its own local heads. A test that needs separate counters or an
  // untouched server builds its own Side.
  Side a{server, store};
  Side b{server, store};
  // Carries the switches of a call (dry_run, remote_only and the like) and gathers its events. A
  // switch set here stays set for the rest of the test, across several pushes.
  state::test::CallContext call;
  // Just the default branch hook is filled in. Tests with linked repositories or layers assign
  // open_linked or layers, and replace default_branch when a second repository has a main branch
  // with another id.
  PushServices services = [] {
    PushServices s;
    s.default_branch = [](const RepositoryHandle&) -> asio::awaitable<BranchResult<BranchId>> { co_return kMain; };
    return s;
  }();

  template <class T>
  T run(asio::awaitable<T> aw) {
    // An awaitable can be moved but not copied, hence the move into the runner, which drives it to
    // its result before returning.
    return call.run(std::move(aw));
  }

  // The push of `side`; every revision the server took is listed by the
  // revision service from then on, as a server lists what it holds.
  std::expected<void, error_set::PushError> push(Side& side, std::optional<std::string> branch = "main",
                                                  bool fast_forward = false) {
    // The result is held back until the mirroring below is done, so a push that failed halfway
    // still gets the revisions the server took listed for the next one.
    auto result = run(push_branch_to_remote(side.shared, services, {}, BranchPushRequest{branch, fast_forward, {}}));
    // Walks everything the server has recorded, earlier pushes included, and lists it again under
    // the same revision. It reads the fixture's server, so tests with a server of their own call
    // push_branch_to_remote directly.
    for (const auto& request : server->pushes()) mirror(side, request.revision);
    return result;
  }
  // Reads the state header through the given side, encodes it again and hands it to the server
  // with its base, metadata and number. Tests that move a server branch with set_branch call this
  // themselves, because no push went through that would have listed the revision.
  void mirror(Side& side, const Hash32& revision) {
    // A revision this side cannot open is skipped without failing the test; the server then does
    // not list it.
    auto opened = run(state::open_state_header(*side.handle().access, revision));
    if (!opened) return;
    const auto header = (*opened)->header();
    const auto bytes = state::encode_state_header(header);
    server->put_state(revision, {std::vector<std::uint8_t>(bytes.begin(), bytes.end()), header.base_state,
                                 header.revision_metadata, header.revision_number});
  }
  // Gives the zero hash both for a branch the server lacks and for one it holds without a
  // revision. Comparing with a zero hash therefore shows that nothing was published, not that no
  // branch was created.
  Hash32 server_latest(const BranchId& branch) {
    auto record = server->branch_record(branch);
    return record ? record->latest : Hash32{};
  }
  // Takes the events out of the call, so a test that needs payloads as well as kinds reads
  // call.events() once, keeps it, and collects the kinds from that.
  std::vector<std::uint32_t> event_kinds() {
    std::vector<std::uint32_t> out;
    for (const auto& e : call.events()) out.push_back(e.kind);
    return out;
  }
};

bool has_kind(const std::vector<std::uint32_t>& kinds, std::uint32_t kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The record each push kind carries, the one its readers ask for; false for
// a kind the table does not hold.
bool carries_its_record(const storage::EngineEvent& e) {
  // Two record types differ by little more than their ending: the re-parent start carries
  // PushRevisionEvent, while the latest event further down carries PushedRevisionEvent.
  switch (e.kind) {
    case kReparentStartEvent: return e.payload_as<PushRevisionEvent>() != nullptr;
    case kReparentStoredEvent: return e.payload_as<ReparentStoredEvent>() != nullptr;
    case kUploadStartEvent: return e.payload_as<FragmentUploadStartEvent>() != nullptr;
    case kUploadProgressEvent: return e.payload_as<FragmentUploadProgressEvent>() != nullptr;
    case kUploadEndEvent: return e.payload_as<FragmentUploadEndEvent>() != nullptr;
    case kRemoteBranchCreateEvent:
    case kRemoteBranchCreatedEvent: return e.payload_as<RemoteBranchCreateEvent>() != nullptr;
    case kRevisionContentPushedEvent: return e.payload_as<RevisionContentPushedEvent>() != nullptr;
    case kRevisionRenumberedEvent: return e.payload_as<RenumberedRevisionEvent>() != nullptr;
    case kRevisionLatestEvent: return e.payload_as<PushedRevisionEvent>() != nullptr;
    case kPushReportEvent: return e.payload_as<storage::PushStatisticsEvent>() != nullptr;
    // A kind without a case counts as a failure. A push event added within the range that
    // EachPushEventCarriesTheRecordOfItsKind walks will fail that test until it gets a case here.
    default: return false;
  }
}

// Follows one revision all the way: created branch, uploaded state, moved server latest, then a
// read from the second copy, which has no local branch and must get everything from the server.
TEST_F(PushTest, ACommitPushedFromOneCopyIsSeenByTheOther) {
  // The empty second argument means no base revision, so this starts the history and gets revision
  // number 1, as checked below.
  const Hash32 r1 = a.commit(kMain, {});
  a.make_branch(kMain, "main", r1);
  auto pushed = push(a);
  ASSERT_TRUE(pushed) << pushed.error().display();
  EXPECT_EQ(server_latest(kMain), r1);
  EXPECT_EQ(server->creates().size(), 1u) << "the branch the server lacked was created first";
  ASSERT_EQ(server->pushes().size(), 1u);
  EXPECT_EQ(server->pushes()[0].revision, r1);
  const auto kinds = event_kinds();
  for (std::uint32_t kind : {kPushLineEvent, kRemoteBranchCreateEvent, kRemoteBranchCreatedEvent, kUploadStartEvent,
                             kUploadEndEvent, kRevisionContentPushedEvent, kRevisionLatestEvent, kPushReportEvent})
    EXPECT_TRUE(has_kind(kinds, kind)) << kind;
  EXPECT_TRUE(store->holds(state::address_of_hash(r1))) << "the revision's state went up as content";

  // The other copy: the server's latest, and the revision's state read
  // through the server.
  auto latest = b.run(find::query_remote_latest(b.handle(), kMain));
  // Two layers are tested: the query itself succeeded, and the server had a latest to give. Hence
  // the double dereference on the next check.
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ(**latest, r1);
  auto opened = b.run(state::open_state_header(*b.handle().access, r1));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ((*opened)->header().revision_number, 1u);

  // Pushing again changes nothing on the server and uploads nothing.
  const int puts = store->puts.load();
  auto again = push(a);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(server->pushes().size(), 1u);
  EXPECT_EQ(store->puts.load(), puts);
}

TEST_F(PushTest, ASecondPushUploadsOnlyTheNewRevision) {
  const Hash32 r1 = a.commit(kMain, {});
  a.make_branch(kMain, "main", r1);
  ASSERT_TRUE(push(a));
  // The store's size before the second commit; the closing check expects exactly one fragment more
  // than this.
  const std::size_t held = store->size();
  const Hash32 r2 = a.commit(kMain, r1);
  // Committing writes the revision but leaves the branch head where it was. Without this the push
  // would still see r1 as the latest and have nothing to send.
  a.repo.set_head(kMain, r2);
  // Opened after the first push so that the count of query lines covers the second push alone.
  vossel::testing::LogCapture log(base::kLogInfo, kPushLogTarget);
  ASSERT_TRUE(push(a));
  EXPECT_TRUE(log.contains("Only single revision to push"));
  EXPECT_EQ(log.count("Queried "), 1u) << "the fragment query reports its lists once";
  EXPECT_EQ(server_latest(kMain), r2);
  EXPECT_EQ(server->pushes().size(), 2u);
  EXPECT_EQ(store->size(), held + 1) << "the new state alone: its metadata blob is one the server has";
}

// History used here: r1 is shared, theirs and mine both build on r1, and theirs reaches the server
// first. The plain push has to stop there; the fast-forward push has to produce a third revision
// whose base is theirs.
TEST_F(PushTest, ADivergedLineIsRefusedThenReparentedWithFastForward) {
  const Hash32 r1 = a.commit(kMain, {});
  a.make_branch(kMain, "main", r1);
  ASSERT_TRUE(push(a));
  // The other copy builds on r1 and pushes first.
  b.make_branch(kMain, "main", r1);
  // The third argument sets this commit apart from the 0x0A one below. Equal commits give equal
  // revisions, so with the same value theirs and mine would be one revision and no divergence
  // would arise.
  const Hash32 theirs = b.commit(kMain, r1, 0x0B);
  b.repo.set_head(kMain, theirs);
  ASSERT_TRUE(push(b));
  ASSERT_EQ(server_latest(kMain), theirs);

  const Hash32 mine = a.commit(kMain, r1, 0x0A);
  a.repo.set_head(kMain, mine);
  vossel::testing::LogCapture log(base::kLogDebug, kPushLogTarget);
  // The first attempt goes without fast-forward. Both the server's latest and the local head are
  // compared afterwards, since a refusal must leave the two sides as they were.
  auto refused = push(a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Branch has diverged, sync to merge remote changes");
  EXPECT_TRUE(log.contains(base::kLogDebug, "Branch divergence detected on branch " + branch::branch_hex(kMain)));
  EXPECT_EQ(server_latest(kMain), theirs) << "nothing changed on the server";
  EXPECT_EQ(a.head(kMain), mine) << "nothing changed locally";

  // With fast-forward the line is re-parented onto the server's latest.
  server->parent_of = [this](const Hash32& revision) -> std::optional<Hash32> {
    // The server asks this while the push is still being driven by the fixture's own runner, so a
    // separate runner opens the header. It reads through side a, which made the re-parented
    // revision and has its state locally.
    auto opened = find::test::run(state::open_state_header(*a.handle().access, revision));
    if (!opened) return std::nullopt;
    return (*opened)->header().base_state;
  };
  // Discards the events of the two earlier attempts, so the re-parent events found below belong to
  // the fast-forward push.
  call.events();
  auto merged = push(a, "main", true);
  ASSERT_TRUE(merged) << merged.error().display();
  // The base is part of a revision's state, so moving mine from r1 onto theirs changes its hash.
  // That is why the server's latest must equal neither of the two known revisions.
  const Hash32 moved = server_latest(kMain);
  EXPECT_NE(moved, mine);
  EXPECT_NE(moved, theirs);
  auto opened = a.run(state::open_state_header(*a.handle().access, moved));
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->header().base_state, theirs);
  EXPECT_EQ(a.head(kMain), moved) << "the local latest follows the re-parented revision";
  // Read once and kept, because both the kinds and the payloads are needed from the same batch.
  const auto events = call.events();
  std::vector<std::uint32_t> kinds;
  for (const auto& e : events) kinds.push_back(e.kind);
  EXPECT_TRUE(has_kind(kinds, kReparentStartEvent));
  EXPECT_TRUE(has_kind(kinds, kReparentStoredEvent));
  for (const auto& e : events) {
    if (e.kind == kReparentStartEvent || e.kind == kReparentStoredEvent) {
      EXPECT_TRUE(carries_its_record(e)) << e.kind;
    }
  }
}

// Every push kind carries the record of its own kind, with the counts,
// revisions and ids that the kind describes; the statistics event carries
// the record its readers ask for.
TEST_F(PushTest, EachPushEventCarriesTheRecordOfItsKind) {
  const Hash32 r1 = a.commit(kMain, {});
  a.make_branch(kMain, "main", r1);
  // Clears what the setup may have raised; the exact count of one statistics event further down
  // depends on starting empty.
  call.events();
  auto pushed = push(a);
  ASSERT_TRUE(pushed) << pushed.error().display();
  const auto events = call.events();
  std::map<std::uint32_t, int> seen;
  for (const auto& e : events) {
    // Selects push kinds by their numeric range, with the statistics kind admitted by name. New
    // push kinds should be numbered inside the range, or this check passes them by.
    if ((e.kind < kReparentStartEvent || e.kind > kRevisionLatestEvent) && e.kind != kPushReportEvent) continue;
    ++seen[e.kind];
    EXPECT_TRUE(carries_its_record(e)) << "kind " << e.kind;
  }
  // Indexing the map creates a zero entry for a kind that did not occur, so a missing event shows
  // up as 0 and fails the comparison.
  for (std::uint32_t kind : {kUploadStartEvent, kUploadProgressEvent, kUploadEndEvent, kRevisionContentPushedEvent,
                             kRevisionLatestEvent})
    EXPECT_GE(seen[kind], 1) << kind;
  EXPECT_EQ(seen[kPushReportEvent], 1) << "one statistics event per push";
  for (const auto& e : events) {
    // The pointer is null for events of another kind, which skips the block. It is also null for a
    // wrong record, but the loop above has already reported that case.
    if (const auto* start = e.kind == kUploadStartEvent ? e.payload_as<FragmentUploadStartEvent>() : nullptr) {
      EXPECT_EQ(start->branch, kMain);
      EXPECT_GT(start->fragments_total, 0u);
    }
    if (const auto* progress = e.kind == kUploadProgressEvent ? e.payload_as<FragmentUploadProgressEvent>() : nullptr) {
      EXPECT_LE(progress->fragments_done, progress->fragments_total);
    }
    if (const auto* end = e.kind == kUploadEndEvent ? e.payload_as<FragmentUploadEndEvent>() : nullptr) {
      EXPECT_GT(end->fragments_done, 0u);
      EXPECT_GT(end->bytes_done, 0u);
    }
    if (const auto* content = e.kind == kRevisionContentPushedEvent ? e.payload_as<RevisionContentPushedEvent>()
                                                                     : nullptr) {
      EXPECT_EQ(content->revision, r1);
    }
    // The server took r1 as it was sent, with no re-parenting and no merge, so both revision
    // fields name it; a root revision has number 1.
    if (const auto* latest = e.kind == kRevisionLatestEvent ? e.payload_as<PushedRevisionEvent>() : nullptr) {
      EXPECT_EQ(latest->revision, r1);
      EXPECT_EQ(latest->pushed, r1);
      EXPECT_EQ(latest->revision_number, 1u);
    }
  }
}

TEST_F(PushTest, ABranchMadeFromAPushedBranchStartsAtItsBranchPoint) {
  const Hash32 r1 = a.commit(kMain, {});
  a.make_branch(kMain, "main", r1);
  ASSERT_TRUE(push(a));
  const Hash32 t1 = a.commit(kTopic, r1);
  const Hash32 t2 = a.commit(kTopic, t1);
  // The fourth argument is the creation value stored in the branch metadata, and the last one says
  // that topic left main at r1. The push needs that branch point to know where the server's
  // history ends.
  a.make_branch(kTopic, "topic", t2, 2, branch::BranchPoint{r1, kMain});
  vossel::testing::LogCapture log(base::kLogInfo, kPushLogTarget);
  auto pushed = push(a, "topic");
  ASSERT_TRUE(pushed) << pushed.error().display();
  EXPECT_TRUE(log.contains("Remote latest is zero, collect revisions and continue"));
  // The first creation was main's, from the setup push; index 1 is topic's. Its stack has a single
  // entry because there is one parent level between topic and the root branch.
  ASSERT_EQ(server->creates().size(), 2u);
  ASSERT_EQ(server->creates()[1].stack.size(), 1u);
  EXPECT_EQ(server->creates()[1].stack[0].revision, r1);
  EXPECT_EQ(server_latest(kTopic), t2);
  const auto pushes = server->pushes();
  // Three in total: r1 from the setup, then t1 and t2. A fourth entry would mean that the branch
  // point, which the server already has, was sent again.
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[1].revision, t1) << "oldest first";
  EXPECT_EQ(pushes[2].revision, t2);
}

// The name resolves to nothing locally, and the counter shows that the refusal comes before a
// BranchPush goes out.
TEST_F(PushTest, AnUnknownLocalBranchIsRefusedBeforeAnythingIsSent) {
  auto refused = push(a, "nowhere");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Unable to push a branch that does not exist in local repository");
  EXPECT_EQ(server->branch_pushes.load(), 0);
}

// A branch this copy never had, named by its id while the server holds it:
// the lookup answers with the server's record and head, which must not pass
// for a local branch (its push would publish nothing and succeed).
TEST_F(PushTest, ABranchOnlyTheServerHasIsRefused) {
  // All history is made and pushed by side b; side a holds no record of either branch.
  const Hash32 r1 = b.commit(kMain, {});
  b.make_branch(kMain, "main", r1);
  ASSERT_TRUE(push(b));
  const Hash32 t1 = b.commit(kTopic, r1, 0x07);
  b.make_branch(kTopic, "topic", t1, 1, branch::BranchPoint{r1, kMain});
  ASSERT_TRUE(push(b, "topic"));
  // The server's record names metadata this copy can read.
  server->set_branch_record(service_client::RemoteBranchRecord{kTopic, t1, a.metadata_blob(kTopic, "topic", 1)});
  // Taken as a baseline because the setup has already pushed twice from side b.
  const int before = server->branch_pushes.load();
  // The branch is given by its id in hex, since side a has no local record that would tie the name
  // to it.
  auto refused = push(a, branch::branch_hex(kTopic));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Unable to push a branch that does not exist in local repository");
  EXPECT_EQ(server->branch_pushes.load(), before);
}

// Runs the push in two halves by hand: the plan is made while r1 is the head, the head then moves
// to r2, and the line goes up last. The fixture's push would leave no gap to move the head in.
TEST_F(PushTest, ACommitMadeWhileThePushRanIsKept) {
  const Hash32 r1 = a.commit(kMain, {});
  a.make_branch(kMain, "main", r1);
  const Hash32 r2 = a.commit(kMain, r1);
  // The server answers after a commit moved the local head on.
  server->script_pushes({service_client::BranchPushAnswer{r1, 1, false, {}}});
  server->parent_of = nullptr;
  auto reconciled = run(reconcile_push_history(a.handle(), services, kMain, r1));
  ASSERT_TRUE(reconciled) << reconciled.error().display();
  PushTarget target;
  target.repository = a.shared;
  target.branch = kMain;
  target.revision = r1;
  target.reconciliation = std::move(*reconciled);
  // This is the concurrent commit. It has to come after the reconciliation and before the line
  // push, or the line would see nothing unusual when it records r1 as the local latest.
  a.repo.set_head(kMain, r2);
  vossel::testing::LogCapture log(base::kLogInfo, kPushLogTarget);
  auto pushed = run(push_branch_line(target, false));
  ASSERT_TRUE(pushed) << pushed.error().display();
  EXPECT_EQ(a.head(kMain), r2) << "the commit made meanwhile stays the local latest";
  EXPECT_TRUE(log.contains("the local latest moved on"));
}

// The server's answers to one BranchPush and what the line makes of them.
TEST_F(PushTest, ServerAnswersToABranchPush) {
  using Reply = FakeRevisionService::PushReply;
  // Committed on side a to learn the hash that the scripted answers must carry. The pushes
  // themselves come from a fresh side per case, which makes the same commit again.
  const Hash32 r1 = a.commit(kMain, {});
  a.make_branch(kMain, "main", r1);
  // One address feeds the scripted error, the expected failure text and the expected log line, so
  // the three cannot drift apart.
  const error_set::AddressNotFound lacked{{Hash32{0xAB}, {}}};
  const auto missing = error_set::TransportError::make(lacked);
  const std::string fragment = lacked.address.to_hex();
  // Replies are handed out in order, one per BranchPush, and pushes is the expected number of
  // those calls. A missing fragment followed by success takes 2; missing twice also takes 2 and
  // then fails, because the line repairs once and does not try a third time.
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    bool fast_forward;
    std::optional<std::string> failure;  // none: the line succeeds
    int pushes;
  } cases[] = {
      {"taken", {service_client::BranchPushAnswer{r1, 1, false, {}}}, false, std::nullopt, 1},
      {"not found, recreated", {error_set::TransportError::make(error_set::NotFound{}),
                                service_client::BranchPushAnswer{r1, 1, false, {}}}, false, std::nullopt, 2},
      {"missing fragment repaired", {missing, service_client::BranchPushAnswer{r1, 1, false, {}}}, false,
       std::nullopt, 2},
      {"missing fragment twice", {missing, missing}, false, "pushing branch to remote, missing fragment " + fragment, 2},
      {"moved on", {service_client::BranchPushAnswer{Hash32{0x77}, 0, false, {}}}, false,
       "Remote latest has moved to " + hex32(Hash32{0x77}) + " and automatic rebase not possible", 1},
      {"fast-forward conflict", {service_client::BranchPushAnswer{Hash32{0x77}, 0, false, {}}}, true,
       "Fast-forward merge failed due to conflicts, sync and merge locally to resolve", 1},
      {"refused", {error_set::TransportError::make(error_set::Maintenance{})}, false, "Server is in maintenance mode",
       1},
  };
  // The moved-on and fast-forward cases share one answer: the latest is 0x77 instead of r1 and the
  // merged flag is false. The fast_forward switch alone decides which text the caller gets, and
  // neither case is retried.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case keeps the call counter at zero to start with. The store is shared, so
    // the content sent by an earlier case is already there for later ones.
    auto fresh = std::make_shared<FakeRevisionService>();
    Side side{fresh, store};
    const Hash32 rev = side.commit(kMain, {});
    // The scripted answers name r1, so another hash here would make the success cases look like a
    // server that had moved on.
    ASSERT_EQ(rev, r1) << "the same commit gives the same revision";
    side.make_branch(kMain, "main", rev);
    auto reconciled = run(reconcile_push_history(side.handle(), services, kMain, rev));
    ASSERT_TRUE(reconciled) << reconciled.error().display();
    PushTarget target;
    target.repository = side.shared;
    target.branch = kMain;
    target.revision = rev;
    target.reconciliation = std::move(*reconciled);
    fresh->script_pushes(c.replies);
    vossel::testing::LogCapture log(base::kLogInfo, kPushLogTarget);
    auto pushed = run(push_branch_line(target, c.fast_forward));
    // Checked before the outcome, so a wrong number of retries is reported even when the final
    // result is the expected one.
    EXPECT_EQ(fresh->branch_pushes.load(), c.pushes);
    // Null when the first reply is an answer and not an error. The log check below then applies
    // just to the two cases that start with a missing fragment.
    const auto* first_error = std::get_if<error_set::TransportError>(&c.replies.front());
    if (first_error && first_error->is<error_set::AddressNotFound>()) {
      // The fragment is named by its address alone.
      EXPECT_TRUE(log.contains("Branch push missing fragment " + fragment + ", collecting through the remote"));
    }
    if (!c.failure) {
      EXPECT_TRUE(pushed) << pushed.error().display();
    } else {
      ASSERT_FALSE(pushed);
      // Looks for the text within the message, because context added on the way up may surround
      // it.
      EXPECT_NE(pushed.error().display().find(*c.failure), std::string::npos) << pushed.error().display();
    }
  }
}

// The whole push runs here, including whatever follows the line. If that later step wrote the
// pushed revision again, the head would end up at r1 instead of the merge.
TEST_F(PushTest, AServerMergedPushIsNotRecordedAgainAfterTheLine) {
  const Hash32 r1 = a.commit(kMain, {});
  a.make_branch(kMain, "main", r1);
  const Hash32 merged = Hash32{0x99};
  // The answer says that the server merged: its latest is a revision this copy did not make, with
  // number 4 and the merged flag set.
  server->script_pushes({service_client::BranchPushAnswer{merged, 4, true, "merged"}});
  auto pushed = push(a, "main", true);
  ASSERT_TRUE(pushed) << pushed.error().display();
  EXPECT_EQ(a.head(kMain), merged) << "the server's merge is the branch's local latest";
}

// Each revision of the line the server merges moves the local latest on from
// the merge before it, not only the first.
TEST_F(PushTest, EveryServerMergeOfTheLineBecomesTheLocalLatest) {
  const Hash32 r1 = a.commit(kMain, {});
  const Hash32 r2 = a.commit(kMain, r1);
  a.make_branch(kMain, "main", r2);
  // Gives the first merge a revision this copy has stored, while the second is a bare hash. The
  // 0x3A keeps it distinct from r2, which is also a commit on r1.
  const Hash32 first = a.commit(kMain, r1, 0x3A);
  const Hash32 second = Hash32{0x98};
  // One answer per revision of the line, so the head should go from r2 to first when r1 is
  // answered and from first to second when r2 is. A comparison with the starting head r2 both
  // times would leave it at first.
  server->script_pushes({service_client::BranchPushAnswer{first, 2, true, "merged"},
                         service_client::BranchPushAnswer{second, 3, true, "merged"}});
  auto pushed = push(a, "main", true);
  ASSERT_TRUE(pushed) << pushed.error().display();
  ASSERT_EQ(server->pushes().size(), 2u);
  EXPECT_EQ(a.head(kMain), second) << "the second merge follows the first";
}

TEST_F(PushTest, ADryRunQueriesButSendsAndRecordsNothing) {
  const Hash32 r1 = a.commit(kMain, {});
  a.make_branch(kMain, "main", r1);
  // Set on the call's context and not in the request, so it reaches each step run under this call.
  call.context->dry_run = true;
  auto pushed = push(a);
  ASSERT_TRUE(pushed) << pushed.error().display();
  EXPECT_EQ(server->branch_pushes.load(), 0);
  EXPECT_EQ(server->branch_creates.load(), 0);
  EXPECT_EQ(store->puts.load(), 0);
  // Proves that the run got as far as asking the server about fragments; without it, the zero
  // counters above would also fit a push that stopped early.
  EXPECT_GT(store->queries.load(), 0);
}

// The server holds the revision's state under another repository: the push
// has it copied into this repository's address instead of sending it, and
// sends it after all when the server refuses the copy.
TEST_F(PushTest, ContentTheServerHoldsElsewhereIsLinkedByACopyNotSent) {
  // The expected result per answer: a copy taken counts once and leaves the state out of the sent
  // fragments; a refused copy counts as none and the state is sent.
  struct Case {
    bool refuse;
    int copies;
    bool sent;
  };
  for (const Case c : {Case{false, 1, false}, Case{true, 0, true}}) {
    SCOPED_TRACE(c.refuse ? "copy refused" : "copy taken");
    // Each case starts with its own server and store, so copies and sent addresses begin empty and
    // the first case's state is not found in the second.
    auto own_server = std::make_shared<FakeRevisionService>();
    auto own_store = std::make_shared<ServerStore>();
    Side side{own_server, own_store};
    const Hash32 r1 = side.commit(kMain, {});
    side.make_branch(kMain, "main", r1);
    const storage::Address state_address = state::address_of_hash(r1);
    // The local fragment's exact header and payload are what the server is made to hold elsewhere,
    // under the same content hash.
    auto local = run(state::load_raw_fragment(side.handle().access->store, side.handle().id, state_address));
    ASSERT_TRUE(local) << local.error().display();
    own_store->hold_elsewhere(state_address.hash, (*local)->header, (*local)->payload);
    own_store->refuse_copies = c.refuse;
    // Called directly because the fixture's push would mirror revisions into the shared server,
    // which plays no part here.
    auto pushed = run(push_branch_to_remote(side.shared, services, {}, BranchPushRequest{"main", false, {}}));
    ASSERT_TRUE(pushed) << pushed.error().display();
    EXPECT_EQ(own_store->copies.load(), c.copies);
    EXPECT_TRUE(own_store->holds(state_address));
    const auto sent = own_store->put_addresses();
    // Turns the search into a yes or no and compares it with the case: the state address must be
    // absent after a copy and present after a refusal.
    EXPECT_EQ(std::find(sent.begin(), sent.end(), state_address) != sent.end(), c.sent);
    EXPECT_FALSE(sent.empty()) << "the revision's metadata is not held anywhere and is sent";
    // Locally the fragment counts as on the server either way.
    auto entry = run(side.handle().access->store->read_metadata(side.handle().id, state_address));
    ASSERT_TRUE(entry);
    // Reads the flag from the local store's metadata entry. It must be set whichever way the state
    // arrived, since later pushes can rely on it to skip the fragment.
    EXPECT_NE(entry->header.flags & branch::kFragmentOnRemoteFlag, 0u);
  }
}

TEST_F(PushTest, AFailedServerQueryIsNeverReadAsAnAbsentBranch) {
  const Hash32 r1 = a.commit(kMain, {});
  a.make_branch(kMain, "main", r1);
  // An unanswered query and an absent branch both leave the push without a record. Treating the
  // first as the second would create a branch that may well exist, so the error has to reach the
  // caller with its kind kept.
  server->fail_branch_get(error_set::TransportError::make(error_set::Disconnected{}));
  auto pushed = push(a);
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(pushed.error().is<error_set::Disconnected>()) << pushed.error().display();
  EXPECT_EQ(server->branch_creates.load(), 0) << "no branch is created over an outage";
}

// The storage session's own failures are not the transport's: the push's
// caller sees them in their kind.
TEST_F(PushTest, ASessionThatCannotBeResolvedFailsThePushInItsOwnKind) {
  struct Case {
    const char* name;
    error_set::StorageError failure;
    error_set::KindId kind;
  };
  // Three storage failures with different kinds; a push that folded them all into one transport
  // error would fail at least two of the cases.
  const Case cases[] = {
      {"not connected", error_set::StorageError::make(error_set::NotConnected{"session closed"}),
       error_set::KindId::NotConnected},
      {"payload missing", error_set::StorageError::make(error_set::PayloadNotFound{}), error_set::KindId::PayloadNotFound},
      {"invalid arguments", error_set::StorageError::make(error_set::InvalidArguments{"session"}),
       error_set::KindId::InvalidArguments},
  };
  const Hash32 r1 = a.commit(kMain, {});
  a.make_branch(kMain, "main", r1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the failure set by the previous case. No reset follows, since the store belongs to
    // this test's own fixture.
    store->fail_resolution(c.failure);
    auto pushed = push(a);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().kind(), c.kind) << pushed.error().display();
    // The store is shared by the cases and its counters are not reset, so a zero here covers the
    // cases run so far and not just the current one.
    EXPECT_EQ(store->queries.load(), 0);
    EXPECT_EQ(store->puts.load(), 0);
    EXPECT_TRUE(server->pushes().empty());
  }
}

// Nothing is pushed beforehand, so the server holds neither branch. The walk still stops at r1, on
// the strength of main's local record alone.
TEST_F(PushTest, AParentBranchKnownToBeConvergentEndsTheWalk) {
  const Hash32 r1 = a.commit(kMain, {});
  a.make_branch(kMain, "main", r1);
  const Hash32 t1 = a.commit(kTopic, r1);
  a.make_branch(kTopic, "topic", t1, 2, branch::BranchPoint{r1, kMain});
  // main's head status is not set: it is known to be in step with the server.
  vossel::testing::LogCapture log(base::kLogInfo, kPushLogTarget);
  // The walk collects t1, reaches the branch point r1, moves to the parent main and ends there.
  // That leaves t1 as the sole revision to push and no base, because no latest was obtained from
  // the server.
  auto reconciled = run(reconcile_push_history(a.handle(), services, kTopic, t1));
  ASSERT_TRUE(reconciled) << reconciled.error().display();
  EXPECT_TRUE(log.contains("Parent branch is known to be convergent, stop iterating revisions to push"));
  EXPECT_EQ(reconciled->revisions_to_push, std::vector<Hash32>{t1});
  EXPECT_FALSE(reconciled->base);
  EXPECT_FALSE(reconciled->diverged);
}

// A branch the server lacks is followed through its parent chain; parent
// data that cannot lead to the server's history fails the walk.
TEST_F(PushTest, AWalkThroughBadParentDataFails) {
  // Static so the ids can be used without a capture; each is a distinct branch beside kMain and
  // kTopic.
  static constexpr BranchId kOther{0x4f, 0x54};
  static constexpr BranchId kStale{0x53, 0x54};
  static constexpr BranchId kOrphan{0x4f, 0x52};
  const Hash32 r1 = a.commit(kMain, {});
  const Hash32 r2 = a.commit(kMain, r1);
  a.make_branch(kMain, "main", r2);
  // Puts r1 and r2 on the server for main, so the failures below come from the branches' own data
  // and not from an empty server.
  ASSERT_TRUE(push(a));
  // topic and other name each other as parent, both with a head status set.
  const Hash32 t1 = a.commit(kTopic, r1);
  a.make_branch(kTopic, "topic", t1, 2, branch::BranchPoint{r1, kOther});
  a.make_branch(kOther, "other", r1, 2, branch::BranchPoint{r1, kTopic});
  // Without a head status a parent is taken as being in step with the server, and the walk would
  // end successfully at other. Setting it on both branches forces the walk on around the loop:
  // topic, other, topic again.
  a.set_record(branch::kBranchHeadStatusRecord, kTopic, Hash32{1});
  a.set_record(branch::kBranchHeadStatusRecord, kOther, Hash32{1});
  // stale names a branch point newer than its own line.
  const Hash32 s1 = a.commit(kStale, r1, 0x11);
  // The line runs from s1 down to r1, while the recorded branch point is r2. The walk therefore
  // goes past r1 without meeting the point it was told to stop at.
  a.make_branch(kStale, "stale", s1, 2, branch::BranchPoint{r2, kMain});
  // orphan has no parent chain.
  const Hash32 o1 = a.commit(kOrphan, r1, 0x12);
  // Made without a branch point argument, so when the walk runs out of revisions it has no parent
  // to turn to.
  a.make_branch(kOrphan, "orphan", o1, 2);
  const struct {
    BranchId branch;
    Hash32 revision;
    std::string failure;
  } cases[] = {
      {kTopic, t1, "the parent chain of branch " + branch::branch_hex(kTopic) + " loops"},
      {kStale, s1, "Local branch metadata is out of date"},
      {kOrphan, o1, "Invalid branch data, unknown branch point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    auto reconciled = run(reconcile_push_history(a.handle(), services, c.branch, c.revision));
    ASSERT_FALSE(reconciled);
    EXPECT_EQ(reconciled.error().display(), c.failure);
  }
}

// Two merges of one line that is partly on the server: the line's revisions
// above the server's latest go up once each, only uploaded, before the
// pushed line.
TEST_F(PushTest, AMergedLineGoesUpOnceAboveTheServersLatest) {
  const Hash32 r1 = a.commit(kMain, {});
  a.make_branch(kMain, "main", r1);
  ASSERT_TRUE(push(a));
  const Hash32 t1 = a.commit(kTopic, r1, 0x07);
  const Hash32 t2 = a.commit(kTopic, t1, 0x07);
  const Hash32 t3 = a.commit(kTopic, t2, 0x07);
  a.make_branch(kTopic, "topic", t3, 1, branch::BranchPoint{r1, kMain});
  // Moves the server's topic to t1 directly, as if another copy had pushed it. The server then has
  // to be given t1's state as well, which the mirror call does.
  server->set_branch(kTopic, t1);
  mirror(a, t1);
  // The fourth argument is the merged-in parent. m1 takes in t2, and m2 takes in t3, from which t2
  // can be reached a second time.
  const Hash32 m1 = a.commit(kMain, r1, 0, t2);
  const Hash32 m2 = a.commit(kMain, m1, 0, t3);
  auto reconciled = run(reconcile_push_history(a.handle(), services, kMain, m2));
  ASSERT_TRUE(reconciled) << reconciled.error().display();
  std::vector<std::pair<Hash32, bool>> line;
  // Reduces each entry to its revision and whether it lies on the pushed line, which makes order,
  // duplicates and role comparable in one check.
  for (const auto& entry : reconciled->line) line.emplace_back(entry.revision, entry.on_line);
  // The revisions merged in come first, marked as off the line, then main's own from the oldest
  // up. t2 appears once although both merges lead to it, and t1 not at all because the server has
  // it.
  const std::vector<std::pair<Hash32, bool>> expected{{t3, false}, {t2, false}, {m1, true}, {m2, true}};
  EXPECT_EQ(line, expected);
  EXPECT_EQ(reconciled->planned, (std::set<Hash32>{t2, t3, m1, m2}));
  // r1 is the server's latest of main and the point that the pushed line m1, m2 grows from;
  // nothing on the server lies beyond it, hence no divergence.
  EXPECT_EQ(reconciled->base, r1);
  EXPECT_FALSE(reconciled->diverged);
}

// The local latest is the server's: nothing to push, the force switch
// included.
TEST_F(PushTest, ALineTheServerHoldsHasNothingToPushEvenWithForce) {
  const Hash32 r1 = a.commit(kMain, {});
  a.make_branch(kMain, "main", r1);
  ASSERT_TRUE(push(a));
  // This context switch is the force switch. It could have made the plan take up r1 again, so the
  // empty line below shows that it does not.
  call.context->filter_bypass = true;
  auto reconciled = run(reconcile_push_history(a.handle(), services, kMain, r1));
  ASSERT_TRUE(reconciled) << reconciled.error().display();
  EXPECT_TRUE(reconciled->line.empty());
  EXPECT_TRUE(reconciled->revisions_to_push.empty());
  EXPECT_FALSE(reconciled->diverged);
}

TEST_F(PushTest, ALinkedLineGoesUpBeforeTheRevisionThatPinsIt) {
  static constexpr RepositoryId kLinked{0x4c, 0x49, 0x4e, 0x4b};
  static constexpr BranchId kLinkedMain{0x4c, 0x4d};
  // The linked repository has its own id but shares the server, so one list of pushes records the
  // order across both repositories.
  Side linked{server, store, kLinked};
  const Hash32 l1 = linked.commit(kLinkedMain, {});
  const Hash32 l2 = linked.commit(kLinkedMain, l1);
  linked.make_branch(kLinkedMain, "main", l2);
  // The link names the repository, branch and pinned revision, then the node where it is mounted.
  // r1 pins l1 and r2 pins l2 at the same node, so the two pins together need the linked line up
  // to l2.
  const Hash32 r1 = a.commit(kMain, {}, 0, {}, {state::StateLink{kLinked, kLinkedMain, l1, 1, 0, 0}});
  const Hash32 r2 = a.commit(kMain, r1, 0, {}, {state::StateLink{kLinked, kLinkedMain, l2, 1, 0, 0}});
  a.make_branch(kMain, "main", r2);
  // The coroutine reads its capture through the stored function object, so that object and the
  // linked side must both stay alive until the push has finished.
  services.open_linked = [&linked](const RepositoryId& id) -> asio::awaitable<BranchResult<SharedRepository>> {
    if (id != kLinked) co_return std::unexpected(BranchError::make(error_set::NotFound{}));
    co_return linked.shared;
  };
  // The linked repository's main has a different id from kMain, so one fixed answer would send its
  // line to the wrong branch.
  services.default_branch = [](const RepositoryHandle& repository) -> asio::awaitable<BranchResult<BranchId>> {
    co_return repository.id == kLinked ? kLinkedMain : kMain;
  };
  vossel::testing::LogCapture log(base::kLogInfo, kPushLogTarget);
  auto pushed = push(a);
  ASSERT_TRUE(pushed) << pushed.error().display();
  EXPECT_EQ(log.count("Pushing link"), 1u) << "two pins of one repository and branch make one target";
  const auto pushes = server->pushes();
  // Two linked revisions and two of the repository. Sending either pinning revision early would
  // leave the server with a link to something it does not hold.
  ASSERT_EQ(pushes.size(), 4u);
  EXPECT_EQ(pushes[0].revision, l1);
  EXPECT_EQ(pushes[1].revision, l2) << "the linked line is on the server before the revisions pinning it";
  EXPECT_EQ(pushes[2].revision, r1);
  EXPECT_EQ(pushes[3].revision, r2);
  EXPECT_EQ(server_latest(kLinkedMain), l2);
  EXPECT_EQ(server_latest(kMain), r2);
}

TEST_F(PushTest, AFailedLinkedLineIsNamedByWhereTheLinkIsMounted) {
  static constexpr RepositoryId kLinked{0x4c, 0x49, 0x4e, 0x4b};
  static constexpr BranchId kLinkedMain{0x4c, 0x4d};
  Side linked{server, store, kLinked};
  const Hash32 l1 = linked.commit(kLinkedMain, {});
  // The branch is called libs here, so the failure text below must take the name from the linked
  // repository's metadata.
  linked.make_branch(kLinkedMain, "libs", l1);
  // The pinning revision has no tree: the link's node has no name to read.
  const Hash32 r1 = a.commit(kMain, {}, 0, {}, {state::StateLink{kLinked, kLinkedMain, l1, 7, 0, 0}});
  a.make_branch(kMain, "main", r1);
  services.open_linked = [&linked](const RepositoryId& id) -> asio::awaitable<BranchResult<SharedRepository>> {
    if (id != kLinked) co_return std::unexpected(BranchError::make(error_set::NotFound{}));
    co_return linked.shared;
  };
  services.default_branch = [](const RepositoryHandle& repository) -> asio::awaitable<BranchResult<BranchId>> {
    co_return repository.id == kLinked ? kLinkedMain : kMain;
  };
  // A single failure is scripted, and it meets the first BranchPush. Since links go first, that is
  // the linked line.
  server->script_pushes({error_set::TransportError::make(error_set::Maintenance{})});
  auto pushed = push(a);
  ASSERT_FALSE(pushed);
  // With no path to read, the text falls back to the node number from the link, 7, together with
  // the branch name.
  EXPECT_NE(pushed.error().display().find("Failed to push the link at node 7 (branch libs): "), std::string::npos)
      << pushed.error().display();
  EXPECT_EQ(server->branch_pushes.load(), 1) << "the revision pinning the failed line is not pushed";
  EXPECT_EQ(server_latest(kMain), Hash32{});
}

// A pinned revision whose metadata cannot be read is not taken for one
// without a branch: the placement fails with the read error.
TEST_F(PushTest, APinnedRevisionWithUnreadableMetadataFailsThePlacement) {
  // The linked branch's head is l1 while r2 pins l2, a later revision whose metadata hash leads
  // nowhere. Deciding where l2 belongs needs that metadata, so the failure comes up during
  // placement.
  static constexpr RepositoryId kLinked{0x4c, 0x49, 0x4e, 0x4b};
  static constexpr BranchId kLinkedMain{0x4c, 0x4d};
  Side linked{server, store, kLinked};
  const Hash32 l1 = linked.commit(kLinkedMain, {});
  Hash32 nowhere{};
  // A hash under which nothing was stored, given to the next commit as its metadata.
  nowhere.fill(0x5a);
  const Hash32 l2 = linked.commit(kLinkedMain, l1, 0, {}, {}, nowhere);
  linked.make_branch(kLinkedMain, "main", l1);
  const Hash32 r1 = a.commit(kMain, {}, 0, {}, {state::StateLink{kLinked, kLinkedMain, l1, 1, 0, 0}});
  const Hash32 r2 = a.commit(kMain, r1, 0, {}, {state::StateLink{kLinked, kLinkedMain, l2, 1, 0, 0}});
  a.make_branch(kMain, "main", r2);
  services.open_linked = [&linked](const RepositoryId& id) -> asio::awaitable<BranchResult<SharedRepository>> {
    if (id != kLinked) co_return std::unexpected(BranchError::make(error_set::NotFound{}));
    co_return linked.shared;
  };
  services.default_branch = [](const RepositoryHandle& repository) -> asio::awaitable<BranchResult<BranchId>> {
    co_return repository.id == kLinked ? kLinkedMain : kMain;
  };
  auto pushed = push(a);
  ASSERT_FALSE(pushed);
  // Both contexts are required: the inner names the read that failed, the outer says that it
  // happened while handling a linked revision.
  EXPECT_TRUE(has_context(pushed.error(), "deserializing revision metadata")) << pushed.error().display();
  EXPECT_TRUE(has_context(pushed.error(), "deserializing linked revision state")) << pushed.error().display();
  // Zero although l1 is perfectly readable: placement covers all pins before the first line is
  // sent.
  EXPECT_EQ(server->branch_pushes.load(), 0);
  EXPECT_EQ(server_latest(kLinkedMain), Hash32{});
}

// A layer's line goes up after the repository's, and not at all when the
// repository's line fails.
TEST_F(PushTest, ALayerWaitsForTheRepository) {
  static constexpr RepositoryId kLayer{0x4c, 0x41, 0x59};
  // The layer has a server of its own, so its push counter is free of the repository's pushes.
  auto layer_server = std::make_shared<FakeRevisionService>();
  Side layer{layer_server, store, kLayer};
  const Hash32 l1 = layer.commit(kMain, {});
  layer.make_branch(kMain, "main", l1);
  const Hash32 r1 = a.commit(kMain, {});
  a.make_branch(kMain, "main", r1);
  // The hook lists one layer with its repository, the revision to push and its path pieces. It
  // holds the layer by reference, so the layer must outlive the pushes below.
  services.layers = [&layer, l1](const RepositoryHandle&)
      -> asio::awaitable<BranchResult<std::vector<PushServices::Layer>>> {
    co_return std::vector<PushServices::Layer>{{layer.shared, l1, {"/art/", "textures"}}};
  };
  // The failing round has to come first. It leaves the repository's server without r1, so the
  // second round still has both lines to send; the other way round, the second push would find r1
  // already there.
  for (const bool repository_fails : {true, false}) {
    SCOPED_TRACE(repository_fails ? "the repository's line fails" : "both lines go up");
    // One scripted reply is used up by this round, and the next one gets the server's normal
    // answer.
    if (repository_fails) server->script_pushes({error_set::TransportError::make(error_set::Maintenance{})});
    auto pushed = push(a);
    if (repository_fails) {
      ASSERT_FALSE(pushed);
      EXPECT_TRUE(pushed.error().is<error_set::Maintenance>()) << pushed.error().display();
      EXPECT_EQ(layer_server->branch_pushes.load(), 0) << "the layer is not pushed";
    } else {
      ASSERT_TRUE(pushed) << pushed.error().display();
      ASSERT_EQ(layer_server->pushes().size(), 1u);
      EXPECT_EQ(layer_server->pushes()[0].revision, l1);
      EXPECT_EQ(server_latest(kMain), r1);
    }
  }
}

// A cancelled push starts nothing more: a line already going up finishes,
// the layer waiting for it is not pushed, and the push is not reported done.
TEST_F(PushTest, ACancelledPushStartsNoFurtherLineAndFails) {
  static constexpr RepositoryId kLayer{0x4c, 0x41, 0x59};
  auto layer_server = std::make_shared<FakeRevisionService>();
  Side layer{layer_server, store, kLayer};
  const Hash32 l1 = layer.commit(kMain, {});
  layer.make_branch(kMain, "main", l1);
  const Hash32 r1 = a.commit(kMain, {});
  a.make_branch(kMain, "main", r1);
  services.layers = [&layer, l1](const RepositoryHandle&)
      -> asio::awaitable<BranchResult<std::vector<PushServices::Layer>>> {
    co_return std::vector<PushServices::Layer>{{layer.shared, l1, {"textures"}}};
  };
  // Cancelling beforehand leaves the server untouched, so the second round can still send r1. In
  // the other order the repository's line would already be up.
  for (const bool before_start : {true, false}) {
    SCOPED_TRACE(before_start ? "cancelled before the push" : "cancelled while the repository's line goes up");
    base::CancelSource cancel;
    if (before_start) {
      cancel.cancel();
    } else {
      // The server asks for the parent while it handles the BranchPush, which places the
      // cancellation in the middle of the running line. The zero hash is the right answer for r1,
      // which has no base. The callback refers to this round's cancel source, which works because
      // no further round follows.
      server->parent_of = [&cancel](const Hash32&) -> std::optional<Hash32> {
        cancel.cancel();
        return Hash32{};
      };
    }
    // Drops the previous round's events, so the report checked below belongs to this push.
    call.events();
    // Called directly, since the fixture's push has no parameter for a cancel token.
    auto pushed = run(push_branch_to_remote(a.shared, services, {}, BranchPushRequest{"main", false, cancel.token()}));
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().display(), kPushCancelledText);
    EXPECT_EQ(layer_server->branch_pushes.load(), 0) << "the layer's line is not started";
    // Cancelling takes effect between lines: before the start nothing is sent, while a line on its
    // way is completed and r1 becomes the server's latest.
    EXPECT_EQ(server_latest(kMain), before_start ? Hash32{} : r1) << "a running line finishes";
    EXPECT_EQ(server->branch_pushes.load(), before_start ? 0 : 1);
    // The statistics come out in both rounds, so a listener gets its closing report for a
    // cancelled push too.
    EXPECT_TRUE(has_kind(event_kinds(), kPushReportEvent));
  }
}

// Nineteen layers of their own repositories are independent once the
// repository's line is up: they go up at most 8 at once, and of three that
// fail the first by target order is the error, the other two one log line.
TEST_F(PushTest, LayersGoUpEightAtOnceAndTheirFailuresAreReportedInTargetOrder) {
  // Counts connects in progress, the highest number seen at once, and the total so far. Atomic
  // because the connects may run on several threads, and shared because each layer's wrapper keeps
  // a reference.
  struct Gauge {
    std::atomic<int> now{0};
    std::atomic<int> most{0};
    std::atomic<int> entered{0};
  };
  auto gauge = std::make_shared<Gauge>();
  constexpr int kLayers = 19;
  std::vector<std::shared_ptr<FakeRevisionService>> servers;
  std::vector<std::unique_ptr<Side>> layers;
  std::vector<PushServices::Layer> listed;
  for (int i = 0; i < kLayers; ++i) {
    auto layer_server = std::make_shared<FakeRevisionService>();
    // The second id byte runs from 1 to 19, giving each layer a repository of its own. Layers of
    // one repository would not be independent of each other.
    auto side = std::make_unique<Side>(layer_server, store, RepositoryId{0x4c, static_cast<std::uint8_t>(i + 1)});
    const Hash32 head = side->commit(kMain, {});
    side->make_branch(kMain, "main", head);
    // The first eight to connect wait (yielding) until eight are connecting,
    // so line pushes that may run together are seen together however the
    // threads are scheduled; a push that runs fewer at once is caught by the
    // deadline and the count below.
    RepositoryHandle counted = *side->shared;
    // Kept by value in the wrapper, which measures first and then calls it for the actual
    // connection.
    auto connect = counted.connect;
    counted.connect = [connect, gauge]()
        -> asio::awaitable<branch::TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
      const int now = ++gauge->now;
      int most = gauge->most.load();
      // Raises the maximum without a lock. A failed exchange reloads most, so the condition is
      // tested against the newer value: with now at 5 and most at 3, another thread storing 6 ends
      // the loop, as 5 is no longer greater.
      while (now > most && !gauge->most.compare_exchange_weak(most, now)) {
      }
      const auto executor = co_await asio::this_coro::executor;
      if (++gauge->entered <= 8) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Posting to the executor gives up the thread on each round, so the other connects can
        // start even when there is a single thread. The deadline turns too little concurrency into
        // a failed count instead of a hang.
        while (gauge->most.load() < 8 && std::chrono::steady_clock::now() < deadline)
          co_await asio::post(executor, asio::use_awaitable);
      }
      // One more yield while this connect is still counted, so that a ninth running beside it has
      // a chance to show up in the maximum.
      co_await asio::post(executor, asio::use_awaitable);
      --gauge->now;
      co_return co_await connect();
    };
    // The layer list below takes this new handle; the push must go through it, or its connects
    // would not be measured.
    side->shared = std::make_shared<RepositoryHandle>(std::move(counted));
    listed.push_back({side->shared, head, {"layer" + std::to_string(i + 1)}});
    servers.push_back(layer_server);
    layers.push_back(std::move(side));
  }
  const Hash32 r1 = a.commit(kMain, {});
  a.make_branch(kMain, "main", r1);
  services.layers = [&listed](const RepositoryHandle&)
      -> asio::awaitable<BranchResult<std::vector<PushServices::Layer>>> { co_return listed; };
  // Targets 3, 6 and 12 (layers 3, 6 and 12) fail their BranchPush.
  for (int failing : {12, 3, 6})
    servers[failing - 1]->script_pushes({error_set::TransportError::make(error_set::Maintenance{})});
  // The failures are scripted in the order 12, 3, 6, which differs from the target order, so the
  // order of the report cannot simply follow the setup.
  vossel::testing::LogCapture log(base::kLogInfo, kPushLogTarget);
  auto pushed = push(a);
  ASSERT_FALSE(pushed);
  EXPECT_NE(pushed.error().display().find("Failed to push the layer at layer3 (branch main): "), std::string::npos)
      << pushed.error().display();
  EXPECT_LE(gauge->most.load(), 8);
  // The bound above catches too many lines at once; this equality also catches too few, for
  // instance lines sent one after another.
  EXPECT_EQ(gauge->most.load(), 8) << "independent lines go up together";
  int up = 0;
  for (const auto& layer_server : servers) {
    auto record = layer_server->branch_record(kMain);
    // Having a record is not enough, because a branch can be created before its BranchPush fails.
    // A latest other than zero shows that the line really arrived.
    if (record && record->latest != Hash32{}) ++up;
  }
  EXPECT_EQ(up, kLayers - 3) << "a failed layer stops no other layer";
  std::size_t unconditional = 0;
  for (const auto& line : log.lines()) {
    // Keeps the lines of level 5, among which the failures beside the returned error must appear
    // exactly once.
    if (line.level != 5) continue;
    ++unconditional;
    const auto six = line.message.find("Failed to push the layer at layer6 (branch main): ");
    const auto newline = line.message.find('\n');
    const auto twelve = line.message.find("Failed to push the layer at layer12 (branch main): ");
    EXPECT_NE(six, std::string::npos) << line.message;
    EXPECT_NE(twelve, std::string::npos) << line.message;
    // The two remaining failures share one log message, separated by a line break and in target
    // order. A missing line break gives npos, the largest value, and fails the second comparison.
    EXPECT_TRUE(six < newline && newline < twelve) << line.message;
    EXPECT_EQ(line.message.find("layer3 "), std::string::npos) << "the error is not logged again";
  }
  EXPECT_EQ(unconditional, 1u);
}

// A line push that throws fails its own target: the layer still going up
// beside it is neither named nor stopped.
TEST_F(PushTest, ALinePushThatThrowsIsReportedForItsOwnTarget) {
  // Set by the layer that throws and awaited by the other, which fixes the order of events between
  // the two.
  auto thrown = std::make_shared<std::atomic<bool>>(false);
  // Tells the line pushes of the layers from the connects made earlier, because layers wait for
  // the repository's line to reach the server.
  const auto main_is_up = [this] { return server_latest(kMain) != Hash32{}; };
  std::vector<std::shared_ptr<FakeRevisionService>> servers;
  std::vector<std::unique_ptr<Side>> sides;
  std::vector<PushServices::Layer> listed;
  for (std::uint8_t i = 1; i <= 2; ++i) {
    servers.push_back(std::make_shared<FakeRevisionService>());
    auto side = std::make_unique<Side>(servers.back(), store, RepositoryId{0x4c, i});
    const Hash32 head = side->commit(kMain, {});
    side->make_branch(kMain, "main", head);
    RepositoryHandle wrapped = *side->shared;
    auto connect = wrapped.connect;
    // The second layer throws and the first one waits for it, so the failing target comes later in
    // the list than the one still running.
    const bool throws = i == 2;
    // Reconciliation connects too; only the line pushes, which start once
    // the repository's line is up, are disturbed.
    wrapped.connect = [connect, thrown, main_is_up, throws]()
        -> asio::awaitable<branch::TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
      if (main_is_up()) {
        if (throws) {
          // Stored before the throw, as nothing after it would run and the first layer would go on
          // waiting.
          thrown->store(true);
          throw std::runtime_error("connection torn down");
        }
        // The first layer is held here until the other has thrown. This needs the two lines to run
        // side by side; if they went one after the other, the flag would not be set while this one
        // waits.
        const auto executor = co_await asio::this_coro::executor;
        while (!thrown->load()) co_await asio::post(executor, asio::use_awaitable);
        // The extra yields give the exception time to be collected while this line is still
        // unfinished, which is the moment when it could be stopped or blamed by mistake.
        for (int yielded = 0; yielded < 16; ++yielded) co_await asio::post(executor, asio::use_awaitable);
      }
      co_return co_await connect();
    };
    side->shared = std::make_shared<RepositoryHandle>(std::move(wrapped));
    listed.push_back({side->shared, head, {"layer" + std::to_string(i)}});
    sides.push_back(std::move(side));
  }
  const Hash32 r1 = a.commit(kMain, {});
  a.make_branch(kMain, "main", r1);
  services.layers = [&listed](const RepositoryHandle&)
      -> asio::awaitable<BranchResult<std::vector<PushServices::Layer>>> { co_return listed; };
  auto pushed = push(a);
  ASSERT_FALSE(pushed);
  // The exception's own text is replaced by a fixed one, but the target's path and branch are
  // kept, so the report points to layer2 and not to its neighbour.
  EXPECT_NE(pushed.error().display().find("Failed to push the layer at layer2 (branch main): line push task panicked"),
            std::string::npos)
      << pushed.error().display();
  auto record = servers[0]->branch_record(kMain);
  EXPECT_TRUE(record && record->latest != Hash32{}) << "the other layer's line went up";
}

TEST(DescribePushFailure, LayersAndLinksAreNamedByTheirPath) {
  auto server = std::make_shared<FakeRevisionService>();
  auto store = std::make_shared<ServerStore>();
  Side side{server, store};
  // No revision is needed, so the head is zero. The branch exists to have its name looked up for
  // the text.
  side.make_branch(kMain, "main", Hash32{});
  PushTarget target;
  target.repository = side.shared;
  target.branch = kMain;
  // The pieces come with and without slashes; the expected text joins them as a/b, with the outer
  // slashes removed.
  target.path = {"/a/", "b"};
  // A repository's own error passes through unchanged, while layers and links are given their
  // kind, path and branch. The last row starts with the refusal prefix, which swaps the whole text
  // for a fixed sentence and drops the trailing part.
  struct Case {
    TargetKind kind;
    std::string error;
    std::string expected;
  } cases[] = {
      {TargetKind::Repository, "boom", "boom"},
      {TargetKind::Layer, "boom", "Failed to push the layer at a/b (branch main): boom"},
      {TargetKind::Link, "boom", "Failed to push the link at a/b (branch main): boom"},
      {TargetKind::Link, std::string(kRemoteRefusedPrefix) + "no",
       "Can't push the link at a/b (branch main): the remote branch has newer revisions than yours"},
  };
  {
    // Checked apart from the table because a refused link changes the kind and the status code as
    // well as the text.
    target.kind = TargetKind::Link;
    const BranchError refused = make_branch_error_from_text(std::string(kRemoteRefusedPrefix) + "no");
    const error_set::PushError described = side.run(describe_push_failure(target, refused));
    EXPECT_TRUE(described.is<error_set::LinkDivergent>());
    EXPECT_EQ(described.code(), 52) << "a refused linked line has its own status";
    EXPECT_EQ(described.display(), "Can't push the link at a/b (branch main): the remote branch has newer revisions than yours");
  }
  for (const auto& c : cases) {
    target.kind = c.kind;
    const BranchError error = make_branch_error_from_text(c.error);
    const error_set::PushError described = side.run(describe_push_failure(target, error));
    EXPECT_NE(described.display().find(c.expected), std::string::npos) << described.display();
  }
}

// Unreadable metadata blocks: the local one gives way to the server's; the
// server's of two fails the call; a block without a name names the branch
// by its id.
TEST_F(PushTest, BranchInfoWithUnreadableOrNamelessMetadata) {
  // Row one has an unreadable local block and takes the server's. In row two the local block is
  // readable, yet the call fails and does not fall back on it. Row three leaves out the server's
  // name, so the id in hex stands in.
  struct Case {
    bool local_readable;
    bool server_readable;
    bool server_named;
    std::optional<std::string> name;  // none: the call fails
  } cases[] = {
      {false, true, true, "server"},
      {true, false, true, std::nullopt},
      {false, true, false, branch::branch_hex(kTopic)},
  };
  for (const auto& c : cases) {
    auto fresh = std::make_shared<FakeRevisionService>();
    Side side{fresh, store};
    side.make_branch(kTopic, "local", Hash32{0x01}, 5);
    // Points the local record at a hash with no block behind it, which makes the metadata
    // unreadable while the branch itself still exists.
    if (!c.local_readable) side.set_record(branch::kBranchMetadataRecord, kTopic, Hash32{0x33});
    // As it stands this leads to no block either; it is replaced when the case wants the server's
    // metadata to be readable.
    Hash32 remote_blob{0x44};
    if (c.server_readable) {
      branch::MetadataBlock block;
      ASSERT_TRUE(branch::set_metadata_u64(block, "created", 9));
      if (c.server_named) {
        ASSERT_TRUE(branch::set_metadata_text(block, "name", "server"));
      }
      remote_blob = side.run(branch::write_branch_metadata_blob(side.handle(), block)).value_or(Hash32{});
    }
    fresh->set_branch_record(service_client::RemoteBranchRecord{kTopic, Hash32{0x02}, remote_blob});
    // A fresh context for each case, so the last branch-info event found below cannot come from an
    // earlier one.
    state::test::CallContext context;
    auto info = context.run(choose_branch_info_source(side.handle(), branch::branch_hex(kTopic), {}));
    if (!c.name) {
      ASSERT_FALSE(info);
      EXPECT_TRUE(has_context(info.error(), "Failed to load branch metadata"));
      continue;
    }
    ASSERT_TRUE(info) << info.error().display();
    auto events = context.events();
    const BranchInfoEvent* event = last_branch_info(events);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->name.view(), *c.name);
    // The local block was created with 5 and the server's with 9, so this proves which block was
    // used even where the name is missing.
    EXPECT_EQ(event->created, 9u);
  }
}

TEST(CombinePushFailures, FirstIsTheErrorOthersAreLoggedInOneLine) {
  vossel::testing::LogCapture log(base::kLogTrace, kPushLogTarget);
  // The order matters: the first entry becomes the returned error, and the other two are joined by
  // a line break into a single log message.
  std::vector<error_set::PushError> failures{make_branch_error_from_text("first"), make_branch_error_from_text("second"),
                                             make_branch_error_from_text("third")};
  const error_set::PushError combined = combine_push_failures(std::move(failures));
  EXPECT_EQ(combined.display(), "first");
  EXPECT_TRUE(log.contains("second\nthird"));
  // An empty list still yields an error with a text of its own, so the caller need not check for
  // it.
  EXPECT_EQ(combine_push_failures({}).display(), "the push failed without a failure");
}

TEST_F(PushTest, DeletingABranchOnTheServer) {
  const Hash32 r1 = a.commit(kMain, {});
  a.make_branch(kMain, "main", r1);
  ASSERT_TRUE(push(a));
  // Works on the repository handle without a push. The server's record goes away, while the local
  // head must stay at r1.
  auto deleted = run(delete_remote_branch(a.handle(), kMain));
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_FALSE(server->branch_record(kMain));
  EXPECT_EQ(a.head(kMain), r1) << "nothing local changes";
  // The branch is gone by now, so the second attempt tests the missing-branch answer, which has to
  // name the branch by its id.
  auto again = run(delete_remote_branch(a.handle(), kMain));
  ASSERT_FALSE(again);
  EXPECT_TRUE(has_context(again.error(), "branch missing on remote"));
  EXPECT_NE(again.error().display().find(branch::branch_hex(kMain)), std::string::npos);

  // From here on the connection itself fails, and the unchanged delete counter shows that the
  // attempt ended before a request was made.
  server->fail_connect(error_set::TransportError::make(error_set::Disconnected{}));
  const int deletes = server->branch_deletes.load();
  auto unreachable = run(delete_remote_branch(a.handle(), kMain));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(has_context(unreachable.error(), "Failed to connect to remote revision service"));
  EXPECT_EQ(server->branch_deletes.load(), deletes) << "nothing was sent";
}

// The context frames of `error`, oldest first.
template <class E>
std::vector<std::string> contexts_of(const E& error) {
  std::vector<std::string> out;
  // Frames without a context text are passed over, so tests can compare the exact list without
  // depending on how many plain frames lie between.
  for (const auto& frame : error.trace().locations)
    if (frame.context) out.emplace_back(*frame.context);
  return out;
}

TEST_F(PushTest, AFailedDeleteKeepsTheServersHistoryBelowItsOneContext) {
  struct Case {
    error_set::TransportError answer;
    error_set::KindId kind;
    std::string context;
  };
  // Both answers already carry a context from the server's side. Not found becomes the
  // branch-specific kind and a disconnect keeps its own, but each gets exactly one context on top.
  const std::vector<Case> cases{
      {error_set::TransportError::make(error_set::NotFound{}).context("answering BranchDelete"),
       error_set::KindId::BranchNotFound, "branch missing on remote"},
      {error_set::TransportError::make(error_set::Disconnected{}).context("answering BranchDelete"),
       error_set::KindId::Disconnected, "Failed to delete branch on remote"},
  };
  for (const auto& c : cases) {
    server->fail_branch_delete(c.answer);
    auto deleted = run(delete_remote_branch(a.handle(), kMain));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind(), c.kind) << deleted.error().display();
    // Comparing the whole list catches a lost server context as well as one added twice.
    EXPECT_EQ(contexts_of(deleted.error()), (std::vector<std::string>{"answering BranchDelete", c.context}));
  }
  // Clears the scripted failure, so deletes would be answered normally again.
  server->fail_branch_delete(std::nullopt);
}

TEST_F(PushTest, AnUnreachableServerGetsOneConnectContext) {
  const int deletes = server->branch_deletes.load();
  server->fail_connect(error_set::TransportError::make(error_set::Disconnected{}));
  auto refused = run(delete_remote_branch(a.handle(), kMain));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error_set::Disconnected>()) << refused.error().display();
  EXPECT_EQ(contexts_of(refused.error()), std::vector<std::string>{"Failed to connect to remote revision service"});

  // A copy is changed, so side a's own handle keeps its connection. An empty connect means that no
  // remote is configured, which has its own kind but the same single context as a failed
  // connection.
  RepositoryHandle without_remote = a.handle();
  without_remote.connect = {};
  auto unconfigured = run(delete_remote_branch(without_remote, kMain));
  ASSERT_FALSE(unconfigured);
  EXPECT_TRUE(unconfigured.error().is<error_set::NoRemote>()) << unconfigured.error().display();
  EXPECT_EQ(contexts_of(unconfigured.error()),
            std::vector<std::string>{"Failed to connect to remote revision service"});
  EXPECT_EQ(server->branch_deletes.load(), deletes) << "nothing was sent";
}

TEST_F(PushTest, TheServersBranchesAreListedAsRemoteEvents) {
  const Hash32 r1 = a.commit(kMain, {});
  a.make_branch(kMain, "main", r1);
  ASSERT_TRUE(push(a));
  // Discards the events of the push, so the entries counted below come from the listing.
  call.events();
  call.context->remote_only = true;
  auto listed = run(list_branches(a.handle(), kMain, true));
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<branch::BranchListEntry> entries;
  std::uint64_t counted = 0;
  bool started_remote = false;
  for (const auto& e : call.events()) {
    // Both the record and the kind are tested: the record alone does not say which event it came
    // with. The end event below is read in the same way.
    if (auto start = e.payload_as<branch::BranchListStartEvent>(); start && e.kind == branch::kBranchListStartEvent) {
      started_remote = start->remote;
    }
    // The entry is copied, so it can still be read after the loop is done with the events.
    if (auto entry = e.payload_as<branch::BranchListEntry>()) entries.push_back(*entry);
    if (auto pass = e.payload_as<branch::BranchListPassEvent>(); pass && e.kind == branch::kBranchListEndEvent) {
      EXPECT_TRUE(pass->remote);
      counted = pass->entries;
    }
  }
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(counted, 1u);
  EXPECT_TRUE(started_remote);
  EXPECT_TRUE(entries[0].remote);
  EXPECT_EQ(entries[0].id, kMain);
  EXPECT_EQ(entries[0].name, "main");
  EXPECT_EQ(entries[0].head, r1);
  // Holds even though kMain, the listed branch, is also the one handed to the call.
  EXPECT_FALSE(entries[0].is_current) << "the server's listing marks no branch current";

  // The remote switch is still on from above, so this second listing meets the scripted failure
  // and must report it instead of returning an empty list.
  server->fail_branch_list(error_set::TransportError::make(error_set::Disconnected{}));
  auto failed = run(list_branches(a.handle(), kMain, false));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(has_context(failed.error(), "Failed to list branches on remote"));
}

// Which metadata the branch information takes: the larger "created" wins,
// the local one on a tie; the server is not asked when the call says so. A
// call that reads from the server describes the server's side alone, never
// its head as the local one.
TEST_F(PushTest, BranchInfoChoosesTheFresherMetadata) {
  // By row: 5 against 5 is a tie and stays local; 5 against 9 takes the server's; 9 against 5
  // stays local. With 1 against 9 the server would win, but it is not asked. In the last row local
  // is newer at 9, yet a remote-only call still gives the server's.
  struct Case {
    std::uint64_t local_created;
    std::uint64_t server_created;
    bool skip_query;
    const char* expected_name;
    bool remote_only = false;
  } cases[] = {
      {5, 5, false, "local"}, {5, 9, false, "server"}, {9, 5, false, "local"}, {1, 9, true, "local"},
      {9, 5, false, "server", true},
  };
  for (const auto& c : cases) {
    auto fresh = std::make_shared<FakeRevisionService>();
    Side side{fresh, store};
    side.make_branch(kTopic, "local", Hash32{0x01}, c.local_created);
    // Written through this side's own storage, so the block that the server's record names can be
    // read here.
    const Hash32 remote_blob = side.metadata_blob(kTopic, "server", c.server_created);
    fresh->set_branch_record(service_client::RemoteBranchRecord{kTopic, Hash32{0x02}, remote_blob});
    state::test::CallContext context;
    context.context->local_only = c.skip_query;
    context.context->remote_only = c.remote_only;
    auto info = context.run(choose_branch_info_source(side.handle(), branch::branch_hex(kTopic), {}));
    ASSERT_TRUE(info) << info.error().display();
    auto events = context.events();
    const BranchInfoEvent* event = last_branch_info(events);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->name.view(), c.expected_name);
    // The event leaves a head at zero when its side was not consulted: the local one for a
    // remote-only call, the server's when the query is skipped.
    EXPECT_EQ(event->local_head, c.remote_only ? Hash32{} : Hash32{0x01});
    EXPECT_EQ(event->remote_head, c.skip_query ? Hash32{} : Hash32{0x02});
  }
}

TEST_F(PushTest, BranchInfoOfABranchOnlyTheServerHasIsTheServersRecord) {
  auto fresh = std::make_shared<FakeRevisionService>();
  Side side{fresh, store};
  // There is no make_branch on this side, so the id can be found through the server alone.
  const Hash32 remote_blob = side.metadata_blob(kTopic, "server", 4);
  fresh->set_branch_record(service_client::RemoteBranchRecord{kTopic, Hash32{0x02}, remote_blob});
  state::test::CallContext context;
  vossel::testing::LogCapture log(base::kLogDebug, kInfoLogTarget);
  auto info = context.run(choose_branch_info_source(side.handle(), branch::branch_hex(kTopic), {}));
  ASSERT_TRUE(info) << info.error().display();
  auto events = context.events();
  const BranchInfoEvent* event = last_branch_info(events);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->name.view(), "server");
  EXPECT_EQ(event->remote_head, Hash32{0x02});
  // Zero, and not the server's head: a branch that does not exist here must not appear to have a
  // local latest.
  EXPECT_EQ(event->local_head, Hash32{});
  EXPECT_TRUE(log.contains(base::kLogDebug, "Using remote branch metadata for info"));
  EXPECT_FALSE(log.contains("Using local branch metadata for info"));
}

TEST_F(PushTest, AMergedBranchTheServerCannotBeAskedAboutFailsThePush) {
  const Hash32 r1 = a.commit(kMain, {});
  a.make_branch(kMain, "main", r1);
  ASSERT_TRUE(push(a));
  const Hash32 t1 = a.commit(kTopic, r1, 0x07);
  a.make_branch(kTopic, "topic", t1, 1, branch::BranchPoint{r1, kMain});
  // Places topic on the server at t1 without a push, then lists t1's state, so the merged-in
  // revision is one the server really has.
  server->set_branch(kTopic, t1);
  mirror(a, t1);
  // A merge on main with r1 as its base and t1 as the second parent. Pushing it requires asking
  // the server how far topic has got.
  const Hash32 merge = a.commit(kMain, r1, 0, t1);
  a.repo.set_head(kMain, merge);

  // The lookup fails for topic alone; main still answers, so the push gets past its own branch
  // before it meets the outage.
  server->fail_branch_get_for(kTopic, error_set::TransportError::make(error_set::Disconnected{}));
  auto refused = push(a);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error_set::Disconnected>()) << refused.error().display();
  EXPECT_EQ(server_latest(kMain), r1) << "nothing was pushed";

  // With the failure lifted, the same push succeeds, which shows that the refusal came from the
  // unanswered question and not from the merge.
  server->fail_branch_get_for(kTopic, std::nullopt);
  auto pushed = push(a);
  ASSERT_TRUE(pushed) << pushed.error().display();
  EXPECT_EQ(server_latest(kMain), merge);
}

}  // namespace
}  // namespace vossel::branch_push::test
