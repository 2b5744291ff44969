/*
 * Adapts an ImmutableStorage to the fragment target interface, with one partition fixed at
 * construction. Both put forms end in the same store call, the borrowed one after copying its
 * bytes into a buffer it can give away.
 */
#include "vossel/content/store_target.hpp"

#include <utility>
#include <vector>

#include "vossel/pack/payload_buffers.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::content {

ImmutableStoreTarget::ImmutableStoreTarget(std::shared_ptr<store::ImmutableStorage> store,
                                           storage::Partition partition)
    : store_(std::move(store)), partition_(partition) {}

asio::awaitable<std::expected<void, StoreError>> ImmutableStoreTarget::put_payload(
    const storage::Address& address, const storage::Fragment& header, std::span<const std::uint8_t> payload,
    bool keep_local) {
  io::Bytes bytes = pack::take_payload_buffer();
  bytes.assign(payload.begin(), payload.end());
  auto put = co_await put_payload_bytes(address, header, std::move(bytes), keep_local);
  co_return put;
}

asio::awaitable<std::expected<void, StoreError>> ImmutableStoreTarget::put_payload_bytes(
    const storage::Address& address, const storage::Fragment& header, io::Bytes payload, bool /*keep_local*/) {
  storage::Fragment local = header;
  // Just the flags in the mask reach the store; the copy keeps the caller's header unchanged.
  local.flags &= kLocalPutFlagMask;
  std::optional<std::vector<std::uint8_t>> bytes(std::move(payload));
  auto put = co_await store_->put_fragment(partition_, address, local, std::move(bytes), false);
  if (!put) co_return std::unexpected(std::move(put.error()).context("store put failed"));
  co_return std::expected<void, StoreError>{};
}

asio::awaitable<std::expected<std::shared_ptr<void>, StoreError>> ImmutableStoreTarget::hold_for_write() {
  auto held = co_await store_->hold_lock();
  if (!held) co_return std::unexpected(std::move(held.error()).context("store put failed"));
  // Success may come without a lock, which is passed on as a null pointer.
  if (!*held) co_return std::shared_ptr<void>();
  // The shared_ptr<void> still runs StoreLockGuard's destructor, so the guard lives until the last
  // copy goes.
  co_return std::make_shared<store_lock::StoreLockGuard>(std::move(**held));
}

}  // namespace vossel::content
