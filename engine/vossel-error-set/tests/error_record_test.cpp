#include "vossel/error_set/error_record.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vossel/error_set/client_conversion.hpp"

namespace vossel::error_set {
namespace {

std::string text_of(const char* ptr, std::size_t len) { return ptr == nullptr ? std::string() : std::string(ptr, len); }

class ErrorRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { before_ = interface_buffer_stats(); }
  void TearDown() override {
    EXPECT_EQ(interface_buffer_stats().live_buffers, before_.live_buffers);
    EXPECT_EQ(interface_buffer_stats().live_bytes, before_.live_bytes);
  }

 private:
  InterfaceBufferStats before_;
};

TEST_F(ErrorRecordTest, InternalWithoutFramesHasNoFrameArray) {
  ErrorRecord record = make_error_record(-1, "lost the thread", Trace{});
  EXPECT_EQ(record.code, -1);
  EXPECT_EQ(text_of(record.message.ptr, record.message.len), "lost the thread");
  EXPECT_EQ(record.frames, nullptr);
  EXPECT_EQ(record.frame_count, 0u);
  free_error_record(record);
}

TEST_F(ErrorRecordTest, FramesAreCopiedOldestFirst) {
  StateError error = StateError::make(BranchNotFound{"main"});
  error.push_frame(Location{"vossel-revision/src/branch.rs", 12, 7, std::make_shared<const std::string>("listing")});
  error.push_frame(Location{"x.rs", 1, 2, std::make_shared<const std::string>("")});
  ErrorRecord record = make_error_record(error);
  EXPECT_EQ(record.code, 87);
  EXPECT_EQ(text_of(record.message.ptr, record.message.len), "branch not found: main");
  ASSERT_EQ(record.frame_count, 3u);
  const FrameRecord& first = record.frames[0];
  EXPECT_EQ(text_of(first.file, first.file_len), std::string(error.trace().locations[0].file));
  EXPECT_EQ(first.line, error.trace().locations[0].line);
  EXPECT_EQ(first.context, nullptr);
  EXPECT_EQ(first.context_len, 0u);
  const FrameRecord& second = record.frames[1];
  EXPECT_EQ(text_of(second.file, second.file_len), "vossel-revision/src/branch.rs");
  EXPECT_EQ(second.line, 12u);
  EXPECT_EQ(second.column, 7u);
  EXPECT_EQ(text_of(second.context, second.context_len), "listing");
  EXPECT_EQ(second.context[second.context_len], '\0');
  // An empty context crosses as no context.
  EXPECT_EQ(record.frames[2].context, nullptr);
  EXPECT_EQ(record.frames[2].context_len, 0u);
  free_error_record(record);
  EXPECT_EQ(record.frames, nullptr);
  EXPECT_EQ(record.message.ptr, nullptr);
  free_error_record(record);  // a second release does nothing
}

TEST_F(ErrorRecordTest, SixteenFramesFillTheArray) {
  StateError error = StateError::make(NodeNotFound{});
  for (int i = 0; i < 20; ++i) error.push_frame(Location::with_context("step"));
  ErrorRecord record = make_error_record(error);
  EXPECT_EQ(record.frame_count, 16u);
  for (std::size_t i = 0; i < record.frame_count; ++i) {
    EXPECT_EQ(text_of(record.frames[i].context, record.frames[i].context_len), "step");
  }
  vossel_free_error_record(&record);
  vossel_free_error_record(nullptr);
  EXPECT_EQ(record.frame_count, 0u);
}

TEST(ErrorRecordLayout, FrameRecordOffsetsAreFixed) {
  EXPECT_EQ(sizeof(FrameRecord), 40u);
  EXPECT_EQ(offsetof(FrameRecord, file), 0u);
  EXPECT_EQ(offsetof(FrameRecord, file_len), 8u);
  EXPECT_EQ(offsetof(FrameRecord, line), 16u);
  EXPECT_EQ(offsetof(FrameRecord, column), 20u);
  EXPECT_EQ(offsetof(FrameRecord, context), 24u);
  EXPECT_EQ(offsetof(FrameRecord, context_len), 32u);
  EXPECT_EQ(sizeof(InterfaceText), 16u);
}

}  // namespace
}  // namespace vossel::error_set
