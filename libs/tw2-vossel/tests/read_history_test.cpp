/*
 * Tests the history listing from its pure parts up to backend_history on real repositories. The
 * local walk is the base of the answer: its entries are merged with those of a server walk, or
 * marked from an already known server head, and then sorted and cut. A late or failing server
 * costs a warning, while a failing local walk or a cancel by the caller ends the operation. The
 * server is replaced through hooks in the request and in the engine's entry points, so the tests
 * decide when and what it answers.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "read_fixture.hpp"
#include "tw2/vossel/call_frame_test_hook.hpp"
#include "tw2/vossel/change_branch_archive.hpp"
#include "tw2/vossel/clone_engine_entry.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/read_branches.hpp"
#include "vossel/client/events.hpp"
#include "tw2/vossel/read_history.hpp"
#include "tw2/vossel/read_history_walks.hpp"

namespace tw2::vossel::test {
namespace {

// Sets the fields that merging works with; message, branch and parents keep their defaults unless
// a test fills them in.
HistoryEntry entry(std::string id, std::int64_t timestamp, std::uint64_t number, bool local, bool on_server) {
  HistoryEntry e;
  e.identifier = std::move(id);
  e.timestamp = timestamp;
  e.number = number;
  e.local = local;
  e.on_server = on_server;
  return e;
}

std::vector<std::string> ids_of(const std::vector<HistoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.identifier);
  return out;
}

// Entry "a" is in both lists and must come out once, carrying both marks and the local text.
TEST(MergeRevisionWalks, HistoryEntriesDeduplicateSortAndCut) {
  std::vector<HistoryEntry> local = {entry("a", 10, 1, true, false), entry("b", 30, 3, true, false),
                                     entry("c", 20, 2, true, false)};
  local[0].message = "local text";
  std::vector<HistoryEntry> server = {entry("a", 10, 1, false, true), entry("d", 20, 4, false, true)};
  server[0].message = "server text";
  const auto merged = merge_revision_walks(local, server, std::nullopt);
  // Newest first: b has 30, then d and c share 20, where d's number 4 goes before c's 2, and a
  // with 10 is last.
  EXPECT_EQ(ids_of(merged), (std::vector<std::string>{"b", "d", "c", "a"}));
  EXPECT_TRUE(merged[3].local);
  EXPECT_TRUE(merged[3].on_server);
  EXPECT_EQ(merged[3].message, "local text");
  EXPECT_FALSE(merged[1].local);
  EXPECT_TRUE(merged[1].on_server);

  // The limit cuts after sorting. With 8 entries and limit 5, timestamps 0 to 7 come out as 7, 6,
  // 5, 4, 3, so the front is still the newest; fewer entries than the limit, or no limit, lose
  // nothing.
  struct Case { std::size_t entries; std::optional<std::uint32_t> limit; std::size_t kept; };
  for (const Case c : {Case{8, 5u, 5}, Case{3, 5u, 3}, Case{5, 5u, 5}, Case{8, std::nullopt, 8}}) {
    std::vector<HistoryEntry> many;
    for (std::size_t i = 0; i < c.entries; ++i) many.push_back(entry(std::to_string(i), static_cast<std::int64_t>(i), i, true, false));
    const auto cut = merge_revision_walks(many, {}, c.limit);
    ASSERT_EQ(cut.size(), c.kept) << c.entries;
    EXPECT_EQ(cut.front().identifier, std::to_string(c.entries - 1));
  }
}

// A query may name both a branch and a revision, but the arguments carry one of them. A missing
// limit becomes length 0.
TEST(HistoryQueryArgs, BranchWinsOverRevision) {
  const auto with_branch = history_query_args(HistoryQuery{"main", "rev", 7u});
  EXPECT_EQ(with_branch.branch, std::optional<std::string>("main"));
  EXPECT_FALSE(with_branch.revision);
  EXPECT_EQ(with_branch.length, 7u);
  const auto with_revision = history_query_args(HistoryQuery{std::nullopt, "rev", std::nullopt});
  EXPECT_EQ(with_revision.revision, std::optional<std::string>("rev"));
  EXPECT_FALSE(with_revision.branch);
  EXPECT_EQ(with_revision.length, 0u);
  EXPECT_EQ(with_revision.date, 0u);
}

using ReadHistory = EngineRepoFixture;

TEST_F(ReadHistory, OfflineProjectListsLocalHistoryWithoutWarnings) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  write_file(work / "a.txt", "one");
  const std::string first = commit_all(work, "first");
  write_file(work / "a.txt", "two");
  const std::string second = commit_all(work, "second");
  write_file(work / "a.txt", "three");
  const std::string third = commit_all(work, "third");

  // Installed after the commits, so the records belong to the reads that follow.
  InstalledLogRecords logs;
  HistoryRequest request;
  request.context = context_for(work);
  auto listed = backend_history(request);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{third, second, first}));
  for (const auto& e : *listed) {
    EXPECT_TRUE(e.local);
    EXPECT_FALSE(e.on_server);
  }
  EXPECT_TRUE(logs.records->app().empty());
  // No server heads: no ancestors walk; an offline project: no server walk.
  EXPECT_EQ(logs.records->started(), (std::vector<std::string>{"history"}));

  // A known server head of the newest entry's branch marks its ancestors.
  auto newest_branch = backend_ancestors_from(request.context, third, 1u);
  ASSERT_TRUE(newest_branch);
  request.remote_heads = {{"0123", second}};  // another branch's head: no walk
  ASSERT_TRUE(backend_history(request));
  EXPECT_EQ(logs.records->started_count("ancestors-from"), 1u);  // only the one above
  // The server is known to have second, so second and its ancestors are on the server and third,
  // made later, is not. The limit of 2 leaves third and second to check.
  request.remote_heads = {{newest_branch->front().branch, second}};
  request.limit = 2;
  auto marked = backend_history(request);
  ASSERT_TRUE(marked) << marked.error().display();
  ASSERT_EQ(ids_of(*marked), (std::vector<std::string>{third, second}));
  EXPECT_FALSE((*marked)[0].on_server);
  EXPECT_TRUE((*marked)[1].on_server);

  // A known head that is not here: a debug record, nothing marked.
  request.remote_heads = {{newest_branch->front().branch, std::string(64, 'f')}};
  auto unresolved = backend_history(request);
  ASSERT_TRUE(unresolved);
  for (const auto& e : *unresolved) EXPECT_FALSE(e.on_server);
  // The records cover every listing since the collector was installed, so a size of 1 also shows
  // that the earlier ones logged nothing here.
  const auto seen = logs.records->app();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<lg::Level, std::string>{lg::Level::Debug, std::string(kKnownRemoteHeadUnresolvable)}));
}

TEST_F(ReadHistory, TheServerWalkWithinItsDeadline) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  write_file(work / "a.txt", "one");
  const std::string first = commit_all(work, "first");
  write_file(work / "a.txt", "two");
  const std::string second = commit_all(work, "second");

  HistoryRequest request;
  request.context = context_for(work);
  // Overrides the offline check; without it this project would count as offline and server_walk
  // would not be asked.
  request.works_offline = [](const fs::path&) { return false; };
  request.remote_deadline = std::chrono::milliseconds(100);

  // Late: given up at the deadline (its token cancelled), local entries only.
  {
    InstalledLogRecords logs;
    // Blocks until its token is cancelled, so the test can end just when the deadline does cancel
    // it. The registration is kept in a variable to stay in force during the wait. The walk then
    // reports Cancelled, yet the listing succeeds, because the deadline and not the caller stopped
    // it.
    request.server_walk = [](const BackendReadContext& ctx, const HistoryQuery&) -> std::expected<std::vector<HistoryEntry>, vcs::VcsError> {
      std::promise<void> cancelled;
      auto registration = ctx.log_scope.cancel.on_cancel([&] { cancelled.set_value(); });
      cancelled.get_future().wait();
      return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
    };
    auto late = backend_history(request);
    ASSERT_TRUE(late);
    EXPECT_EQ(ids_of(*late), (std::vector<std::string>{second, first}));
    EXPECT_EQ(logs.records->app(),
              (std::vector<std::pair<lg::Level, std::string>>{{lg::Level::Warn, std::string(kHistoryRemoteTimedOut)}}));
  }
  // Failed: a warning, local entries only.
  {
    InstalledLogRecords logs;
    // Answers at once with an error, so the warning is the one for a failure and not the one for a
    // timeout.
    request.server_walk = [](const BackendReadContext&, const HistoryQuery&) -> std::expected<std::vector<HistoryEntry>, vcs::VcsError> {
      return std::unexpected(vcs::VcsError::internal("server says no"));
    };
    auto failed = backend_history(request);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->size(), 2u);
    EXPECT_EQ(logs.records->app(),
              (std::vector<std::pair<lg::Level, std::string>>{{lg::Level::Warn, std::string(kHistoryRemoteFailed)}}));
  }
  // Answered: duplicates merged, server-only entries kept, merge parents marked.
  request.remote_deadline = std::chrono::milliseconds(3000);
  request.server_walk = [&](const BackendReadContext&, const HistoryQuery&) -> std::expected<std::vector<HistoryEntry>, vcs::VcsError> {
    // The same revision as the local second, but with timestamp 0. If the server's copy won the
    // merge, it would sort behind first and the order below would change.
    HistoryEntry again = entry(second, 0, 2, false, true);
    again.message = "server copy";
    // The shift is done in 64 bits; in a 32-bit int, 1 << 40 would be undefined.
    HistoryEntry merge = entry(std::string(64, '9'), std::int64_t{1} << 40, 9, false, true);
    // The server's answer doesn't list first, so its on_server mark below has to come from this
    // link.
    merge.merge_parent = first;
    return std::vector<HistoryEntry>{again, merge};
  };
  auto answered = backend_history(request);
  ASSERT_TRUE(answered);
  ASSERT_EQ(ids_of(*answered), (std::vector<std::string>{std::string(64, '9'), second, first}));
  EXPECT_FALSE((*answered)[0].local);
  EXPECT_TRUE((*answered)[0].on_server);
  // The server's entry was given no message, so this text is filled in by the listing.
  EXPECT_EQ((*answered)[0].message, "merged changes");
  EXPECT_TRUE((*answered)[1].local && (*answered)[1].on_server);
  EXPECT_NE((*answered)[1].message, "server copy");  // the local entry's texts
  EXPECT_TRUE((*answered)[2].on_server);              // the merge parent of a server entry
}

// Unlike a server failure, which leaves the local entries as the answer, a revision the local walk
// can't resolve gives an error and not an empty list.
TEST_F(ReadHistory, LocalWalkFailureFailsTheOperation) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  HistoryRequest request;
  request.context = context_for(work);
  request.query.revision = "nosuch@LATEST";
  EXPECT_FALSE(backend_history(request));
}

// Cancelling the caller's scope inside either walk after the local one ends
// the operation cancelled, never with the local entries as its answer.
TEST_F(ReadHistory, ACancelInALaterWalkEndsTheOperationCancelled) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  write_file(work / "a.txt", "one");
  const std::string first = commit_all(work, "first");
  const BackendReadContext plain = context_for(work);
  auto newest = backend_ancestors_from(plain, first, 1u);
  ASSERT_TRUE(newest && !newest->empty());
  const std::string branch = newest->front().branch;

  // Each case reaches a different later walk: offline with a known server head leads to the
  // ancestors walk, online to the remote history walk.
  struct Case {
    const char* cancelled_in;
    bool offline;
  } cases[] = {{"ancestors-from", true}, {"history-remote", false}};
  for (const Case& c : cases) {
    InstalledLogRecords logs;
    HistoryRequest request;
    request.context = context_for(work);
    // The head is on the newest entry's own branch; for another branch the ancestors walk would be
    // skipped and the hook would never fire.
    request.remote_heads = {{branch, first}};
    request.works_offline = [&](const fs::path&) { return c.offline; };
    // A copy of the request's token, through which the hook cancels the caller's scope. The
    // context is made anew for each case, so a cancelled token isn't carried into the next one.
    const vcs::CancellationToken token = request.context.log_scope.cancel;
    install_engine_call_started_hook([&](std::string_view name) {
      if (name == c.cancelled_in) token.cancel();
    });
    auto listed = backend_history(request);
    // The hook refers to locals of this loop, so it is removed before the assertions, which may
    // leave the test early.
    install_engine_call_started_hook({});
    ASSERT_FALSE(listed) << c.cancelled_in;
    EXPECT_TRUE(listed.error().is<vcs::vcs_errors::Cancelled>()) << c.cancelled_in << ": " << listed.error().display();
    // Shows that the walk was really started and the cancel came from inside it. No warning may
    // follow, since a cancel by the caller is not a server failure.
    EXPECT_EQ(logs.records->started_count(c.cancelled_in), 1u) << c.cancelled_in;
    EXPECT_TRUE(logs.records->app().empty()) << c.cancelled_in;
  }
}

// A branch this copy never fetched: the server's listing names it by its id
// and the server's walk of that id is its history; a server that cannot do
// either leaves the local walk's failure.
TEST_F(ReadHistory, ABranchOnlyTheServerHasIsListedFromTheServer) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  write_file(work / "a.txt", "one");
  commit_all(work, "first");
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  const std::string made_elsewhere(64, '7');
  const std::string elsewhere_id(32, '2');
  // A listing is expected just where the branch is asked for, the machine is online, and the
  // server both lists and walks it. Each further row breaks one of these conditions.
  struct Case {
    const char* name;
    bool branch;  // else a revision that is not here
    bool offline;
    bool server_lists;
    bool server_walks;
    bool listed;
  } cases[] = {
      {"the server lists and walks it", true, false, true, true, true},
      {"the server cannot walk it", true, false, true, false, false},
      {"the server does not have it", true, false, false, true, false},
      {"offline", true, true, true, true, false},
      {"a revision that is not here", false, false, true, true, false},
  };
  for (const Case& c : cases) {
    // Replaces the branch listing. Only a remote listing gets the row, so the local one stays
    // empty and the branch remains unknown here. The id bytes of 0x22 read as "22…" in hex, which
    // is the 32-digit elsewhere_id.
    install_branch_list_entry([&](client::VosselGlobals globals, VosselBranchListArgs, client::VosselEventCallback cb) {
      if (globals.remote && c.server_lists) {
        ::vossel::client::BranchListEntry row;
        row.id.fill(0x22);
        row.name = "elsewhere";
        row.head.fill(0x77);
        cb(client::VosselEvent{kBranchEntryKind, row});
      }
      // Ends with status 0 even when no row was sent: the server that lacks the branch answers
      // properly with an empty list.
      return resolved_engine_call(0, {}, cb);
    });
    HistoryRequest request;
    request.context = context_for(work);
    if (c.branch) request.query.branch = "elsewhere";
    else request.query.revision = std::string(64, 'e');
    request.works_offline = [&](const fs::path&) { return c.offline; };
    int walks = 0;
    // Counts its calls and checks that it is asked for the id from the listing, not for the name
    // "elsewhere" in the request.
    request.server_walk = [&](const BackendReadContext&, const HistoryQuery& query)
        -> std::expected<std::vector<HistoryEntry>, vcs::VcsError> {
      ++walks;
      EXPECT_EQ(query.branch, elsewhere_id) << c.name;
      if (!c.server_walks) return std::unexpected(vcs::VcsError::internal("server says no"));
      return std::vector<HistoryEntry>{entry(made_elsewhere, 5, 1, false, true)};
    };
    auto listed = backend_history(request);
    // The replacement captures this case by reference, so it is removed before an assertion can
    // end the test.
    install_branch_list_entry({});
    ASSERT_EQ(listed.has_value(), c.listed) << c.name;
    if (listed) {
      // Nothing from the local commit is mixed in: the answer is the server's walk of that branch
      // alone.
      EXPECT_EQ(ids_of(*listed), std::vector<std::string>{made_elsewhere}) << c.name;
      EXPECT_FALSE(listed->front().local) << c.name;
    } else if (c.branch) {
      // Whatever went wrong on the server side, the caller sees the local walk's "branch not
      // found" status and not "server says no".
      const auto* failed = listed.error().get_if<vcs::vcs_errors::CommandFailed>();
      ASSERT_NE(failed, nullptr) << c.name << ": " << listed.error().display();
      EXPECT_EQ(failed->exit_code, kBranchNotFoundStatus) << c.name;
    }
    // A server that lists the branch but can't walk it is still asked once. Offline, with no
    // matching row, or for a missing revision the walk isn't started at all.
    EXPECT_EQ(walks, c.branch && !c.offline && c.server_lists ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace tw2::vossel::test
