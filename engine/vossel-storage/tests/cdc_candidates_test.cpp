// Cuts from candidates scanned ahead must be the cuts FastCdc::cut finds.

#include "vossel/storage/cdc_candidates.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vossel::storage {
namespace {

std::vector<std::uint8_t> make_data(const std::string& kind, std::size_t size) {
  std::vector<std::uint8_t> data(size);
  // Seeding with the size gives the same bytes on each run.
  std::mt19937_64 rng(size);
  if (kind == "random") {
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  } else if (kind == "text") {
    static const char* words[] = {"the ", "store ", "chunk ", "of ", "a ", "file\n", "window ", "cut "};
    std::size_t i = 0;
    while (i < size) {
      for (const char* c = words[rng() % 8]; *c != 0 && i < size; ++c) data[i++] = static_cast<std::uint8_t>(*c);
    }
  }  // "zeros" stays zero
  return data;
}

std::vector<CdcCandidate> scan_whole(const FastCdc& cdc, std::span<const std::uint8_t> data, std::uint64_t origin) {
  std::vector<CdcCandidate> out;
  scan_cut_candidates(cdc, data, origin, 0, out);
  return out;
}

// As a reader of windows finds them: each piece scanned alone, and the first
// 63 positions of every piece but the first from the bytes around its start.
std::vector<CdcCandidate> scan_in_pieces(const FastCdc& cdc, std::span<const std::uint8_t> data,
                                         std::uint64_t origin, std::size_t piece) {
  std::vector<CdcCandidate> out;
  for (std::size_t at = 0; at < data.size(); at += piece) {
    // Needs pieces of at least 63 bytes, or from would wrap below zero. With pieces of 7919 the
    // first seam runs from 7856 up to 7982: 126 bytes, whose 64-byte windows end at positions 7919
    // to 7981, just those for which the piece alone lacks history. The seam is scanned before its
    // piece, so candidates come out in the order of a whole scan.
    if (at > 0) {
      const std::size_t from = at - (kCdcHashHistory - 1);
      const std::size_t to = std::min(data.size(), at + kCdcHashHistory - 1);
      scan_cut_candidates(cdc, data.subspan(from, to - from), origin + from, 0, out);
    }
    const std::size_t n = std::min(piece, data.size() - at);
    scan_cut_candidates(cdc, data.subspan(at, n), origin + at, 0, out);
  }
  return out;
}

TEST(CdcCandidates, CutsEqualFastCdcCutsForEverySizeAndInput) {
  const std::vector<FastCdcParams> params = {
      {.min_size = kChunkMinSize, .avg_size = kChunkAvgSize, .max_size = kChunkMaxSize, .level = kChunkLevel},
      {.min_size = 64, .avg_size = 256, .max_size = 1024, .level = 0},
      {.min_size = 64, .avg_size = 256, .max_size = 1024, .level = 3},
      {.min_size = 4096, .avg_size = 16384, .max_size = 65536, .level = 2},
  };
  // A nonzero origin keeps stream positions apart from offsets into data; with 0, mixing up the
  // two would go unnoticed.
  const std::uint64_t origin = 1000003;
  for (const auto& kind : {"random", "text", "zeros"}) {
    const auto data = make_data(kind, 3 * 1024 * 1024 + 777);
    for (const auto& p : params) {
      SCOPED_TRACE(testing::Message() << kind << " min " << p.min_size << " level " << p.level);
      const FastCdc cdc = FastCdc::create(p).value();
      const auto candidates = scan_whole(cdc, data, origin);
      // The 3146505 bytes make twelve pieces of 262144 and a last one of 777; the 7919 below puts
      // seams at uneven offsets.
      EXPECT_EQ(scan_in_pieces(cdc, data, origin, 262144), candidates);
      EXPECT_EQ(scan_in_pieces(cdc, data, origin, 7919), candidates);

      std::size_t pos = 0;
      std::size_t chunks = 0;
      while (pos < data.size()) {
        const auto rest = std::span<const std::uint8_t>(data).subspan(pos);
        const CutPoint expected = cdc.cut(rest);
        // The candidates cover the whole input, so origin + pos tells where in the stream this
        // rest begins.
        const CutPoint got = cut_with_candidates(cdc, rest, origin + pos, candidates);
        ASSERT_EQ(got, expected) << "chunk " << chunks << " at " << pos;
        pos += expected.length;
        ++chunks;
      }
      // Guards against a run that compares only a few cuts; with a maximum size of 65536 there are
      // at least 49 chunks.
      EXPECT_GT(chunks, 10u);
    }
  }
}

TEST(CdcCandidates, ShortInputsCutAsFastCdc) {
  const FastCdc cdc = FastCdc::create({.min_size = 64, .avg_size = 256, .max_size = 1024, .level = 1}).value();
  const auto data = make_data("random", 1100);
  // Scanned over all 1100 bytes, so for a shorter input the list may also hold candidates past its
  // end, which must not become cuts.
  const auto candidates = scan_whole(cdc, data, 0);
  // The lengths sit around the minimum of 64, twice that, and the maximum of 1024, with empty
  // input as the lowest.
  for (std::size_t n : {0u, 1u, 64u, 65u, 66u, 127u, 128u, 129u, 130u, 131u, 200u, 1023u, 1024u, 1025u}) {
    SCOPED_TRACE(n);
    const auto input = std::span<const std::uint8_t>(data).first(n);
    EXPECT_EQ(cut_with_candidates(cdc, input, 0, candidates), cdc.cut(input));
  }
}

}  // namespace
}  // namespace vossel::storage
