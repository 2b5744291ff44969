#pragma once
// Small helpers the store's files share; one definition here lets those files
// compile in one unity batch.

#include <cstdint>
#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::store::file_helpers {

inline constexpr const char* kStoreLogTarget = "vossel_storage::local::immutable_store";

inline std::string num(std::uint64_t value) { return std::to_string(value); }

inline void log_info(const std::string& text) { VOSSEL_LOG(base::kLogInfo, kStoreLogTarget, text); }

inline std::string hash_hex(const storage::Address& address) { return storage::hex_text(address.hash); }

inline bool is_tombstone(const storage::ImmutableData& data) { return (data.flags & storage::kFlagObliterated) != 0; }

inline storage::StoreError address_not_found(const storage::Address& address) {
  error_set::ContentAddress a;
  a.hash = address.hash;
  a.second = address.tail;
  return storage::StoreError::make(error_set::AddressNotFound{a});
}

}  // namespace vossel::store::file_helpers
