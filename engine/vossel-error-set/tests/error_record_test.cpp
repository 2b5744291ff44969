#include "vossel/error_set/error_record.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vossel/error_set/client_conversion.hpp"

namespace vossel::error_set {
namespace {

std::string record_text_of(const char* ptr, std::size_t len) { return ptr == nullptr ? std::string() : std::string(ptr, len); }

class ErrorRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { before_ = interface_buffer_stats(); }
  void TearDown() override {
    EXPECT_EQ(interface_buffer_stats().live_buffers, before_.live_buffers);
    EXPECT_EQ(interface_buffer_stats().live_bytes, before_.live_bytes);
  }
  std::uint64_t live_bytes_now() const { return interface_buffer_stats().live_bytes - before_.live_bytes; }

 private:
  InterfaceBufferStats before_;
};

TEST_F(ErrorRecordTest, SuccessIsAllZero) {
  VosselCallError record = kEmptyErrorRecord;
  EXPECT_EQ(record.code, 0);
  EXPECT_EQ(record.message.ptr, nullptr);
  EXPECT_EQ(record.message.len, 0u);
  EXPECT_EQ(record.locations.ptr, nullptr);
  EXPECT_EQ(record.locations.len, 0u);
  free_error_record(record);
}

TEST_F(ErrorRecordTest, InternalWithoutLocationsHasNoArray) {
  VosselCallError record = make_error_record(-1, "lost the thread", Trace{});
  EXPECT_EQ(record.code, -1);
  EXPECT_EQ(record_text_of(record.message.ptr, record.message.len), "lost the thread");
  EXPECT_EQ(record.locations.ptr, nullptr);
  EXPECT_EQ(record.locations.len, 0u);
  free_error_record(record);
}

TEST_F(ErrorRecordTest, InternalCarriesTheComposedMessage) {
  VosselErrorKind error = VosselErrorKind::internal("socket closed");
  error.push_frame(Location::with_context("older"));
  error.push_frame(Location::here());
  error.push_frame(Location::with_context("newest"));
  error.push_frame(Location::here());
  VosselCallError record = make_error_record(error);
  EXPECT_EQ(record.code, -1);
  EXPECT_EQ(record_text_of(record.message.ptr, record.message.len), "newest: socket closed");
  EXPECT_EQ(record.locations.len, 5u);
  free_error_record(record);
}

TEST_F(ErrorRecordTest, LocationsAreCopiedOldestFirst) {
  StateError error = StateError::make(BranchNotFound{"main"});
  error.push_frame(Location{"vossel-revision/src/branch.rs", 12, 7, std::make_shared<const std::string>("listing")});
  error.push_frame(Location{"x.rs", 1, 2, std::make_shared<const std::string>("")});
  VosselCallError record = make_error_record(error);
  EXPECT_EQ(record.code, 87);
  EXPECT_EQ(record_text_of(record.message.ptr, record.message.len), "branch not found: main");
  ASSERT_EQ(record.locations.len, 3u);
  const VosselTraceLocation& first = record.locations.ptr[0];
  EXPECT_EQ(record_text_of(first.file, first.file_len), std::string(error.trace().locations[0].file));
  EXPECT_EQ(first.line, error.trace().locations[0].line);
  EXPECT_EQ(first.message, nullptr);
  EXPECT_EQ(first.message_len, 0u);
  const VosselTraceLocation& second = record.locations.ptr[1];
  EXPECT_EQ(record_text_of(second.file, second.file_len), "vossel-revision/src/branch.rs");
  EXPECT_EQ(second.line, 12u);
  EXPECT_EQ(second.column, 7u);
  EXPECT_EQ(record_text_of(second.message, second.message_len), "listing");
  EXPECT_EQ(second.message[second.message_len], '\0');
  // An empty context message crosses as no message.
  EXPECT_EQ(record.locations.ptr[2].message, nullptr);
  EXPECT_EQ(record.locations.ptr[2].message_len, 0u);
  free_error_record(record);
  EXPECT_EQ(record.locations.ptr, nullptr);
  EXPECT_EQ(record.message.ptr, nullptr);
  free_error_record(record);  // a second release does nothing
}

TEST_F(ErrorRecordTest, SixteenLocationsFillTheArrayOldestFirst) {
  StateError error = StateError::make(NodeNotFound{});
  for (int i = 0; i < 20; ++i) error.push_frame(Location::with_context("step " + std::to_string(i)));
  VosselCallError record = make_error_record(error);
  ASSERT_EQ(record.locations.len, 16u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(record_text_of(record.locations.ptr[i].message, record.locations.ptr[i].message_len),
              "step " + std::to_string(i + 4));
  }
  vossel_free_error_record(&record);
  vossel_free_error_record(nullptr);
  EXPECT_EQ(record.locations.len, 0u);
}

TEST_F(ErrorRecordTest, MessageBufferHoldsTheTerminator) {
  // "Not found": 9 bytes and the NUL; no locations.
  VosselCallError record = make_error_record(79, "Not found", Trace{});
  EXPECT_EQ(record.message.len, 9u);
  EXPECT_EQ(record.message.ptr[9], '\0');
  EXPECT_EQ(live_bytes_now(), 10u);
  free_error_record(record);
}

TEST_F(ErrorRecordTest, BuiltListIsReleasedElementByElement) {
  const Location locations[] = {
      Location{"a.rs", 1, 2, nullptr},
      Location{"b.rs", 3, 4, std::make_shared<const std::string>("ctx")},
      Location{"", 5, 6, std::make_shared<const std::string>("")},
  };
  std::vector<VosselTraceLocation> list = build_interface_record_array(locations);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(record_text_of(list[0].file, list[0].file_len), "a.rs");
  EXPECT_EQ(list[0].message, nullptr);
  EXPECT_EQ(record_text_of(list[1].message, list[1].message_len), "ctx");
  EXPECT_EQ(list[1].line, 3u);
  EXPECT_EQ(list[1].column, 4u);
  EXPECT_EQ(list[2].file, nullptr);
  EXPECT_EQ(list[2].message, nullptr);
  for (VosselTraceLocation& location : list) {
    release_trace_location(location);
    EXPECT_EQ(location.file, nullptr);
    EXPECT_EQ(location.file_len, 0u);
    EXPECT_EQ(location.message, nullptr);
    EXPECT_EQ(location.message_len, 0u);
  }
  VosselArray<VosselTraceLocation> empty = into_location_array({});
  EXPECT_EQ(empty.ptr, nullptr);
  EXPECT_EQ(empty.len, 0u);
  release_location_array(empty);
}

TEST_F(ErrorRecordTest, DisplayTextsCrossAsInterfaceTexts) {
  InterfaceText text = dyn_display_to_string(NotFound{});
  EXPECT_EQ(record_text_of(text.ptr, text.len), "Not found");
  free_nul_terminated_string(text);
  InterfaceText empty = dyn_display_to_string(MessageError(""));
  EXPECT_EQ(empty.ptr, nullptr);
  EXPECT_EQ(empty.len, 0u);
  InterfaceText set_text = dyn_display_to_string(PathError::make(InvalidPath{"a//b"}));
  EXPECT_EQ(record_text_of(set_text.ptr, set_text.len), "invalid path: a//b");
  free_nul_terminated_string(set_text);
}

TEST(ErrorRecordLayout, OffsetsAreFixed) {
  EXPECT_EQ(sizeof(VosselTraceLocation), 40u);
  EXPECT_EQ(alignof(VosselTraceLocation), 8u);
  EXPECT_EQ(offsetof(VosselTraceLocation, file), 0u);
  EXPECT_EQ(offsetof(VosselTraceLocation, file_len), 8u);
  EXPECT_EQ(offsetof(VosselTraceLocation, line), 16u);
  EXPECT_EQ(offsetof(VosselTraceLocation, column), 20u);
  EXPECT_EQ(offsetof(VosselTraceLocation, message), 24u);
  EXPECT_EQ(offsetof(VosselTraceLocation, message_len), 32u);
  EXPECT_EQ(sizeof(InterfaceText), 16u);
  EXPECT_EQ(offsetof(VosselCallError, code), 0u);
  EXPECT_EQ(offsetof(VosselCallError, message), 8u);
  EXPECT_EQ(offsetof(VosselCallError, locations), 24u);
  EXPECT_EQ(offsetof(VosselCallError, locations) + offsetof(VosselArray<VosselTraceLocation>, len), 32u);
}

TEST(ErrorRecordDeath, ReleasingAnImpossibleLengthIsALayoutOverflow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  VosselTraceLocation frame{};
  // One frame past the largest length whose byte size fits a signed 64-bit value.
  VosselCallError damaged{-1, InterfaceText{nullptr, 0},
                          VosselArray<VosselTraceLocation>{&frame, INT64_MAX / sizeof(VosselTraceLocation) + 1}};
  EXPECT_DEATH(free_error_record(damaged), "layout overflow in VosselArray<T>::drop");
}

}  // namespace
}  // namespace vossel::error_set
