#pragma once
// Paging advice for the large buffers of an open and a render.
//
// The picture of a render asked to be backed by huge pages: strokes land all
// over it, and with 4 KiB pages most of their time went to address
// translation misses. Only the 2 MiB-aligned interior is advised; a refusal
// changes nothing but speed. The drawing's own lists are not advised: they are
// written once from front to back, and finding huge pages for them made the
// kernel compact memory at every fault, which cost more than it saved.

#include <sys/mman.h>

#include <algorithm>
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

// Room for `n` items, of which the first `filled` are about to be written:
// their new whole pages are faulted in by one call instead of one trap a
// 4 KiB page as the list grows. Room beyond `filled` stays unmapped until
// used; a refusal changes nothing but speed.
template <class Vector>
void reserve_populated(Vector& v, std::size_t n, std::size_t filled) {
  const std::size_t old_capacity = v.capacity();
  v.reserve(n);
  filled = std::min(filled, v.capacity());
  if (v.capacity() == old_capacity || filled <= v.size()) return;
  constexpr std::uintptr_t kPage = 4096;
  const auto from = reinterpret_cast<std::uintptr_t>(v.data() + v.size());
  const auto to = reinterpret_cast<std::uintptr_t>(v.data() + filled);
  const auto begin = (from + kPage - 1) & ~(kPage - 1), end = to & ~(kPage - 1);
#ifdef MADV_POPULATE_WRITE
  if (end > begin + 16 * kPage) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)begin, (void)end;
#endif
}

}  // namespace tw2::cad
