#pragma once
// Sizes and modification times of many working-copy files at once, spread
// over worker threads. Blocks the calling thread until every worker is done.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tw2::vossel_service {

struct StatPair {
  std::string relative;
  std::string absolute;
};

struct StatResult {
  std::string relative;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;  // seconds * 1000 + nanoseconds / 1,000,000
  bool operator==(const StatResult&) const = default;
};

// One result per file whose metadata could be read (links followed), in
// input order; unreadable files are left out. Fails with the system's text
// when a worker thread cannot be started.
std::expected<std::vector<StatResult>, std::string> parallel_stat(const std::vector<StatPair>& files);

}  // namespace tw2::vossel_service
