#include "vossel/store/group_packstores.hpp"

#include "vossel/pack/packfile_sync.hpp"
#include "vossel/pack/packstore_load.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

std::expected<std::vector<index::PackfileLength>, storage::StoreError> GroupPackstore::open_lengths() const {
  const auto states = pack::packfile_states_now(*packstore_);
  if (states.empty()) return std::unexpected(storage::StoreError::internal("packstore not loaded"));
  std::vector<index::PackfileLength> out;
  out.reserve(states.size());
  for (const auto& s : states) out.push_back({s.id, s.open_length, s.sealed});
  return out;
}

std::vector<index::PackfileLength> GroupPackstore::current_lengths() const {
  const auto states = pack::packfile_states_now(*packstore_);
  std::vector<index::PackfileLength> out;
  out.reserve(states.size());
  for (const auto& s : states) out.push_back({s.id, s.length, s.sealed});
  return out;
}

asio::awaitable<std::expected<void, storage::StoreError>> GroupPackstore::sync_packfiles() {
  // An unloaded packstore holds nothing appended by this process.
  if (pack::packfile_states_now(*packstore_).empty()) co_return std::expected<void, storage::StoreError>();
  auto packstore = packstore_;
  auto synced = co_await pack::sync_packfiles(std::move(packstore));
  co_return synced;
}

asio::awaitable<std::expected<void, storage::StoreError>> load_group_packstore(
    std::shared_ptr<pack::Packstore> packstore) {
  if (!pack::packfile_states_now(*packstore).empty()) co_return std::expected<void, storage::StoreError>();
  auto loaded = co_await pack::load_packstore(std::move(packstore));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()).context("Failed to deserialize storage bucket"));
  co_return std::expected<void, storage::StoreError>();
}

}  // namespace vossel::store
