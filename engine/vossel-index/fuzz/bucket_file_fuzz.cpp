// Feeds arbitrary bytes to the bucket-file decoder. A decoded bucket must be
// internally consistent, survive the crash repair against packfile lengths
// taken from the input, and come back unchanged when written out with the
// header planner and decoded again. Built by hand (see README.md).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "vossel/index/bucket_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vossel::index;
  const std::span<const std::uint8_t> bytes(data, size);
  auto decoded = decode_bucket_file(bytes, "fuzz");
  if (!decoded) return 0;
  auto& table = decoded->table;
  const std::uint64_t n = table.items.length();
  if (table.order.length() != n) std::abort();
  for (auto position : table.order)
    if (position >= n) std::abort();

  std::vector<PackfileLength> lengths;
  for (std::size_t i = 0; i + 1 < size && i < 8; i += 2) lengths.push_back({data[i], data[i + 1] * 1000ull, false});
  const std::uint64_t cleared = repair_bucket(*decoded, lengths);
  if (cleared > n) std::abort();

  auto plan = plan_bucket_header(5, static_cast<std::uint32_t>(n), lengths);
  if (!plan) plan = synced_bucket_header(5, static_cast<std::uint32_t>(n));
  std::vector<std::uint8_t> out(plan->header.begin(), plan->header.end());
  for (auto position : table.order) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(position >> (8 * i)));
  }
  for (const auto& item : table.items) {
    auto p = reinterpret_cast<const std::uint8_t*>(&item);
    out.insert(out.end(), p, p + sizeof item);
  }
  out.insert(out.end(), plan->trailing.begin(), plan->trailing.end());
  auto again = decode_bucket_file(out, "fuzz");
  if (!again || again->table.items.length() != n) std::abort();
  for (std::uint64_t i = 0; i < n; ++i)
    if (!(again->table.items.get(i) == table.items.get(i)) || again->table.order.get(i) != table.order.get(i))
      std::abort();
  return 0;
}
