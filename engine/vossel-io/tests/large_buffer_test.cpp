// Buffers to fill: exactly the asked length, every byte writable and kept,
// whichever way their pages are brought in.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>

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

// Faulting in ahead of a copy never changes a byte, inside or around the
// region, whatever its alignment and length; fresh pages stay writable.
TEST(FaultInForWrite, KeepsBytesAtAnyAlignment) {
  constexpr std::size_t kLength = (std::size_t{4} << 20) + 123;
  UnfilledBytes fresh = bytes_to_fill(kLength);
  fault_in_for_write(fresh);
  for (std::size_t i = 0; i < kLength; ++i) fresh[i] = static_cast<std::uint8_t>(i * 31 + 1);
  Bytes bytes(kLength);
  for (std::size_t i = 0; i < kLength; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 1);
  const struct {
    std::size_t offset, length;
  } cases[] = {{0, 0}, {1, 10}, {4095, 2}, {7, 3 * 4096 + 5}, {4096, 4096}, {0, kLength}};
  for (const auto& c : cases) fault_in_for_write(std::span(bytes).subspan(c.offset, c.length));
  std::size_t changed = 0;
  for (std::size_t i = 0; i < kLength; ++i) {
    changed += bytes[i] != static_cast<std::uint8_t>(i * 31 + 1);
    changed += fresh[i] != static_cast<std::uint8_t>(i * 31 + 1);
  }
  EXPECT_EQ(changed, 0u);
}

}  // namespace
}  // namespace vossel::io
