#pragma once
// Helpers of the data-operation tests: addresses with chosen group and
// bucket bytes, deterministic payloads, and store openings.

#include <blake3.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "vossel/store/open_store.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::store::test {

// An address in group `g` whose hash byte 1 is `b1` and whose further bytes encode `serial`.
inline storage::Address address_of(std::uint8_t g, std::uint8_t b1, std::uint32_t serial) {
  storage::Address a;
  a.hash[0] = g;
  a.hash[1] = b1;
  for (int i = 0; i < 4; ++i) a.hash[2 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
  a.tail[0] = 0x7a;
  return a;
}

inline std::vector<std::uint8_t> payload_of(std::uint32_t serial, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = serial * 2654435761u + 1;
  for (auto& byte : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(x);
  }
  return out;
}

inline storage::Hash32 blake3_of(const std::vector<std::uint8_t>& bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  storage::Hash32 out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

inline storage::Fragment plain_header(std::size_t size) {
  return storage::Fragment{0, static_cast<std::uint32_t>(size), size};
}

// Opens the store under `root` (memory-only without) and drops the opening's claim.
inline LocalStoreRef open_store(std::optional<std::filesystem::path> root, TuningRecord tuning = kDefaultTuning,
                                StoreFlags flags = {}) {
  auto opened = testing::run_await(open_local_immutable_store(StoreOptions{std::move(root), tuning, flags}));
  if (!opened) {
    ADD_FAILURE() << opened.error().display();
    return nullptr;
  }
  return opened->store;
}

inline std::vector<std::string> contexts_of(const storage::StoreError& error) {
  std::vector<std::string> out;
  for (const auto& frame : error.trace().locations)
    if (frame.context) out.push_back(*frame.context);
  return out;
}

}  // namespace vossel::store::test
