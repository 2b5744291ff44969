#pragma once
// The common case of a folder's comparison settled without suspending: a
// file on disk that claimed a file node of the same name, spelling, size and
// executable bit, whose content the reference state shares and whose time
// the records cache remembers as the disk's. Such a file is unchanged, and
// the folder's loop counts it and moves on without a path value, a task
// frame or a record read. Anything else (a block or a cache entry not in
// memory, a mark the file would need, a differing time, a call with records
// off) is left to the full comparison, which decides it the same way the long
// road would.
//
// One checker per folder comparison; it builds each entry's path texts in
// buffers it reuses and keeps the blocks it last read.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vossel/io/directory_listing.hpp"
#include "vossel/scan/directory_diff.hpp"
#include "vossel/state/modified_time_records.hpp"

namespace vossel::scan {

// The buffers of one folder's comparison. A lease takes them from the
// folders compared before on the same thread and gives them back at its
// end, so a folder's listing, marks and path texts grow no new memory once
// the first folders have grown it.
struct FolderBuffers {
  io::DirectoryListing listing;
  std::vector<std::uint8_t> seen;
  std::string display;
  std::string key;
  std::vector<state::RecordCacheKey> cache_keys;
  std::vector<std::uint8_t> keyed;
  // The case-folded names of the keyed entries, end to end; `folded_spans`
  // holds where each listing index's name begins and ends in it.
  std::string folded;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> folded_spans;
};

class FolderBuffersLease {
 public:
  FolderBuffersLease();
  ~FolderBuffersLease();
  FolderBuffersLease(const FolderBuffersLease&) = delete;
  FolderBuffersLease& operator=(const FolderBuffersLease&) = delete;
  FolderBuffers& operator*() { return *held_; }

 private:
  std::unique_ptr<FolderBuffers> held_;
};

class InlineFileCheck {
 public:
  // Builds its path texts and keys in `buffers`.
  InlineFileCheck(const ScanEntry& folder, const ScanRun& run, FolderBuffers& buffers);

  // Keys the records of the listing's files and prefetches them (see
  // `RecordsCache::prefetch`); the lookups use the keys by listing index.
  void prefetch_records(const io::DirectoryListing& listing);

  // The entry's whole path texts (display, key), valid until the next call;
  // `index` is the entry's place in the listing.
  void set_name(std::string_view name, std::size_t index);
  std::string_view display() const { return display_; }
  std::string_view key() const { return key_; }
  PathValue path_value() const;

  // Whether the entry named by `set_name` (a regular file on disk) is
  // settled as unchanged against `claimed`, with `b_list` the reference
  // side's children sorted by key. On true the caller counts it as
  // unchanged and accepted by time.
  bool accepts_unchanged(const DiskEntry& disk, const state::ChildEntry& claimed, const SideChildList& b_list);

 private:
  struct HeldBlock {
    std::uint32_t index = 0;
    state::SharedNodeBlock block;
  };
  const state::NodeBlock* block_of(const ScanSide& side, NodeId node, HeldBlock& held);

  const ScanEntry& folder_;
  const ScanRun& run_;
  bool enabled_ = false;
  std::size_t display_base_ = 0;
  std::size_t key_base_ = 0;
  std::string& display_;
  std::string& key_;
  HeldBlock a_block_;
  HeldBlock b_block_;
  // Per listing index: the records-cache key, when `keyed_` says it is set.
  std::vector<state::RecordCacheKey>& cache_keys_;
  std::vector<std::uint8_t>& keyed_;
  std::string& folded_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>>& folded_spans_;
  std::size_t index_ = 0;
};

}  // namespace vossel::scan
