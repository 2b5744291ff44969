#include "vossel/content/store_target.hpp"

#include <utility>
#include <vector>

namespace vossel::content {

ImmutableStoreTarget::ImmutableStoreTarget(std::shared_ptr<store::ImmutableStorage> store,
                                           storage::Partition partition)
    : store_(std::move(store)), partition_(partition) {}

asio::awaitable<std::expected<void, StoreError>> ImmutableStoreTarget::put_payload(
    const storage::Address& address, const storage::Fragment& header, std::span<const std::uint8_t> payload,
    bool /*keep_local*/) {
  storage::Fragment local = header;
  local.flags &= kLocalPutFlagMask;
  std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
  auto put = co_await store_->put_fragment(partition_, address, local, std::move(bytes), false);
  if (!put) co_return std::unexpected(std::move(put.error()).context("store put failed"));
  co_return std::expected<void, StoreError>{};
}

}  // namespace vossel::content
