#pragma once
// The file side of a reset: one consumer per run takes the walk's file work
// items off the bounded channel and runs one file task per file, as many at
// once as the run's `file_inflight` permits allow. The permits start at 100
// and grow with the backlog, up to 10000, never shrinking: a small reset does
// not start hundreds of tasks, a large one is not held back.
//
// A file task leaves a file whose content and execute bit are unchanged
// alone (renaming it when the target node's stored name differs from the
// name the walk used), and otherwise writes the node's content and mode (a
// directory standing there is removed first). After the first failure the
// consumer starts no new task, lets the running ones end and returns that
// failure; items left in the channel are dropped with the receiver, so the
// walk's further sends fail.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "vossel/reset/reset_context.hpp"

namespace vossel::reset {

// The permit limit the consumer wants with `queued` items still waiting:
// 101 plus the backlog, at most 10000.
std::uint32_t wanted_file_permits(std::size_t queued);

asio::awaitable<ResetResult<void>> reset_file_consumer(storage::ChannelReceiver<FileWorkItem> receiver,
                                                       std::shared_ptr<ResetContext> context,
                                                       std::shared_ptr<working_copy::FilesystemOperation> provider);

// Failures: "Failed to check whether file changed", "Failed deserializing
// state node block", "Failed to get node name", "Failed renaming file",
// "Unable to restore path to selected state", and the removal's.
asio::awaitable<ResetResult<void>> reset_file_task(FileWorkItem item, write::detail::PermitPool::Permit permit,
                                                   std::shared_ptr<ResetContext> context,
                                                   std::shared_ptr<working_copy::FilesystemOperation> provider);

}  // namespace vossel::reset
