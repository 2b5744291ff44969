#pragma once
// The file-system provider of a working copy: the only road by which the
// engine reaches an instance's files. A provider starts file-system
// operations (filesystem_operation.hpp); every provider path operation
// (provider_paths.hpp) runs inside one, and the operation is finished exactly
// once, also when the work failed. `run_filesystem_operation` is that bracket
// as one call.
//
// Providers hold no mutable state; one is shared by every task of a
// repository context.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <utility>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/working_copy/fs/clone_types.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"

namespace vossel::working_copy {

using ProviderResultVoid = std::expected<void, error_set::FilesystemProviderError>;
using StartedOperation = std::expected<std::shared_ptr<FilesystemOperation>, error_set::FilesystemProviderError>;

inline constexpr std::string_view kStartOperationContext = "Failed to start filesystem operation";
inline constexpr std::string_view kFinishOperationContext = "Failed to finish filesystem operation";
// A failed sync of the files and folders an operation wrote, at its finish.
inline constexpr std::string_view kSyncWrittenFilesContext = "Failed to sync the written files";

class FilesystemProvider {
 public:
  virtual ~FilesystemProvider() = default;

  // A new operation on this working copy. Its dry-run setting comes from the
  // calling task's execution context (false without one).
  virtual asio::awaitable<StartedOperation> start_filesystem_operation() const = 0;
  // Whether the provider keeps whole revisions itself; no provider here does.
  virtual bool holds_whole_revisions() const { return false; }
  virtual asio::awaitable<ProviderResultVoid> noop_hook() const;
  // Default: a `Refused` probe, "this filesystem provider cannot clone instances".
  virtual asio::awaitable<std::expected<CloneProbe, error_set::FilesystemProviderError>> probe_instance_clone(
      CloneRequest request) const;
  // Default: fails with "cloning an instance with this filesystem provider".
  virtual asio::awaitable<std::expected<CloneTotals, error_set::FilesystemProviderError>> clone_instance_directory(
      CloneRequest request, CloneProbe probe) const;
};

// The native file system below `root` (the instance's working tree; empty
// when the context has none). Starting an operation never fails.
class OsFilesystemProvider : public FilesystemProvider {
 public:
  explicit OsFilesystemProvider(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }
  asio::awaitable<StartedOperation> start_filesystem_operation() const override;
  // Native cloning (fs/os/clone.hpp).
  asio::awaitable<std::expected<CloneProbe, error_set::FilesystemProviderError>> probe_instance_clone(
      CloneRequest request) const override;
  asio::awaitable<std::expected<CloneTotals, error_set::FilesystemProviderError>> clone_instance_directory(
      CloneRequest request, CloneProbe probe) const override;

 private:
  std::string root_;
};

// Whether the calling task's execution context asks for a dry run.
bool current_call_is_dry_run();

// Starts an operation on `provider` and begins its statistics scope
// (`FilesystemOperation::statistics`). Engine operations start through here
// rather than the provider's member, which begins no scope.
asio::awaitable<StartedOperation> start_filesystem_operation(const FilesystemProvider& provider);

// Marks the operation finished ("Operation already finalized" when it was),
// syncs what its writes left unsynced (a failure fails the finish with
// kSyncWrittenFilesContext), thaws a virtual root's file system, handing it
// the touched paths, and then ends the operation's statistics scope, sending
// event 231 (also when a sync or the thaw failed).
asio::awaitable<ProviderResultVoid> finish_filesystem_operation(std::shared_ptr<FilesystemOperation> operation);

// Starts an operation on `provider`, runs `body` with it and finishes it,
// whatever the body returned. The body's error wins over a finish error; a
// start or finish error is converted into the body's error set with its
// context frame. `body`: (std::shared_ptr<FilesystemOperation>) ->
// asio::awaitable<std::expected<T, E>>.
template <class Body>
auto run_filesystem_operation(std::shared_ptr<const FilesystemProvider> provider, Body body,
                              std::source_location location = std::source_location::current())
    -> decltype(body(std::shared_ptr<FilesystemOperation>{})) {
  using Awaited = decltype(body(std::shared_ptr<FilesystemOperation>{}));
  using Result = typename Awaited::value_type;
  using Error = typename Result::error_type;
  auto started = co_await start_filesystem_operation(*provider);
  if (!started) {
    Error error(std::move(started).error());
    error.push_frame(error_set::Location::with_context(kStartOperationContext, location));
    co_return std::unexpected(std::move(error));
  }
  std::shared_ptr<FilesystemOperation> operation = std::move(*started);
  Result result = co_await body(operation);
  auto finished = co_await finish_filesystem_operation(std::move(operation));
  if (!result) co_return result;
  if (!finished) {
    Error error(std::move(finished).error());
    error.push_frame(error_set::Location::with_context(kFinishOperationContext, location));
    co_return std::unexpected(std::move(error));
  }
  co_return result;
}

}  // namespace vossel::working_copy
