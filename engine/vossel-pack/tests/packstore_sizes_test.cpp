/*
 * Checks the figures a packstore gives about its packfiles: total size, lengths of unsealed ones,
 * ends of unsynced ones and the published states. A location is judged by the offset where its
 * payload ends, compared with the open length, which is the length a packfile had when it was
 * loaded. In-memory packstores with a threshold of 10 bytes reach sealing after a few appends, and
 * the tests about loading, syncing or cut files use a real folder. An append loads the packstore
 * first if that has not happened yet.
 */
#include "vossel/pack/packstore_sizes.hpp"

#include <gtest/gtest.h>

#include "pack_test_support.hpp"
#include "vossel/pack/packfile_sync.hpp"
#include "vossel/pack/packstore_append.hpp"

namespace vossel::pack::test {
namespace {

// The threshold is checked against what is already written, so a packfile can grow past it: three
// appends bring packfile 1 to 12 bytes and seal it. The other two go to packfile 2, and the total
// is 12 + 8 = 20.
TEST(PackstoreSizes, TotalSizeCountsEveryPackfile) {
  auto packstore = new_packstore(std::nullopt, nullptr, 10);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run_await(append_payload(packstore, bytes_of("abcd"))));
  auto total = run_await(packstore_total_size(packstore));
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 20u);
}

// An end equal to the open length is still inside, and one extent past it is enough for the whole
// list to count as past. An end of 0 needs no bytes, so it passes even for packfile 0.
TEST(PackstoreSizes, LocationsPastTheOpenLengthAreFound) {
  auto packstore = new_packstore(std::nullopt);
  packstore->packfiles.push_back(Packfile::in_memory(1));
  packstore->packfiles.push_back(Packfile::in_memory(2));
  packstore->packfiles[0]->open_length = 100;
  packstore->packfiles[1]->open_length = 0;
  struct Case {
    std::vector<PackfileExtent> ends;
    bool past;
  } cases[] = {
      {{{1, 100}}, false},
      {{{1, 101}}, true},
      {{{1, 50}, {2, 0}}, false},
      {{{1, 50}, {2, 1}}, true},
      {{{0, 1}}, true},   // packfile 0 holds nothing
      {{{3, 1}}, true},   // unknown packfile
      {{{0, 0}}, false},
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(locations_past_packfile_end(c.ends, packstore->packfiles), c.past);
}

// A crash that cut a packfile short shows in the open lengths of the next load.
TEST(PackstoreSizes, TornTailShowsAsShorterOpenLength) {
  TempDir tmp;
  auto packstore = new_packstore(tmp.path());
  auto first = run_await(append_payload(packstore, payload(40, 1)));
  auto second = run_await(append_payload(packstore, payload(40, 2)));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(run_await(sync_packfiles(packstore)));
  // The payloads take bytes 0 to 40 and 40 to 80. Cutting at 60 leaves the first whole and removes
  // the last 20 bytes of the second.
  fs::resize_file(tmp.path() / "pack" / "1", 60);

  auto reopened = new_packstore(tmp.path());
  ASSERT_TRUE(run_await(load_packstore(reopened)));
  EXPECT_EQ(packfile_open_lengths(reopened->packfiles), (std::vector<std::uint32_t>{60}));
  const PackfileExtent intact{1, first->pack_offset + 40u};
  const PackfileExtent torn{1, second->pack_offset + 40u};
  EXPECT_FALSE(locations_past_packfile_end(std::span(&intact, 1), reopened->packfiles));
  EXPECT_TRUE(locations_past_packfile_end(std::span(&torn, 1), reopened->packfiles));
}

TEST(PackstoreSizes, PackLengthRecordsListUnsealedPackfiles) {
  auto packstore = new_packstore(std::nullopt, nullptr, 10);
  // Unloaded: the pending marks stand in.
  add_pending_mark(*packstore, {4, 7});
  auto marks = run_await(collect_pack_length_records(packstore));
  ASSERT_TRUE(marks);
  EXPECT_EQ(*marks, (std::vector<PackLength>{{4, 7}}));

  ASSERT_TRUE(run_await(reset_packstore(packstore)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_await(append_payload(packstore, bytes_of("abcd"))));
  auto records = run_await(collect_pack_length_records(packstore));
  ASSERT_TRUE(records);
  // Packfile 1 holds 12 bytes and is sealed; packfile 2 was just created.
  EXPECT_EQ(*records, (std::vector<PackLength>{{2, 0}}));
  // Unsealing packfile 1 by hand puts it back in the list with its full 12 bytes.
  packstore->packfiles[0]->sealed = false;
  auto both = run_await(collect_pack_length_records(packstore));
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (std::vector<PackLength>{{1, 12}, {2, 0}}));
  // Two packfiles are unsealed now, so a limit of 1 gives an error and not a shortened list.
  EXPECT_EQ(run_await(collect_pack_length_records(packstore, 1)).error(), PackLengthRecordsError::TooManyUnsealed);
}

// The extent ends at the written length, 5 after one append of 5 bytes, and the sync takes the
// packfile off the list again.
TEST(PackstoreSizes, OpenPackfilesAreThoseWithUnsyncedWrites) {
  TempDir tmp;
  auto packstore = new_packstore(tmp.path());
  EXPECT_TRUE(run_await(collect_open_packfiles(packstore)).empty());
  ASSERT_TRUE(run_await(append_payload(packstore, bytes_of("abcde"))));
  EXPECT_EQ(run_await(collect_open_packfiles(packstore)), (std::vector<PackfileExtent>{{1, 5}}));
  ASSERT_TRUE(run_await(sync_packfiles(packstore)));
  EXPECT_TRUE(run_await(collect_open_packfiles(packstore)).empty());
}

}  // namespace
}  // namespace vossel::pack::test

namespace vossel::pack::test {
namespace {

// Nothing is published before the first load or after a reset. The append loads the folder, finds
// packfile 1 sealed at its 10 bytes and writes to a new packfile 2.
TEST(PackstoreSizes, PublishedStatesFollowLoadsAppendsAndResets) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "pack");
  write_file(tmp.path() / "pack" / "1", "0123456789");
  auto packstore = new_packstore(tmp.path(), nullptr, 10);
  EXPECT_TRUE(packfile_states_now(*packstore).empty());
  ASSERT_TRUE(run_await(append_payload(packstore, bytes_of("abc"))));
  auto states = packfile_states_now(*packstore);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].id, 1u);
  EXPECT_EQ(states[0].open_length, 10u);
  EXPECT_TRUE(states[0].sealed);
  EXPECT_EQ(states[1].id, 2u);
  // The open length stays at what it was when packfile 2 was created, while the length follows the
  // append.
  EXPECT_EQ(states[1].open_length, 0u);
  EXPECT_EQ(states[1].length, 3u);
  EXPECT_FALSE(states[1].sealed);
  EXPECT_TRUE(states[1].needs_sync);
  ASSERT_TRUE(run_await(reset_packstore(packstore)));
  EXPECT_TRUE(packfile_states_now(*packstore).empty());
}

}  // namespace
}  // namespace vossel::pack::test
