// FastCDC cut points against the published reference vectors, and the checks
// on chunking sizes.

#include "vossel/storage/cdc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace vossel::storage {
namespace {

namespace fs = std::filesystem;

// Set by CTest; empty (and the data absent) when the binary runs by hand.
fs::path shared_data_dir() {
  // getenv gives a null pointer when the variable is unset, and a path must not be built from
  // null, hence the branch. The empty path turns later lookups into relative ones, which end in a
  // skip if nothing is found there.
  const char* env = std::getenv("TW2_SHARED_DATA");
  return env != nullptr ? fs::path(env) : fs::path();
}

// Returns nullopt when the file cannot be opened, so the caller can skip instead of fail. Stream
// buffer iterators copy raw bytes; formatted reading with >> would drop the bytes that look like
// whitespace and shift the cuts.
std::optional<std::vector<std::uint8_t>> read_reference_input() {
  std::ifstream in(shared_data_dir() / "fastcdc" / "SekienAkashita.jpg", std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Cuts from pos to the end of the data each time, so each call sees all the bytes that are left,
// not a fixed window. The loop advances by the returned length and ends only if each cut of
// non-empty input is longer than zero. Empty data gives an empty list.
std::vector<CutPoint> cut_all(const FastCdc& cdc, std::span<const std::uint8_t> data) {
  std::vector<CutPoint> cuts;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const CutPoint cut = cdc.cut(data.subspan(pos));
    cuts.push_back(cut);
    pos += cut.length;
  }
  return cuts;
}

// The sizes must be ones that create accepts: the check here is not fatal, and the result is
// dereferenced straight after it. ASSERT_TRUE cannot be used in a function that returns a value.
FastCdc make(std::size_t min, std::size_t avg, std::size_t max, unsigned level) {
  auto cdc = FastCdc::create({.min_size = min, .avg_size = avg, .max_size = max, .level = level});
  EXPECT_TRUE(cdc.has_value());
  return *cdc;
}

struct ReferenceCase {
  const char* name;
  FastCdcParams params;
  std::vector<CutPoint> expected;
};

TEST(FastCdcReference, CutsTheReferenceInputAtEveryPublishedPoint) {
  const auto input = read_reference_input();
  if (!input) {
    GTEST_SKIP() << "FastCDC reference data not found under " << (shared_data_dir() / "fastcdc")
                 << " (set TW2_SHARED_DATA to the shared data folder)";
  }
  ASSERT_EQ(input->size(), 109466u);

  // The lengths in each row add up to the whole input, for example 66549 + 42917 = 109466. A cut
  // at offset 66549 shows up in rows one, two and four, whose sizes or levels differ.
  const std::vector<ReferenceCase> cases = {
      {"level 1, 4096/16384/65535",
       {4096, 16384, 65535, 1},
       {{17968276318003433923u, 21325},
        {8197189939299398838u, 17140},
        {13019990849178155730u, 28084},
        {4509236223063678303u, 18217},
        {2504464741100432583u, 24700}}},
      {"level 1, 8192/32768/131072",
       {8192, 32768, 131072, 1},
       {{15733367461443853673u, 66549}, {6321136627705800457u, 42917}}},
      {"level 1, 16384/65536/262144", {16384, 65536, 262144, 1}, {{2504464741100432583u, 109466}}},
      {"level 0, 4096/16384/65535",
       {4096, 16384, 65535, 0},
       {{443122261039895162u, 6634},
        {15733367461443853673u, 59915},
        {10460176299449652894u, 25597},
        {6197802202431009942u, 5237},
        {6321136627705800457u, 12083}}},
      {"level 3, 8192/16384/32768",
       {8192, 16384, 32768, 3},
       {{10718006254707412376u, 17350},
        {13104072099671895560u, 19911},
        {12322483109039221194u, 17426},
        {16009206469796846404u, 17519},
        {2473608525189754172u, 19940},
        {2504464741100432583u, 17320}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cdc = FastCdc::create(c.params);
    ASSERT_TRUE(cdc.has_value());
    const auto cuts = cut_all(*cdc, *input);
    // Fatal, because the loop below indexes both lists with the same i.
    ASSERT_EQ(cuts.size(), c.expected.size());
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      EXPECT_EQ(cuts[i].hash, c.expected[i].hash) << "chunk " << i;
      EXPECT_EQ(cuts[i].length, c.expected[i].length) << "chunk " << i;
    }
  }
}

// In constant data no position differs from another, so no content cut appears and each chunk runs
// to the maximum: 10240 / 1024 = 10. The equal hashes also show that nothing carries over from one
// chunk to the next.
TEST(FastCdcReference, ZeroBytesCutAtTheMaximumSize) {
  const std::vector<std::uint8_t> zeros(10240, 0);
  const auto cuts = cut_all(make(64, 256, 1024, 1), zeros);
  ASSERT_EQ(cuts.size(), 10u);
  for (const auto& cut : cuts) {
    EXPECT_EQ(cut.hash, 14169102344523991076u);
    EXPECT_EQ(cut.length, 1024u);
  }
}

// The strict mask has 17 bits set and the loose one 15, one more and one fewer than 16, the base-2
// logarithm of the 65536 average. Changing either mask would move the chunk boundaries of content
// cut earlier.
TEST(FastCdc, EngineSizesUseTheStandardMasks) {
  EXPECT_EQ(kEngineFastCdc.min_size(), 32768u);
  EXPECT_EQ(kEngineFastCdc.avg_size(), 65536u);
  EXPECT_EQ(kEngineFastCdc.max_size(), 262144u);
  EXPECT_EQ(kEngineFastCdc.strict_mask(), 0x0000d90703537000u);
  EXPECT_EQ(kEngineFastCdc.loose_mask(), 0x0000d90f03530000u);
}

// Input up to and including the minimum size of 64 comes back whole. Length 0 gives a cut of
// length 0, which is why cut_all must stop before it passes on an empty span.
TEST(FastCdc, ShortInputIsOneChunkWithHashZero) {
  const FastCdc cdc = make(64, 256, 1024, 1);
  const std::vector<std::uint8_t> data(200, 0xab);
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}}) {
    EXPECT_EQ(cdc.cut(std::span(data).first(length)), (CutPoint{0, length})) << length;
  }
}

TEST(FastCdc, ChunksStayWithinTheSizesOnPseudoRandomData) {
  std::vector<std::uint8_t> data(8 * 1024 * 1024 + 12345);
  // The state must not be zero, since shifts and xors would keep it there. A fixed start gives the
  // same bytes on each run, so a failure can be repeated.
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  for (auto& b : data) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  const auto cuts = cut_all(kEngineFastCdc, data);
  ASSERT_GT(cuts.size(), 16u);
  std::size_t total = 0;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    total += cuts[i].length;
    EXPECT_LE(cuts[i].length, kChunkMaxSize) << i;
    // The last chunk holds whatever remains and may be shorter than the minimum.
    if (i + 1 < cuts.size()) {
      EXPECT_GE(cuts[i].length, kChunkMinSize) << i;
    }
  }
  EXPECT_EQ(total, data.size());
  // Normalised chunking keeps the mean near the average size.
  const std::size_t mean = data.size() / cuts.size();
  EXPECT_GT(mean, kChunkAvgSize / 2);
  EXPECT_LT(mean, kChunkAvgSize * 2);
}

TEST(FastCdc, CutDependsOnlyOnTheFirstMaximumBytes) {
  std::vector<std::uint8_t> data(3000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 3));
  const FastCdc cdc = make(64, 256, 1024, 1);
  const CutPoint full = cdc.cut(data);
  EXPECT_EQ(cdc.cut(std::span(data).first(1024)), full);
  // Index 1024 is the first byte past the maximum size, so flipping it must leave both hash and
  // length alone.
  data[1024] ^= 0xff;
  EXPECT_EQ(cdc.cut(data), full);
}

// The rows sit next to accepted values: 63 is one below the minimum of 64 used above, and 16 MiB +
// 1 is one above a maximum that the last row gets past. An average equal to the minimum, 64 and
// 64, is still in order, so that row fails on the average's own range.
TEST(FastCdc, RefusesInvalidSizes) {
  const struct {
    FastCdcParams params;
    CdcError error;
  } cases[] = {
      {{4096, 16384, 65536, 4}, CdcError::InvalidLevel},
      {{63, 256, 1024, 1}, CdcError::MinSizeOutOfRange},
      {{0, 256, 1024, 1}, CdcError::MinSizeOutOfRange},
      {{512, 256, 1024, 1}, CdcError::SizesOutOfOrder},
      {{64, 2048, 1024, 1}, CdcError::SizesOutOfOrder},
      {{64, 256, std::size_t{16} * 1024 * 1024 + 1, 1}, CdcError::MaxSizeOutOfRange},
      {{64, 64, 1024, 2}, CdcError::AverageSizeOutOfRange},
      {{64, std::size_t{8} * 1024 * 1024, std::size_t{16} * 1024 * 1024, 3}, CdcError::AverageSizeOutOfRange},
  };
  for (const auto& c : cases) {
    const auto cdc = FastCdc::create(c.params);
    ASSERT_FALSE(cdc.has_value()) << cdc_error_message(c.error);
    EXPECT_EQ(cdc.error(), c.error);
    EXPECT_FALSE(cdc_error_message(cdc.error()).empty());
  }
}

// 2^16.5 is about 92681.9, so these two neighbouring integers fall on either side of it. At level
// 1 the strict mask sits one index above the rounded logarithm: 92681 gives 16 and mask 17, 92682
// gives 17 and mask 18.
TEST(FastCdc, AverageSizeRoundsToTheNearestPowerOfTwo) {
  EXPECT_EQ(cdc_rounded_log2(65536), 16u);
  EXPECT_EQ(cdc_rounded_log2(92681), 16u);  // just below 2^16.5
  EXPECT_EQ(cdc_rounded_log2(92682), 17u);  // just above
  EXPECT_EQ(make(64, 92681, 262144, 1).strict_mask(), kCdcMasks[17]);
  EXPECT_EQ(make(64, 92682, 262144, 1).strict_mask(), kCdcMasks[18]);
}

}  // namespace
}  // namespace vossel::storage
