#pragma once
// The provider of a repository context that has no working copy to touch:
// every operation started on it fails.

#include "vossel/working_copy/fs/filesystem_provider.hpp"

namespace vossel::working_copy {

inline constexpr std::string_view kInvalidProviderMessage =
    "Attempting a filesystem operation on an invalid filesystem provider";

class InvalidFilesystemProvider : public FilesystemProvider {
 public:
  asio::awaitable<StartedOperation> start_filesystem_operation() const override;
};

}  // namespace vossel::working_copy
