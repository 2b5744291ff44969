#pragma once
// The errors with which the immutable store's integrity verification reports a
// stored payload that could not be decompressed or loaded, and the error of a
// read that met stored bytes which are not what their address names.

#include <cstdint>
#include <expected>
#include <source_location>
#include <span>
#include <string>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::storage {

inline constexpr const char* kDecompressionFailureContext =
    "Integrity verification failed: payload decompression error";
inline constexpr const char* kPayloadLoadFailureContext = "Integrity verification failed: unable to load payload";

// `Internal` whose source is `error` (whole, with its own trace) and whose new
// trace holds one frame: `location` with kDecompressionFailureContext.
error_set::DataStoreError decompression_failure_error(error_set::DecompressError error,
                                                      std::source_location location = std::source_location::current());

// As above for a payload that failed to load, with kPayloadLoadFailureContext.
error_set::DataStoreError payload_load_failure_error(error_set::SharedError error,
                                                     std::source_location location = std::source_location::current());

// Bytes read from a local store that do not hash to their address (or do not
// decode at all). Reads fail with it rather than hand the bytes on: damaged
// bytes must never read as a record, an empty tree or absent content.
// Immutable; shared across threads.
class ContentDamage final : public error_set::DynError {
 public:
  ContentDamage(Address address, std::string store, std::string reason);
  // "Stored content {address} in {store} is damaged: {reason}. ..." followed
  // by how to repair the store.
  std::string display() const override;
  error_set::DebugValue debug_value() const override;

  const Address& address() const { return address_; }
  const std::string& store() const { return store_; }
  const std::string& reason() const { return reason_; }

 private:
  Address address_;
  std::string store_;
  std::string reason_;
};

// The ContentDamage among `error` and its sources; null when there is none.
const ContentDamage* find_content_damage(const error_set::DynError* error);

template <error_set::AnyErrorSet Set>
const ContentDamage* find_content_damage(const Set& error) {
  return find_content_damage(error.source());
}

// `Internal` whose source is a ContentDamage of (address, store, reason).
template <error_set::AnyErrorSet Set>
Set content_damage_error(const Address& address, std::string store, std::string reason,
                         std::source_location location = std::source_location::current()) {
  return Set::internal(std::make_shared<const ContentDamage>(address, std::move(store), std::move(reason)), location);
}

// The check every local read makes before bytes leave it: the BLAKE3 hash of
// `content` (a leaf's content, or a fragment list's own bytes) against the
// address's hash. The all-zero hash (the empty content) passes only for no
// bytes. A mismatch is the ContentDamage error naming `store`.
std::expected<void, error_set::StorageError> check_content_address(
    const Address& address, std::span<const std::uint8_t> content, const std::string& store,
    std::source_location location = std::source_location::current());
std::expected<void, error_set::DataStoreError> check_stored_content_address(
    const Address& address, std::span<const std::uint8_t> content, const std::string& store,
    std::source_location location = std::source_location::current());

}  // namespace vossel::storage
