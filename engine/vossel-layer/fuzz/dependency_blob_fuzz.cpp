// Dependency blob: any input parses or fails without reading past it, and an
// accepted blob never yields more entries or tags than its length allows.

#include <cstdlib>

#include "vossel/layer/dependency_blob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = vossel::layer::parse_dependency_blob(std::span<const std::uint8_t>(data, size));
  if (!parsed) return 0;
  std::size_t bytes = 16;
  for (const auto& entry : *parsed) {
    bytes += 8;
    for (const auto& tag : entry.tags) bytes += 2 + tag.size() + (tag.size() % 2);
  }
  if (bytes > size) std::abort();
  return 0;
}
