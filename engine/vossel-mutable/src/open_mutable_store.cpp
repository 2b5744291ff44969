/*
 * Opens a mutable store, either purely in memory or from a folder that other processes may share.
 * The folder route claims the store lock, probes the index folder and the version file, stamps a
 * version where none of the later ones was read, and only then builds the store. What the probe
 * found decides how the groups start: with levels read up front, unloaded until first use, or
 * loaded and empty. The claim taken at the start stays held through all these steps and goes to
 * the caller together with the store.
 */
#include <cstdlib>
#include <string>

#include "vossel/base/byte_codec.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/base/syscall_task.hpp"
#include "vossel/index/index_error.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/mutable_store/group_commit.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/storage/store_file_helpers.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::mutable_store {

namespace fs = std::filesystem;
using storage::StoreError;

namespace {

constexpr std::string_view kOpenStoreTarget = "vossel_storage::local::mutable_store";

// Rounds a wanted count up to the first listed count that is at least as large, so a wanted 0
// gives the first entry of the list. A count above every listed one falls back to 256 instead of
// failing.
std::uint64_t valid_bucket_count(std::uint64_t wanted) {
  for (auto c : index::kBucketCounts)
    if (c >= wanted) return c;
  return 256;
}

struct IndexAndVersion {
  bool had_index = false;
  io::IoResult<io::SharedBytes> version;
};

// Whether the index folder exists (a failed look counts as absent) and the
// version file's bytes, in one trip to the I/O pool.
asio::awaitable<IndexAndVersion> probe_index_and_version(fs::path index_dir, fs::path version_path) {
  // The job owns its two paths by move, so it refers to nothing in this coroutine's frame and can
  // still run after the caller has stopped waiting.
  std::move_only_function<IndexAndVersion()> job = [index_dir = std::move(index_dir),
                                                     version_path = std::move(version_path)] {
    const auto driver = io::default_io_driver();
    IndexAndVersion out;
    out.had_index = driver->file_stat(index_dir.native()).has_value();
    auto bytes = driver->read_whole_file(version_path.native());
    if (bytes)
      out.version = std::make_shared<const io::Bytes>(std::move(*bytes));
    else
      out.version = std::unexpected(bytes.error());
    return out;
  };
  auto done = co_await base::run_syscall<IndexAndVersion>(*base::io_pool(), std::move(job));
  if (done) co_return std::move(*done);
  // The cancelled result carries an error in the version field, so the opener returns a failure
  // instead of taking the store for one without a version file.
  IndexAndVersion cancelled;
  cancelled.version = std::unexpected(io::IoError::fixed(io::IoErrorKind::Cancelled, "the caller stopped waiting for the operation"));
  co_return cancelled;
}

}  // namespace

bool store_retain_setting() {
  // The variable is read once, on the first call, and later changes to the environment have no
  // effect. Case is ignored: "TRUE" and "1" turn retaining on, while "yes" and "0" leave it off.
  static const bool retain = [] {
    const char* value = std::getenv("VOSSEL_STORE_RETAIN");
    if (value == nullptr) return false;
    std::string text(value);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text == "1" || text == "true";
  }();
  return retain;
}

asio::awaitable<std::expected<OpenedMutableStore, StoreError>> open_local_mutable_store(MutableStoreOptions options) {
  const std::uint64_t default_count = valid_bucket_count(options.default_bucket_count);
  // Without a root there is nothing to lock or read: the store gets no directory and no lock
  // handle, and the caller gets no hold.
  if (!options.root) {
    auto store = std::make_shared<LocalMutableStore>(std::nullopt, nullptr, MutableStoreVersion::LazyFanOut,
                                                     default_count, options);
    co_return OpenedMutableStore{std::move(store), std::nullopt};
  }
  auto driver = io::default_io_driver();
  const fs::path dir = *options.root / "mutable";
  if (!options.folder_known) {
    auto exists = co_await storage::store_path_exists(dir);
    // A failed look is handled like a missing folder, so creation is tried in both cases.
    if (!exists || !*exists) (void)co_await io::io_driver_create_dir_all(driver, dir);  // later steps report failures
  }

  store_lock::StoreLockHandleRef parent;
  if (options.immutable) parent = options.immutable->store_lock();
  auto lock = store_lock::open_store_lock_directory(dir, options.retain, parent);
  if (!lock) co_return std::unexpected(index::io_store_error(lock.error(), "Failed to open the store's lock directory"));

  auto claim = co_await store_lock::claim_store_lock(*lock, false);
  auto claimed = store_lock::store_lock_result_with_context(std::move(claim),
                                                            "Failed to claim the mutable store to read its version");
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  // The store is built from disk below, whatever another process changed.
  auto guard = store_lock::acknowledge_store_reload(std::move(*claimed));

  const fs::path index_dir = dir / "index";
  const fs::path version_path = dir / "version";
  auto probed = co_await probe_index_and_version(index_dir, version_path);
  const bool had_index = probed.had_index;
  MutableStoreVersion version_read = MutableStoreVersion::Initial;
  auto& version_bytes = probed.version;
  // A missing version file is normal and leaves the version at Initial. Any other read error ends
  // the open, since stamping after it could overwrite a version that was merely unreadable.
  if (!version_bytes) {
    if (!version_bytes.error().is_not_found())
      co_return std::unexpected(index::io_store_error(version_bytes.error(), "reading the mutable store's version"));
  } else {
    const auto& bytes = **version_bytes;
    // Only 2 and 3 are taken over. A store stamped 1 therefore reads as Initial and, while its
    // index folder exists, is stamped 1 again on each open.
    if (const auto v = base::load_le<std::uint32_t>(bytes, 0); v == 2u || v == 3u)
      version_read = static_cast<MutableStoreVersion>(*v);
  }
  if (version_read == MutableStoreVersion::Initial)
    VOSSEL_LOG(base::kLogInfo, kOpenStoreTarget,
               "Mutable store NOT at latest version: " + std::string(version_name(version_read)));
  if (version_read == MutableStoreVersion::Initial) {
    // This second claim lives until the end of the block and so covers the write, while the first
    // claim is still held by guard. version_read is not updated after the stamp, because the
    // choice to note untyped items below depends on what was found before it.
    auto write_claim = co_await store_lock::claim_store_lock(*lock, true);
    auto writing = store_lock::store_lock_result_with_context(std::move(write_claim),
                                                              "Failed to claim the mutable store to stamp its version");
    if (!writing) co_return std::unexpected(std::move(writing.error()));
    // A store written before version files existed keeps the initial version.
    const std::uint32_t stamp = had_index ? 1 : 3;
    // Four little-endian bytes, the layout that load_le reads above: a stamp of 3 becomes 3, 0, 0,
    // 0.
    auto bytes = std::make_shared<const io::Bytes>(
        io::Bytes{static_cast<std::uint8_t>(stamp), 0, 0, 0});
    auto written = co_await io::io_driver_write_whole_file(driver, version_path, std::move(bytes), true);
    if (!written) co_return std::unexpected(index::io_store_error(written.error(), "Failed to upgrade mutable store"));
  }

  // Only a store of typed items needs every group's level now: without a
  // marker in any group it keeps its version. Otherwise each group reads its
  // level (and finishes an interrupted commit) on first use.
  const bool typed_items = had_index && version_read == MutableStoreVersion::TypedItems;
  // Stays empty unless the store holds typed items, and this later selects between installing
  // levels and unloading the groups.
  std::optional<GroupLevels> levels;
  if (typed_items) {
    auto read = co_await read_group_levels(dir);
    if (!read) co_return std::unexpected(std::move(read.error()));
    levels = std::move(*read);
  }
  bool any_marker = false;
  if (levels)
    for (const auto& l : levels->levels) any_marker |= l.kind == index::GroupLevel::Kind::Marker;
  // One marker in any group is enough to open the whole store as LazyFanOut with the default count
  // for new groups. A typed store without markers keeps its version and gives new groups 256
  // buckets, whatever default the options ask for.
  MutableStoreVersion version = MutableStoreVersion::LazyFanOut;
  std::uint64_t new_group_count = default_count;
  if (typed_items && !any_marker) {
    version = MutableStoreVersion::TypedItems;
    new_group_count = 256;
  }
  auto store = std::make_shared<LocalMutableStore>(dir, *lock, version, new_group_count, options);
  if (had_index && version_read == MutableStoreVersion::Initial) store->note_untyped_items();
  if (levels) {
    for (std::size_t g = 0; g < kGroupCount; ++g)
      store->install_group_level(store->group(static_cast<std::uint8_t>(g)), levels->levels[g]);
  } else if (had_index) {
    // Groups start out loaded, so with an index on disk they must be unloaded here, or they would
    // pass for empty and their files would not be read.
    store->unload_all_groups();
  }
  // Without an index folder no group has anything on disk: all stay loaded, empty.
  store->register_busy_checks();
  // The claim moves to the caller as the hold. Other processes can get their turn once the caller
  // resets it, as the compare-and-swap child does right after opening.
  co_return OpenedMutableStore{std::move(store), store_lock::mark_store_lock_guard_held(std::move(guard))};
}

// Records on disk that the items are typed, then clears the in-memory flag. The order matters: if
// the write fails, the flag stays set and the store still counts as needing the typing. An
// in-memory store has no version file and just clears the flag.
asio::awaitable<std::expected<void, StoreError>> LocalMutableStore::stamp_typed_items() {
  if (!directory_) {
    needs_item_typing_.store(false, std::memory_order_release);
    co_return std::expected<void, StoreError>();
  }
  auto bytes = std::make_shared<const io::Bytes>(
      io::Bytes{static_cast<std::uint8_t>(MutableStoreVersion::LazyFanOut), 0, 0, 0});
  auto written = co_await io::io_driver_write_whole_file(io::default_io_driver(), *directory_ / "version",
                                                         std::move(bytes), true);
  if (!written) co_return std::unexpected(index::io_store_error(written.error(), "Failed to upgrade mutable store"));
  needs_item_typing_.store(false, std::memory_order_release);
  co_return std::expected<void, StoreError>();
}

}  // namespace vossel::mutable_store
