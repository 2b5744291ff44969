#pragma once
// The storage session's question before a push uploads: which of these
// fragments does the server hold already. The answer is one status byte per
// asked fragment, in the order asked: 0 held, 1 the server can duplicate an
// association for it, anything else to upload. A transport may hand back
// fewer bytes than it was asked about; callers must not assume the lengths
// match. `SlowDown` asks the caller to ask again later.
//
// Implementations are safe to call from many tasks at once.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "vossel/service_client/revision_service_client.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::service_client {

// A fragment address: 48 bytes (hash, tail), ordered and compared bytewise.
using FragmentAddress = storage::Address;

// The answer, or why there is none: the storage session's own failures
// (NotConnected and the like) as well as the transport's, in their kinds.
using FragmentQueryResult = std::expected<std::vector<std::uint8_t>, error_set::StorageError>;

inline constexpr std::uint8_t kFragmentHeld = 0;
inline constexpr std::uint8_t kFragmentDuplicable = 1;

class FragmentQueryClient {
 public:
  virtual ~FragmentQueryClient() = default;
  // `batch` stays valid until the call completes.
  virtual asio::awaitable<FragmentQueryResult> query_fragments(std::span<const FragmentAddress> batch) = 0;
};

}  // namespace vossel::service_client
