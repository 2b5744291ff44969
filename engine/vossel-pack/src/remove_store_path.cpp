#include "vossel/pack/remove_store_path.hpp"

#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::pack {

namespace {

class DriverSteps final : public StorePathSteps {
 public:
  asio::awaitable<io::IoResult<io::FileMetadata>> metadata(std::filesystem::path path) override {
    auto got = co_await io::io_driver_metadata(io::default_io_driver(), std::move(path));
    co_return got;
  }
  asio::awaitable<io::IoResult<void>> remove_dir(std::filesystem::path path) override {
    auto removed = co_await io::io_driver_remove_tree(io::default_io_driver(), std::move(path));
    co_return removed;
  }
  asio::awaitable<io::IoResult<void>> remove_file(std::filesystem::path path) override {
    auto removed = co_await io::io_driver_remove_file(io::default_io_driver(), std::move(path));
    co_return removed;
  }
  asio::awaitable<void> make_writable(std::filesystem::path path, io::FileMetadata metadata) override {
    // The owner's bit is all the retry needs (only the owner may chmod); adding
    // group and other bits would leave a folder that still fails to go open to
    // every user of the machine.
    const auto mode = static_cast<std::uint16_t>((metadata.mode | 0200) & 07777);
    (void)co_await io::io_driver_set_permissions(io::default_io_driver(), std::move(path), mode);
  }
};

asio::awaitable<io::IoResult<void>> remove_once(StorePathSteps& steps, std::filesystem::path path, bool is_dir) {
  if (is_dir) {
    auto removed = co_await steps.remove_dir(std::move(path));
    co_return removed;
  }
  auto removed = co_await steps.remove_file(std::move(path));
  co_return removed;
}

}  // namespace

StorePathSteps& io_driver_store_path_steps() {
  static DriverSteps steps;
  return steps;
}

asio::awaitable<io::IoResult<void>> remove_store_path(std::filesystem::path path) {
  auto removed = co_await remove_store_path(std::move(path), io_driver_store_path_steps());
  co_return removed;
}

asio::awaitable<io::IoResult<void>> remove_store_path(std::filesystem::path path, StorePathSteps& steps) {
  auto metadata = co_await steps.metadata(path);
  if (!metadata) {
    if (metadata.error().is_not_found()) co_return io::IoResult<void>();
    co_return std::unexpected(std::move(metadata).error());
  }
  const bool is_dir = metadata->is_dir();
  auto removed = co_await remove_once(steps, path, is_dir);
  if (removed || removed.error().is_not_found()) co_return io::IoResult<void>();

  if (is_dir) {
    VOSSEL_LOG(base::kLogInfo, "vossel_storage::fs_util",
               "Error deleting directory " + path.string() + ": " + removed.error().display() +
                   " - retry after setting write permission");
  }
  // A read-only folder cannot lose its entries, nor can some systems remove
  // a read-only file; making the path writable is the usual cure.
  co_await steps.make_writable(path, *metadata);
  removed = co_await remove_once(steps, path, is_dir);
  if (removed || removed.error().is_not_found()) co_return io::IoResult<void>();
  co_return std::unexpected(std::move(removed).error());
}

}  // namespace vossel::pack
