#include "vossel/error_set/interface_text.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vossel/error_set/interface_text_utf8.hpp"

namespace vossel::error_set {
namespace {

const std::string kFffd(kReplacementCharacter);

// Buffers handed out by a test and not released show up here.
class InterfaceTextTest : public ::testing::Test {
 protected:
  void SetUp() override { before_ = interface_buffer_stats(); }
  void TearDown() override {
    const InterfaceBufferStats after = interface_buffer_stats();
    EXPECT_EQ(after.live_buffers, before_.live_buffers);
    EXPECT_EQ(after.live_bytes, before_.live_bytes);
  }
  std::uint64_t live_bytes_now() const { return interface_buffer_stats().live_bytes - before_.live_bytes; }
  std::uint64_t live_buffers_now() const { return interface_buffer_stats().live_buffers - before_.live_buffers; }

 private:
  InterfaceBufferStats before_;
};

TEST_F(InterfaceTextTest, CopyingAnEmptyTextAllocatesNothing) {
  const char* some = "abc";
  for (TextSlice slice : {TextSlice{nullptr, 0}, TextSlice{nullptr, 5}, TextSlice{some, 0}}) {
    InterfaceText text = copy_to_nul_terminated_string(slice);
    EXPECT_EQ(text.ptr, nullptr);
    EXPECT_EQ(text.len, 0u);
    EXPECT_EQ(live_buffers_now(), 0u);
  }
  InterfaceText from_view = copy_to_nul_terminated_string(std::string_view());
  EXPECT_EQ(from_view.ptr, nullptr);
}

TEST_F(InterfaceTextTest, CopyHoldsTheBytesAndAClosingNul) {
  InterfaceText text = copy_to_nul_terminated_string(std::string_view("abc"));
  ASSERT_NE(text.ptr, nullptr);
  EXPECT_EQ(text.len, 3u);
  EXPECT_EQ(std::memcmp(text.ptr, "abc", 4), 0);  // includes the closing 0
  EXPECT_EQ(live_bytes_now(), 4u);
  free_nul_terminated_string(text);
  EXPECT_EQ(live_bytes_now(), 0u);
}

TEST_F(InterfaceTextTest, InteriorNulBytesAreKept) {
  const std::string bytes("a\0b", 3);
  InterfaceText text = copy_to_nul_terminated_string(std::string_view(bytes));
  EXPECT_EQ(view_of(text), bytes);
  std::optional<std::string> back = take_nul_terminated_string(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, bytes);
}

TEST_F(InterfaceTextTest, IntoReleasesTheOwnedText) {
  std::string owned(100, 'x');
  InterfaceText text = into_nul_terminated_string(std::move(owned));
  EXPECT_EQ(text.len, 100u);
  EXPECT_EQ(text.ptr[100], '\0');
  EXPECT_TRUE(owned.empty());  // NOLINT(bugprone-use-after-move): the contract says it is left empty
  std::string empty;
  InterfaceText none = into_nul_terminated_string(std::move(empty));
  EXPECT_EQ(none.ptr, nullptr);
  free_nul_terminated_string(text);
}

TEST_F(InterfaceTextTest, TakeGivesTheTextAndReleasesTheBuffer) {
  InterfaceText text = copy_to_nul_terminated_string(std::string_view("häll"));
  std::optional<std::string> back = take_nul_terminated_string(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "häll");
  EXPECT_EQ(text.ptr, nullptr);
  EXPECT_EQ(text.len, 0u);
  EXPECT_EQ(live_buffers_now(), 0u);
}

TEST_F(InterfaceTextTest, TakingANonNullEmptyTextReleasesItsOneByte) {
  auto* one = static_cast<char*>(allocate_interface_buffer(1));
  one[0] = '\0';
  InterfaceText text{one, 0};
  EXPECT_EQ(live_bytes_now(), 1u);
  EXPECT_FALSE(take_nul_terminated_string(text).has_value());
  EXPECT_EQ(live_bytes_now(), 0u);
  InterfaceText null_text{nullptr, 0};
  EXPECT_FALSE(take_nul_terminated_string(null_text).has_value());
}

TEST_F(InterfaceTextTest, TakingInvalidUtf8ReplacesIt) {
  InterfaceText text = copy_to_nul_terminated_string(std::string_view("\xFF"));
  EXPECT_EQ(take_nul_terminated_string(text), kFffd);
}

TEST_F(InterfaceTextTest, FreeingTwiceReleasesOnce) {
  InterfaceText text = copy_to_nul_terminated_string(std::string_view("twice"));
  free_nul_terminated_string(text);
  free_nul_terminated_string(text);
  EXPECT_EQ(text.ptr, nullptr);
  InterfaceText c_side = copy_to_nul_terminated_string(std::string_view("c"));
  vossel_free_nul_terminated_string(&c_side);
  vossel_free_nul_terminated_string(&c_side);
  vossel_free_nul_terminated_string(nullptr);
  EXPECT_EQ(c_side.ptr, nullptr);
}

struct LossyCase {
  std::string bytes;
  std::string text;
};

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const LossyCase cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},                  // é
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four bytes
      {"\xFF", kFffd},
      {"a\x80z", "a" + kFffd + "z"},                        // stray continuation
      {"\xC3", kFffd},                                      // truncated at the end
      {"\xE2\x82z", kFffd + "z"},                           // one replacement for the prefix
      {"\xC0\xAF", kFffd + kFffd},                          // overlong: both bytes are invalid
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF0\x9F\x98", kFffd},                              // three of four
  };
  for (const LossyCase& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << "input of " << c.bytes.size() << " bytes";
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
  }
}

}  // namespace
}  // namespace vossel::error_set
