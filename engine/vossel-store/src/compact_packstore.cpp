#include "vossel/store/compact_packstore.hpp"

#include <algorithm>
#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/io/io_error.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

namespace {

constexpr const char* kPackLogTarget = "vossel_storage::packstore";

storage::StoreError failure(std::string message, std::source_location loc = std::source_location::current()) {
  return storage::StoreError::internal(std::move(message), loc);
}

storage::StoreError lock_cancelled() { return failure("packstore lock wait cancelled"); }

struct ListLocks {
  storage::AsyncRwLock::Guard packfiles;
  storage::AsyncRwLock::Guard writable;
};

asio::awaitable<pack::PackResult<ListLocks>> lock_lists(pack::Packstore& packstore) {
  auto packfiles = co_await packstore.packfiles_lock.lock();
  if (!packfiles) co_return std::unexpected(lock_cancelled());
  auto writable = co_await packstore.writable_lock.lock();
  if (!writable) co_return std::unexpected(lock_cancelled());
  co_return ListLocks{std::move(*packfiles), std::move(*writable)};
}

asio::awaitable<pack::PackResult<std::uint64_t>> packfile_length(const std::shared_ptr<pack::Packfile>& packfile) {
  auto guard = co_await packfile->data_lock.lock_shared();
  if (!guard) co_return std::unexpected(lock_cancelled());
  co_return packfile->data.length;
}

}  // namespace

asio::awaitable<pack::PackResult<std::uint64_t>> measure_packstore_size(std::shared_ptr<pack::Packstore> packstore) {
  auto view = co_await pack::packfile_read_guard(packstore);
  if (!view) co_return std::unexpected(std::move(view.error()));
  std::uint64_t total = 0;
  for (const auto& packfile : view->packfiles()) {
    auto length = co_await packfile_length(packfile);
    if (!length) co_return std::unexpected(std::move(length.error()));
    total += *length;
  }
  co_return total;
}

asio::awaitable<pack::PackResult<std::vector<std::uint64_t>>> read_packfile_sizes(
    std::shared_ptr<pack::Packstore> packstore) {
  if (!packstore->dir) co_return std::unexpected(failure("Packfile sizes need a packstore on disk"));
  auto view = co_await pack::packfile_read_guard(packstore);
  if (!view) co_return std::unexpected(std::move(view.error()));
  std::vector<std::uint64_t> sizes;
  sizes.reserve(view->packfiles().size());
  for (const auto& packfile : view->packfiles()) {
    auto length = co_await packfile_length(packfile);
    if (!length) co_return std::unexpected(std::move(length.error()));
    sizes.push_back(*length);
  }
  co_return sizes;
}

void withdraw_writable_packfiles(std::vector<std::uint32_t>& writable, const std::vector<std::uint32_t>& ids) {
  std::erase_if(writable, [&](std::uint32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
}

void insert_writable_packfile(std::vector<std::uint32_t>& writable, std::uint32_t id) {
  if (std::find(writable.begin(), writable.end(), id) != writable.end()) return;
  // The list is kept in the order packfiles became writable, which is not
  // always ascending; the first larger id is where this one belongs.
  auto at = std::find_if(writable.begin(), writable.end(), [id](std::uint32_t other) { return other > id; });
  writable.insert(at, id);
}

asio::awaitable<pack::PackResult<std::vector<std::uint64_t>>> stop_candidate_writes(
    std::shared_ptr<pack::Packstore> packstore, std::vector<std::uint32_t> candidates) {
  if (!packstore->dir) co_return std::unexpected(failure("Stopping writes needs a packstore on disk"));
  // Loaded first: the lists below must not be the empty lists of an unloaded packstore.
  {
    auto view = co_await pack::packfile_read_guard(packstore);
    if (!view) co_return std::unexpected(std::move(view.error()));
  }
  auto locks = co_await lock_lists(*packstore);
  if (!locks) co_return std::unexpected(std::move(locks.error()));
  std::vector<std::uint64_t> sizes;
  sizes.reserve(candidates.size());
  for (std::uint32_t id : candidates) {
    if (id == 0 || id > packstore->packfiles.size()) co_return std::unexpected(failure("Invalid packfile"));
    // Appends hold the packfile-list lock in read mode until their bytes are
    // written, so under the write lock every length is final.
    sizes.push_back(packstore->packfiles[id - 1]->data.length);
  }
  const auto before = packstore->writable;
  const auto known = packstore->packfiles.size();
  withdraw_writable_packfiles(packstore->writable, candidates);
  auto refilled = co_await pack::ensure_writable_packfiles(packstore);
  if (!refilled) {
    // Nothing is compacted then, and nothing else gives the candidates back:
    // left out, they would take no appends until a later pass got to them.
    std::vector<std::uint32_t> opened;
    for (std::uint32_t id : packstore->writable)
      if (id > known) opened.push_back(id);
    packstore->writable = before;
    packstore->writable.insert(packstore->writable.end(), opened.begin(), opened.end());
    co_return std::unexpected(std::move(refilled.error()));
  }
  co_return sizes;
}

asio::awaitable<void> discard_trailing_packfiles(std::shared_ptr<pack::Packstore> packstore) {
  bool changed = false;
  while (packstore->packfiles.size() > kMinimumPackfiles && packstore->packfiles.back()->data.length == 0) {
    const auto id = static_cast<std::uint32_t>(packstore->packfiles.size());
    std::erase(packstore->writable, id);
    packstore->packfiles.pop_back();
    changed = true;
    if (packstore->dir) {
      const auto path = *packstore->dir / std::to_string(id);
      VOSSEL_LOG(base::kLogInfo, kPackLogTarget, "Discard compacted and truncated packfile " + path.string());
      const auto driver = io::default_io_driver();
      auto removed = co_await io::io_driver_remove_file(driver, path);
      (void)removed;
    }
  }
  if (changed) pack::publish_packfiles(*packstore);
}

asio::awaitable<void> readmit_packfiles(std::shared_ptr<pack::Packstore> packstore, std::vector<std::uint32_t> ids) {
  auto locks = co_await lock_lists(*packstore);
  if (!locks) co_return;
  for (std::uint32_t id : ids) {
    if (id == 0 || id > packstore->packfiles.size()) continue;
    const auto& packfile = packstore->packfiles[id - 1];
    // A sealed packfile is not recorded in bucket headers, so appending to it
    // would leave new bytes without the crash check; it stays out.
    if (packfile->data.length >= packstore->seal_threshold || packfile->sync_failed.load() ||
        packfile->sealed.load())
      continue;
    insert_writable_packfile(packstore->writable, id);
  }
  co_await discard_trailing_packfiles(packstore);
  auto refilled = co_await pack::ensure_writable_packfiles(packstore);
  (void)refilled;
}

asio::awaitable<pack::PackResult<void>> truncate_compacted_packfile(std::shared_ptr<pack::Packstore> packstore,
                                                                    std::uint32_t id) {
  if (!packstore->dir) co_return std::unexpected(failure("Truncating a packfile needs a packstore on disk"));
  if (id == 0) co_return std::unexpected(failure("Invalid packfile"));
  auto locks = co_await lock_lists(*packstore);
  if (!locks) co_return std::unexpected(std::move(locks.error()));
  if (std::find(packstore->writable.begin(), packstore->writable.end(), id) != packstore->writable.end()) {
    VOSSEL_LOG(base::kLogError, kPackLogTarget, "Tried truncating a writeable packfile " + std::to_string(id));
    co_return std::unexpected(failure("Cannot truncate a writeable packfile"));
  }
  if (id > packstore->packfiles.size()) co_return std::unexpected(failure("Invalid packfile"));
  auto packfile = packstore->packfiles[id - 1];
  if (!packfile->file) co_return std::unexpected(failure("Truncating a packfile needs a packstore on disk"));
  {
    auto data = co_await packfile->data_lock.lock();
    if (!data) co_return std::unexpected(lock_cancelled());
    auto cut = co_await packfile->file->set_len(0);
    if (!cut)
      co_return std::unexpected(
          storage::StoreError(io::io_error_into_traced(cut.error(), "Failed truncating packstore file")));
    auto synced = co_await packfile->file->sync();
    packfile->data.length = 0;
    packfile->published_length.store(0);
    packfile->needs_sync.store(false);
    // Left at the old length, appends into the emptied file would start no
    // writeback until they passed it, and the next sync would carry it all.
    packfile->writeback_from.store(0);
    // An empty file that synced holds nothing an earlier failed sync may
    // have lost, so it is trusted again.
    packfile->sync_failed.store(!synced);
    if (!synced) {
      co_return std::unexpected(
          storage::StoreError(io::io_error_into_traced(synced.error(), "Failed syncing truncated packstore file")));
    }
  }
  co_await discard_trailing_packfiles(packstore);
  if (id <= packstore->packfiles.size()) {
    VOSSEL_LOG(base::kLogInfo, kPackLogTarget, "Truncated compacted packfile " + std::to_string(id) + " to zero");
    // Empty and durable: it may take payloads again, recorded in bucket headers like any unsealed packfile.
    packfile->sealed.store(false);
    insert_writable_packfile(packstore->writable, id);
  }
  auto refilled = co_await pack::ensure_writable_packfiles(packstore);
  (void)refilled;
  co_return pack::PackResult<void>();
}

}  // namespace vossel::store
