#pragma once
// The provider of an instance served by an SWFS mount. Its paths are the
// mount path twice: the instance path, and the native base below which the
// mount keeps its files on disk. Starting an operation freezes the mount,
// which fails on this platform (api_interface.hpp).

#include <cstdint>
#include <memory>
#include <string>

#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/working_copy/fs/swfs/api_interface.hpp"

namespace vossel::working_copy {

// A mounted SWFS file system, shared by the mount registry and its providers.
class SwfsFileSystem {
 public:
  explicit SwfsFileSystem(std::uint64_t id) : id_(id) {}
  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_;
};

class SwfsFilesystemProvider : public FilesystemProvider {
 public:
  SwfsFilesystemProvider(std::string mount_path, std::shared_ptr<SwfsFileSystem> swfs)
      : mount_path_(mount_path), write_path_(std::move(mount_path)), swfs_(std::move(swfs)) {}

  const std::string& mount_path() const { return mount_path_; }
  const std::string& write_path() const { return write_path_; }

  // Freezes the mount ("Freezing SWFS file system" on failure); no handle is
  // built when that fails.
  asio::awaitable<StartedOperation> start_filesystem_operation() const override;
  // A `Refused` probe: "this virtual filesystem provider can't clone instances".
  asio::awaitable<std::expected<CloneProbe, error_set::FilesystemProviderError>> probe_instance_clone(
      CloneRequest request) const override;

 private:
  std::string mount_path_;
  std::string write_path_;
  std::shared_ptr<SwfsFileSystem> swfs_;
};

}  // namespace vossel::working_copy
