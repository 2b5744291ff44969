// Buffers to fill: exactly the asked length, every byte writable and kept,
// whichever way their pages are brought in.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "vossel/io/buffers.hpp"

namespace vossel::io {
namespace {

TEST(BytesToFill, ExactLengthEveryByteWritable) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  for (const std::size_t length : {std::size_t{0}, std::size_t{4097}, 8 * kMiB + 3, 64 * kMiB + 5}) {
    UnfilledBytes bytes = bytes_to_fill(length);
    ASSERT_EQ(bytes.size(), length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < length; ++i) wrong += bytes[i] != static_cast<std::uint8_t>(i * 131 + 7);
    EXPECT_EQ(wrong, 0u) << length;
  }
}

}  // namespace
}  // namespace vossel::io
