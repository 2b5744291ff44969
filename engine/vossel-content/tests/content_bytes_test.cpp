#include "vossel/content/content_bytes.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace vossel::content {
namespace {

TEST(ContentBytesTest, HoldsWhatIsWrittenOnEitherSideOfTheMappingThreshold) {
  const std::size_t sizes[] = {0, 100, kContentMappingThreshold - 1, kContentMappingThreshold,
                               kContentMappingThreshold * 2 + 3};
  for (const std::size_t size : sizes) {
    ContentBytes bytes;
    bytes.resize(size);
    ASSERT_EQ(bytes.size(), size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // Growing across the threshold moves the bytes written so far.
    bytes.resize(size + kContentMappingThreshold);
    const ContentBytes copy = bytes;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < size; ++i) wrong += copy[i] != static_cast<std::uint8_t>(i * 7 + 1);
    EXPECT_EQ(wrong, 0u) << size;
    EXPECT_EQ(copy.size(), size + kContentMappingThreshold);
  }
}

}  // namespace
}  // namespace vossel::content
