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
  auto fragment = co_await get(session_value, address);
  co_return fragment;
}

asio::awaitable<TransportResult<std::vector<std::uint8_t>>> StorageTransport::query(std::uint32_t,
                                                                                   std::span<const storage::Address>) {
  co_return std::unexpected(error_set::TransportError::make(error_set::NotSupported{"query"}));
}

std::uint32_t server_preferred_compression() { return g_preferred_compression.load(std::memory_order_acquire); }

void note_server_preferred_compression(std::uint32_t mode) {
  if (mode != 1 && mode != 2 && mode != 4) return;
  std::uint32_t none = 0;
  if (g_preferred_compression.compare_exchange_strong(none, mode, std::memory_order_acq_rel)) {
    std::string text = "Compressing payloads as the server states it prefers: " + std::to_string(mode);
    base::emit_vossel_log_message(2, "vossel_revision::protocol", text);
  }
}

}  // namespace vossel::session
