/*
 * Builds native and virtual providers and turns a repository-relative path into a disk path below
 * a given root, refusing texts whose spelling could lead elsewhere. Opening a directory goes
 * through that join before the I/O driver is asked, so a refused path causes no disk access. A
 * touched-path set is created only for virtual providers; it has its own lock because holders of
 * the provider share it.
 */
#include "vossel/revision/filesystem_provider.hpp"

#include <utility>

#include "vossel/io/io_driver.hpp"

namespace vossel::revision {

void TouchedPathSet::insert(std::string path) {
  std::lock_guard lk(lock_);
  paths_.insert(std::move(path));
}

// The answer may be outdated once the lock is released, so it cannot be combined with a later
// insert as one atomic step.
bool TouchedPathSet::contains(std::string_view path) const {
  std::lock_guard lk(lock_);
  return paths_.contains(std::string(path));
}

std::size_t TouchedPathSet::size() const {
  std::lock_guard lk(lock_);
  return paths_.size();
}

std::shared_ptr<FilesystemProvider> FilesystemProvider::native(std::filesystem::path root) {
  auto provider = std::make_shared<FilesystemProvider>();
  provider->kind = ProviderKind::Native;
  provider->root = std::move(root);
  return provider;
}

std::shared_ptr<FilesystemProvider> FilesystemProvider::virtual_fs(std::filesystem::path root) {
  auto provider = std::make_shared<FilesystemProvider>();
  provider->kind = ProviderKind::Virtual;
  provider->root = std::move(root);
  provider->touched = std::make_shared<TouchedPathSet>();
  return provider;
}

// Does nothing for a native provider, so callers may call it without checking the kind. The
// display text is stored, so "A" and "a" are inserted as different texts.
void record_touched_path(const FilesystemProvider& provider, const VosselPath& path) {
  if (provider.kind != ProviderKind::Virtual || !provider.touched) return;
  provider.touched->insert(std::string(path_ref_as_str(path)));
}

namespace {

constexpr const char* kPathJoinContext = "placing a path below the filesystem root";

// A plain relative path: joining it can only name something below the root.
bool stays_below_root(std::string_view text) {
  // A leading "/" would make the filesystem join discard the root, and a NUL would cut the path
  // short once it is passed as a C string.
  if (text.starts_with('/') || text.find('\0') != std::string_view::npos) return false;
  return !path::vossel_path_has_parent_component(text);
}

}  // namespace

std::expected<std::filesystem::path, error_set::PathError> add_context_path_join(const VosselPath& path,
                                                                                  const std::filesystem::path& root,
                                                                                  std::source_location location) {
  const std::string_view text = path_ref_as_str(path);
  if (!stays_below_root(text)) {
    using namespace error_set;
    Traced<InvalidPath> refused{InvalidPath{std::string(text)},
                                Trace::starting_with(Location::with_context(kPathJoinContext, location))};
    return std::unexpected(PathError(std::move(refused)));
  }
  // Joining an empty path would append a separator: "/work/copy" would become "/work/copy/".
  if (text.empty()) return root;
  return root / std::filesystem::path(std::string(text));
}

error_set::FilesystemProviderError make_provider_error_from_display(const io::IoError& error,
                                                                    std::source_location location) {
  // Only the error's display text is carried over, so callers see an internal error whatever the
  // I/O failure was.
  return error_set::FilesystemProviderError::internal(error.display(), location);
}

// Root and path are taken by value so that they live in the coroutine frame across the suspension.
asio::awaitable<std::expected<io::DirectoryStream, error_set::FilesystemProviderError>> native_provider_open_dir(
    std::filesystem::path root, VosselPath path) {
  auto joined = add_context_path_join(path, root);
  if (!joined) co_return std::unexpected(error_set::FilesystemProviderError(std::move(joined).error()));
  auto stream = co_await io::io_driver_read_dir(io::default_io_driver(), std::move(*joined));
  if (!stream) co_return std::unexpected(make_provider_error_from_display(stream.error()));
  co_return std::move(*stream);
}

}  // namespace vossel::revision
