#pragma once
// Vectored reads straight into GrowVec chunks, as one job on the syscall pool.
// A bucket made of an item-number array followed by an item array is read by
// preparing both with with_length(count) and reading them as one byte stream.

#include <sys/uio.h>

// A standard header comes before asio's: asio decides how it allocates from
// libstdc++'s configuration, and every translation unit must decide alike.
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/use_awaitable.hpp>

#include "vossel/base/growvec.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/base/syscall_task.hpp"

namespace vossel::base {

// One preadv of `segments` (at most kMaxIoSegments) at file `offset`, retried
// while interrupted. Returns the bytes read (0 at end of file) or the errno.
std::expected<std::size_t, int> preadv_segments(int fd, std::span<const iovec> segments, std::uint64_t offset);

// One vectored read into `arrays` taken as one byte stream (all of the first,
// then the second, ...). `offset` is the file offset of the stream's first
// byte; the read starts `skip` bytes into the stream (at file offset
// offset + skip) and fills at most 1024 chunk segments. Returns the bytes read
// (0 at end of file or when nothing is left to fill) or the errno. A short
// count is normal: the caller checks it and reads again with a larger skip.
template <class... Arrays>
std::expected<std::size_t, int> read_growvecs_at(int fd, std::uint64_t offset, std::uint64_t skip,
                                                 Arrays&... arrays) {
  const std::vector<iovec> segments = growvec_segments(skip, kMaxIoSegments, arrays...);
  if (segments.empty()) return 0;
  return preadv_segments(fd, segments, offset + skip);
}

// read_growvecs_at as one job on `pool`, awaited without blocking the
// caller's thread. The wait cannot be cancelled: the job writes into the
// arrays, so the caller keeps them (and `fd`) alive and unchanged until this
// returns.
template <class... Arrays>
asio::awaitable<std::expected<std::size_t, int>> async_read_growvecs_at(SyscallPool& pool, int fd,
                                                                        std::uint64_t offset,
                                                                        std::uint64_t skip,
                                                                        Arrays&... arrays) {
  using Result = std::expected<std::size_t, int>;
  std::vector<iovec> segments = growvec_segments(skip, kMaxIoSegments, arrays...);
  if (segments.empty()) co_return Result(0);
  typename SyscallTask<Result>::Operation job = [fd, segments = std::move(segments), at = offset + skip]() {
    return preadv_segments(fd, segments, at);
  };
  auto out = co_await async_run_syscall<Result>(
      pool, std::move(job), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  // The job cannot throw and the wait cannot be abandoned.
  if (!out.value) growvec_detail::fatal("a vectored read job ended without a result");
  co_return std::move(*out.value);
}

}  // namespace vossel::base
