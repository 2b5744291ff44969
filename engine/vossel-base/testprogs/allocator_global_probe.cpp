// A program that installs the engine allocator as its global operator new and
// checks, from inside, that every new and delete passes through it. Run by the
// allocator tests with VOSSEL_MEMORY_STATS set; exit status 0 when all held.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "vossel/base/alloc_stats.hpp"
#include "vossel/base/allocator.hpp"
#include "vossel/base/allocator_global.hpp"

VOSSEL_INSTALL_GLOBAL_ALLOCATOR()

namespace {

struct alignas(64) Wide {
  char bytes[64];
};

int check() {
  using namespace vossel::base;
  if (!memory_stats_enabled()) return 10;
  const std::uint64_t before = live_bytes();
  {
    auto text = std::make_unique<std::string>(1000, 'x');
    std::vector<int> numbers(5000, 7);
    auto wide = std::make_unique<Wide>();
    auto array = std::make_unique<Wide[]>(3);
    if (reinterpret_cast<std::uintptr_t>(wide.get()) % 64 != 0) return 11;
    if (reinterpret_cast<std::uintptr_t>(array.get()) % 64 != 0) return 12;
    if (live_bytes() < before + 1000 + 5000 * sizeof(int) + 4 * sizeof(Wide)) return 13;
  }
  if ((allocator_flags() & kAllocatorTracking) != 0) {
    // The record channel allocates through the same operators while the
    // writer drains it, so the counters move on their own; wait for the file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    for (;;) {
      const auto size = std::filesystem::file_size(kAllocationDumpFile, ec);
      if (!ec && size >= 10 * kAllocationEntrySize) break;
      if (std::chrono::steady_clock::now() > deadline) return 17;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  if (live_bytes() != before) return 14;
  int* nothrow = new (std::nothrow) int(5);
  delete nothrow;
  if (live_bytes() != before) return 15;
  if (peak_bytes() < before + 21000) return 16;
  return 0;
}

}  // namespace

int main() {
  const int result = check();
  std::printf("%d\n", result);
  return result;
}
