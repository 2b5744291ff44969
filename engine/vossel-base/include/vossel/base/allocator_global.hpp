/*
 * Routes the program's global new and delete operators, in their plain, array, aligned, sized and
 * nothrow forms, to the unsized entry points of the process-wide allocator. The throwing forms of
 * new go through one helper that never returns null, while the nothrow forms call the entry point
 * directly and hand a null back to the caller. The forms of delete drop any size they are given
 * and pass on the address and an alignment. No state is kept here: the backend and the counters
 * belong to the allocator, which makes its choice of backend at first use. A block must be deleted
 * with the form that matches its new, so that both sides pass the same alignment.
 */
#pragma once
// Makes the engine allocator (allocator.hpp) the program's global operator
// new and delete. Expand VOSSEL_INSTALL_GLOBAL_ALLOCATOR() once, at namespace
// scope, in one source file of the program (its main file); libraries never
// expand it.
//
// Sizes at delete are not always known, so these operators count a block's
// usable size on both sides. A failed allocation ends the process with
// "memory allocation of N bytes failed" on standard error: the engine treats
// exhausted memory as fatal rather than unwinding.

#include <cstddef>
#include <new>

#include "vossel/base/allocator.hpp"

namespace vossel::base {

// Writes "memory allocation of <size> bytes failed" to standard error and aborts.
[[noreturn]] void allocation_failed(std::size_t size) noexcept;

namespace global_allocator_detail {
// Shared by the throwing forms of new. It neither throws std::bad_alloc nor calls an installed
// new-handler, so a caller's catch block for exhausted memory does not run. The parameters are
// size first, then alignment, the reverse of vossel_alloc_unsized; both are std::size_t, so the
// compiler accepts a swapped pair without complaint.
inline void* allocate_or_die(std::size_t size, std::size_t alignment) {
  // A request for zero bytes is raised to one, because operator new must return a non-null pointer
  // even for size 0, and a C allocator may answer a zero-byte request with null, which the next
  // line would take for exhausted memory. So new of 0 bytes asks for 1, and new of 24 asks for 24.
  void* p = vossel_alloc_unsized(alignment, size == 0 ? 1 : size);
  // Reports the size the caller asked for, not the adjusted one: a failed zero-byte request reads
  // as 0 bytes, although 1 was requested from the allocator.
  if (p == nullptr) allocation_failed(size);
  // Non-null here, since allocation_failed does not return. A new-expression relies on this: after
  // a throwing operator new it constructs the object without testing the pointer.
  return p;
}
// The largest alignment that plain new guarantees, commonly 16 on 64-bit platforms. Types that
// need more reach the align_val_t forms instead: an alignas(64) type passes 64 there. The forms of
// new and delete without an alignment argument both use this constant, which keeps the two sides
// in agreement.
inline constexpr std::size_t kDefaultAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
}  // namespace global_allocator_detail

}  // namespace vossel::base

// The set must stay complete. A nothrow new left to the standard library would call the throwing
// form and end the process rather than return null, and an aligned new left to it could hand out a
// block that the delete defined here gives to a different allocator. The definitions are not
// inline, because replacement operators may not be, so a second expansion in the program is a
// duplicate definition. Names are fully qualified since the expansion sits at global scope. Inside
// the body, a line comment would swallow the lines joined after it.
#define VOSSEL_INSTALL_GLOBAL_ALLOCATOR()                                                                            \
  void* operator new(std::size_t n) {                                                                               \
    return ::vossel::base::global_allocator_detail::allocate_or_die(                                                \
        n, ::vossel::base::global_allocator_detail::kDefaultAlignment);                                             \
  }                                                                                                                 \
  void* operator new[](std::size_t n) {                                                                             \
    return ::vossel::base::global_allocator_detail::allocate_or_die(                                                \
        n, ::vossel::base::global_allocator_detail::kDefaultAlignment);                                             \
  }                                                                                                                 \
  void* operator new(std::size_t n, std::align_val_t a) {                                                           \
    return ::vossel::base::global_allocator_detail::allocate_or_die(n, static_cast<std::size_t>(a));                \
  }                                                                                                                 \
  void* operator new[](std::size_t n, std::align_val_t a) {                                                         \
    return ::vossel::base::global_allocator_detail::allocate_or_die(n, static_cast<std::size_t>(a));                \
  }                                                                                                                 \
  void* operator new(std::size_t n, const std::nothrow_t&) noexcept {                                               \
    return ::vossel::base::vossel_alloc_unsized(::vossel::base::global_allocator_detail::kDefaultAlignment,         \
                                                n == 0 ? 1 : n);                                                    \
  }                                                                                                                 \
  void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {                                             \
    return ::vossel::base::vossel_alloc_unsized(::vossel::base::global_allocator_detail::kDefaultAlignment,         \
                                                n == 0 ? 1 : n);                                                    \
  }                                                                                                                 \
  void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {                           \
    return ::vossel::base::vossel_alloc_unsized(static_cast<std::size_t>(a), n == 0 ? 1 : n);                       \
  }                                                                                                                 \
  void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {                         \
    return ::vossel::base::vossel_alloc_unsized(static_cast<std::size_t>(a), n == 0 ? 1 : n);                       \
  }                                                                                                                 \
  void operator delete(void* p) noexcept {                                                                          \
    ::vossel::base::vossel_dealloc_unsized(p, ::vossel::base::global_allocator_detail::kDefaultAlignment);          \
  }                                                                                                                 \
  void operator delete[](void* p) noexcept {                                                                        \
    ::vossel::base::vossel_dealloc_unsized(p, ::vossel::base::global_allocator_detail::kDefaultAlignment);          \
  }                                                                                                                 \
  void operator delete(void* p, std::size_t) noexcept {                                                             \
    ::vossel::base::vossel_dealloc_unsized(p, ::vossel::base::global_allocator_detail::kDefaultAlignment);          \
  }                                                                                                                 \
  void operator delete[](void* p, std::size_t) noexcept {                                                           \
    ::vossel::base::vossel_dealloc_unsized(p, ::vossel::base::global_allocator_detail::kDefaultAlignment);          \
  }                                                                                                                 \
  void operator delete(void* p, std::align_val_t a) noexcept {                                                      \
    ::vossel::base::vossel_dealloc_unsized(p, static_cast<std::size_t>(a));                                         \
  }                                                                                                                 \
  void operator delete[](void* p, std::align_val_t a) noexcept {                                                    \
    ::vossel::base::vossel_dealloc_unsized(p, static_cast<std::size_t>(a));                                         \
  }                                                                                                                 \
  void operator delete(void* p, std::size_t, std::align_val_t a) noexcept {                                         \
    ::vossel::base::vossel_dealloc_unsized(p, static_cast<std::size_t>(a));                                         \
  }                                                                                                                 \
  void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept {                                       \
    ::vossel::base::vossel_dealloc_unsized(p, static_cast<std::size_t>(a));                                         \
  }                                                                                                                 \
  void operator delete(void* p, const std::nothrow_t&) noexcept {                                                   \
    ::vossel::base::vossel_dealloc_unsized(p, ::vossel::base::global_allocator_detail::kDefaultAlignment);          \
  }                                                                                                                 \
  void operator delete[](void* p, const std::nothrow_t&) noexcept {                                                 \
    ::vossel::base::vossel_dealloc_unsized(p, ::vossel::base::global_allocator_detail::kDefaultAlignment);          \
  }                                                                                                                 \
  void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {                               \
    ::vossel::base::vossel_dealloc_unsized(p, static_cast<std::size_t>(a));                                         \
  }                                                                                                                 \
  void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {                             \
    ::vossel::base::vossel_dealloc_unsized(p, static_cast<std::size_t>(a));                                         \
  }
