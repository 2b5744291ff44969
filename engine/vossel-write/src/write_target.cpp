/*
 * Takes the fragments of content being written and puts each into the store, keeping a running
 * summary of the list fragments among them. Both payload puts end in put_owned, which builds the
 * FragmentPut and, once the store has answered, folds a list's outcome into lists_ under the lock
 * that lists() also takes.
 */
#include "vossel/write/write_target.hpp"

#include "vossel/pack/payload_buffers.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::write {

asio::awaitable<std::expected<void, storage::StoreError>> WriteStoreTarget::put_payload(
    const storage::Address& address, const storage::Fragment& header, std::span<const std::uint8_t> payload,
    bool keep_local) {
  // The span only borrows the caller's bytes, so they are copied into a buffer that the put can
  // own.
  io::Bytes bytes = pack::take_payload_buffer();
  bytes.assign(payload.begin(), payload.end());
  co_return co_await put_owned(address, header, std::move(bytes), keep_local);
}

asio::awaitable<std::expected<void, storage::StoreError>> WriteStoreTarget::put_payload_bytes(
    const storage::Address& address, const storage::Fragment& header, io::Bytes payload, bool keep_local) {
  co_return co_await put_owned(address, header, std::move(payload), keep_local);
}

asio::awaitable<std::expected<void, storage::StoreError>> WriteStoreTarget::put_owned(
    const storage::Address& address, const storage::Fragment& header, io::Bytes payload, bool keep_local) {
  const bool list = (header.flags & storage::kFragmentFlagFragmented) != 0;
  FragmentPut put;
  put.target = context_.target;
  put.payload = std::move(payload);
  put.address = address;
  put.header = header;
  put.local_payload_wanted = keep_local || list;  // every read of a tree starts at its lists
  if (put.target.tracker) {
    // The caller's permit covers `payload` only until this call returns.
    put.reservation = context_.budget_ref().try_reserve(put.payload.size());
    // try_reserve may come back empty; the put then carries no permit of its own and is marked
    // foreground.
    put.foreground = !put.reservation.has_value();
  }
  auto stored = co_await store_put_payload(std::move(put));
  if (!stored) co_return std::unexpected(storage::StoreError(std::move(stored.error())));
  if (list) {
    std::lock_guard lk(lock_);
    lists_.any = true;
    lists_.payload_present_all = lists_.payload_present_all && stored->payload_present;
    lists_.evictable_all = lists_.evictable_all && stored->evictable;
    // Overwritten by each list, so it describes the list whose put finished last, while an _all
    // flag stays false once one list has cleared it.
    lists_.root = *stored;
  }
  co_return std::expected<void, storage::StoreError>{};
}

ListOutcome WriteStoreTarget::lists() const {
  std::lock_guard lk(lock_);
  return lists_;
}

}  // namespace vossel::write
