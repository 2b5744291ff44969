#pragma once
// The contents the crash writer stores, rebuilt the same way by its test:
// content `index` of run `seed` is a pure function of the two numbers.
// Sizes spread log-uniformly from 3 bytes to 2 MiB; half compress well, half
// are noise; about one in four is one of five contents that every run
// stores, so runs keep storing what an earlier run already did.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vossel::content::crash {

inline std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

inline std::vector<std::uint8_t> crash_content(std::uint64_t seed, std::uint64_t index) {
  std::uint64_t key = mix(seed * 0x100000001B3ull ^ index);
  if (key % 4 == 0) key = mix(key % 5);  // one of the shared five
  const double u = static_cast<double>(mix(key + 1) >> 11) / 9007199254740992.0;
  const auto size = static_cast<std::size_t>(std::exp(std::log(3.0) + u * (std::log(2.0 * 1024 * 1024) - std::log(3.0))));
  std::vector<std::uint8_t> out(size);
  std::uint64_t x = mix(key + 2) | 1;
  const bool wordy = (key >> 40) & 1;
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "bucket ", "pack ", "level ", "group "};
  for (std::size_t i = 0; i < size;) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (wordy) {
      const char* w = words[x % 8];
      for (std::size_t j = 0; w[j] != 0 && i < size; ++j) out[i++] = static_cast<std::uint8_t>(w[j]);
    } else {
      const std::size_t n = std::min<std::size_t>(8, size - i);
      std::memcpy(out.data() + i, &x, n);
      i += n;
    }
  }
  return out;
}

}  // namespace vossel::content::crash
