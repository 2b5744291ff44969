#pragma once
// Putting single fragments into a store: the target interface, the options a
// write carries, and the put that compresses before storing.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "vossel/content/write_budget.hpp"
#include "vossel/io/buffers.hpp"
#include "vossel/storage/compression.hpp"
#include "vossel/storage/content_hash.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::content {

using storage::StoreError;

using storage::kZeroSizeOrHash;

// Where fragments go: the repository's immutable store, locally or through a
// write session. Implementations are safe to call from many tasks at once.
class FragmentStoreTarget {
 public:
  virtual ~FragmentStoreTarget() = default;
  // Stores one fragment under `address`. `payload` is exactly
  // header.size_payload bytes and stays valid until the await ends.
  // `keep_local` asks the store to keep the payload locally.
  virtual asio::awaitable<std::expected<void, StoreError>> put_payload(const storage::Address& address,
                                                                       const storage::Fragment& header,
                                                                       std::span<const std::uint8_t> payload,
                                                                       bool keep_local) = 0;
  // As `put_payload`, handing over the buffer that holds exactly the payload,
  // so a target that keeps the bytes needs no copy of its own. By default it
  // calls `put_payload` with a view of `payload`.
  virtual asio::awaitable<std::expected<void, StoreError>> put_payload_bytes(const storage::Address& address,
                                                                             const storage::Fragment& header,
                                                                             io::Bytes payload, bool keep_local);
  // Holds what the many puts of one write share (a store's lock) until the
  // returned handle is dropped; null when the target needs nothing held. A
  // failure fails the write.
  virtual asio::awaitable<std::expected<std::shared_ptr<void>, StoreError>> hold_for_write();
};

// What every fragment of one write carries. Cheap to copy.
struct FragmentStoreOptions {
  std::shared_ptr<FragmentStoreTarget> target;  // may be null for hash-only writes
  storage::Id16 tail{};                          // the address tail of every fragment
  storage::CompressionMode compression = storage::CompressionMode::NotSpecified;
  storage::FragmentWriteFlags flags;
  bool hash_only = false;  // compute addresses only; nothing is stored, no permits
  std::shared_ptr<WriteMemoryBudget> budget;  // null: the process-wide budget

  WriteMemoryBudget& budget_ref() const { return budget ? *budget : *WriteMemoryBudget::process_budget(); }
};

// The address of a stored content and the header of its root fragment.
struct FragmentWriteResult {
  storage::Address address;
  storage::Fragment header;
};

// A byte range of a shared buffer; the buffer lives while the slice does.
struct SharedSlice {
  std::shared_ptr<const io::Bytes> buffer;
  std::size_t offset = 0;
  std::size_t length = 0;

  std::span<const std::uint8_t> span() const { return {buffer->data() + offset, length}; }
};

// Stores one fragment under `hash` + `tail`: compresses the payload first and
// stores it uncompressed whenever compression declines or fails. Refuses an
// empty payload, a zero size_payload and an all-zero hash (kZeroSizeOrHash).
// Requires payload.size() == header.size_payload.
asio::awaitable<std::expected<void, StoreError>> put_fragment_payload(FragmentStoreTarget& target,
                                                                      const storage::Hash32& hash,
                                                                      const storage::Id16& tail,
                                                                      storage::Fragment header,
                                                                      std::span<const std::uint8_t> payload,
                                                                      storage::CompressionMode compression,
                                                                      bool keep_local);

// Stores content of at most 262144 bytes as one fragment addressed by its
// BLAKE3 hash, with the write's flag bits; hash-only writes store nothing.
// Longer content fails. `content` stays valid until the await ends.
asio::awaitable<std::expected<FragmentWriteResult, StoreError>> store_single_fragment(
    const FragmentStoreOptions& options, std::span<const std::uint8_t> content);

}  // namespace vossel::content
