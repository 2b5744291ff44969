/*
 * Checks the walk along a line of revisions from a start back to the first one. Local states are
 * read first, and the server is asked to continue where they end; what it lists is verified
 * against its hash, stored locally and added to the batch. load_next_history_batch extends a
 * history from its last entry until the line is exhausted. The tests also fix what happens to the
 * batch and the local store when the server is absent, fails or sends wrong states.
 */
#include "vossel/find/state_history.hpp"

#include <gtest/gtest.h>

#include "find_test_support.hpp"
#include "vossel/state/testing/fragment_server.hpp"

namespace vossel::find {
namespace {

using namespace test;

// Turns a line built oldest first into the newest-first order of a batch, stopping after count
// entries or at the line's end: 250 revisions with count 100 give numbers 250 down to 151.
std::vector<HistoryEntry> entries_of(const std::vector<Revision>& oldest_first, std::size_t count) {
  std::vector<HistoryEntry> out;
  for (auto it = oldest_first.rbegin(); it != oldest_first.rend() && out.size() < count; ++it)
    out.push_back({it->number, it->id});
  return out;
}

TEST(StateHistory, ZeroStartIsAnEmptyBatchWithoutAsking) {
  Repo repo;
  auto batch = run(query_remote_state_history(repo.handle, Hash32{}));
  ASSERT_TRUE(batch.has_value());
  EXPECT_TRUE(batch->empty());
  // A zero hash names no start, so the answer comes back without a connection being made.
  EXPECT_EQ(repo.server->connects, 0);
}

TEST(StateHistory, LocalLineIsReadInBatchesOfAHundredWithoutTheServer) {
  Repo repo;
  const auto line = make_line(1, 250);
  repo.store_locally(line);
  auto batch = run(query_remote_state_history(repo.handle, line.back().id));
  ASSERT_TRUE(batch.has_value()) << batch.error().display();
  EXPECT_EQ(*batch, entries_of(line, 100));

  HistoryBatch history = *batch;
  // The next batch starts again at the last entry held. From 151 it reads 151 to 52, and without
  // the repeated 151 that adds 99 entries, 199 in all; the third batch then adds 51 to 1.
  auto exhausted = run(load_next_history_batch(repo.handle, history));
  ASSERT_TRUE(exhausted.has_value());
  EXPECT_FALSE(*exhausted);
  EXPECT_EQ(history, entries_of(line, 199));  // the repeated start is left out
  exhausted = run(load_next_history_batch(repo.handle, history));
  ASSERT_TRUE(exhausted.has_value());
  EXPECT_EQ(history, entries_of(line, 250));  // the first revision ends the line
  // Starting from the first revision there is nothing left to add, and only then must the result
  // be true.
  exhausted = run(load_next_history_batch(repo.handle, history));
  EXPECT_TRUE(exhausted.has_value() && *exhausted);
  EXPECT_EQ(repo.server->connects, 0);

  // An empty history has no last entry to start from and counts as exhausted, not as an error.
  HistoryBatch empty;
  exhausted = run(load_next_history_batch(repo.handle, empty));
  EXPECT_TRUE(exhausted.has_value() && *exhausted);
}

TEST(StateHistory, MissingStartWithoutRemoteIsAnEmptyBatch) {
  Repo repo(false);
  // Having no remote is not a remote failure: the batch is simply empty and remote_failure stays
  // unset.
  auto outcome = run(query_state_history(repo.handle, make_revision(3, Hash32{}).id));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->batch.empty());
  EXPECT_FALSE(outcome->remote_failure.has_value());
}

TEST(StateHistory, ServerContinuesTheLocalLineAndItsStatesAreStored) {
  Repo repo;
  const auto line = make_line(1, 10);
  // The newest three are local; the server has the whole line.
  repo.store_locally(std::vector<Revision>(line.end() - 3, line.end()));
  repo.put_on_server(line);
  auto batch = run(query_remote_state_history(repo.handle, line.back().id));
  ASSERT_TRUE(batch.has_value()) << batch.error().display();
  // Revisions 10 to 8 come from the local store and 7 to 1 from the server, joined without a gap
  // or a repeat.
  EXPECT_EQ(*batch, entries_of(line, 10));
  EXPECT_EQ(repo.server->lists, 1);
  // Listed states are kept, so the older seven are now held locally too.
  for (const auto& r : line) EXPECT_TRUE(repo.held_locally(r.id)) << r.number;
}

TEST(StateHistory, ListingWithoutTheCurrentRevisionAddsNothingButStoresVerifiedItems) {
  Repo repo;
  const auto line = make_line(1, 4);
  const auto other = make_line(1, 2, Hash32{}, 9);
  service_client::RevisionItem good{other[1].bytes, {}, 2, other[1].id};
  // This item carries the bytes of other[0] under the id of other[1], so its hash cannot match.
  service_client::RevisionItem bad{other[0].bytes, {}, 1, other[1].id};  // hash differs
  repo.server->list_first({good, bad});
  auto batch = run(query_remote_state_history(repo.handle, line.back().id));
  ASSERT_TRUE(batch.has_value()) << batch.error().display();
  // Neither item is the revision the walk stands at, so the batch stays empty. Storing is decided
  // separately, by the hash alone: the good item is kept and the bad one is not.
  EXPECT_TRUE(batch->empty());
  EXPECT_TRUE(repo.held_locally(other[1].id));
  EXPECT_FALSE(repo.held_locally(other[0].id));
}

// A state the server lists for a revision must be that revision's state.
TEST(StateHistory, ListedStateThatIsNotItsRevisionFailsAndNothingIsStored) {
  const auto line = make_line(1, 6);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> short_bytes(line[2].bytes.begin(), line[2].bytes.end() - 1);
  std::vector<std::uint8_t> long_bytes = line[2].bytes;
  long_bytes.push_back(0);
  // This state has the same number and parent as line[2], so neither can tell the two apart; its
  // hash has to.
  std::vector<std::uint8_t> other_bytes = make_revision(3, line[1].id, 5).bytes;
  const Case cases[] = {{"319 bytes", short_bytes}, {"321 bytes", long_bytes}, {"another state", other_bytes}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    repo.store_locally(line.back());
    repo.put_on_server(line);
    repo.server->lie_about(line[2].id, c.bytes);
    auto batch = run(query_remote_state_history(repo.handle, line.back().id));
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().display(),
              "the remote listed revision " + revision_hex(line[2].id) + " without its own state");
    // One wrong state spoils the whole listing: even the genuine states listed with it are not
    // stored. The loop leaves out the last revision because the test stored that one itself.
    for (std::size_t i = 0; i + 1 < line.size(); ++i) EXPECT_FALSE(repo.held_locally(line[i].id)) << i;

    HistoryBatch history{{6, line.back().id}};
    auto next = run(load_next_history_batch(repo.handle, history));
    ASSERT_FALSE(next.has_value());
    EXPECT_TRUE(has_context(next.error(), "loading the next batch of a history line"));
    // The failed call leaves the caller's history as it was, with its single entry.
    EXPECT_EQ(history.size(), 1u);
  }
}

TEST(StateHistory, ServerFailureLeavesTheLocalPartAndIsReported) {
  const auto line = make_line(1, 5);
  for (auto kind : kServerFailures) {
    Repo repo;
    repo.store_locally(std::vector<Revision>(line.end() - 2, line.end()));
    repo.server->fail_list(transport_error(kind));
    auto outcome = run(query_state_history(repo.handle, line.back().id));
    // query_state_history succeeds even though the server failed: it returns revisions 5 and 4
    // from the local store and puts the failure beside them.
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->batch, entries_of(line, 2));
    ASSERT_TRUE(outcome->remote_failure.has_value());
    EXPECT_EQ(outcome->remote_failure->kind(), kind);
  }
}

TEST(StateHistory, ListedItemVerification) {
  const auto r = make_revision(42, Hash32{1});
  service_client::RevisionItem item{r.bytes, {}, 7, r.id};
  EXPECT_TRUE(verify_listed_revision_state(item));
  EXPECT_EQ(listed_revision_number(item), 42u);  // the state's number, not the server's
  // One flipped bit breaks the match between bytes and signature. The number is then withheld as
  // well, since it is read from the state.
  item.signature[0] ^= 1;
  EXPECT_FALSE(verify_listed_revision_state(item));
  EXPECT_EQ(listed_revision_number(item), std::nullopt);
  // The item has no state bytes, yet its metadata hash still gives a key, with the extra part all
  // zero.
  auto keys = collect_listed_metadata_keys(std::vector<service_client::RevisionItem>{{{}, Hash32{9}, 0, {}}});
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].address, Hash32{9});
  EXPECT_EQ(keys[0].extra, (std::array<std::uint8_t, 16>{}));
}

TEST(StateHistory, BlobWithoutTheStateMagicIsRefused) {
  Repo repo;
  // The blob is 320 bytes long, the size of a state, so its length cannot be what gets it refused.
  std::vector<std::uint8_t> bytes(320, 0x5A);
  auto stored = run(state::store_state_record(*repo.handle.access, bytes));
  ASSERT_TRUE(stored.has_value());
  auto entry = run(read_local_history_entry(repo.handle, *stored));
  ASSERT_FALSE(entry.has_value());
  EXPECT_EQ(entry.error().display(), "the blob is not a revision state");
}


// The metadata records of the listed revisions come along from the server's
// store, so a later walk reads them locally.
TEST(StateHistory, ListedMetadataRecordsAreBroughtIntoTheLocalStore) {
  Repo repo;
  vossel::testing::TempDir server_dir;
  auto server_store = open_store(server_dir / "store");
  auto server_side = state::local_store_access(server_store, kRepository);
  std::vector<std::uint8_t> record(200, 0x4d);
  auto metadata = run(state::store_state_record(*server_side, record));
  ASSERT_TRUE(metadata.has_value()) << metadata.error().display();
  // The access is copied because the test swaps its connection for one that serves fragments from
  // server_store. The copy must be in the handle before the query, which fetches the metadata
  // through it.
  auto access = std::make_shared<state::StoreAccess>(*repo.handle.access);
  access->connection = std::make_shared<state::testing::FragmentServer>(server_store, kRepository);
  access->connection_error.reset();
  repo.handle.access = access;

  const auto line = make_line(1, 3);
  repo.store_locally(line.back());
  // All three revisions name the same metadata record, which so far exists only in the server's
  // store.
  for (const auto& r : line) repo.server->put_state(r.id, {r.bytes, r.parent, *metadata, r.number});
  auto batch = run(query_remote_state_history(repo.handle, line.back().id));
  ASSERT_TRUE(batch.has_value()) << batch.error().display();
  EXPECT_EQ(*batch, entries_of(line, 3));
  EXPECT_TRUE(repo.held_locally(line.front().id));
  std::vector<std::uint8_t> buffer(record.size());
  // This access is made from the local store alone, without the fragment server, so the read
  // succeeds only if the query has brought the record over.
  auto local = state::local_store_access(repo.handle.access->store, kRepository);
  EXPECT_TRUE(run(state::read_immutable_into_buffer(*local, *metadata, buffer)).has_value());
  EXPECT_EQ(buffer, record);
}

}  // namespace
}  // namespace vossel::find
