#include "vossel/base/random_bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace vossel::base {
namespace {

using Id = std::array<std::uint8_t, 16>;

Id draw() {
  Id id{};
  fill_random(id);
  return id;
}

TEST(RandomBytes, IdentitiesStayDistinctAcrossPoolRefillsAndThreads) {
  std::set<Id> seen;
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(seen.insert(draw()).second);
  // Odd sizes straddle the pool's refills; a request larger than the pool
  // spans several.
  for (std::size_t size : {1u, 7u, 511u, 513u, 2000u}) {
    std::vector<std::uint8_t> a(size), b(size);
    fill_random(a);
    fill_random(b);
    if (size >= 7) {
      EXPECT_NE(a, b) << size;
    }
  }
  std::vector<Id> other(1000);
  std::thread([&] {
    for (auto& id : other) id = draw();
  }).join();
  for (const auto& id : other) EXPECT_TRUE(seen.insert(id).second);
}

}  // namespace
}  // namespace vossel::base
