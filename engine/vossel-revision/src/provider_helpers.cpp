/*
 * Changes a file's execute permission through a provider, and lists directories for a virtual one
 * by handing its root to the native listing. A native change reads the current mode first and
 * writes only when needed, while a virtual change is just recorded.
 */
#include "vossel/revision/provider_helpers.hpp"

#include <cstdint>
#include <utility>

#include "vossel/io/io_driver.hpp"

namespace vossel::revision {

namespace {

constexpr std::uint32_t kOwnerExecute = 0100;
constexpr std::uint32_t kAllExecute = 0111;
constexpr std::uint32_t kPermissionBits = 07777;

}  // namespace

asio::awaitable<std::expected<void, error_set::FilesystemProviderError>> provider_set_executable_bit(
    std::shared_ptr<FilesystemProvider> provider, VosselPath path, bool executable) {
  using Result = std::expected<void, error_set::FilesystemProviderError>;
  if (provider->writes_off) co_return Result();
  // Set before the attempt, so it stays true when the call fails or the mode already fits.
  provider->changed.store(true);
  if (provider->kind == ProviderKind::Virtual) {
    record_touched_path(*provider, path);
    co_return Result();
  }
  auto joined = add_context_path_join(path, provider->root);
  if (!joined) co_return std::unexpected(error_set::FilesystemProviderError(std::move(joined).error()));
  const io::IoDriver driver = io::default_io_driver();
  auto metadata = co_await io::io_driver_metadata(driver, *joined);
  if (!metadata) co_return std::unexpected(make_provider_error_from_display(metadata.error()));
  const std::uint32_t mode = metadata->mode;
  // Only the owner bit decides: 0654 with executable false is left alone although the group may
  // execute.
  if (((mode & kOwnerExecute) != 0) == executable) co_return Result();
  // All three bits change together: 0600 becomes 0711, and 0745 becomes 0644.
  const std::uint32_t updated = executable ? (mode | kAllExecute) : (mode & ~kAllExecute);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so 04755 becomes 04644.
  auto set = co_await io::io_driver_set_permissions(driver, std::move(*joined),
                                                    static_cast<std::uint16_t>(updated & kPermissionBits));
  if (!set) co_return std::unexpected(make_provider_error_from_display(set.error()));
  co_return Result();
}

asio::awaitable<std::expected<io::DirectoryStream, error_set::FilesystemProviderError>> virtual_provider_open_dir(
    std::shared_ptr<FilesystemProvider> provider, VosselPath path) {
  co_return co_await native_provider_open_dir(provider->root, std::move(path));
}

}  // namespace vossel::revision
