/*
 * Keeps the elements in a union of an inline array and a heap pointer, with the capacity alone
 * telling which one is in use. A capacity of N means inline; anything larger means a malloc block
 * owned by this object. Growing, copying and moving all keep that rule, and they carry elements
 * with memcpy, which the trivially copyable requirement allows.
 */
#pragma once
// A vector of trivially copyable values that keeps its first N values inside
// itself: most scene paths are a line or two, and one heap block per path was
// most of the memory (and time) a large drawing's scene cost.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

namespace tw2::cad {

template <class T, std::uint32_t N>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T> && N > 0);

 public:
  SmallVector() = default;
  SmallVector(const SmallVector& o) { assign(o.data(), o.size_); }
  SmallVector(SmallVector&& o) noexcept { take(o); }
  SmallVector& operator=(const SmallVector& o) {
    if (this != &o) {
      // Emptied first, so that a growth inside assign does not copy the old elements.
      size_ = 0;
      assign(o.data(), o.size_);
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& o) noexcept {
    if (this != &o) {
      // take overwrites the union without looking at it, so the old block must be freed before.
      release();
      take(o);
    }
    return *this;
  }
  ~SmallVector() { release(); }

  std::uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return on_heap() ? heap_ : local_; }
  const T* data() const { return on_heap() ? heap_ : local_; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  void reserve(std::size_t n) {
    if (n > capacity_) grow(n);
  }
  void push_back(const T& v) {
    // Widened before doubling: with a 64-bit size_t a capacity of 2^31 gives 2^32, which grow
    // refuses, instead of wrapping to 0.
    if (size_ == capacity_) grow(std::size_t{capacity_} * 2);
    data()[size_++] = v;
  }
  void clear() { size_ = 0; }

 private:
  bool on_heap() const { return capacity_ > N; }
  void grow(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    auto* p = static_cast<T*>(std::malloc(n * sizeof(T)));
    if (!p) throw std::bad_alloc();
    if (size_) std::memcpy(p, data(), size_ * sizeof(T));
    // Comes after the copy, which reads the old block, and before the new capacity is set, since
    // release puts it back to N.
    release();
    heap_ = p;
    capacity_ = static_cast<std::uint32_t>(n);
  }
  void release() {
    if (on_heap()) std::free(heap_);
    capacity_ = N;
  }
  void assign(const T* p, std::uint32_t n) {
    reserve(n);
    if (n) std::memcpy(data(), p, n * sizeof(T));
    size_ = n;
  }
  void take(SmallVector& o) {
    size_ = o.size_;
    capacity_ = o.capacity_;
    if (o.on_heap()) heap_ = o.heap_;
    else if (size_) std::memcpy(local_, o.local_, size_ * sizeof(T));
    // Leaves the source empty and inline, so its destructor does not free the block taken over
    // here.
    o.size_ = 0;
    o.capacity_ = N;
  }

  union {
    T local_[N];
    T* heap_;
  };
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = N;
};

}  // namespace tw2::cad
