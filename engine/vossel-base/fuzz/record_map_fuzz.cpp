// libFuzzer target for the record file decoder. An accepted file must encode
// back to the same bytes, find each of its keys, and survive a merge with
// updates and defaults taken from its own entries.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "vossel/base/record_map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vossel::base;
  auto file = decode_record_file(std::span(data, size));
  if (!file) {
    (void)file.error().display();
    return 0;
  }
  std::vector<std::uint8_t> again(file->header.begin(), file->header.end());
  for (const RecordEntry& e : file->map.entries()) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&e);
    again.insert(again.end(), p, p + sizeof e);
    if (file->map.find(e.key) != e.value) std::abort();
  }
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();

  RecordMap& map = file->map;
  std::uint64_t i = 0;
  std::vector<RecordEntry> seen;
  for (const RecordEntry& e : map.entries()) seen.push_back(e);
  for (const RecordEntry& e : seen) {
    RecordKey shifted = e.key;
    shifted[15] ^= 1;
    if (i % 3 == 0) map.update(e.key, 0);
    if (i % 3 == 1) map.set_default(shifted, e.value);
    if (i % 3 == 2) map.update(shifted, i);
    ++i;
  }
  map.merge();
  if (!check_record_entries(map.entries())) std::abort();
  return 0;
}
