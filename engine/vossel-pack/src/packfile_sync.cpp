#include "vossel/pack/packfile_sync.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "join_all.hpp"
#include "pack_errors.hpp"

namespace vossel::pack {

namespace {

using detail::lock_wait_cancelled;

asio::awaitable<void> sync_into(std::shared_ptr<Packfile> packfile, std::optional<storage::StoreError>& outcome) {
  auto synced = co_await sync_packfile(std::move(packfile));
  if (!synced) outcome.emplace(std::move(synced).error());
}

// Runs detached: holds its own packstore reference, so it may outlive the
// append or sync that withdrew the packfile.
asio::awaitable<void> seal_packfile(std::shared_ptr<Packstore> packstore, std::uint32_t id,
                                    std::shared_ptr<Packfile> withdrawn) {
  std::shared_ptr<Packfile> packfile;
  {
    auto guard = co_await packstore->packfiles_lock.lock_shared();
    if (!guard || id == 0 || id > packstore->packfiles.size()) co_return;
    packfile = packstore->packfiles[id - 1];
  }
  // A reload in between built a new record under the same id, writable again;
  // sealed, its appends would go unrecorded in bucket headers.
  if (packfile != withdrawn) co_return;
  // A failed sync leaves it unsealed but withdrawn; its sync_failed flag makes
  // every later sync of it fail.
  if (co_await sync_packfile(packfile)) packfile->sealed.store(true);
}

}  // namespace

asio::awaitable<PackResult<void>> sync_packfile(std::shared_ptr<Packfile> packfile) {
  auto guard = co_await packfile->sync_lock.lock();
  if (!guard) co_return std::unexpected(lock_wait_cancelled());
  if (packfile->sync_failed.load())
    co_return std::unexpected(detail::plain_failure("Packstore file failed an earlier sync"));
  if (!packfile->needs_sync.exchange(false) || !packfile->file) co_return PackResult<void>();
  auto synced = co_await packfile->file->sync();
  if (!synced) {
    packfile->needs_sync.store(true);
    packfile->sync_failed.store(true);
    co_return std::unexpected(detail::io_failure(synced.error(), "Failed syncing packstore file"));
  }
  co_return PackResult<void>();
}

asio::awaitable<PackResult<void>> sync_packfiles(std::shared_ptr<Packstore> packstore) {
  bool has_marks = false;
  {
    std::lock_guard lock(packstore->marks_lock);
    has_marks = !packstore->pending_marks.empty();
  }
  if (has_marks) {
    auto loaded = co_await load_packstore(packstore);
    if (!loaded) co_return std::unexpected(std::move(loaded).error().context("Failed syncing packfiles"));
  }

  std::vector<std::shared_ptr<Packfile>> packfiles;
  std::vector<std::optional<storage::StoreError>> outcomes;
  {
    auto guard = co_await packstore->packfiles_lock.lock_shared();
    if (!guard) co_return std::unexpected(lock_wait_cancelled());
    packfiles = packstore->packfiles;
    outcomes.resize(packfiles.size());
    std::vector<asio::awaitable<void>> tasks;
    tasks.reserve(packfiles.size());
    for (std::size_t i = 0; i < packfiles.size(); ++i) tasks.push_back(sync_into(packfiles[i], outcomes[i]));
    co_await detail::join_all(std::move(tasks));
  }

  std::vector<std::uint32_t> failed_ids;
  std::optional<storage::StoreError> first_error;
  for (std::size_t i = 0; i < packfiles.size(); ++i) {
    if (!outcomes[i]) continue;
    failed_ids.push_back(packfiles[i]->id);
    if (!first_error) first_error.emplace(std::move(*outcomes[i]));
  }
  if (!first_error) co_return PackResult<void>();
  co_await stop_writes_for_ids(packstore, std::move(failed_ids));
  co_return std::unexpected(std::move(*first_error).context("Failed syncing packfiles"));
}

asio::awaitable<void> stop_packfile_writes(std::shared_ptr<Packstore> packstore, std::uint32_t id) {
  std::shared_ptr<Packfile> withdrawn;
  {
    auto packfiles_guard = co_await packstore->packfiles_lock.lock();
    if (!packfiles_guard) co_return;
    auto writable_guard = co_await packstore->writable_lock.lock();
    if (!writable_guard) co_return;
    auto& writable = packstore->writable;
    if (auto it = std::find(writable.begin(), writable.end(), id); it != writable.end()) {
      writable.erase(it);
      if (id != 0 && id <= packstore->packfiles.size()) withdrawn = packstore->packfiles[id - 1];
    }
    // A failure here is met again, and reported, by the next append. A list
    // a reset emptied meanwhile is left for the next use to load: packfiles
    // added to it would hide the folder's others.
    if (!packstore->packfiles.empty()) (void)co_await ensure_writable_packfiles(packstore);
  }
  if (withdrawn) {
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    const auto executor = co_await asio::this_coro::executor;
    auto sealing = seal_packfile(packstore, id, std::move(withdrawn));
    asio::co_spawn(executor, std::move(sealing), asio::detached);
  }
}

asio::awaitable<void> stop_writes_for_ids(std::shared_ptr<Packstore> packstore, std::vector<std::uint32_t> ids) {
  for (std::uint32_t id : ids) co_await stop_packfile_writes(packstore, id);
}

}  // namespace vossel::pack
