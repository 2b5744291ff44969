/*
 * Builds errors for stored content that cannot be read back or does not match its address, and
 * finds such damage again in a finished error. The two address checks hash the bytes and turn a
 * mismatch into a damage error naming the address, the store and the reason. Since errors get
 * wrapped on their way up, find_content_damage walks the chain of sources to recover the
 * ContentDamage.
 */
#include "vossel/storage/integrity_errors.hpp"

#include <utility>

#include "vossel/storage/content_hash.hpp"
#include "vossel/storage/error_set_source.hpp"

namespace vossel::storage {

namespace {

// The typed error becomes the source of an Internal error and the trace starts at the given
// location with the context text, so the cause stays reachable.
template <error_set::AnyErrorSet Set>
error_set::DataStoreError wrap_verification_failure(Set error, const char* context, std::source_location location) {
  using namespace error_set;
  Traced<Internal> traced{Internal{make_error_set_source(std::move(error))},
                          Trace::starting_with(Location::with_context(context, location))};
  return DataStoreError(std::move(traced));
}

}  // namespace

error_set::DataStoreError decompression_failure_error(error_set::DecompressError error,
                                                      std::source_location location) {
  return wrap_verification_failure(std::move(error), kDecompressionFailureContext, location);
}

error_set::DataStoreError payload_load_failure_error(error_set::SharedError error, std::source_location location) {
  return wrap_verification_failure(std::move(error), kPayloadLoadFailureContext, location);
}

ContentDamage::ContentDamage(Address address, std::string store, std::string reason)
    : address_(address), store_(std::move(store)), reason_(std::move(reason)) {}

// The reason lands in mid-sentence after "is damaged: ", so it has to read as a clause, such as
// "its 5 bytes hash to ...".
std::string ContentDamage::display() const {
  return "Stored content " + address_text(address_) + " in " + store_ + " is damaged: " + reason_ +
         ". Verify the store with healing (verify_store with heal) to drop the damaged entries; the content is "
         "then fetched again from the remote or has to be stored again";
}

error_set::DebugValue ContentDamage::debug_value() const { return error_set::DebugValue::quoted(display()); }

// Gives nullptr for a null error or a chain without damage. The result points into the chain, so
// it must not be used once the error is gone.
const ContentDamage* find_content_damage(const error_set::DynError* error) {
  // Sources form a short chain; the bound only guards against a cycle.
  for (int depth = 0; error != nullptr && depth < 64; ++depth, error = error->source()) {
    if (const auto* damage = dynamic_cast<const ContentDamage*>(error)) return damage;
    // A wrapped StorageError is searched by a nested call with its own depth count; if that finds
    // nothing, the walk goes on along the outer chain.
    if (const auto* wrapped = dynamic_cast<const ErrorSetSource<error_set::StorageError>*>(error)) {
      if (const auto* inner = find_content_damage(wrapped->error())) return inner;
    }
  }
  return nullptr;
}

namespace {

template <class Set>
std::expected<void, Set> check_address(const Address& address, std::span<const std::uint8_t> content,
                                       const std::string& store, std::source_location location) {
  // Only the hash is looked at, not the tail. A zero hash with empty content passes without
  // hashing; a zero hash with bytes, or empty content under another hash, still goes through the
  // comparison.
  const bool zero = address.hash == Hash32{};
  if (zero && content.empty()) return {};
  const Hash32 got = content_hash(content);
  if (got == address.hash) return {};
  return std::unexpected(content_damage_error<Set>(
      address, store, "its " + std::to_string(content.size()) + " bytes hash to " + hex_text(got), location));
}

}  // namespace

std::expected<void, error_set::StorageError> check_content_address(const Address& address,
                                                                   std::span<const std::uint8_t> content,
                                                                   const std::string& store,
                                                                   std::source_location location) {
  return check_address<error_set::StorageError>(address, content, store, location);
}

std::expected<void, error_set::DataStoreError> check_stored_content_address(const Address& address,
                                                                           std::span<const std::uint8_t> content,
                                                                           const std::string& store,
                                                                           std::source_location location) {
  return check_address<error_set::DataStoreError>(address, content, store, location);
}

}  // namespace vossel::storage
