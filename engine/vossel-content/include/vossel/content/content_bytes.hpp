#pragma once
// The buffer a whole content is read back into. A reader overwrites every
// byte it returns, so the buffer is not zero-filled first: for a 1 GiB content
// that fill, and the page faults it takes on one thread, cost more than the
// decompression does on all of them. Large buffers are mappings advised for
// huge pages, so the faults of filling them are few and spread over the
// threads that write the fragments.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace vossel::content {

// Allocations of at least this many bytes are mapped directly.
inline constexpr std::size_t kContentMappingThreshold = std::size_t{2} << 20;

// A stateless allocator whose value-less construction leaves trivial elements
// uninitialised. Every instance is interchangeable with every other.
template <class T>
class ContentAllocator {
 public:
  using value_type = T;

  ContentAllocator() noexcept = default;
  template <class U>
  ContentAllocator(const ContentAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kContentMappingThreshold) return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Advice only: without huge pages the buffer works the same, just slower.
    (void)::madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kContentMappingThreshold) {
      ::operator delete(p, std::align_val_t{alignof(T)});
      return;
    }
    ::munmap(p, bytes);
  }

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  friend bool operator==(const ContentAllocator&, const ContentAllocator<U>&) noexcept {
    return true;
  }
};

// Bytes of a content read back whole. resize() leaves new bytes uninitialised.
using ContentBytes = std::vector<std::uint8_t, ContentAllocator<std::uint8_t>>;

}  // namespace vossel::content
