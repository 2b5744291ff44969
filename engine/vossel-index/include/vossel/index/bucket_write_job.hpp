#pragma once
// Writing a whole bucket file as one job on the I/O pool: a 16-byte header,
// the index array, the entry array and optional trailing bytes, handed to the
// kernel straight from the chunks of the arrays (vectored positional writes of
// at most 1024 pieces, resumed after short writes), never flattened first.
// Serves both stores: any pair of chunked arrays (GrowVec) can be written.
//
// The job reads the arrays while it runs; the caller keeps them alive and
// unchanged (under the bucket's lock) until the await returns. The wait can
// therefore not be abandoned by a cancellation signal.

#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/use_awaitable.hpp>

#include "vossel/base/growvec.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/base/syscall_task.hpp"
#include "vossel/io/io_error.hpp"
#include "vossel/io/open_options.hpp"

namespace vossel::index {

// In place (no temporary path): the file at `path` is written. Otherwise the
// bytes go to `temp_path`, which is then renamed onto `path`; a failed write
// or rename removes the temporary file and leaves `path` untouched.
struct BucketWriteTarget {
  std::filesystem::path path;
  std::optional<std::filesystem::path> temp_path;
  // False: the replace form stops once the temporary file is synced, and
  // publish_bucket_files renames it later.
  bool publish = true;
};

// The vectored write the job uses; replaceable so tests can make the file
// system accept only part of a call.
using PwritevFunction = ssize_t (*)(int fd, const iovec* pieces, int count, off_t offset);

// Gives the pieces that continue the file's byte stream at `skip` (at most
// base::kMaxIoSegments).
using PieceSource = std::function<std::vector<iovec>(std::uint64_t skip)>;

// The blocking job: open with `options` (mode 0666), write `total` bytes from
// offset 0, fully sync, close. In place the sync happens only with `sync`,
// followed by a sync of the parent folder. The replace form always syncs the
// temporary file, renames it and syncs the folder, so that no crash leaves a
// partial bucket under the final name. Folder syncs are best effort. A write
// of 0 bytes fails with "file refused further writes".
io::IoResult<void> write_bucket_pieces(const BucketWriteTarget& target, const io::FileOpenOptions& options,
                                       std::uint64_t total, const PieceSource& pieces, bool sync,
                                       PwritevFunction pwritev_fn = nullptr);

// How far a publish got: `renamed` of the targets (in order) are in place;
// `error` tells why the next one is not.
struct PublishedBuckets {
  std::size_t renamed = 0;
  std::optional<io::IoError> error;
};

// The blocking job that finishes unpublished replace-form writes: renames
// each target's synced temporary file onto its path, then syncs their
// folder once (all targets share it). A failed rename stops there; the
// temporary files not renamed stay for the caller.
PublishedBuckets publish_bucket_files(const std::vector<BucketWriteTarget>& targets);

// The pieces of header, arrays (in order) and trailing bytes as one stream,
// from byte `skip`, at most base::kMaxIoSegments.
template <class... Arrays>
std::vector<iovec> bucket_pieces(std::uint64_t skip, std::span<const std::uint8_t> header,
                                 std::span<const std::uint8_t> trailing, const Arrays&... arrays) {
  std::vector<iovec> out;
  auto add_flat = [&](std::span<const std::uint8_t> bytes) {
    if (out.size() >= base::kMaxIoSegments) return;
    if (skip >= bytes.size()) {
      skip -= bytes.size();
      return;
    }
    out.push_back(iovec{const_cast<std::uint8_t*>(bytes.data()) + skip, bytes.size() - static_cast<std::size_t>(skip)});
    skip = 0;
  };
  add_flat(header);
  (arrays.append_segments(out, skip, base::kMaxIoSegments), ...);
  add_flat(trailing);
  return out;
}

// The write job on the engine's I/O pool, awaited without blocking.
template <class Order, class Items>
asio::awaitable<io::IoResult<void>> run_bucket_write_job(BucketWriteTarget target, io::FileOpenOptions options,
                                                         std::array<std::uint8_t, 16> header, const Order& order,
                                                         const Items& items, std::vector<std::uint8_t> trailing,
                                                         bool sync) {
  using Result = io::IoResult<void>;
  const std::uint64_t total = header.size() + order.byte_size() + items.byte_size() + trailing.size();
  typename base::SyscallTask<Result>::Operation job = [target = std::move(target), options, header,
                                                       trailing = std::move(trailing), total, sync, &order, &items]() {
    PieceSource pieces = [&](std::uint64_t skip) {
      return bucket_pieces(skip, std::span<const std::uint8_t>(header), std::span<const std::uint8_t>(trailing),
                           order, items);
    };
    return write_bucket_pieces(target, options, total, pieces, sync);
  };
  auto pool = base::io_pool();
  auto out = co_await base::async_run_syscall<Result>(
      *pool, std::move(job), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  // An exception that escaped the job is the caller's to see, not an I/O error.
  if (out.failure) std::rethrow_exception(out.failure);
  if (!out.value)
    co_return std::unexpected(io::IoError::fixed(io::IoErrorKind::Cancelled, "a bucket write job ended without a result"));
  co_return std::move(*out.value);
}

// The error of a failed bucket-file read: an unexpected end of file becomes
// "read bucket data: " followed by the I/O error; any other error is kept.
io::IoError bucket_read_error(const io::IoError& error);

}  // namespace vossel::index
