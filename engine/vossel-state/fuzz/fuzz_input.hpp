#pragma once
// Shared by the decoder fuzz targets: fixed-size views of fuzz input (short
// input padded with zeros, so the fuzzer controls the leading bytes of a
// large record without having to grow it first) and a hard stop on a broken
// invariant.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace vossel::state::fuzz {

inline std::vector<std::uint8_t> padded(std::span<const std::uint8_t> data, std::size_t size) {
  std::vector<std::uint8_t> out(size, 0);
  std::copy_n(data.begin(), std::min(size, data.size()), out.begin());
  return out;
}

inline std::span<const std::uint8_t> rest_after(std::span<const std::uint8_t> data, std::size_t size) {
  return data.size() > size ? data.subspan(size) : std::span<const std::uint8_t>{};
}

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace vossel::state::fuzz
