#pragma once
// The fragment engine's target over an immutable store: every fragment of a
// write goes into one partition of the store.

#include <memory>

#include "vossel/content/fragment_store.hpp"
#include "vossel/store/immutable_storage.hpp"

namespace vossel::content {

// Flags a local put keeps of a header: the evictable bit (18), bits 10 to 15
// and every bit above 21 are cleared, since the payload is stored here and
// nothing else holds it.
inline constexpr std::uint32_t kLocalPutFlagMask = 0x3B03FF;

// Puts fragments into `store` under `partition`, never forcing an overwrite.
// A local-only target always hands the payload to the store: no server holds
// the fragment, so "keep local" cannot ask for anything less (the store itself
// skips bytes it already has). Safe to share between tasks, as the store is.
class ImmutableStoreTarget final : public FragmentStoreTarget {
 public:
  // Requires a non-null `store`.
  ImmutableStoreTarget(std::shared_ptr<store::ImmutableStorage> store, storage::Partition partition);

  asio::awaitable<std::expected<void, StoreError>> put_payload(const storage::Address& address,
                                                               const storage::Fragment& header,
                                                               std::span<const std::uint8_t> payload,
                                                               bool keep_local) override;
  asio::awaitable<std::expected<void, StoreError>> put_payload_bytes(const storage::Address& address,
                                                                     const storage::Fragment& header,
                                                                     io::Bytes payload, bool keep_local) override;
  // A claim on the store's lock counted as a holder, so that the write's puts
  // join it instead of each claiming the lock in turn.
  asio::awaitable<std::expected<std::shared_ptr<void>, StoreError>> hold_for_write() override;

  const storage::Partition& partition() const { return partition_; }

 private:
  std::shared_ptr<store::ImmutableStorage> store_;
  storage::Partition partition_;
};

}  // namespace vossel::content
