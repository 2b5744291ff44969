// Verification and healing: a flipped byte in a packfile is found, healing
// drops exactly the bad associations, and closed permits stop the scan.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "obliterate_test_support.hpp"
#include "vossel/storage/compression.hpp"
#include "vossel/index/group_names.hpp"
#include "vossel/store/verify_store.hpp"

namespace vossel::store {
namespace {

namespace fs = std::filesystem;
using testing::run_await;
using namespace test;

// Flips the bits of the byte at `offset` of the entry's payload on disk.
void flip_payload_byte(const fs::path& root, const storage::Address& address, const storage::ImmutableData& data,
                       std::uint32_t offset) {
  // Opening with both in and out keeps the existing contents, where out alone would truncate the
  // packfile; binary mode keeps offsets exact. The first hash byte selects the group the packfile
  // belongs to.
  std::fstream f(packfile_path(root, address.hash[0], data.pack_file), std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f);
  f.seekg(data.pack_offset + offset);
  char byte = 0;
  f.read(&byte, 1);
  // Inverting all eight bits changes the byte whatever it held, for example 0x00 becomes 0xFF, so
  // the corruption can't turn out to be a no-op.
  byte = static_cast<char>(~byte);
  // The read moved the position one byte on, and a file stream needs a seek between reading and
  // writing, so this both returns to the byte and permits the write.
  f.seekp(data.pack_offset + offset);
  f.write(&byte, 1);
  ASSERT_TRUE(f.good());
}

struct Sample {
  storage::Address address;
  std::vector<std::uint8_t> payload;
};

// Stores `count` payloads whose seed and size both change with the index: sizes are 2000, 2100,
// 2200 and so on. It returns a value, which rules out the ASSERT macros, so failures are recorded
// with EXPECT and the caller carries on.
std::vector<Sample> put_samples(const LocalStoreRef& store, std::uint32_t seed, std::size_t count) {
  std::vector<Sample> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto payload = payload_of(seed + i, 2000 + i * 100);
    const auto address = content_address(payload);
    EXPECT_EQ(put_plain(store, {}, address, payload), "");
    // The payload may be moved only here, after the address was computed from it and the put has
    // finished.
    out.push_back({address, std::move(payload)});
  }
  // The callers damage or replace files on disk, so the samples have to be flushed before they are
  // returned.
  EXPECT_TRUE(run_await(store->flush_store(0, 0)));
  return out;
}

// Runs the scan twice over the same damage: without healing it must report and change nothing,
// with healing it must succeed and remove the entry. The reopened store then shows that the
// removal reached the disk.
TEST(VerifyStoreTest, FlippedByteIsFoundAndHealingDropsOnlyItsEntry) {
  testing::TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  const auto samples = put_samples(store, 500, 3);
  const auto& bad = samples[1];
  // Offset 777 falls inside the 2100 bytes of the second sample, so its neighbours stay intact.
  flip_payload_byte(dir.path(), bad.address, *entry_data(store, {}, bad.address), 777);
  {
    LogCapture log;
    auto found = run_await(store->verify_and_heal(false));
    ASSERT_FALSE(found.has_value());
    EXPECT_NE(found.error().display().find("1 stored payloads failed verification: " + storage::hex_text(bad.address.hash)),
              std::string::npos)
        << found.error().display();
    EXPECT_TRUE(log.contains("Raw data failed hash validation: group " + std::to_string(bad.address.hash[0])));
    // The damaged fragment counts towards the total but not as verified, hence 2 of 3.
    EXPECT_TRUE(log.contains("Verified 2 fragments with payloads of 3 total fragments"));
    EXPECT_TRUE(log.contains("1 invalid fragments"));
    EXPECT_FALSE(log.contains("Store healing complete"));
    // The entry has to survive this pass, or the healing pass below would have nothing to drop.
    EXPECT_TRUE(entry_data(store, {}, bad.address));
  }
  {
    LogCapture log;
    ASSERT_TRUE(run_await(store->verify_and_heal(true)));
    const int healed = log.find("Store healing complete");
    // Checked before the comparison below, which says something about order only if the healing
    // message was logged at all.
    ASSERT_GE(healed, 0);
    EXPECT_GT(log.find("Store verification complete"), healed);
  }
  store.reset();
  auto reopened = open_store(dir.path());
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(read_back(reopened, {}, bad.address));
  EXPECT_FALSE(entry_data(reopened, {}, bad.address));
  EXPECT_EQ(read_back(reopened, {}, samples[0].address), samples[0].payload);
  EXPECT_EQ(read_back(reopened, {}, samples[2].address), samples[2].payload);
}

// Healing is switched on but has nothing to drop. The text searched for carries no number, so a
// line reporting any count of invalid fragments would fail the test.
TEST(VerifyStoreTest, CleanStoreLogsOnlyTheSummary) {
  testing::TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  put_samples(store, 600, 4);
  LogCapture log;
  ASSERT_TRUE(run_await(store->verify_and_heal(true)));
  EXPECT_TRUE(log.contains("Verified 4 fragments with payloads of 4 total fragments"));
  EXPECT_FALSE(log.contains("invalid fragments"));
  EXPECT_TRUE(log.contains("Store verification complete"));
}

// The number of the bucket covering `hash`; with `unload` it is left as a
// reload leaves it: emptied, to be read again from its file.
std::uint32_t bucket_number(const LocalStoreRef& store, const storage::Hash32& hash, bool unload = false) {
  // Store, hash and flag are passed as parameters, not captured, so the coroutine frame holds its
  // own copies across the suspension.
  return run_await([](LocalStoreRef s, storage::Hash32 h, bool u) -> asio::awaitable<std::uint32_t> {
    auto held = co_await lock_bucket_for_write(s, h);
    // A failed lock yields 4294967295 in place of a bucket number.
    if (!held) co_return ~0u;
    if (u) {
      // Emptying the table discards what memory holds, so `unload` is for buckets already flushed,
      // as they are after put_samples. Table and flag change together while the write lock is
      // held.
      held->slot->bucket.table = {};
      held->slot->bucket.loaded = false;
    }
    co_return held->number;
  }(store, hash, unload));
}

// The content repeats every 13 bytes, so its 6000 bytes compress well. The address is taken from
// the uncompressed content, which makes the scan decompress before it can compare hashes.
TEST(VerifyStoreTest, CompressedPayloadIsCheckedAfterDecompression) {
  testing::TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  std::vector<std::uint8_t> content(6000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i % 13);
  const auto address = content_address(content);
  const auto* raw = reinterpret_cast<const std::byte*>(content.data());
  auto packed = storage::compress_fragment(plain_header(content.size()), {raw, content.size()},
                                           storage::CompressionMode::Zstd);
  ASSERT_TRUE(packed);
  std::vector<std::uint8_t> payload(packed->payload.size());
  std::memcpy(payload.data(), packed->payload.data(), payload.size());
  ASSERT_TRUE(run_await(store->put_fragment({}, address, packed->header, payload, false)));
  ASSERT_TRUE(run_await(store->flush_store(0, 0)));
  {
    LogCapture log;
    ASSERT_TRUE(run_await(store->verify_and_heal(false)));
    EXPECT_TRUE(log.contains("Verified 1 fragments with payloads of 1 total fragments"));
  }
  // A size_content that the payload does not decompress to.
  const auto stored = *entry_data(store, {}, address);
  // Raises the recorded size from 6000 to 6001 and leaves the stored bytes alone. `stored` was
  // copied beforehand, but the log line below uses only its payload size and location, which this
  // edit doesn't touch.
  ASSERT_TRUE(edit_entry(store, {}, address, [](storage::ImmutableData& d) { d.size_content += 1; }));
  {
    LogCapture log;
    auto found = run_await(store->verify_and_heal(false));
    ASSERT_FALSE(found.has_value());
    EXPECT_NE(found.error().display().find("1 stored payloads failed verification"), std::string::npos);
    const std::string where = "group " + std::to_string(address.hash[0]) + " bucket " +
                              std::to_string(bucket_number(store, address.hash)) + " payload size " +
                              std::to_string(stored.size_payload) + " content size 6001 packfile " +
                              std::to_string(stored.pack_file) + " offset " + std::to_string(stored.pack_offset) +
                              " size " + std::to_string(stored.size_payload);
    EXPECT_TRUE(log.contains("Decompressed data failed data size validation: " + where + " decompressed size 6000"));
    // Decompression itself succeeds here; only the size comparison fails, and the two must not be
    // reported alike.
    EXPECT_FALSE(log.contains("Failed decompress payload data"));
    EXPECT_TRUE(log.contains("1 invalid fragments"));
  }
  // The content still is what its address says, which is all this check asks.
  LogCapture log;
  EXPECT_EQ(run_await(store->verify_fragment({}, address)), VerifyOutcome::Verified);
  EXPECT_FALSE(log.contains("Failed to decompress payload for data"));
  EXPECT_TRUE(entry_data(store, {}, address));
}

TEST(VerifyStoreTest, ABucketThatCannotBeLoadedFailsTheScan) {
  testing::TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  const auto samples = put_samples(store, 900, 1);
  const auto& hash = samples[0].address.hash;
  // A passing scan first shows that the later failure comes from the replaced bucket file.
  ASSERT_TRUE(run_await(store->verify_and_heal(false)));
  // Unloading is what sends the next scan back to the file; with the table still in memory the
  // damage could go unnoticed.
  const auto number = bucket_number(store, hash, true);
  const auto file = index::bucket_path(dir.path() / "immutable", hash[0], number);
  // The file must go first, because a directory can't be created under a name that is taken.
  ASSERT_TRUE(fs::remove(file));
  fs::create_directory(file);  // unreadable as a bucket file
  LogCapture log;
  auto scanned = run_await(store->verify_and_heal(false));
  ASSERT_FALSE(scanned.has_value());
  bool named = false;
  // Searches every frame of the error's trace, since the wanted context need not be the outermost
  // one. A frame may have no context, so that is tested before it is dereferenced.
  for (const auto& frame : scanned.error().trace().locations)
    named = named || (frame.context && *frame.context == "Failed to load the store to verify");
  EXPECT_TRUE(named) << scanned.error().display();
  EXPECT_FALSE(log.contains("Store verification complete"));
}

// Closes one of the two permits per round on a fresh store; either alone must make the scan fail,
// even for a store with no directory.
TEST(VerifyStoreTest, ClosedPermitsStopVerification) {
  for (bool maintenance : {true, false}) {
    auto store = open_store(std::nullopt);
    ASSERT_TRUE(store);
    (maintenance ? store->upkeep_permits().maintenance : store->upkeep_permits().compaction).close();
    LogCapture log;
    EXPECT_FALSE(run_await(store->verify_and_heal(false))) << maintenance;
    EXPECT_FALSE(log.contains("Store verification complete")) << maintenance;
  }
}

// Each case stores one payload under two associations, damages it as `setup` says, and asks for
// the first. `dropped` and `entries_left` then show how far healing reached beyond the association
// asked for.
TEST(VerifyFragmentTest, OutcomesAndWhatHealingDrops) {
  enum class Setup { Intact, SharedCorrupt, TwoTailsCorrupt, MissingBesideIntact };
  const struct {
    const char* name;
    Setup setup;
    bool zero_tail;
    VerifyOutcome outcome;
    int dropped;          // -1: no drop message
    int entries_left;     // entries of the hash left afterwards (of 2)
  } cases[] = {
      {"intact", Setup::Intact, false, VerifyOutcome::Verified, -1, 2},
      {"two partitions share a corrupt payload", Setup::SharedCorrupt, false, VerifyOutcome::Healed, 2, 0},
      {"a zero tail checks every tail", Setup::TwoTailsCorrupt, true, VerifyOutcome::Healed, 2, 0},
      {"an entry without payload beside an intact one", Setup::MissingBesideIntact, true, VerifyOutcome::Healed, 1, 1},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    const auto payload = payload_of(700, 3000);
    auto first = content_address(payload, 1);
    auto second = first;
    auto p_first = partition_of(1), p_second = partition_of(1);
    // The two associations differ either in partition, with the same address, or in tail, within
    // the same partition.
    if (c.setup == Setup::SharedCorrupt || c.setup == Setup::Intact)
      p_second = partition_of(2);
    else
      second.tail[0] = 2;
    ASSERT_EQ(put_plain(store, p_first, first, payload), "") << c.name;
    ASSERT_EQ(put_plain(store, p_second, second, payload), "") << c.name;
    ASSERT_TRUE(run_await(store->flush_store(0, 0))) << c.name;
    // One flip is enough: the case expects both associations to be dropped, although only the
    // first one's payload is touched.
    if (c.setup == Setup::SharedCorrupt || c.setup == Setup::TwoTailsCorrupt) {
      flip_payload_byte(dir.path(), first, *entry_data(store, p_first, first), 10);
    }
    if (c.setup == Setup::MissingBesideIntact) {
      // Clears the location and the present flag, leaving an association that has no payload to
      // serve.
      ASSERT_TRUE(edit_entry(store, p_second, second, [](storage::ImmutableData& d) {
        d.pack_file = 0;
        d.pack_offset = 0;
        d.flags &= ~storage::kFlagPresent;
      }));
    }
    auto asked = first;
    // A zero tail asks about the hash under every tail, which brings `second` into the check too.
    if (c.zero_tail) asked.tail = {};
    LogCapture log;
    auto outcome = run_await(store->verify_fragment(p_first, asked));
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().display();
    EXPECT_EQ(*outcome, c.outcome) << c.name;
    const std::string dropped_line = "Verify dropped " + std::to_string(c.dropped) +
                                     " unserviceable association(s) for " + storage::address_text(asked) +
                                     ", across every partition that held one. The payload has to be stored again";
    // For -1 the bare prefix is searched for and must be absent; otherwise the full line with its
    // count must be there.
    EXPECT_EQ(log.contains(c.dropped < 0 ? "Verify dropped" : dropped_line), c.dropped >= 0) << c.name;
    // Each lookup adds 0 or 1, giving 0 to 2 entries left.
    const int left = entry_data(store, p_first, first).has_value() + entry_data(store, p_second, second).has_value();
    EXPECT_EQ(left, c.entries_left) << c.name;
    if (c.setup == Setup::MissingBesideIntact) {
      // Dropping the empty association must not cost its intact neighbour the payload.
      EXPECT_EQ(read_back(store, p_first, first), payload) << c.name;
    }
  }
}

// The same address, stored in neither, gives two results: the memory store answers Verified, the
// one on disk fails with AddressNotFound.
TEST(VerifyFragmentTest, MemoryStoreAndAbsentAddress) {
  auto memory = open_store(std::nullopt);
  ASSERT_TRUE(memory);
  const auto payload = payload_of(800, 100);
  EXPECT_EQ(run_await(memory->verify_fragment({}, content_address(payload))), VerifyOutcome::Verified);
  testing::TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  auto missing = run_await(store->verify_fragment({}, content_address(payload)));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error_set::AddressNotFound>());
}

}  // namespace
}  // namespace vossel::store
