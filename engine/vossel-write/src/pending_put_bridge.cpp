/*
 * Lets the read side wait for a put under way on the write side, by installing a table that looks
 * up the in-flight entry and suspends until it is released.
 */
#include "vossel/write/pending_put_bridge.hpp"

#include <memory>
#include <mutex>

#include "vossel/read/pending_puts.hpp"
#include "vossel/write/inflight_puts.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::write {

namespace {

class InflightPendingPuts final : public read::PendingPutTable {
 public:
  std::uint64_t write_generation(const storage::Hash32& hash) const override { return write::write_generation(hash); }

  asio::awaitable<bool> wait_for_put(const store::ImmutableStorage* store, storage::Partition partition,
                                     storage::Address address) override {
    auto entry = find_inflight_put(store, partition, address);
    if (!entry) co_return false;
    // The wait's result is dropped: true tells the reader that a put was found, not that it
    // succeeded.
    co_await wait_inflight_release(*entry);
    co_return true;
  }
};

}  // namespace

void install_pending_put_bridge() {
  // Guards against repeated installs, as store_put_payload calls this on every put.
  static std::once_flag once;
  std::call_once(once, [] { read::install_pending_put_table(std::make_shared<InflightPendingPuts>()); });
}

}  // namespace vossel::write
