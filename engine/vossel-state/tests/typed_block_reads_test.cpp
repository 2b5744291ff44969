/*
 * Checks how file metadata blocks are read in two stored layouts: the earlier, shorter one is
 * converted to the current one, and other lengths are refused. The first tests call the
 * conversion, padding and wrapping functions directly on byte arrays. The stored tests write raw
 * bytes through a store access, then read them back by the address that the write returned. The
 * remote tests put the block only in a second store behind a fake remote, so that the number of
 * gets shows whether a read was tried again.
 */
#include "vossel/state/typed_block_reads.hpp"

#include <gtest/gtest.h>

#include "state_test_support.hpp"

namespace vossel::state {
namespace {

// Gives bytes that depend on their position: 1, 8, 15, 22, 29 and so on, modulo 256. The sequence
// repeats only after 256 bytes, so data moved by a smaller distance does not compare equal.
std::vector<std::uint8_t> patterned(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return out;
}

TEST(TypedBlockReads, AnEarlierBlockKeepsItsHeadAndEntriesAtTheirOffsets) {
  const auto earlier = patterned(kEarlierFileMetadataBlockSize);
  const auto block = convert_earlier_file_metadata_block(earlier);
  ASSERT_EQ(block.size(), kFileMetadataBlockSize);
  for (std::size_t i = 0; i < kFileMetadataBlockSize; ++i) {
    // Bytes 0 to 7 and those from 32 on keep their offsets. The gap between them and the tail
    // beyond the earlier length must be zero, not leftovers of the input.
    const bool zero = (i >= 8 && i < 32) || i >= kEarlierFileMetadataBlockSize;
    ASSERT_EQ(block[i], zero ? 0 : earlier[i]) << i;
  }
  EXPECT_TRUE(convert_earlier_file_metadata_block(patterned(100)).empty());
}

TEST(TypedBlockReads, PaddedHashBuffersAndWrapping) {
  // Three hashes of 32 bytes make 96, all zero when the slice is empty.
  EXPECT_EQ(typed_bytes_from_padded_slice({}, 3), std::vector<std::uint8_t>(96, 0));
  const std::vector<std::uint8_t> slice{1, 2, 3};
  const auto padded = typed_bytes_from_padded_slice(slice, 1);
  ASSERT_EQ(padded.size(), 32u);
  EXPECT_EQ(padded[2], 3);
  EXPECT_EQ(padded[3], 0);
  auto block = patterned(kFileMetadataBlockSize);
  wrap_file_metadata_block(block);
  // The OR is zero only if all four bytes are; the pattern had 1, 8, 15 and 22 there. Byte 4,
  // which was 29, must not be cleared with them.
  EXPECT_EQ(block[0] | block[1] | block[2] | block[3], 0);
  EXPECT_NE(block[4], 0);
}

class StoredBlocks : public ::testing::Test {
 protected:
  // Declared before the access, whose store is opened below this directory.
  vossel::testing::TempDir dir;
  std::shared_ptr<const StoreAccess> access = local_store_access(test::open_store(dir / "store"), test::kRepository);
};

TEST_F(StoredBlocks, BothLayoutsReadAsTheCurrentOneAndOtherSizesFail) {
  const auto current = patterned(kFileMetadataBlockSize);
  const auto earlier = patterned(kEarlierFileMetadataBlockSize);
  const auto current_at = test::run_on_pool(store_state_record(*access, current)).value();
  const auto earlier_at = test::run_on_pool(store_state_record(*access, earlier)).value();
  const auto odd_at = test::run_on_pool(store_state_record(*access, patterned(1000))).value();
  EXPECT_EQ(test::run_on_pool(read_file_metadata_block(*access, current_at)).value(), current);
  EXPECT_EQ(test::run_on_pool(read_file_metadata_block(*access, earlier_at)).value(),
            convert_earlier_file_metadata_block(earlier));
  auto odd = test::run_on_pool(read_file_metadata_block(*access, odd_at));
  // Stops the test here if the read succeeded, since a result that holds a value has no error to
  // display.
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().display().find("unexpected size"), std::string::npos) << odd.error().display();
  // A default address gives a full block of zeros, not an error, although this test stored nothing
  // for it.
  EXPECT_EQ(test::run_on_pool(read_file_metadata_block(*access, Hash32{})).value(),
            std::vector<std::uint8_t>(kFileMetadataBlockSize, 0));
}

// Stored blocks of every damaged length near the two layouts: each fails
// with the second read's size mismatch, which names the earlier layout's
// length and the stored one; the conversion itself takes no other length.
TEST_F(StoredBlocks, DamagedLengthsFailWithTheEarlierLayoutsMismatch) {
  const std::size_t lengths[] = {1,
                                 kEarlierFileMetadataBlockSize - 1,
                                 kEarlierFileMetadataBlockSize + 1,
                                 kFileMetadataBlockSize - 1,
                                 kFileMetadataBlockSize + 1,
                                 2 * kFileMetadataBlockSize};
  for (const std::size_t length : lengths) {
    const auto bytes = patterned(length);
    EXPECT_TRUE(convert_earlier_file_metadata_block(bytes).empty()) << length;
    const auto at = test::run_on_pool(store_state_record(*access, bytes)).value();
    auto read = test::run_on_pool(read_file_metadata_block(*access, at));
    ASSERT_FALSE(read) << length;
    const std::string expected =
        "unexpected size: slice " + std::to_string(kEarlierFileMetadataBlockSize) + " vs content " + std::to_string(length);
    EXPECT_NE(read.error().display().find(expected), std::string::npos) << length << ": " << read.error().display();
  }
  EXPECT_TRUE(convert_earlier_file_metadata_block({}).empty());
}

// Blocks fetched from the remote, which can fail its next gets.
class RemoteBlocks : public StoredBlocks {
 protected:
  std::shared_ptr<store::ImmutableStorage> remote_store = test::open_store(dir / "remote");
  std::shared_ptr<test::FakeRemote> remote = std::make_shared<test::FakeRemote>(remote_store);
  RepositoryContext repository{access->store, [this]() -> asio::awaitable<SessionResult> {
                                 co_return std::shared_ptr<session::StorageSession>(remote);
                               }};
};

// Only the size mismatch of the first read leads to the earlier layout's
// read: a failed fetch is returned as it is, after one get.
TEST_F(RemoteBlocks, AFailedFetchIsReturnedWithoutTheSecondRead) {
  // Writes straight into the remote's store, so the local store lacks the block and the read has
  // to fetch it.
  const auto remote_side = local_store_access(remote_store, test::kRepository);
  const auto stored_at = test::run_on_pool(store_state_record(*remote_side, patterned(kFileMetadataBlockSize))).value();
  Hash32 missing{};
  missing[0] = 9;
  struct Case {
    const char* name;
    Hash32 address;
    bool disconnected;  // the first get fails Disconnected; else the block is missing
  } cases[] = {{"transient failure", stored_at, true}, {"missing block", missing, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto with_remote = test::run_on_pool(open_repository_store_access(repository, test::kRepository));
    ASSERT_TRUE(with_remote->connection);
    // Set after the connection is open, and for one get only: a second read would get through and
    // show in the count.
    if (c.disconnected) remote->fail_next(error_set::TransportError::make(error_set::Disconnected{}), 1);
    // Both cases share one remote whose counter keeps running, so only the difference counts.
    const long before = remote->gets.load();
    auto read = test::run_on_pool(read_file_metadata_block(*with_remote, c.address));
    ASSERT_FALSE(read);
    if (c.disconnected) {
      EXPECT_TRUE(read.error().is<error_set::Disconnected>()) << read.error().display();
    } else {
      EXPECT_TRUE(read.error().is<error_set::AddressNotFound>()) << read.error().display();
    }
    EXPECT_EQ(remote->gets.load() - before, 1);
  }
}

}  // namespace
}  // namespace vossel::state
