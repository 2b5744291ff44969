/*
 * Remembers, per instance, the address of the staged state as one 32-byte record in a mutable
 * store. The record's key is a BLAKE3 hash over a prefix, the record name and the instance id. An
 * all-zero address means that nothing is staged, so emptying the anchor is an ordinary store, and
 * load reports a zero record and an absent one alike as nullopt.
 */
#include "vossel/state/staged_anchor.hpp"

#include <blake3.h>

#include <algorithm>

#include "vossel/state/node.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

constexpr std::string_view kRecordPrefix = "kvt";
constexpr std::uint32_t kUntypedKeyClass = 0;

bool all_zero(const Hash32& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

asio::awaitable<StateResult<void>> store_empty_staged_anchor(StagedAnchorStore& anchors) {
  co_return co_await anchors.store(Hash32{});
}

// The parts are hashed back to back with no separator, the id as lowercase hex text and not as raw
// bytes. Changing the order, the prefix or the letter case gives another key, and records already
// stored would no longer be found.
std::array<std::uint8_t, 32> instance_record_key(std::string_view name, const InstanceId& id) {
  const std::string hex = hex_lower(id);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, kRecordPrefix.data(), kRecordPrefix.size());
  blake3_hasher_update(&hasher, name.data(), name.size());
  blake3_hasher_update(&hasher, hex.data(), hex.size());
  std::array<std::uint8_t, 32> key{};
  blake3_hasher_finalize(&hasher, key.data(), key.size());
  return key;
}

MutableStagedAnchorStore::MutableStagedAnchorStore(std::shared_ptr<mutable_store::MutableStorage> store,
                                                   RepositoryId repository, InstanceId instance)
    : store_(std::move(store)), repository_(repository), key_(instance_record_key(kStagedAnchorRecord, instance)) {}

asio::awaitable<StateResult<std::optional<Hash32>>> MutableStagedAnchorStore::load() {
  auto value = co_await store_->get(repository_, key_, kUntypedKeyClass);
  if (!value) {
    // Only an absent record counts as nothing staged; any other failure is returned, so a store
    // that cannot be read is not mistaken for an empty anchor.
    if (value.error().is<error_set::AddressNotFound>()) co_return std::optional<Hash32>{};
    co_return std::unexpected(StateErrorSet(std::move(value).error()));
  }
  Hash32 address{};
  std::copy(value->begin(), value->end(), address.begin());
  if (all_zero(address)) co_return std::optional<Hash32>{};
  co_return std::optional<Hash32>(address);
}

// Replaces the record under the same key and class that load reads; the two must stay in step.
asio::awaitable<StateResult<void>> MutableStagedAnchorStore::store(const Hash32& address) {
  mutable_store::Value32 value{};
  std::copy(address.begin(), address.end(), value.begin());
  auto stored = co_await store_->store(repository_, key_, value, kUntypedKeyClass);
  if (!stored) co_return std::unexpected(StateErrorSet(std::move(stored).error()).context("failed to store staged anchor"));
  co_return StateResult<void>{};
}

}  // namespace vossel::state
