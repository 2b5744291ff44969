#pragma once
// The picture of a render asked to be backed by huge pages: strokes land all
// over it, and with 4 KiB pages most of their time went to address
// translation misses. Only the 2 MiB-aligned interior is advised; a refusal
// changes nothing but speed. The drawing's own lists are not advised: they are
// written once from front to back, and finding huge pages for them made the
// kernel compact memory at every fault, which cost more than it saved.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace tw2::cad {

inline void prefer_huge_pages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// `reserve` followed by the advice, for a vector about to be filled.
template <class Vector>
void reserve_huge(Vector& v, std::size_t n) {
  const bool fresh = n > v.capacity();
  v.reserve(n);
  if (fresh) prefer_huge_pages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(*v.data()));
}

}  // namespace tw2::cad
