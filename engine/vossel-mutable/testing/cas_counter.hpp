#pragma once
// The counter that the compare-and-swap child and the compare-and-swap
// benchmark both increment: a 64-bit little-endian number in the first bytes
// of a value, and a runner that drives one store call from plain code (the
// child and the benchmark have no test framework to report through, so a
// throwing call aborts).

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

#include "vossel/mutable_store/local_mutable_store.hpp"

namespace vossel::mutable_store::cas_counter {

template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context ctx;
  std::optional<T> out;
  auto wrapper = [](asio::awaitable<T> a, std::optional<T>& o) -> asio::awaitable<void> { o.emplace(co_await std::move(a)); };
  asio::co_spawn(ctx, wrapper(std::move(aw), out), [](std::exception_ptr e) {
    if (e) std::abort();
  });
  ctx.run();
  return std::move(*out);
}

inline Value32 encode(std::uint64_t v) {
  Value32 out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

inline std::uint64_t decode(const Value32& v) {
  std::uint64_t out = 0;
  for (int i = 0; i < 8; ++i) out |= std::uint64_t{v[i]} << (8 * i);
  return out;
}

// The next value of a compare-and-swap increment.
inline Value32 increment(const Value32& seen) { return encode(decode(seen) + 1); }

}  // namespace vossel::mutable_store::cas_counter
