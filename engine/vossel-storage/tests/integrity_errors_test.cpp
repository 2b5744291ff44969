/*
 * Checks how integrity failures are turned into errors and what survives the conversion. A
 * decompression or load error is wrapped as a new error that has a one-frame trace and keeps the
 * typed original as its source. A content check compares bytes with the hash in their address and,
 * on a mismatch, attaches a damage detail that can be looked up through later wrapping. The tests
 * read both the display text and the structured parts, so rewording a message breaks them.
 */
#include "vossel/storage/integrity_errors.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vossel/storage/content_hash.hpp"
#include "vossel/storage/error_set_source.hpp"

namespace vossel::storage::test {
namespace {

using namespace vossel::error_set;

TEST(IntegrityErrors, DecompressionFailureWrapsNotSupported) {
  DecompressError inner = DecompressError::make(NotSupported{"zstd level 30"});
  DataStoreError error = decompression_failure_error(std::move(inner));
  ASSERT_TRUE(error.is<Internal>());
  EXPECT_EQ(error.display(),
            "Integrity verification failed: payload decompression error: Operation not supported: zstd level 30");
  ASSERT_EQ(error.trace().locations.size(), 1u);
  const Location& frame = error.trace().locations[0];
  ASSERT_TRUE(frame.context);
  // The context holds just the fixed prefix; display appends the inner error's text after a colon.
  EXPECT_EQ(*frame.context, "Integrity verification failed: payload decompression error");
  EXPECT_EQ(frame.context->size(), 58u);
  EXPECT_EQ(std::string(frame.file).find("integrity_errors_test.cpp") != std::string::npos, true)
      << "the frame is the caller's location";
  // The outer error is Internal, yet the cast reaches the original DecompressError, so callers can
  // still see that the cause was NotSupported.
  const auto* source = dynamic_cast<const ErrorSetSource<DecompressError>*>(error.source());
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(source->error().is<NotSupported>());
  EXPECT_FALSE(source->kind().has_value());
}

TEST(IntegrityErrors, PayloadLoadFailureKeepsTheWrappedTrace) {
  SharedError inner = SharedError::wrap(make_message_error("pack file 7 is truncated"), "first context");
  // Enough frames to overflow the wrapped trace; the newest context is C.
  for (int i = 0; i < 20; ++i) inner.push_frame(Location::here());
  // Pushed last onto an overflowing trace, this context still leads the display text in place of
  // the first one.
  inner.push_frame(Location::with_context("C"));
  // Read now because inner is moved away in the next step.
  const std::size_t inner_frames = inner.trace().locations.size();

  DataStoreError error = payload_load_failure_error(std::move(inner));
  EXPECT_EQ(error.display(), "Integrity verification failed: unable to load payload: C: pack file 7 is truncated");
  ASSERT_EQ(error.trace().locations.size(), 1u);
  // The wrapper starts its own trace, so the overflow of the inner one does not carry over.
  EXPECT_FALSE(error.trace().overflow);
  EXPECT_EQ(error.trace().locations[0].context->size(), 53u);
  const auto* source = dynamic_cast<const ErrorSetSource<SharedError>*>(error.source());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->error().trace().locations.size(), inner_frames);
  EXPECT_EQ(inner_frames, kMaxTraceFrames);
  EXPECT_TRUE(source->error().trace().overflow);
  EXPECT_EQ(source->display(), "C: pack file 7 is truncated");
}

TEST(IntegrityErrors, ResultConvertsOnAsInternal) {
  DataStoreError error = decompression_failure_error(DecompressError::internal("bad frame header"));
  StorageError converted = std::move(error).into<StorageError>();
  ASSERT_TRUE(converted.is<Internal>());
  EXPECT_EQ(converted.display(),
            "Integrity verification failed: payload decompression error: bad frame header");
}

TEST(IntegrityErrors, ContentCheckNamesTheAddressTheStoreAndTheRepair) {
  const std::vector<std::uint8_t> good{'g', 'o', 'o', 'd'};
  // Both contents are 4 bytes long, so the hash alone tells them apart.
  const std::vector<std::uint8_t> bad{'b', 'a', 'd', '!'};
  const Address address{content_hash(good), Id16{0x7a}};
  EXPECT_TRUE(check_content_address(address, good, "the local store at /s"));

  auto failed = check_content_address(address, bad, "the local store at /s");
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is<Internal>());
  const ContentDamage* damage = find_content_damage(failed.error());
  ASSERT_NE(damage, nullptr);
  EXPECT_EQ(damage->address(), address);
  EXPECT_EQ(damage->store(), "the local store at /s");
  EXPECT_EQ(failed.error().display(),
            "Stored content " + address_text(address) + " in the local store at /s is damaged: its 4 bytes hash to " +
                hex_text(content_hash(bad)) +
                ". Verify the store with healing (verify_store with heal) to drop the damaged entries; the content is "
                "then fetched again from the remote or has to be stored again");

  // Found again after the error was wrapped by the layers above.
  StorageError wrapped = StorageError(std::move(failed).error()).context("store get failed");
  auto boxed = StorageError::wrap(make_error_set_source(std::move(wrapped)), "reading a record");
  // Comparing pointers shows that moving and boxing the error hands on the same detail object,
  // which boxed now keeps alive.
  EXPECT_EQ(find_content_damage(boxed), damage);
}

TEST(IntegrityErrors, TheZeroAddressIsOnlyTheEmptyContent) {
  const Address zero{};
  EXPECT_TRUE(check_content_address(zero, {}, "s"));
  // Sixty-four zero bytes are still content and must not pass as the empty content.
  const std::vector<std::uint8_t> zeros(64, 0);
  auto zeroed = check_content_address(zero, zeros, "s");
  ASSERT_FALSE(zeroed);
  EXPECT_NE(find_content_damage(zeroed.error()), nullptr);
  const Address some{content_hash(std::vector<std::uint8_t>{1}), {}};
  EXPECT_FALSE(check_stored_content_address(some, zeros, "s"));
}

}  // namespace
}  // namespace vossel::storage::test
