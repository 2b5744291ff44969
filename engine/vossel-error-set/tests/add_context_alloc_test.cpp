// Counts heap allocations in this binary to show that annotating a successful
// result costs nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "vossel/error_set/error_sets.hpp"

namespace {
// Shared by the whole binary, so allocations from other threads or from the test framework count
// too; a measurement must enclose only the code under test.
std::atomic<long> g_allocations{0};
}  // namespace

// Every replaceable form is defined, so whatever form other code in this
// binary uses, new and delete stay a matching malloc/free pair (a partial set
// would mix these with the default operators).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Common base of the operators below. Returns null on failure, and an alignment of 0 stands for
// the ordinary forms.
void* counted_alloc(std::size_t size, std::size_t alignment) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the throwing forms would take for exhaustion.
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  // Rounds the size up to a multiple of the alignment, as aligned_alloc traditionally demands: 40
  // bytes at alignment 32 become 64.
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}
// Adds the exception that the plain forms of operator new must raise instead of returning null.
void* counted_alloc_or_throw(std::size_t size, std::size_t alignment) {
  if (void* p = counted_alloc(size, alignment)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc_or_throw(n, 0); }
void* operator new[](std::size_t n) { return counted_alloc_or_throw(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) {
  return counted_alloc_or_throw(n, static_cast<std::size_t>(a));
}
// The nothrow forms hand a null result straight to the caller.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
// Memory comes from malloc or aligned_alloc, and free accepts both, so the size and alignment
// arguments can be ignored here and in the forms below.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace vossel::error_set {
namespace {

TEST(AddContext, SuccessAllocatesNothing) {
  std::expected<int, StateError> ok = 7;
  // Both readings are taken before the first assertion, so nothing the assertions allocate can
  // enter the difference.
  const long before = g_allocations.load();
  auto out = add_context<VosselErrorKind>(std::move(ok), "storing staged anchor");
  const long after = g_allocations.load();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(after, before);
  // And a failure does allocate its context text, which the counter sees.
  std::expected<int, StateError> failed = std::unexpected(StateError::make(NodeNotFound{}));
  // A fresh baseline, read after the failed value exists, keeps the cost of building that error
  // out of the count.
  const long before_failure = g_allocations.load();
  auto out2 = add_context<VosselErrorKind>(std::move(failed), "x");
  // Asks for a rise and not an exact number, so the test does not depend on how many allocations a
  // failure takes.
  EXPECT_GT(g_allocations.load(), before_failure);
  EXPECT_FALSE(out2.has_value());
}

}  // namespace
}  // namespace vossel::error_set
