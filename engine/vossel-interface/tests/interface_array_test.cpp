/*
 * Tests the buffers that cross the C interface: strings, arrays, metadata entries, nested records
 * and boxes, built by one set of functions and given back through matching release functions. The
 * leak checks read the live-buffer count first and expect it to return to that value after the
 * release. Releasing also resets the caller's handle, which is why a second release of the same
 * object does nothing.
 */
#include "vossel/interface/interface_array.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vossel::interface {
namespace {

struct LiveBuffers {
  error_set::InterfaceBufferStats before = error_set::interface_buffer_stats();
  // The difference is unsigned: releasing more than was taken wraps to a huge number, which fails
  // a comparison with 0 as well.
  std::uint64_t added() const { return error_set::interface_buffer_stats().live_buffers - before.live_buffers; }
};

TEST(InterfaceString, EmptyIsNullAndFreesNothing) {
  LiveBuffers live;
  VosselString text = into_nul_terminated_string(std::string());
  EXPECT_EQ(text.ptr, nullptr);
  EXPECT_EQ(text.len, 0u);
  EXPECT_EQ(live.added(), 0u);
  free_nul_terminated_string(text);
  EXPECT_EQ(live.added(), 0u);
}

TEST(InterfaceString, OneCharacterTakesTwoBytesWithTerminator) {
  LiveBuffers live;
  VosselString text = copy_to_nul_terminated_string(std::string_view("x"));
  ASSERT_NE(text.ptr, nullptr);
  EXPECT_EQ(text.len, 1u);
  EXPECT_EQ(text.ptr[1], '\0');
  // One character plus its terminator, though len counts only the character.
  EXPECT_EQ(error_set::interface_buffer_stats().live_bytes - live.before.live_bytes, 2u);
  free_nul_terminated_string(text);
  free_nul_terminated_string(text);  // second release does nothing
  EXPECT_EQ(live.added(), 0u);
}

TEST(InterfaceString, EmbeddedNulKeepsItsFullLength) {
  // The explicit length 3 keeps the part after the NUL; from the literal alone the string would
  // stop after "a".
  const std::string source("a\0b", 3);
  VosselString text = copy_to_nul_terminated_string(std::string_view(source));
  EXPECT_EQ(text.len, 3u);
  auto back = take_nul_terminated_string(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, source);
  // Taking the text back clears the handle, so nothing is left to free afterwards.
  EXPECT_EQ(text.ptr, nullptr);
}

TEST(InterfaceArray, PlaceholderArraysReleaseNothing) {
  LiveBuffers live;
  std::uint32_t dummy = 7;
  // A null pointer with a length and a real pointer with length 0 both own nothing; dummy lives on
  // the stack, so it must not reach the deallocator.
  VosselArray<std::uint32_t> null_with_length{nullptr, 5};
  VosselArray<std::uint32_t> dangling_empty{&dummy, 0};
  release_vossel_array(null_with_length);
  release_vossel_array(dangling_empty);
  EXPECT_EQ(null_with_length.len, 0u);
  EXPECT_EQ(dangling_empty.ptr, nullptr);
  EXPECT_EQ(live.added(), 0u);
  // The trace-frame array of the error record follows the same rule.
  VosselTraceLocation frame{};
  VosselArray<VosselTraceLocation> frames{&frame, 0};
  error_set::release_location_array(frames);
  EXPECT_EQ(live.added(), 0u);
}

TEST(InterfaceArray, BuiltWithoutSpareCapacityAndReleasedOnce) {
  LiveBuffers live;
  VosselArray<VosselString> strings = copy_string_array({"one", "", "three"});
  ASSERT_EQ(strings.len, 3u);
  EXPECT_EQ(strings.ptr[1].ptr, nullptr);
  EXPECT_EQ(std::string(strings.ptr[2].ptr, strings.ptr[2].len), "three");
  EXPECT_EQ(live.added(), 3u);  // the array and two texts
  release_vossel_array(strings);
  release_vossel_array(strings);
  EXPECT_EQ(live.added(), 0u);
  EXPECT_EQ(into_vossel_array(std::vector<Id16>{}).ptr, nullptr);
}

TEST(InterfaceArray, MetadataEntriesReleaseTextAndBytesButNotInlineValues) {
  LiveBuffers live;
  std::vector<VosselMetadataEntry> entries(4);
  entries[0].key = copy_to_nul_terminated_string(std::string_view("message"));
  // The tag goes with the member that is filled in: 6 with text, 255 with bytes, and 5 with a
  // number held inline that needs no release.
  entries[0].value.tag = 6;
  entries[0].value.text = copy_to_nul_terminated_string(std::string_view("hello"));
  entries[1].key = copy_to_nul_terminated_string(std::string_view("count"));
  entries[1].value.tag = 5;
  entries[1].value.number = 99;
  entries[2].key = copy_to_nul_terminated_string(std::string_view("raw"));
  entries[2].value.tag = 255;
  entries[2].value.bytes = VosselBytes{static_cast<std::uint8_t*>(error_set::allocate_interface_buffer(3)), 3};
  entries[3].key = VosselString{nullptr, 0};
  entries[3].value.tag = 255;
  entries[3].value.bytes = VosselBytes{nullptr, 0};
  auto array = into_vossel_array(std::move(entries));
  // Three keys, one text, one byte buffer and the entry array make 6; the fourth entry, with null
  // key and bytes, adds none.
  EXPECT_EQ(live.added(), 6u);
  release_vossel_array(array);
  EXPECT_EQ(live.added(), 0u);
}

TEST(InterfaceArray, NestedRecordsAndBoxesReleaseEverything) {
  LiveBuffers live;
  std::vector<VosselTextsAndIdsRecord> records(1);
  records[0].first = copy_to_nul_terminated_string(std::string_view("a"));
  records[0].second = copy_to_nul_terminated_string(std::string_view("b"));
  records[0].texts = copy_string_array({"c", "d"});
  records[0].ids = into_vossel_array(std::vector<Id16>{Id16{}, Id16{}});
  auto array = into_vossel_array(std::move(records));
  BoxedStringArray box = box_string_array(copy_string_array({"e"}));
  // Releasing the outer array must reach the inner texts and both nested arrays, as no other
  // handle to them is kept here.
  release_vossel_array(array);
  release_boxed_string_array(box);
  release_boxed_string_array(box);
  EXPECT_EQ(box, nullptr);
  EXPECT_EQ(live.added(), 0u);
}

TEST(InterfaceArrayDeathTest, OversizedLengthIsALayoutOverflow) {
  std::uint64_t cell = 0;
  // 2^62 elements of 8 bytes are 2^65 bytes, which does not fit in 64 bits, so the release must
  // end the process with the message below.
  VosselArray<std::uint64_t> huge{&cell, (std::uint64_t{1} << 62)};
  EXPECT_DEATH(release_vossel_array(huge), "layout overflow in VosselArray<T>::drop");
}

}  // namespace
}  // namespace vossel::interface
