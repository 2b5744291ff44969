/*
 * Reads size and modification time of many files, spread over threads when the list is long enough
 * to pay for them. Results keep the input order, but files whose stat failed are left out, so
 * callers must match by relative path and not by index.
 */
#include "tw2/vossel_service/parallel_stat.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

namespace tw2::vossel_service {

namespace {

// Below this many files a thread costs more than the stats it would take.
constexpr std::size_t kFilesPerWorker = 512;
constexpr unsigned kMaxStatWorkers = 8;

std::optional<StatResult> stat_one(const StatPair& pair) {
  struct ::stat st {};
  if (::stat(pair.absolute.c_str(), &st) != 0) return std::nullopt;
  StatResult r;
  r.relative = pair.relative;
  r.size = static_cast<std::uint64_t>(st.st_size);
  // Whole milliseconds, the rest cut off: 5 s and 250,900,000 ns give 5250.
  r.mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return r;
}

}  // namespace

std::expected<std::vector<StatResult>, std::string> parallel_stat(const std::vector<StatPair>& files) {
  std::vector<std::optional<StatResult>> slots(files.size());
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  // Rounded up: 512 files want 1 worker and stay on the calling thread, 513 want 2.
  const std::size_t wanted = (files.size() + kFilesPerWorker - 1) / kFilesPerWorker;
  const std::size_t workers = std::min<std::size_t>({wanted, hardware, kMaxStatWorkers});
  if (workers <= 1) {
    for (std::size_t i = 0; i < files.size(); ++i) slots[i] = stat_one(files[i]);
  } else {
    // Each worker owns a contiguous stripe of `slots`, so no lock is needed.
    try {
      std::vector<std::jthread> threads;
      // Rounded up as well, so the last stripe may be shorter: 1025 files on 3 workers give 342,
      // 342 and 341.
      const std::size_t stripe = (files.size() + workers - 1) / workers;
      for (std::size_t w = 0; w < workers; ++w) {
        const std::size_t begin = w * stripe;
        const std::size_t end = std::min(files.size(), begin + stripe);
        threads.emplace_back([&files, &slots, begin, end] {
          for (std::size_t i = begin; i < end; ++i) slots[i] = stat_one(files[i]);
        });
      }
    } catch (const std::system_error& e) {
      // A thread could not be started. Leaving the try block has already joined the running ones,
      // so none still writes to `slots`.
      return std::unexpected(std::string(e.what()));
    }
  }
  std::vector<StatResult> out;
  out.reserve(files.size());
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  return out;
}

}  // namespace tw2::vossel_service
