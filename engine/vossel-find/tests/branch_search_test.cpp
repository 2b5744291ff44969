/*
 * Exercises the walk through a branch's history, from a start revision down the parents until a
 * decision function or a wanted number ends it. The tests place a line of revisions locally, on
 * the server or split between them, then check the revision found, the number of visits in the log
 * and the listings asked of the server. When no start is given, the server's latest comes first
 * and the local head second, unless the execution context rules the server out. Errors in reading
 * states or reaching the server must stay distinct from the plain answer that no revision matches.
 */
#include "vossel/find/branch_search.hpp"

#include <gtest/gtest.h>

#include "find_test_support.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::find {
namespace {

using namespace test;

TEST(BranchSearch, FindByNumberAlongALocalLine) {
  Repo repo;
  const auto line = make_line(1, 10);
  repo.store_locally(line);
  const Hash32 top = line.back().id;
  // The walk visits one revision at a time and numbers fall by one. From 10 down to 4 it visits
  // 10, 9, 8, 7, 6, 5 and 4, which makes 7. Number 11 is given up at the first visit because
  // parents only have lower numbers, while 0 is looked for through all 10.
  const struct {
    const char* name;
    std::uint64_t number;
    const char* error;  // null: found
    int visits;         // the last "after N iterations"
  } cases[] = {
      {"start itself", 10, nullptr, 1},
      {"further back", 4, nullptr, 7},
      {"the first revision", 1, nullptr, 10},
      {"above the start", 11, "no revision found", 1},
      {"below the line", 0, "no revision found", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the counts below from including messages of earlier cases.
    vossel::testing::LogCapture log(base::kLogInfo, kFindLogTarget);
    auto found = run(find_revision_in_branch(repo.handle, kMain, top, c.number));
    const std::string after = "after " + std::to_string(c.visits) + " iterations";
    if (!c.error) {
      ASSERT_TRUE(found.has_value()) << found.error().display();
      // The line starts at number 1, so number n sits at index n - 1: number 4 is line[3].
      EXPECT_EQ(*found, line[c.number - 1].id);
      EXPECT_EQ(log.count("Found matching revision " + revision_hex(*found) + " " + after), 1u);
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().display(), c.error);
      EXPECT_EQ(log.count("Found NO matching revision " + after), 1u);
    }
  }
  EXPECT_EQ(repo.server->lists, 0) << "a line held locally costs no remote request";
}

TEST(BranchSearch, AboveTheStartAbortsAtTheFirstVisit) {
  Repo repo;
  const auto line = make_line(1, 3);
  repo.store_locally(line);
  vossel::testing::LogCapture log(base::kLogInfo, kFindLogTarget);
  // The line ends at 3, so 5 cannot lie further back and the search has to stop without reading a
  // parent.
  auto found = run(find_revision_in_branch(repo.handle, kMain, line.back().id, 5));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(log.count("Revision " + revision_hex(line.back().id) + " does not match, abort search"), 1u);
}

TEST(BranchSearch, LimitIsCheckedBeforeTheStateIsRead) {
  Repo repo;
  const auto line = make_line(1, 6);
  repo.store_locally(std::vector<Revision>(line.begin() + 3, line.end()));  // 4, 5, 6 only
  HistorySearch search;
  search.start = line.back().id;
  // Three visits use up 6, 5 and 4. The next step would be revision 3, which nobody holds, so a
  // limit checked after reading the state would give an error about that state instead of the
  // limit message.
  search.limit = 3;
  int asked = 0;
  search.decide = [&](const state::State&, std::span<const std::uint8_t>) {
    ++asked;
    return HistoryVerdict::Continue;
  };
  auto found = run(search_branch_history(repo.handle, std::move(search)));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().display(), "search limit reached");
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(repo.server->lists, 0);
}

TEST(BranchSearch, WalkGoesFromTheLocalLineToTheServer) {
  Repo repo;
  const auto line = make_line(1, 300);
  // Only 296 to 300 are held here, so the walk towards number 2 needs the server from 295
  // downwards.
  repo.store_locally(std::vector<Revision>(line.end() - 5, line.end()));
  repo.put_on_server(line);
  // At 120 revisions a listing, the 295 missing ones take 120 + 120 + 55, hence three requests.
  // Asking for each revision on its own would take hundreds.
  repo.server->set_page(120);
  auto found = run(find_revision_in_branch(repo.handle, kMain, line.back().id, 2));
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(*found, line[1].id);
  // 295 revisions came from the server, 120 per listing: one request per stretch.
  EXPECT_EQ(repo.server->lists, 3);
  // Revision 1 is included although the search ends at 2: what a listing brings is kept in the
  // local store, even the part beyond the match.
  for (const auto& r : line) ASSERT_TRUE(repo.held_locally(r.id)) << r.number;
}

TEST(BranchSearch, StartFromTheServersLatestElseTheLocalHead) {
  Repo repo;
  const auto line = make_line(1, 8);
  repo.store_locally(line);
  repo.set_head(kMain, line[4].id);  // the local head is behind
  repo.server->set_branch(kMain, line[7].id);
  // Number 7 tells the two starts apart. It lies below the server's latest, 8, but above the local
  // head, 5, from which the search would be given up at once.
  auto found = run(find_revision_in_branch(repo.handle, kMain, Hash32{}, 7));
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(*found, line[6].id);

  // Not on the server: the local head is the start.
  repo.server->set_branch(kFeature, Hash32{});
  repo.set_head(kFeature, line[4].id);
  found = run(find_revision_in_branch(repo.handle, kFeature, Hash32{}, 5));
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(*found, line[4].id);
  found = run(find_revision_in_branch(repo.handle, kFeature, Hash32{}, 7));
  EXPECT_FALSE(found.has_value()) << "the walk starts below 7";

  // This branch has no record on either side, so there is no start; that reads as an ordinary
  // empty search and not as an error about the branch.
  const BranchId unknown{0x55};
  found = run(find_revision_in_branch(repo.handle, unknown, Hash32{}, 5));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().display(), "no revision found");
}

TEST(BranchSearch, LocalOnlyCallNeverAsksTheServer) {
  for (bool stay_local : {false, true}) {
    Repo repo;
    const auto line = make_line(1, 4);
    repo.store_locally(line);
    repo.set_head(kMain, line.back().id);
    // The server's latest is a revision 9 whose state is stored nowhere. Starting from it could
    // not succeed, so finding number 4 shows that the local head was used.
    repo.server->set_branch(kMain, make_revision(9, line.back().id).id);
    auto context = std::make_shared<storage::ExecutionContext>();
    // One flag is set in each round and the other is cleared, because either of them alone has to
    // keep the search off the server.
    context->local_only = !stay_local;
    context->stay_local = stay_local;
    storage::ExecutionContextScope scope(context);
    // The wrapper is given nothing but the search, so it depends on the scope above being in force
    // when this expression is evaluated.
    auto found = run(storage::carry_execution_context(find_revision_in_branch(repo.handle, kMain, Hash32{}, 4)));
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(*found, line.back().id);
    EXPECT_EQ(repo.server->connects, 0);
  }
}

TEST(BranchSearch, NoStartNoRemoteNoHeadEndsAfterNoVisit) {
  // With no remote, no head record and no start given, there is nothing to visit, which is why the
  // log reports 0 iterations.
  Repo repo(false);
  vossel::testing::LogCapture log(base::kLogInfo, kFindLogTarget);
  auto found = run(find_revision_in_branch(repo.handle, kMain, Hash32{}, 1));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().display(), "no revision found");
  EXPECT_EQ(log.count("Found NO matching revision after 0 iterations"), 1u);
}

// Every server failure reaches the caller; none is taken for a missing
// branch or a missing revision.
TEST(BranchSearch, ServerFailuresReachTheCaller) {
  const auto line = make_line(1, 6);
  for (auto kind : kServerFailures) {
    SCOPED_TRACE(error_set::kind_name(kind));
    // Asking for the branch's latest, and reaching the revision service.
    for (auto fail : {&FakeRevisionService::fail_branch_get, &FakeRevisionService::fail_connect}) {
      Repo repo;
      repo.store_locally(line);
      // The local head would lead straight to number 3. A search that quietly fell back to it
      // would succeed, so the error shows that a server failure is not treated as a missing
      // branch.
      repo.set_head(kMain, line.back().id);
      ((*repo.server).*fail)(transport_error(kind));
      auto found = run(find_revision_in_branch(repo.handle, kMain, Hash32{}, 3));
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().kind(), kind);
    }
    {
      Repo repo;  // listing the part of the line that is not held here
      // Only 5 and 6 are held here, so looking for number 1 forces a listing from 4 on, and that
      // listing is what fails.
      repo.store_locally(std::vector<Revision>(line.end() - 2, line.end()));
      repo.put_on_server(line);
      repo.server->fail_list(transport_error(kind));
      auto found = run(find_revision_in_branch(repo.handle, kMain, line.back().id, 1));
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().kind(), kind);
      EXPECT_TRUE(has_context(found.error(), "deserializing state"));
    }
  }
}

TEST(BranchSearch, DecisionGetsEachRevisionsMetadataWhenAskedFor) {
  Repo repo;
  // A metadata blob without entries: magic and version, little-endian.
  const std::vector<std::uint8_t> blob{0x61, 0x74, 0x65, 0x6D, 1, 0, 0, 0};
  // The blob has to be stored before the revision is built: its hash goes into the header, and the
  // revision's identifier is computed over that header.
  auto stored = run(state::store_state_record(*repo.handle.access, blob));
  ASSERT_TRUE(stored.has_value());
  const auto first = make_revision(1, Hash32{}, 0, {}, 0, *stored);
  const auto second = make_revision(2, first.id, 0, {}, 0, Hash32{0xDD});  // names a blob nobody has
  repo.store_locally(std::vector<Revision>{first, second});

  HistorySearch search;
  search.start = first.id;
  search.with_metadata = true;
  std::vector<std::uint8_t> seen;
  search.decide = [&](const state::State&, std::span<const std::uint8_t> metadata) {
    // The span does not own its bytes, so they are copied out for the comparison after the search.
    seen.assign(metadata.begin(), metadata.end());
    return HistoryVerdict::Match;
  };
  // The search is passed without std::move because the same object is used again below with
  // another start.
  auto found = run(search_branch_history(repo.handle, search));
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(seen, blob);

  search.start = second.id;
  found = run(search_branch_history(repo.handle, search));
  ASSERT_FALSE(found.has_value());
  // The decision function would accept any revision, yet metadata that cannot be read fails the
  // search instead of being passed on as empty.
  EXPECT_TRUE(has_context(found.error(), "deserializing metadata"));
}

TEST(BranchSearch, MissingStateThatNobodyHasFailsToOpen) {
  Repo repo(false);
  const auto line = make_line(1, 3);
  // Only revision 3 is stored and there is no remote, so the step to its parent, 2, cannot be
  // completed. That broken history must not look like a finished search without a match.
  repo.store_locally(line.back());
  auto found = run(find_revision_in_branch(repo.handle, kMain, line.back().id, 1));
  ASSERT_FALSE(found.has_value());
  EXPECT_NE(found.error().display(), "no revision found");
  EXPECT_TRUE(has_context(found.error(), "deserializing state"));
}

}  // namespace
}  // namespace vossel::find
