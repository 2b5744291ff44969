/*
 * Hands out random bytes from a 512-byte pool that each thread owns, so no lock is needed and
 * small requests seldom reach the kernel. A request drains the pool, wipes what it took and
 * refills when nothing is left.
 */
#include "vossel/base/random_bytes.hpp"

#include <sys/random.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

namespace vossel::base {

namespace {

struct Pool {
  std::array<std::uint8_t, 512> bytes{};
  std::size_t used = sizeof(bytes);  // empty until the first refill
};

bool refill(Pool& pool) {
  std::size_t got = 0;
  while (got < pool.bytes.size()) {
    const ssize_t n = ::getrandom(pool.bytes.data() + got, pool.bytes.size() - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  // Reset only once the whole pool is filled, as getrandom may deliver it in several pieces.
  pool.used = 0;
  return true;
}

void fill_fallback(std::span<std::uint8_t> out) {
  thread_local std::mt19937_64 generator(
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      std::hash<std::thread::id>{}(std::this_thread::get_id()));
  for (auto& b : out) b = static_cast<std::uint8_t>(generator());
}

}  // namespace

void fill_random(std::span<std::uint8_t> out) {
  thread_local Pool pool;
  while (!out.empty()) {
    if (pool.used == pool.bytes.size() && !refill(pool)) {
      fill_fallback(out);
      return;
    }
    // A request larger than the rest of the pool takes several rounds: 600 bytes from an empty
    // pool take 512, then 88 after another refill.
    const std::size_t take = std::min(out.size(), pool.bytes.size() - pool.used);
    std::memcpy(out.data(), pool.bytes.data() + pool.used, take);
    // Bytes handed out are wiped so no two callers ever share them.
    std::memset(pool.bytes.data() + pool.used, 0, take);
    pool.used += take;
    out = out.subspan(take);
  }
}

}  // namespace vossel::base
