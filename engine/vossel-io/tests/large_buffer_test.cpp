// Large zero-filled buffers: exactly the asked length, all zero, writable,
// whichever way their pages were brought in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

#include "vossel/io/buffers.hpp"

namespace vossel::io {
namespace {

TEST(LargeZeroedBytes, ExactLengthAllZeroAndWritable) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Empty, faulted in when touched, and faulted in on threads before use.
  for (const std::size_t length : {std::size_t{0}, std::size_t{4097}, 8 * kMiB + 3, 64 * kMiB + 5}) {
    Bytes bytes = large_zeroed_bytes(length);
    ASSERT_EQ(bytes.size(), length);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) << length;
    if (length == 0) continue;
    bytes.front() = 1;
    bytes.back() = 2;
    EXPECT_EQ(bytes.front() + bytes.back(), 3) << length;
  }
}

}  // namespace
}  // namespace vossel::io
