/*
 * Fetches one fragment by its address, asking the local store first and then, if the source has a
 * session, the peer. Both answers go through the same acceptance check: a local fragment that
 * fails it counts as a miss, while a remote one that fails it ends the fetch with nothing. Only a
 * SlowDown answer makes the peer be asked again, after a backoff.
 */
#include "vossel/write/stored_fragment.hpp"

#include "vossel/storage/compression.hpp"
#include "vossel/store/header_checks.hpp"
#include "vossel/content/fragment_store.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::write {

namespace {

// Sizes first, so nothing below reads past the payload; then the hash of
// the content the payload stands for.
bool acceptable(const store::StoredFragment& fragment, const storage::Address& address, bool skip_hash_check) {
  if (fragment.payload.empty()) return false;
  if (!store::check_served_sizes(fragment.header)) return false;
  if (!store::check_loaded_length(fragment.header, fragment.payload.size())) return false;
  if (skip_hash_check) return true;
  // The address holds the hash of the uncompressed content, so a payload can be hashed as it
  // stands only when it is not compressed; otherwise it is decoded first.
  if (!storage::is_compressed(fragment.header)) return storage::content_hash(fragment.payload) == address.hash;
  auto decoded = storage::decompress_fragment(fragment.header, std::as_bytes(std::span(fragment.payload)));
  if (!decoded) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(decoded->payload.data());
  return storage::content_hash(std::span(bytes, decoded->payload.size())) == address.hash;
}

}  // namespace

asio::awaitable<std::optional<store::StoredFragment>> fetch_stored_fragment(const StoredContentSource& source,
                                                                            const storage::Address& address) {
  auto local = co_await source.store->get_fragment(source.partition, address);
  if (local && acceptable(*local, address, source.skip_hash_check)) co_return std::move(*local);
  if (!source.session) co_return std::nullopt;
  auto transport = co_await source.session->acquire_session_transport();
  if (!transport || !transport->transport) co_return std::nullopt;
  // A copy: the source is const, and each fetch starts its backoff afresh from peer_retry.
  base::RetryState retry = source.peer_retry;
  for (;;) {
    auto remote = co_await transport->transport->get(transport->session_value, address);
    if (remote) {
      store::StoredFragment fragment{remote->header, std::move(remote->payload)};
      if (!acceptable(fragment, address, source.skip_hash_check)) co_return std::nullopt;
      co_return fragment;
    }
    if (!remote.error().is<error_set::SlowDown>()) co_return std::nullopt;
    if (!co_await base::wait_retry_backoff(retry)) co_return std::nullopt;
  }
}

}  // namespace vossel::write
