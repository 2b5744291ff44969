#include "vossel/pack/packstore_load.hpp"

#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pack_errors.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/base/syscall_task.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/io/directory_listing.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/storage/maintenance_trigger.hpp"
#include "vossel/storage/store_file_helpers.hpp"

namespace vossel::pack {

namespace {

using detail::io_failure;
using detail::lock_wait_cancelled;

// A path in a message, which reaches the application as text.
std::string shown(const std::filesystem::path& path) { return error_set::decode_utf8_lossy(path.native()); }

// Both write locks, in the packstore's lock order.
struct ListWriteLocks {
  storage::AsyncRwLock::Guard packfiles;
  storage::AsyncRwLock::Guard writable;
};

asio::awaitable<PackResult<ListWriteLocks>> lock_lists_for_writing(Packstore& packstore) {
  auto packfiles = co_await packstore.packfiles_lock.lock();
  if (!packfiles) co_return std::unexpected(lock_wait_cancelled());
  auto writable = co_await packstore.writable_lock.lock();
  if (!writable) co_return std::unexpected(lock_wait_cancelled());
  co_return ListWriteLocks{std::move(*packfiles), std::move(*writable)};
}

// The folder as load_folder takes it, read in one I/O-pool job: whether it
// exists, the largest id among regular files whose names are packfile
// numbers (0 when there is none), and packfiles 1 to that id opened (made
// when missing) with their sizes. A store opens a group's packstore at the
// group's first use, and a trip to the pool for each of these few calls cost
// several times what the calls do. Failures carry the messages the steps had
// one by one, and stop the scan where the steps stopped.
struct FolderScan {
  bool missing = false;
  std::vector<std::pair<io::IoFile, std::uint64_t>> packfiles;  // ids 1.., each with its size
};

PackResult<FolderScan> scan_folder_now(const io::IoDriver& driver, const std::filesystem::path& dir) {
  const auto read_error = [&](const io::IoError& error) {
    return io_failure(error, "Failed to read packstore directory " + shown(dir));
  };
  FolderScan scan;
  auto status = driver->file_stat(dir.native());
  if (!status) {
    if (!status.error().is_not_found()) return std::unexpected(read_error(status.error()));
    scan.missing = true;
    return scan;
  }
  io::DirectoryListing listing;
  const io::ListedNameFilter numbered = [](std::string_view name) { return parse_packfile_name(name).has_value(); };
  if (auto listed = io::list_directory_into(dir.native(), listing, numbered, io::ListedStatus::TypeOnly); !listed)
    return std::unexpected(read_error(listed.error()));
  std::uint32_t max_id = 0;
  for (const auto& entry : listing.entries) {
    const std::string_view name = listing.name(entry);
    const auto id = parse_packfile_name(name);
    // By path, following links, as the id counts what the name leads to.
    const std::filesystem::path path = dir / std::string(name);
    auto metadata = driver->metadata(path.native());
    if (!metadata) return std::unexpected(io_failure(metadata.error(), "Failed reading packstore file " + shown(path)));
    if (metadata->is_file() && *id > max_id) max_id = *id;
  }
  io::FileOpenOptions options;
  options.read = true;
  options.write = true;
  options.create = true;
  for (std::uint64_t id = 1; id <= max_id; ++id) {
    const std::filesystem::path path = dir / std::to_string(id);
    auto fd = driver->open(path.native(), options);
    if (!fd) return std::unexpected(io_failure(fd.error(), "Failed opening packstore file " + shown(path)));
    auto metadata = driver->fd_metadata((*fd)->get());
    // The file closes with its last reference when sizing fails.
    if (!metadata)
      return std::unexpected(io_failure(metadata.error(), "Failed reading packstore file size " + shown(path)));
    scan.packfiles.emplace_back(io::IoFile(std::move(*fd), driver), metadata->size);
  }
  return scan;
}

asio::awaitable<PackResult<FolderScan>> scan_folder(std::filesystem::path dir) {
  const io::IoDriver driver = io::default_io_driver();
  std::move_only_function<PackResult<FolderScan>()> job = [driver, dir] { return scan_folder_now(driver, dir); };
  auto scanned = co_await base::run_syscall<PackResult<FolderScan>>(*base::io_pool(), std::move(job));
  if (!scanned)
    co_return std::unexpected(io_failure(io::IoError::fixed(io::IoErrorKind::Cancelled,
                                                            "the caller stopped waiting for the operation"),
                                         "Failed to read packstore directory " + shown(dir)));
  co_return std::move(*scanned);
}

// Takes the pending marks and applies those that name a loaded packfile: the
// bytes they cover may not be durable yet, so the packfile must be synced and
// must not count as sealed.
void apply_pending_marks(Packstore& packstore) {
  std::vector<PackLength> marks;
  {
    std::lock_guard lock(packstore.marks_lock);
    marks.swap(packstore.pending_marks);
  }
  for (const PackLength& mark : marks) {
    if (mark.id == 0 || mark.id > packstore.packfiles.size()) continue;
    Packfile& packfile = *packstore.packfiles[mark.id - 1];
    packfile.needs_sync.store(true);
    packfile.sealed.store(false);
  }
}

// Reports the loaded size to the store's maintenance record.
void report_packstore_growth(Packstore& packstore, std::uint64_t total) {
  if (packstore.growth_trigger && total != 0) storage::note_written_bytes(packstore.growth_trigger, total);
}

// Loads the folder into the lists; the caller holds both write locks.
asio::awaitable<PackResult<void>> load_folder(std::shared_ptr<Packstore> packstore) {
  const std::filesystem::path dir = *packstore->dir;
  const io::IoDriver driver = io::default_io_driver();
  auto scan = co_await scan_folder(dir);
  if (!scan) co_return std::unexpected(std::move(scan).error());
  if (scan->missing) {
    auto created = co_await io::io_driver_create_dir_all(driver, dir);
    if (!created) co_return std::unexpected(io_failure(created.error(), "Failed to create packstore directory " + shown(dir)));
    // Scanned again: another process may have filled it since.
    scan = co_await scan_folder(dir);
    if (!scan) co_return std::unexpected(std::move(scan).error());
    if (scan->missing)
      co_return std::unexpected(io_failure(io::IoError::from_errno(ENOENT), "Failed to read packstore directory " + shown(dir)));
  }

  std::vector<std::shared_ptr<Packfile>> packfiles;
  std::vector<std::uint32_t> writable;
  std::uint64_t total = 0;
  std::uint32_t id = 0;
  for (auto& [file, size] : scan->packfiles) {
    auto packfile = Packfile::for_file(std::move(file), ++id, size, packstore->seal_threshold);
    const std::uint64_t length = packfile->data.length;
    total += length;
    if (length < packstore->seal_threshold) writable.push_back(packfile->id);
    packfiles.push_back(std::move(packfile));
  }
  packstore->packfiles = std::move(packfiles);
  publish_packfiles(*packstore);
  packstore->writable = std::move(writable);
  apply_pending_marks(*packstore);
  packstore->total_size.store(total);
  report_packstore_growth(*packstore, total);
  co_return PackResult<void>();
}

}  // namespace

std::optional<std::uint32_t> parse_packfile_name(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

asio::awaitable<PackResult<std::shared_ptr<Packfile>>> open_packfile(std::filesystem::path dir, std::uint32_t id,
                                                                     std::uint64_t seal_threshold) {
  const std::filesystem::path path = dir / std::to_string(id);
  const io::IoDriver driver = io::default_io_driver();
  io::FileOpenOptions options;
  options.read = true;
  options.write = true;
  options.create = true;
  auto file = co_await io::io_driver_open(driver, path, options);
  if (!file) co_return std::unexpected(io_failure(file.error(), "Failed opening packstore file " + shown(path)));
  auto metadata = co_await file->metadata();
  // The file closes with its last reference when sizing fails.
  if (!metadata) co_return std::unexpected(io_failure(metadata.error(), "Failed reading packstore file size " + shown(path)));
  co_return Packfile::for_file(std::move(*file), id, metadata->size, seal_threshold);
}

asio::awaitable<PackResult<void>> ensure_writable_packfiles(std::shared_ptr<Packstore> packstore) {
  while (packstore->writable.size() < packstore->writable_target) {
    if (packstore->packfiles.size() >= 0xFFFFFFFFULL) co_return std::unexpected(detail::plain_failure("packfile ids exhausted"));
    const auto id = static_cast<std::uint32_t>(packstore->packfiles.size() + 1);
    std::shared_ptr<Packfile> packfile;
    if (packstore->dir) {
      auto opened = co_await open_packfile(*packstore->dir, id, packstore->seal_threshold);
      if (!opened) co_return std::unexpected(std::move(opened).error());
      packfile = std::move(*opened);
    } else {
      packfile = Packfile::in_memory(id);
    }
    // A file left at or past the threshold by an earlier run stays as a sealed
    // packfile; the next id takes over.
    const bool takes_payloads = packfile->data.length < packstore->seal_threshold;
    packstore->packfiles.push_back(std::move(packfile));
    publish_packfiles(*packstore);
    if (takes_payloads) packstore->writable.push_back(id);
  }
  co_return PackResult<void>();
}

asio::awaitable<PackResult<void>> load_packstore(std::shared_ptr<Packstore> packstore) {
  auto locks = co_await lock_lists_for_writing(*packstore);
  if (!locks) co_return std::unexpected(std::move(locks).error());
  if (packstore->packfiles.empty() && packstore->dir) {
    auto loaded = co_await load_folder(packstore);
    if (!loaded) co_return std::move(loaded);
  }
  co_return co_await ensure_writable_packfiles(packstore);
}

asio::awaitable<PackResult<PackfilesView>> packfile_read_guard(std::shared_ptr<Packstore> packstore) {
  for (;;) {
    auto guard = co_await packstore->packfiles_lock.lock_shared();
    if (!guard) co_return std::unexpected(lock_wait_cancelled());
    if (!packstore->packfiles.empty()) co_return PackfilesView{std::move(*guard), packstore};
    guard->release();
    auto loaded = co_await load_packstore(packstore);
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
  }
}

asio::awaitable<PackResult<void>> reset_packstore(std::shared_ptr<Packstore> packstore) {
  auto locks = co_await lock_lists_for_writing(*packstore);
  if (!locks) co_return std::unexpected(std::move(locks).error());
  packstore->packfiles.clear();
  publish_packfiles(*packstore);
  packstore->writable.clear();
  packstore->total_size.store(0);
  {
    std::lock_guard lock(packstore->marks_lock);
    packstore->pending_marks.clear();
  }
  co_return PackResult<void>();
}

}  // namespace vossel::pack
