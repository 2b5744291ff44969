#include "vossel/write/permit_pool.hpp"

#include <algorithm>
#include <atomic>
#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/write/put_payload.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::write {

namespace {
std::atomic<std::uint32_t> g_compress_task_count{0};
std::atomic<bool> g_limit_created{false};
std::atomic<std::uint32_t> g_file_limit_ceiling{0};
std::atomic<bool> g_file_limit_created{false};
}  // namespace

void set_file_read_limit_ceiling(std::uint32_t ceiling) {
  if (!g_file_limit_created.load(std::memory_order_acquire))
    g_file_limit_ceiling.store(ceiling, std::memory_order_release);
}

void set_compress_task_count(std::uint32_t count) {
  if (!g_limit_created.load(std::memory_order_acquire)) g_compress_task_count.store(count, std::memory_order_release);
}

namespace detail {

PermitPool* compress_limit() {
  static PermitPool* const limit = []() -> PermitPool* {
    g_limit_created.store(true, std::memory_order_release);
    const std::uint32_t count = g_compress_task_count.load(std::memory_order_acquire);
    if (count == 0) return nullptr;
    VOSSEL_LOG(base::kLogDebug, "vossel_storage::concurrency", "Compress task limit set to " + std::to_string(count));
    return new PermitPool(count);  // lives for the process
  }();
  return limit;
}

// Files read for writing or comparing at once. Every file in flight holds
// its own read windows and chunk buffers: with hundreds at once the working
// set outgrew the kept buffers and every file faulted fresh pages in, while
// the I/O pool (at most 16 threads) served no more reads in parallel anyway.
// Each file's chunks are hashed and stored in parallel, so a few files per
// core keep every core busy.
PermitPool& file_limit() {
  static PermitPool* const pool = [] {
    g_file_limit_created.store(true, std::memory_order_release);
    std::uint32_t count = file_read_limit_count();
    const std::uint32_t ceiling = g_file_limit_ceiling.load(std::memory_order_acquire);
    if (ceiling != 0 && ceiling < count) count = ceiling;
    VOSSEL_LOG(base::kLogDebug, "vossel_storage::concurrency",
               "File parallel count limit set to " + std::to_string(count));
    return new PermitPool(count);  // lives for the process
  }();
  return *pool;
}

}  // namespace detail

std::uint32_t file_read_limit_count() {
  const std::size_t cores = base::available_processors().value_or(4);
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(4 * cores, 16, 256));
}
}  // namespace vossel::write
