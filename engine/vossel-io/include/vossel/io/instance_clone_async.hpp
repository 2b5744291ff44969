#pragma once
// The instance clone bodies awaited from engine tasks: each runs on the
// blocking threads of the caller's runtime (the main runtime outside any),
// with the caller's token store scope in force there.

#include <asio/awaitable.hpp>

#include "vossel/io/instance_clone.hpp"

namespace vossel::io {

// probe_clone_destination on a blocking thread.
asio::awaitable<std::expected<ProbeAnswer, error_set::FilesystemProviderError>> probe_clone_destination_async(
    ProbeRequest request);

// run_instance_clone on a blocking thread.
asio::awaitable<WalkResult<InstanceCloneTotals>> run_instance_clone_async(std::string source_root,
                                                                          std::string store_folder,
                                                                          std::string destination_root,
                                                                          InstanceCloneSettings settings);

}  // namespace vossel::io
