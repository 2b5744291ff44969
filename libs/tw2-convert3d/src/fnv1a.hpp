#pragma once
// 64-bit FNV-1a: the content hash of embedded images and the hash of float
// keys (positions, pairs of positions) compared bit for bit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tw2::convert3d {

inline std::uint64_t fnv1a(std::span<const std::byte> bytes) {
  std::uint64_t h = 1469598103934665603u;
  for (std::byte b : bytes) h = (h ^ std::to_integer<std::uint8_t>(b)) * 1099511628211u;
  return h;
}

template <std::size_t N>
struct FloatArrayHash {
  std::size_t operator()(const std::array<float, N>& a) const { return fnv1a(std::as_bytes(std::span(a))); }
};

}  // namespace tw2::convert3d
