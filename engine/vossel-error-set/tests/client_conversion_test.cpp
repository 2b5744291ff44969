/*
 * Exercises the conversion of storage errors and text lists into C-layout data, and the release of
 * both. Most tests run in a fixture that compares the live buffer counters before and after, so
 * each of them also checks that its buffers were returned. The two death tests stand outside it
 * and expect the process to end on impossible counts.
 */
#include "vossel/error_set/client_conversion.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vossel::error_set {
namespace {

// Maps a null pointer to an empty string, since absent texts have no buffer to read from.
std::string text_of(const char* ptr, std::size_t len) { return ptr == nullptr ? std::string() : std::string(ptr, len); }

// The counters are process-wide, so the fixture works with differences from a snapshot and not
// with absolute values.
class ClientConversionTest : public ::testing::Test {
 protected:
  void SetUp() override { before_ = interface_buffer_stats(); }
  void TearDown() override {
    // Fails both on a leak and on a surplus release. Comparing bytes as well catches a buffer
    // released with a size other than the one it was allocated with.
    EXPECT_EQ(interface_buffer_stats().live_buffers, before_.live_buffers);
    EXPECT_EQ(interface_buffer_stats().live_bytes, before_.live_bytes);
  }
  std::uint64_t live_buffers_now() const { return interface_buffer_stats().live_buffers - before_.live_buffers; }

 private:
  InterfaceBufferStats before_;
};

TEST_F(ClientConversionTest, NoErrorGivesTheEmptyRecord) {
  VosselCallError record = storage_result_to_error_record(nullptr);
  EXPECT_EQ(record.code, 0);
  EXPECT_EQ(record.message.ptr, nullptr);
  EXPECT_EQ(record.message.len, 0u);
  EXPECT_EQ(record.locations.ptr, nullptr);
  EXPECT_EQ(record.locations.len, 0u);
  EXPECT_EQ(live_buffers_now(), 0u);
  // Releasing a record without buffers must leave the counters untouched, which TearDown verifies.
  free_error_record(record);
}

TEST_F(ClientConversionTest, InvalidArgumentsWithOneFrame) {
  const StorageError error = StorageError::make(InvalidArguments{"offset past the end"});
  VosselCallError record = storage_result_to_error_record(&error);
  EXPECT_EQ(record.code, 3);
  EXPECT_EQ(text_of(record.message.ptr, record.message.len), "invalid arguments: offset past the end");
  ASSERT_EQ(record.locations.len, 1u);
  // Expected values come from the error's own trace, so the test survives edits that move its
  // lines.
  const Location& origin = error.trace().locations[0];
  EXPECT_EQ(text_of(record.locations.ptr[0].file, record.locations.ptr[0].file_len), std::string(origin.file));
  EXPECT_EQ(record.locations.ptr[0].line, origin.line);
  EXPECT_EQ(record.locations.ptr[0].column, origin.column);
  // The first frame was made without a context, so its message is null and not an empty buffer.
  EXPECT_EQ(record.locations.ptr[0].message, nullptr);
  // The error itself is left as it was.
  EXPECT_EQ(error.display(), "invalid arguments: offset past the end");
  free_error_record(record);
}

TEST_F(ClientConversionTest, EveryStorageMemberHasItsCode) {
  // Holds a factory, so each error is built inside its own loop pass and released before the next.
  struct Case {
    std::function<StorageError()> make;
    std::int32_t code;
  };
  const Case cases[] = {
      {[] { return StorageError::make(AddressNotFound{}); }, 80},
      {[] { return StorageError::make(PayloadNotFound{}); }, 81},
      {[] { return StorageError::make(NotConnected{"offline"}); }, 29},
      {[] { return StorageError::make(Disconnected{}); }, 28},
      {[] { return StorageError::make(SlowDown{}); }, 31},
      {[] { return StorageError::make(Oversized{"pack"}); }, 118},
      {[] { return StorageError::make(InvalidArguments{"x"}); }, 3},
      {[] { return StorageError::make(Maintenance{}); }, 30},
      {[] { return StorageError::make(NoRemote{}); }, 111},
      {[] { return StorageError::make(NotAuthenticated{}); }, 16},
      {[] { return StorageError::make(NotAuthorized{}); }, 17},
      {[] { return StorageError::make(NotFound{}); }, 79},
      {[] { return StorageError::make(NotSupported{"list"}); }, 9},
      {[] { return StorageError::internal("disk on fire"); }, -1},
      // A kind the set lacks arrives as Internal.
      {[] { return StorageError(StateError::make(BranchNotFound{"main"})); }, -1},
  };
  for (const Case& c : cases) {
    const StorageError error = c.make();
    VosselCallError record = storage_result_to_error_record(&error);
    // Prints the error text on a mismatch, as the loop would otherwise not show which case failed.
    EXPECT_EQ(record.code, c.code) << error.display();
    EXPECT_EQ(text_of(record.message.ptr, record.message.len), error.display());
    free_error_record(record);
  }
}

TEST_F(ClientConversionTest, InternalShowsItsContextInTheMessage) {
  // The context shows up twice in the record: as the prefix of the message and as the text of the
  // second frame.
  StorageError error = StorageError::internal("no permit").context("permit failed");
  VosselCallError record = storage_result_to_error_record(&error);
  EXPECT_EQ(record.code, -1);
  EXPECT_EQ(text_of(record.message.ptr, record.message.len), "permit failed: no permit");
  ASSERT_EQ(record.locations.len, 2u);
  EXPECT_EQ(text_of(record.locations.ptr[1].message, record.locations.ptr[1].message_len), "permit failed");
  free_error_record(record);
}

TEST_F(ClientConversionTest, TextsAreCopiedInOrder) {
  // The empty text in the middle checks that it keeps its slot, so later texts do not shift.
  const TextSlice texts[] = {{"a", 1}, {"", 0}, {"bc", 2}};
  InterfaceTextArray array = copy_texts_to_interface_array(texts, 3);
  ASSERT_EQ(array.count, 3u);
  ASSERT_NE(array.texts, nullptr);
  EXPECT_EQ(array.texts[0].len, 1u);
  // Comparing 2 bytes for a text of length 1 includes the terminator.
  EXPECT_EQ(std::memcmp(array.texts[0].ptr, "a", 2), 0);
  EXPECT_EQ(array.texts[1].ptr, nullptr);
  EXPECT_EQ(array.texts[1].len, 0u);
  EXPECT_EQ(array.texts[2].len, 2u);
  EXPECT_EQ(std::memcmp(array.texts[2].ptr, "bc", 3), 0);
  // The array and the two non-empty texts.
  EXPECT_EQ(live_buffers_now(), 3u);
  free_interface_text_array(array);
  EXPECT_EQ(array.texts, nullptr);
  EXPECT_EQ(array.count, 0u);
  // A second release finds the null array left by the first and must not lower the counters again.
  free_interface_text_array(array);
}

TEST_F(ClientConversionTest, EmptyListsAllocateNothing) {
  // A null source gives an empty array even with a count of 5, so the count alone is not trusted.
  InterfaceTextArray from_null = copy_texts_to_interface_array(nullptr, 5);
  EXPECT_EQ(from_null.texts, nullptr);
  EXPECT_EQ(from_null.count, 0u);
  const TextSlice one[] = {{"x", 1}};
  InterfaceTextArray from_zero = copy_texts_to_interface_array(one, 0);
  EXPECT_EQ(from_zero.texts, nullptr);
  EXPECT_EQ(live_buffers_now(), 0u);
}

TEST_F(ClientConversionTest, PlaceholderArraysFreeNothing) {
  InterfaceText cell{nullptr, 0};
  // The pointer refers to a local variable, so passing it on to the allocator would be an error;
  // the count of 0 has to prevent that.
  InterfaceTextArray dangling_empty{&cell, 0};
  free_interface_text_array(dangling_empty);
  EXPECT_EQ(dangling_empty.texts, nullptr);
  // The opposite mismatch: a null pointer with a count must not be walked, and the count is reset
  // to 0.
  InterfaceTextArray null_with_count{nullptr, 4};
  free_interface_text_array(null_with_count);
  EXPECT_EQ(null_with_count.count, 0u);
  EXPECT_EQ(live_buffers_now(), 0u);
}

TEST_F(ClientConversionTest, StringViewListsAndTheCEntryPoint) {
  const std::vector<std::string_view> texts{"one", "two"};
  InterfaceTextArray array = copy_texts_to_interface_array(texts);
  ASSERT_EQ(array.count, 2u);
  EXPECT_EQ(view_of(array.texts[1]), "two");
  // The C entry point must reset the caller's struct just as the C++ function does, and accept a
  // null argument.
  vossel_free_interface_text_array(&array);
  vossel_free_interface_text_array(nullptr);
  EXPECT_EQ(array.texts, nullptr);
}

TEST(ClientConversionDeath, AnImpossibleCountEndsTheProcess) {
  // This style runs the test binary anew for the dying child instead of continuing from a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const TextSlice one[] = {{"x", 1}};
  // Half the size_t range times the size of a text exceeds what size_t can hold. The check has to
  // come before the copying, as only one source element exists.
  EXPECT_DEATH(copy_texts_to_interface_array(one, static_cast<std::size_t>(-1) / 2), "capacity overflow");
}

TEST(ClientConversionDeath, ReleasingAnImpossibleCountIsALayoutOverflow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The only real element; visiting a second one would read past it, so the count must be rejected
  // before the walk starts.
  InterfaceText cell{nullptr, 0};
  // One text past the largest count whose byte size fits a signed 64-bit value.
  InterfaceTextArray damaged{&cell, static_cast<std::size_t>(INT64_MAX) / sizeof(InterfaceText) + 1};
  EXPECT_DEATH(free_interface_text_array(damaged), "layout overflow in VosselArray<T>::drop");
}

}  // namespace
}  // namespace vossel::error_set
