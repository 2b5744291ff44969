#pragma once
// Helpers of the mutable-store tests: keys and values with chosen bytes,
// bucket files built byte by byte, and a log capture.

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vossel/base/log_sink.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/mutable_store/bucket_format.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::mutable_store::test {

inline Key32 key_of(std::uint8_t b0, std::uint8_t b1, std::uint32_t serial = 0, std::uint8_t b2 = 0) {
  Key32 k{};
  k[0] = b0;
  k[1] = b1;
  k[2] = b2;
  for (int i = 0; i < 4; ++i) k[3 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
  return k;
}

inline Value32 value_of(std::uint64_t v) {
  Value32 out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

inline std::uint64_t value_number(const Value32& v) {
  std::uint64_t out = 0;
  for (int i = 0; i < 8; ++i) out |= std::uint64_t{v[i]} << (8 * i);
  return out;
}

inline Partition16 partition_of(std::uint8_t b) {
  Partition16 p{};
  p[0] = b;
  return p;
}

inline void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A bucket file: header, the given sorted index and `entries` entries whose
// key byte 0/1 are (g, b1), serial i and value i + 1.
inline std::string bucket_bytes(std::uint32_t version, std::uint32_t count, const std::vector<std::uint32_t>& order,
                                std::uint32_t entries, std::uint8_t g = 0, std::uint8_t b1 = 0) {
  std::string out;
  for (std::uint32_t w : {version, 0u, count, 0u}) put_u32(out, w);
  for (auto o : order) put_u32(out, o);
  for (std::uint32_t i = 0; i < entries; ++i) {
    out.append(16, '\0');  // partition
    const Key32 k = key_of(g, b1, i);
    out.append(reinterpret_cast<const char*>(k.data()), k.size());
    const Value32 v = value_of(i + 1);
    out.append(reinterpret_cast<const char*>(v.data()), v.size());
  }
  return out;
}

using vossel::testing::LogCapture;

}  // namespace vossel::mutable_store::test
