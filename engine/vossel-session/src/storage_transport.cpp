/*
 * Gives the transport interface its default calls and records which compression a server prefers.
 * The process-wide slot and each connection's own slot go through one helper but are set
 * separately, so filling one leaves the other as it was.
 */
#include "vossel/session/storage_transport.hpp"

#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::session {

namespace {
std::atomic<std::uint32_t> g_preferred_compression{0};
}

asio::awaitable<TransportResult<RemoteFragment>> StorageTransport::get_second(std::uint32_t session_value,
                                                                             storage::Address address) {
  // Virtual call, so a transport that overrides only `get` serves both.
  auto fragment = co_await get(session_value, address);
  co_return fragment;
}

asio::awaitable<TransportResult<std::vector<std::uint8_t>>> StorageTransport::query(std::uint32_t,
                                                                                   std::span<const storage::Address>) {
  co_return std::unexpected(error_set::TransportError::make(error_set::NotSupported{"query"}));
}

std::uint32_t server_preferred_compression() { return g_preferred_compression.load(std::memory_order_acquire); }

const char* compression_mode_name(std::uint32_t mode) {
  switch (mode) {
    case 1:
      return "NoCompression";
    case 2:
      return "Lz4";
    case 4:
      return "Zstd";
    default:
      return "NotSpecified";
  }
}

namespace {

bool adopt_first_preference(std::atomic<std::uint32_t>& slot, std::uint32_t mode, std::uint32_t level) {
  // Zero must be refused here: it marks an empty slot, so swapping 0 for 0 would succeed and be
  // reported as an adopted preference.
  if (mode != 1 && mode != 2 && mode != 4) return false;
  std::uint32_t none = 0;
  // Of several statements arriving at once, one finds the slot empty; the others return false
  // without logging. After 2 is stored, a later 4 changes nothing.
  if (!slot.compare_exchange_strong(none, mode, std::memory_order_acq_rel)) return false;
  VOSSEL_LOG(level, "vossel_revision::protocol",
             std::string("Compressing payloads as the server states it prefers: ") + compression_mode_name(mode));
  return true;
}

}  // namespace

void note_server_preferred_compression(std::uint32_t mode) {
  (void)adopt_first_preference(g_preferred_compression, mode, base::kLogDebug);
}

bool StorageSession::adopt_server_compression_preference(std::uint32_t mode) {
  return adopt_first_preference(preferred_compression_, mode, base::kLogDebug);
}

}  // namespace vossel::session
