#pragma once
// The staged anchor: the address of the working copy's staged state, kept by
// the repository in its mutable store under the record "anchor-staged" of
// the instance (key: BLAKE3 of "kvt", "anchor-staged" and the instance id in
// 32 lowercase hex digits; partition: the repository id; key class 0).
// 32 zero bytes mean that no separate staged state exists.
//
// `StagedAnchorStore` is what the state code needs of it; the instance code
// owns the anchors (and the older anchor files it falls back to when the key
// is absent) and may hand in its own. `MutableStagedAnchorStore` reads and
// writes the key alone. Implementations are safe to call from several tasks.

#include <asio/awaitable.hpp>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "vossel/mutable_store/mutable_storage.hpp"
#include "vossel/state/state_errors.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::state {

inline constexpr const char* kStagedAnchorRecord = "anchor-staged";

using InstanceId = std::array<std::uint8_t, 16>;

class StagedAnchorStore {
 public:
  virtual ~StagedAnchorStore() = default;
  // The staged state's address; nothing when none is stored.
  virtual asio::awaitable<StateResult<std::optional<Hash32>>> load() = 0;
  // Writes `address` as the staged anchor (all zero: none).
  virtual asio::awaitable<StateResult<void>> store(const Hash32& address) = 0;
};

// Stores 32 zero bytes: no separate staged state. Errors of the store pass.
asio::awaitable<StateResult<void>> store_empty_staged_anchor(StagedAnchorStore& anchors);

// The mutable-store key of the record `name` for `id`: BLAKE3 of "kvt", the
// name and the id in lowercase hex. Every per-instance and per-repository
// record key of the mutable store is derived here.
std::array<std::uint8_t, 32> instance_record_key(std::string_view name, const InstanceId& id);

class MutableStagedAnchorStore final : public StagedAnchorStore {
 public:
  MutableStagedAnchorStore(std::shared_ptr<mutable_store::MutableStorage> store, RepositoryId repository,
                           InstanceId instance);

  // An absent key and an all-zero value give nothing; other store errors pass.
  asio::awaitable<StateResult<std::optional<Hash32>>> load() override;
  // A store error gets the context "failed to store staged anchor".
  asio::awaitable<StateResult<void>> store(const Hash32& address) override;

 private:
  std::shared_ptr<mutable_store::MutableStorage> store_;
  RepositoryId repository_;
  std::array<std::uint8_t, 32> key_;
};

}  // namespace vossel::state
