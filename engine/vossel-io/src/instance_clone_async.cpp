/*
 * Runs the blocking probe and clone as tasks that a coroutine can await. Each function moves its
 * arguments into a closure, hands it to base::spawn_blocking_in_scope and awaits the outcome. That
 * outcome has two layers: whether the task ran, and the result the body returned, which is passed
 * on unchanged.
 */
#include "vossel/io/instance_clone_async.hpp"

#include "vossel/base/runtime.hpp"
#include "vossel/io/instance_clone_error.hpp"

namespace vossel::io {
namespace {

// Keeps a cancelled task distinguishable as Interrupted; other task errors become Other.
WalkErrorKind walk_error_kind_of(const base::TaskError& error) {
  return error.kind == base::TaskErrorKind::Cancelled ? WalkErrorKind::Interrupted : WalkErrorKind::Other;
}

}  // namespace

asio::awaitable<std::expected<ProbeAnswer, error_set::FilesystemProviderError>> probe_clone_destination_async(
    ProbeRequest request) {
  using Result = std::expected<ProbeAnswer, error_set::FilesystemProviderError>;
  // The closure owns the request, so the reference the probe takes stays valid on whichever thread
  // runs it.
  std::move_only_function<Result()> work = [request = std::move(request)]() { return probe_clone_destination(request); };
  auto ran = co_await base::spawn_blocking_in_scope<Result>(std::move(work));
  // A probe that never answered is still a probe failure: same context and
  // step error as the ones the body returns itself.
  if (!ran) co_return std::unexpected(classify_clone_error(WalkError::fixed(walk_error_kind_of(ran.error()),
                                                                            std::move(ran.error().message)),
                                                           kProbeContext));
  co_return std::move(*ran);
}

asio::awaitable<WalkResult<InstanceCloneTotals>> run_instance_clone_async(std::string source_root,
                                                                          std::string store_folder,
                                                                          std::string destination_root,
                                                                          InstanceCloneSettings settings) {
  using Result = WalkResult<InstanceCloneTotals>;
  std::move_only_function<Result()> work = [source_root = std::move(source_root),
                                            store_folder = std::move(store_folder),
                                            destination_root = std::move(destination_root),
                                            settings = std::move(settings)]() {
    return run_instance_clone(source_root, store_folder, destination_root, settings);
  };
  auto ran = co_await base::spawn_blocking_in_scope<Result>(std::move(work));
  // A task failure becomes a plain walk error here, without the context the probe adds, because
  // this function's error type is WalkError.
  if (!ran) co_return std::unexpected(WalkError::fixed(walk_error_kind_of(ran.error()), std::move(ran.error().message)));
  co_return std::move(*ran);
}

}  // namespace vossel::io
