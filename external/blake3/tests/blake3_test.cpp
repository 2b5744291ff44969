// Known digests, and a cross-check against the b3sum program on a generated
// file large enough to take the SIMD paths and the multi-chunk tree.
#include <blake3.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Checks the BLAKE3 library against fixed digests, against itself when input arrives in pieces,
// and against the external b3sum program. Every comparison is made on lower-case hex text:
// `digest` hashes a buffer in one call and passes the result through `hex`, which writes the high
// half of each byte first, so 0xaf becomes "af".
std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

std::string digest(const void* data, size_t len) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data, len);
  std::array<uint8_t, BLAKE3_OUT_LEN> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return hex(out.data(), out.size());
}

TEST(Blake3, KnownDigests) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
  };
  for (const auto& c : cases) EXPECT_EQ(digest(c.input.data(), c.input.size()), c.hex) << c.input;
}

TEST(Blake3, IncrementalEqualsOneShot) {
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
  blake3_hasher h;
  blake3_hasher_init(&h);
  // Pieces of 777 bytes do not line up with BLAKE3's 64-byte blocks or 1024-byte chunks. 100000
  // bytes make 128 full pieces and a last one of 544.
  for (size_t off = 0; off < data.size(); off += 777)
    blake3_hasher_update(&h, data.data() + off, std::min<size_t>(777, data.size() - off));
  std::array<uint8_t, BLAKE3_OUT_LEN> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  EXPECT_EQ(hex(out.data(), out.size()), digest(data.data(), data.size()));
}

TEST(Blake3, MatchesB3sumOnGeneratedFile) {
  auto dir = std::filesystem::temp_directory_path() / ("blake3_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "input.bin";
  // 3158073 bytes: 3084 full chunks of 1024 and a last one of 57, so the tree also ends in a
  // partial chunk.
  std::vector<uint8_t> data(3 * 1024 * 1024 + 12345);
  // Fixed, so each run hashes the same bytes, and non-zero, as this xorshift would stay at zero
  // for ever.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  {
    // The inner scope closes the stream, so the whole file is written before b3sum opens it.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  std::string cmd = std::string(B3SUM_PROGRAM) + " --no-names '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // Room for 64 hex digits, the newline and the terminator.
  char buf[128] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
  ASSERT_EQ(::pclose(p), 0);
  std::string expected(buf);
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == ' ')) expected.pop_back();
  EXPECT_EQ(digest(data.data(), data.size()), expected);
  std::filesystem::remove_all(dir);
}

}  // namespace
