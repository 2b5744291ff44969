#pragma once
// A group's packstore as the index sees it: the lengths bucket loads check
// entries against, the lengths bucket writes record, and the sync a commit
// runs before it writes buckets that point into the packfiles.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <vector>

#include "vossel/index/group.hpp"
#include "vossel/pack/packstore.hpp"

namespace vossel::store {

// Thread-safe: reads only the packstore's published state and awaits its own locks.
class GroupPackstore final : public index::GroupPackfiles {
 public:
  explicit GroupPackstore(std::shared_ptr<pack::Packstore> packstore) : packstore_(std::move(packstore)) {}

  // Fails while the packstore is not loaded: checking entries against an
  // empty list would clear the location of every entry of a healthy bucket.
  // Callers load the packstore first (load_group_packstore).
  std::expected<std::vector<index::PackfileLength>, storage::StoreError> open_lengths() const override;
  // Current lengths of the loaded packfiles; empty while not loaded, which
  // makes a bucket write record no packfile (nothing was appended).
  std::vector<index::PackfileLength> current_lengths() const override;
  asio::awaitable<std::expected<void, storage::StoreError>> sync_packfiles() override;

 private:
  std::shared_ptr<pack::Packstore> packstore_;
};

// Loads the packstore when its list is still empty; a failure carries
// "Failed to deserialize storage bucket".
asio::awaitable<std::expected<void, storage::StoreError>> load_group_packstore(
    std::shared_ptr<pack::Packstore> packstore);

}  // namespace vossel::store
