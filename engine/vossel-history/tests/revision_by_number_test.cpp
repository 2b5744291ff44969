/*
 * Looks up revisions of a branch by number. The lookup first reads the server's listing and takes
 * the first item with the number if its header verifies; otherwise it walks parents from the
 * server's latest, then from the local head. The tests steer it to a stage by what they put on the
 * server, list first, store locally or make fail. A number found nowhere is a successful empty
 * answer, while a failure to connect or list is returned.
 */
#include "vossel/history/revision_by_number.hpp"

#include <gtest/gtest.h>

#include "lookup_test_support.hpp"

namespace vossel::history {
namespace {

using namespace test;
using error_set::KindId;
using find::test::kMain;
using find::test::make_line;
using find::test::make_revision;
using find::test::transport_error;


// `listed_number` is given apart from the number inside the header bytes, so a case can make the
// two disagree. The signature is the header's hash until a test changes either.
service_client::RevisionItem listed(const Revision& r, std::uint64_t listed_number) {
  service_client::RevisionItem item;
  item.state = r.bytes;
  item.number = listed_number;
  item.signature = r.id;
  return item;
}

TEST(RevisionByNumber, ListingThenWalksAsATable) {
  // `trunk[n - 1]` carries number n.
  const auto trunk = make_line(1, 10);
  // Its parent is held nowhere, so only the listing can yield it.
  const auto other = make_revision(5, Hash32{0x77}, 9);  // numbered 5, on no line here
  const auto other_six = make_revision(6, Hash32{0x77}, 9);
  // Both damaged items still claim number 5, so they are picked and then refused.
  auto short_header = listed(other, 5);
  short_header.state.pop_back();
  auto wrong_hash = listed(other, 5);
  wrong_hash.signature = Hash32{0x99};
  struct Case {
    const char* name;
    LookupSides sides;
    std::vector<service_client::RevisionItem> leading;  // listed before the line
    bool server_has_line;
    std::optional<Hash32> local_head;
    std::uint64_t number;
    std::optional<Hash32> expected;
  };
  // Items given to `list_first` come ahead of the line's own. The case with two leading items
  // shows that a refused first item ends the listing stage: the valid second one, `other`, is
  // passed over and the walk down from 10 finds `trunk[4]`.
  const Case cases[] = {
      {"listed by the server", kBoth, {}, true, std::nullopt, 5, trunk[4].id},
      {"a verified listed item wins before any walk", kBoth, {listed(other, 5)}, true, std::nullopt, 5, other.id},
      {"a 319-byte header leaves it to the walks", kBoth, {short_header}, true, std::nullopt, 5, trunk[4].id},
      {"a header hashing elsewhere leaves it to the walks", kBoth, {wrong_hash}, true, std::nullopt, 5,
       trunk[4].id},
      {"a header carrying another number leaves it to the walks", kBoth, {listed(other_six, 5)}, true,
       std::nullopt, 5, trunk[4].id},
      {"only the first item with the number is examined", kBoth, {short_header, listed(other, 5)}, true,
       std::nullopt, 5, trunk[4].id},
      {"local only walks the local head", kLocalOnly, {}, true, trunk[9].id, 3, trunk[2].id},
      {"a number above the line finds nothing", kBoth, {}, true, trunk[9].id, 11, std::nullopt},
      {"no server line, the local walk answers", kBoth, {}, false, trunk[9].id, 7, trunk[6].id},
      {"number 0 names no revision", kBoth, {}, true, trunk[9].id, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    Lookup lookup;
    lookup.repo.put_on_server(trunk);
    if (c.server_has_line) lookup.repo.server->set_branch(kMain, trunk[9].id);
    lookup.repo.server->list_first(c.leading);
    // Without a local head the line is not stored here either, so an answer must come from the
    // server.
    if (c.local_head) {
      lookup.repo.store_locally(trunk);
      lookup.repo.set_head(kMain, *c.local_head);
    }
    auto found = lookup.run(find_revision_by_number(lookup.repo.handle, kMain, c.number, c.sides));
    ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error().display();
    EXPECT_EQ(*found, c.expected) << c.name;
    // The result alone would not show a needless request, so the counters are checked too: no
    // listing without the remote side, and for number 0 not even a connect.
    if (!c.sides.remote || c.number == 0) {
      EXPECT_EQ(lookup.repo.server->number_lists, 0) << c.name;
    }
    if (c.number == 0) {
      EXPECT_EQ(lookup.repo.server->connects, 0) << c.name;
    }
  }
}

TEST(RevisionByNumber, VerifiedListedHeadersAreKeptLocally) {
  const auto trunk = make_line(1, 6);
  const auto stranger = make_revision(4, Hash32{0x55}, 3);
  auto damaged = listed(stranger, 4);
  // One flipped bit is enough: the bytes no longer hash to the signature.
  damaged.state[0] ^= 1;
  Lookup lookup;
  lookup.repo.put_on_server(trunk);
  lookup.repo.server->set_branch(kMain, trunk[5].id);
  lookup.repo.server->list_first({damaged});
  auto found = lookup.run(find_revision_by_number(lookup.repo.handle, kMain, 4, kBoth));
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(*found, trunk[3].id) << "the damaged first item yields nothing; the walk finds it";
  // The walk from 6 has its answer at 4, so 1 to 3 being held shows that the listing's other items
  // were stored as well.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(lookup.repo.held_locally(trunk[i].id)) << i;
  EXPECT_FALSE(lookup.repo.held_locally(stranger.id));
}

// Unlike a failed listing, a failed walk from the server's latest is not returned; the local walk
// from 6 then reaches 2.
TEST(RevisionByNumber, FailedRemoteWalkGivesWayToTheLocalWalk) {
  const auto trunk = make_line(1, 6);
  Lookup lookup;
  lookup.repo.store_locally(trunk);
  lookup.repo.set_head(kMain, trunk[5].id);
  lookup.repo.server->set_branch(kMain, Hash32{0xAB});  // a latest nobody can read
  auto found = lookup.run(find_revision_by_number(lookup.repo.handle, kMain, 2, kBoth));
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(*found, trunk[1].id);
}

TEST(RevisionByNumber, WithoutRemoteOrLocalLatestNothingIsFound) {
  Lookup lookup(false);
  auto found = lookup.run(find_revision_by_number(lookup.repo.handle, kMain, 3, kBoth));
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(*found, std::nullopt);
}

// The line and its head are held locally, so a walk could answer each case; the error must be
// returned all the same. Only the listing's not-found is let through, and then 2 is found.
TEST(RevisionByNumber, ServerFailuresAreReturnedWithTheirStep) {
  const auto trunk = make_line(1, 4);
  enum class Stage { Acquire, Connect, List };
  struct Case {
    const char* name;
    Stage stage;
    std::optional<KindId> kind;  // none: the not-found answer
    const char* context;
  };
  std::vector<Case> cases;
  for (KindId kind : find::test::kServerFailures) {
    cases.push_back({"acquiring", Stage::Acquire, kind, "connecting to the remote"});
    cases.push_back({"connecting to the service", Stage::Connect, kind, "loading remote branch latest"});
    cases.push_back({"listing", Stage::List, kind, "listing the remote revisions"});
  }
  cases.push_back({"the listing's not-found leaves it to the walks", Stage::List, std::nullopt, nullptr});
  for (const auto& c : cases) {
    Lookup lookup;
    lookup.repo.store_locally(trunk);
    lookup.repo.set_head(kMain, trunk[3].id);
    lookup.repo.put_on_server(trunk);
    lookup.repo.server->set_branch(kMain, trunk[3].id);
    // Just the listing stage may come without a kind, which is why the other two dereference it
    // directly.
    switch (c.stage) {
      case Stage::Acquire: lookup.fail_acquire(transport_error(*c.kind)); break;
      case Stage::Connect: lookup.repo.server->fail_connect(transport_error(*c.kind)); break;
      case Stage::List: lookup.repo.server->fail_list(transport_error(c.kind.value_or(KindId::NotFound))); break;
    }
    auto found = lookup.run(find_revision_by_number(lookup.repo.handle, kMain, 2, kBoth));
    if (!c.kind) {
      ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error().display();
      EXPECT_EQ(*found, trunk[1].id) << c.name;
      continue;
    }
    ASSERT_FALSE(found.has_value()) << c.name << " " << error_set::kind_name(*c.kind);
    EXPECT_EQ(found.error().kind(), *c.kind) << c.name;
    EXPECT_TRUE(find::test::has_context(found.error(), c.context)) << c.name << ": " << found.error().debug();
  }
}

// A store that fails to answer differs from one without a head: the error comes back with its
// kind, where a missing head gives an empty result.
TEST(RevisionByNumber, OverloadedLocalStoreIsReported) {
  Lookup lookup(false);
  lookup.fail_mutable_reads()->failure = storage::StoreError::make(error_set::SlowDown{});
  auto found = lookup.run(find_revision_by_number(lookup.repo.handle, kMain, 2, kLocalOnly));
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().is<error_set::SlowDown>()) << found.error().debug();
  EXPECT_TRUE(find::test::has_context(found.error(), "loading branch latest")) << found.error().debug();
}

}  // namespace
}  // namespace vossel::history
