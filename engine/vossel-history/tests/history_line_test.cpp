/*
 * Exercises the search for the revision where two history lines meet, over a local store and a
 * fake revision service. Results have three parts: the ids only on the left, the meeting revision,
 * and the ids only on the right, both lists newest first and without the meeting revision. The
 * tests go from purely local histories to stretches that must be listed from the server, then to
 * broken listings, and end with the rule that picks which line to extend next.
 */
#include "vossel/history/history_line.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "find_test_support.hpp"

namespace vossel::history {
namespace {

using namespace find::test;

// make_line builds oldest first while the results run from the head back, so expected lists are
// reversed here. A call such as ids_newest_first({a, b}) with iterators builds a temporary vector
// from that range, not a list of two items.
std::vector<Hash32> ids_newest_first(const std::vector<Revision>& oldest_first) {
  std::vector<Hash32> out;
  for (auto it = oldest_first.rbegin(); it != oldest_first.rend(); ++it) out.push_back(it->id);
  return out;
}

std::string message_of(const BranchError& error) { return error.display(); }

// The fake service, except that listing from `throws_at` throws: a listing
// task that never finishes.
class ThrowingListings final : public service_client::RemoteConnection,
                               public service_client::RevisionServiceClient,
                               public std::enable_shared_from_this<ThrowingListings> {
 public:
  ThrowingListings(std::shared_ptr<FakeRevisionService> server, const Hash32& throws_at)
      : server_(std::move(server)), throws_at_(throws_at) {}

  asio::awaitable<service_client::TransportResult<std::shared_ptr<service_client::RevisionServiceClient>>>
  connect_revision_service(const service_client::RepositoryId&) override {
    co_return std::static_pointer_cast<service_client::RevisionServiceClient>(shared_from_this());
  }
  asio::awaitable<service_client::TransportResult<service_client::RemoteBranchRecord>> branch_get(
      service_client::BranchGetRequest request) override {
    co_return co_await server_->branch_get(std::move(request));
  }
  asio::awaitable<service_client::TransportResult<service_client::RevisionListResponse>> revision_list(
      service_client::RevisionListRequest request) override {
    // Only a request starting exactly at this id throws; the other line's listing goes through to
    // the fake, which lets one side fail alone. Being inside a coroutine, the exception surfaces
    // when the call is awaited.
    if (request.start == throws_at_) throw std::runtime_error("the listing broke off");
    co_return co_await server_->revision_list(request);
  }

 private:
  std::shared_ptr<FakeRevisionService> server_;
  Hash32 throws_at_;
};

TEST(HistoryBranchPoint, LocalHistoriesAsATable) {
  // Numbers start at 1, so trunk[19] is revision 20 and trunk[29] is revision 30.
  const auto trunk = make_line(1, 30);
  const auto left_branch = make_line(21, 23, trunk[19].id, 1);   // on top of 20
  const auto right_branch = make_line(21, 24, trunk[19].id, 2);  // on top of 20
  const auto stranger = make_line(1, 4, Hash32{}, 3);
  struct Case {
    const char* name;
    Hash32 left, right;
    HistoryBranchPoint expected;
  };
  // In the second row left is 30 and right is 25: begin() + 25 is revision 26, so the left list is
  // 30 down to 26 and the right list is empty. Lines that never meet are a success with a zero
  // meeting point and both lines listed in full.
  const Case cases[] = {
      {"same revision", trunk[29].id, trunk[29].id, {{}, trunk[29].id, {}}},
      {"right is an ancestor", trunk[29].id, trunk[24].id,
       {ids_newest_first({trunk.begin() + 25, trunk.end()}), trunk[24].id, {}}},
      {"left is an ancestor far back", trunk[2].id, trunk[29].id,
       {{}, trunk[2].id, ids_newest_first({trunk.begin() + 3, trunk.end()})}},
      {"diverged", left_branch.back().id, right_branch.back().id,
       {ids_newest_first(left_branch), trunk[19].id, ids_newest_first(right_branch)}},
      {"never meet", stranger.back().id, trunk[5].id,
       {ids_newest_first(stranger), Hash32{}, ids_newest_first({trunk.begin(), trunk.begin() + 6})}},
  };
  Repo repo;
  repo.store_locally(trunk);
  repo.store_locally(left_branch);
  repo.store_locally(right_branch);
  repo.store_locally(stranger);
  for (const auto& c : cases) {
    auto found = run(find_history_branch_point(repo.handle, c.left, c.right));
    ASSERT_TRUE(found.has_value()) << c.name << ": " << message_of(found.error());
    EXPECT_EQ(*found, c.expected) << c.name;
  }
  EXPECT_EQ(repo.server->connects, 0) << "local histories never ask the service";
}

// Two empty histories are an error, unlike two real lines without a common revision, which give a
// zero meeting point.
TEST(HistoryBranchPoint, BothZeroFails) {
  Repo repo;
  auto found = run(find_history_branch_point(repo.handle, Hash32{}, Hash32{}));
  ASSERT_FALSE(found.has_value());
  EXPECT_NE(message_of(found.error()).find("failed to find a branch point"), std::string::npos);
}

TEST(HistoryBranchPoint, BothStoppedAtOneMissingRevisionMeetThereWithoutTheService) {
  // The trunk is built for its ids but never stored. Both lines stop at revision 5, which is held
  // nowhere, and the equal id alone is enough to make it the meeting point.
  const auto trunk = make_line(1, 5);
  const auto left = make_line(6, 7, trunk[4].id, 1);
  const auto right = make_line(6, 8, trunk[4].id, 2);
  Repo repo;
  repo.store_locally(left);
  repo.store_locally(right);
  auto found = run(find_history_branch_point(repo.handle, left.back().id, right.back().id));
  ASSERT_TRUE(found.has_value()) << message_of(found.error());
  EXPECT_EQ(*found, (HistoryBranchPoint{ids_newest_first(left), trunk[4].id, ids_newest_first(right)}));
  // Counts listings, so it shows that the missing revision's content was not asked for.
  EXPECT_EQ(repo.server->lists, 0);
}

TEST(HistoryBranchPoint, RemoteStretchIsListedCheckedAndKept) {
  const auto line = make_line(1, 20);
  Repo repo;
  // Revisions 1 to 12 are local and all 20 are on the server. The left head is 12, so 13 to 20
  // must be fetched before the right line reaches it.
  repo.store_locally(std::vector<Revision>(line.begin(), line.begin() + 12));
  repo.put_on_server(line);
  auto found = run(find_history_branch_point(repo.handle, line[11].id, line.back().id));
  ASSERT_TRUE(found.has_value()) << message_of(found.error());
  EXPECT_EQ(*found, (HistoryBranchPoint{{}, line[11].id, ids_newest_first({line.begin() + 12, line.end()})}));
  // A lower bound, since the number of pages it takes is not what is being tested.
  EXPECT_GE(repo.server->lists, 1);
  // Index 12 is revision 13, the first one that was not local before the call.
  for (std::size_t i = 12; i < line.size(); ++i) EXPECT_TRUE(repo.held_locally(line[i].id)) << i;
}

TEST(HistoryBranchPoint, BothLinesListedFromTheServerMeet) {
  const auto trunk = make_line(1, 6);
  const auto left = make_line(7, 9, trunk.back().id, 1);
  const auto right = make_line(7, 8, trunk.back().id, 2);
  // Nothing is stored locally, so both heads start on missing revisions and each line has to be
  // listed.
  Repo repo;
  repo.put_on_server(trunk);
  repo.put_on_server(left);
  repo.put_on_server(right);
  auto found = run(find_history_branch_point(repo.handle, left.back().id, right.back().id));
  ASSERT_TRUE(found.has_value()) << message_of(found.error());
  EXPECT_EQ(*found, (HistoryBranchPoint{ids_newest_first(left), trunk.back().id, ids_newest_first(right)}));
}

TEST(HistoryBranchPoint, NumbersThatDoNotFallNameTheOffendingRevision) {
  const auto bottom = make_line(7, 7);
  // Walking back from a head, numbers must fall. Here the walk goes from 5 to its parent 7, and
  // the error names the parent, where the rise is seen.
  const auto bad = make_revision(5, bottom[0].id, 4);  // older number than its parent
  Repo repo;
  repo.store_locally(bottom);
  repo.store_locally(bad);
  // An unrelated line, so the two sides cannot meet before the bad step is reached.
  const auto other = make_line(1, 2, Hash32{}, 8);
  repo.store_locally(other);
  auto found = run(find_history_branch_point(repo.handle, bad.id, other.back().id));
  ASSERT_FALSE(found.has_value());
  EXPECT_NE(message_of(found.error())
                .find("the history line is out of order at revision " + find::revision_hex(bottom[0].id) +
                      ", numbered 7"),
            std::string::npos)
      << message_of(found.error());
}

TEST(HistoryBranchPoint, ListingsThatEndTheLineAsATable) {
  const auto left = make_line(1, 3);
  // Neither stored nor put on the server, so the right line cannot be continued from local data.
  const auto missing = make_revision(10, Hash32{0x77}, 5);
  const auto unrelated = make_revision(4, Hash32{}, 6);
  struct Case {
    const char* name;
    std::function<void(FakeRevisionService&)> arrange;
  };
  // Both answers mean that the service does not know the revision: one says so, the other lists
  // something else. The line then ends and the search succeeds.
  const Case cases[] = {
      {"not found", [](FakeRevisionService& s) { s.fail_list(transport_error(error_set::KindId::NotFound)); }},
      {"cursor not listed",
       [&](FakeRevisionService& s) { s.list_first({{unrelated.bytes, {}, 4, unrelated.id}}); }},
  };
  for (const auto& c : cases) {
    Repo repo;
    repo.store_locally(left);
    c.arrange(*repo.server);
    auto found = run(find_history_branch_point(repo.handle, left.back().id, missing.id));
    ASSERT_TRUE(found.has_value()) << c.name << ": " << message_of(found.error());
    // The starting id still counts as part of the right line although its state was never read.
    EXPECT_EQ(*found, (HistoryBranchPoint{ids_newest_first(left), Hash32{}, {missing.id}})) << c.name;
  }
}

// Only a not-found answer or a listing without the wanted revision ends a line quietly. Other
// transport failures, and a listing that brings the walk no further, must fail the search and name
// the revision being listed.
TEST(HistoryBranchPoint, NoProgressFailsWithTheKeptCauseAsATable) {
  const auto left = make_line(1, 3);
  const auto missing = make_revision(10, Hash32{0x77}, 5);
  struct Case {
    const char* name;
    std::optional<error_set::KindId> failure;  // none: a listing that makes no progress
  };
  const Case cases[] = {{"no progress", std::nullopt},
                        {"disconnected", error_set::KindId::Disconnected},
                        {"maintenance", error_set::KindId::Maintenance},
                        {"not authenticated", error_set::KindId::NotAuthenticated}};
  for (const auto& c : cases) {
    Repo repo;
    repo.store_locally(left);
    if (c.failure) {
      repo.server->fail_list(transport_error(*c.failure));
    } else {
      repo.server->list_first({{missing.bytes, {}, 10, missing.id}});
      repo.server->set_page(0);
    }
    auto found = run(find_history_branch_point(repo.handle, left.back().id, missing.id));
    ASSERT_FALSE(found.has_value()) << c.name;
    // The revision may be named in an added context or in the message itself, so either place is
    // accepted.
    EXPECT_TRUE(has_context(found.error(), "listing the revisions from " + find::revision_hex(missing.id)) ||
                message_of(found.error()).find("listing the revisions from " + find::revision_hex(missing.id)) !=
                    std::string::npos)
        << c.name << ": " << message_of(found.error());
    // The row without a transport failure has no kind to compare.
    if (c.failure) {
      EXPECT_EQ(found.error().kind(), *c.failure) << c.name;
    }
  }
}

TEST(HistoryBranchPoint, ListedHeaderThatDoesNotHashToItsIdFails) {
  const auto line = make_line(1, 4);
  Repo repo;
  repo.put_on_server(line);
  auto forged = line[2].bytes;
  // Flipping one bit is enough: the bytes no longer hash to the id they are listed under.
  forged[100] ^= 1;
  repo.server->lie_about(line[2].id, forged);
  // The left side is local and complete, so the error can only come from listing the right line.
  const auto other = make_line(1, 1, Hash32{}, 9);
  repo.store_locally(other);
  auto found = run(find_history_branch_point(repo.handle, other.back().id, line.back().id));
  ASSERT_FALSE(found.has_value());
  EXPECT_NE(message_of(found.error())
                .find("the remote listed revision " + find::revision_hex(line[2].id) + " without its own state"),
            std::string::npos)
      << message_of(found.error());
  // Revision 4 is itself genuine, but it came with the forged revision 3, and the listing is kept
  // as a whole or not at all.
  EXPECT_FALSE(repo.held_locally(line[3].id)) << "nothing of a lying listing is kept";
}

TEST(HistoryBranchPoint, RightListingThatDoesNotFinishFailsAfterTheLeftListingIsKept) {
  const auto trunk = make_line(1, 4);
  const auto left = make_line(5, 6, trunk.back().id, 1);
  const auto right = make_line(5, 7, trunk.back().id, 2);
  Repo repo;
  repo.put_on_server(trunk);
  repo.put_on_server(left);
  repo.put_on_server(right);
  // Throws for the right head, revision 7, and forwards the left listing from 6 to the fake
  // server.
  auto remote = std::make_shared<ThrowingListings>(repo.server, right.back().id);
  // The lambda is itself a coroutine and reads its captured pointer from the closure, so the
  // closure stored in the handle must live until the connect call has finished.
  repo.handle.connect = [remote]()
      -> asio::awaitable<branch::TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
    co_return std::static_pointer_cast<service_client::RemoteConnection>(remote);
  };
  auto found = run(find_history_branch_point(repo.handle, left.back().id, right.back().id));
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(has_context(found.error(), "listing the right line's revisions")) << message_of(found.error());
  // The left listing covers 6 down to 1, so both left and trunk must be held although the search
  // as a whole failed. A later attempt could start from them.
  for (const auto& r : left) EXPECT_TRUE(repo.held_locally(r.id)) << "the left listing is kept, " << r.number;
  for (const auto& r : trunk) EXPECT_TRUE(repo.held_locally(r.id)) << "the left listing is kept, " << r.number;
}

TEST(HistoryBranchPoint, ChoosingLinesAsATable) {
  auto open_line = HistoryLine::starting_at(Hash32{1});
  open_line.append(Hash32{2}, 5);
  auto ended_line = open_line;
  // Copied after the append, so both lines hold the same single entry and differ only in the
  // cursor; a zero cursor marks a line with nothing older to fetch.
  ended_line.cursor = Hash32{};
  struct Case {
    const char* name;
    // The rows hold references, so the two lines above must outlive the table.
    const HistoryLine& left;
    std::size_t k;
    const HistoryLine& right;
    std::size_t l;
    LinesToExtend expected;
  };
  // With one entry per line, position 1 is past its end and 0 is not. A consumed line that is
  // still open is extended alone; if it has ended, the other one is. When both or neither are
  // consumed, both open lines are extended, and an ended line is never chosen.
  const Case cases[] = {
      {"both consumed", open_line, 1, open_line, 1, {true, true}},
      {"neither consumed", open_line, 0, open_line, 0, {true, true}},
      {"left consumed", open_line, 1, open_line, 0, {true, false}},
      {"left consumed, ended", ended_line, 1, open_line, 0, {false, true}},
      {"right consumed", open_line, 0, open_line, 1, {false, true}},
      {"right consumed, ended", open_line, 0, ended_line, 1, {true, false}},
      {"both ended", ended_line, 0, ended_line, 1, {false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_lines_to_extend(c.left, c.k, c.right, c.l), c.expected) << c.name;
}

}  // namespace
}  // namespace vossel::history
