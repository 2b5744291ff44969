#pragma once
// Files that must be on stable storage before they take their names, made
// durable in batches. A writer announces itself (start_writing), writes its
// file completely under a temporary name and hands the open file over
// (take_name). The batch it joins closes when no announced writer is still
// writing (every one joined or left), when it holds kBatchFiles files or
// kBatchBytes bytes, or kBatchWait after its first file joined, whichever
// comes first. Its files are then flushed all at once (each on the I/O
// layer's sync pool) and, only after every flush of the batch returned,
// each is renamed over its destination. Flushes issued together cost the
// file system one journal commit where one after another each paid its own,
// and no rename lands between them to be committed with them.
//
// Failure rule: a file whose flush or rename fails is removed under its
// temporary name and its writer gets the failure; its destination is
// untouched. The batch's other files are not affected: each is on stable
// storage before its name shows it. A writer that fails before it hands its
// file over leaves its announcement (the Writer is dropped); the batch then
// does not wait for it.
//
// Bounds: a batch holds at most kBatchFiles open files and kBatchBytes
// written bytes; writers go on writing into the next batch while one is
// flushed.
//
// Thread-safe; any number of writers of one engine operation share one.
// Lock: `lock_` guards the open batch and the count of writers; it is never
// held across an await, and the notifications' own locks are taken after it.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "vossel/io/io_error.hpp"
#include "vossel/io/io_file.hpp"

namespace vossel::defrag {

inline constexpr std::size_t kBatchFiles = 256;
inline constexpr std::uint64_t kBatchBytes = std::uint64_t{64} << 20;
inline constexpr std::chrono::milliseconds kBatchWait{20};

class RenameBatches : public std::enable_shared_from_this<RenameBatches> {
 public:
  struct Batch;  // defined in the source
  // One announced writer; dropping it unjoined withdraws the announcement.
  class Writer {
   public:
    Writer() = default;
    ~Writer() { leave(); }
    Writer(Writer&& other) noexcept : owner_(std::move(other.owner_)) {}
    Writer& operator=(Writer&& other) noexcept;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    explicit operator bool() const { return owner_ != nullptr; }
    const std::shared_ptr<RenameBatches>& owner() const { return owner_; }
    void leave();

   private:
    friend class RenameBatches;
    explicit Writer(std::shared_ptr<RenameBatches> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<RenameBatches> owner_;
  };

  struct Limits {
    std::size_t files = kBatchFiles;
    std::uint64_t bytes = kBatchBytes;
    std::chrono::milliseconds wait = kBatchWait;
  };

  static std::shared_ptr<RenameBatches> create();
  static std::shared_ptr<RenameBatches> create(Limits limits);

  Writer start_writing();

  // `file` is open on `temp`, completely written and given its mode. Returns
  // once `temp` was flushed and renamed over `destination`, or with the
  // failure of its flush or rename (see the failure rule).
  asio::awaitable<io::IoResult<void>> take_name(Writer writer, io::IoFile file, std::filesystem::path temp,
                                                std::filesystem::path destination, std::uint64_t bytes);

  // Writers announced and not yet joined or left; for tests.
  std::size_t writing() const;

 private:
  explicit RenameBatches(Limits limits) : limits_(limits) {}
  // Closes `open_`; the caller notifies the returned batch once `lock_` is released.
  std::shared_ptr<Batch> close_open_batch_locked();
  void withdraw_writer();

  const Limits limits_;
  mutable std::mutex lock_;
  std::shared_ptr<Batch> open_;  // guarded by lock_
  std::size_t writing_ = 0;      // guarded by lock_
};

}  // namespace vossel::defrag
