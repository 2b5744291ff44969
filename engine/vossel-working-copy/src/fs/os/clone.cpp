/*
 * Clones a working copy into a new directory in two steps that run as blocking tasks off the
 * coroutine. The probe checks the destination's parent and answers with a clone plan or a copy
 * plan; the clone turns that answer into a mode and a set of nested repositories and runs the
 * walk. Both steps first check that the engine folder lies inside the working tree, and both share
 * a stop flag with their task, which is raised when the awaiting coroutine is destroyed or the
 * task yields no answer.
 */
#include "vossel/working_copy/fs/os/clone.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <utility>

#include "vossel/base/runtime.hpp"
#include "vossel/io/instance_clone.hpp"
#include "vossel/io/instance_clone_error.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::working_copy {
namespace {

namespace fs = std::filesystem;

// Sets a stop flag when the awaiting coroutine goes away before its blocking
// task has answered, so the task ends at its next check instead of running
// on unobserved.
class StopOnAbandon {
 public:
  explicit StopOnAbandon(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  ~StopOnAbandon() {
    // Relaxed is enough: the flag carries no other data that the task would have to see along with
    // it.
    if (flag_) flag_->store(true, std::memory_order_relaxed);
  }
  // A copy going out of scope would raise the flag while the original is still waiting.
  StopOnAbandon(const StopOnAbandon&) = delete;
  StopOnAbandon& operator=(const StopOnAbandon&) = delete;
  // Letting go of the flag disarms the destructor, so this must be called as soon as the await
  // returns.
  void answered() { flag_.reset(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

bool dry_run_in_force() {
  auto context = storage::try_current_execution_context();
  return context && context->dry_run;
}

// Modes not listed fall back to plain copying instead of failing.
io::CloneMethod clone_method_for_mode(std::uint8_t mode) {
  switch (mode) {
    case kCloneWalkModeClone:
      // The mode names "clone each file"; this platform clones with FICLONE.
      return io::kPlatformCloneMethod;
    case 1:
      return io::CloneMethod::Ficlone;
    case 2:
      return io::CloneMethod::FsctlDuplicateExtentsToFile;
    default:
      return io::CloneMethod::Copy;
  }
}

CloneProbe probe_from_answer(io::ProbeAnswer answer) {
  if (auto* copy = std::get_if<io::CopyPlan>(&answer)) {
    return CloneProbeCopy{std::move(copy->reason), copy->free_bytes, copy->needed.bytes};
  }
  // With neither a copy plan nor a clone plan in the answer, std::get would throw
  // std::bad_variant_access.
  auto& plan = std::get<io::ClonePlan>(answer);
  // The set exists even when the plan found no nested directories, so the clone answer carries an
  // empty set and not a null pointer.
  auto nested = std::make_shared<NestedRepositorySet>();
  if (plan.nested_directories) *nested = std::move(*plan.nested_directories);
  return CloneProbeClone{std::move(nested), kCloneWalkModeClone};
}

FilesystemProviderError context_around(std::string_view context, const std::string& why) {
  return FilesystemProviderError::internal(std::string(context) + ": " + why);
}

}  // namespace

std::expected<std::string, FilesystemProviderError> clone_engine_folder_relative(std::string_view working_tree,
                                                                                 std::string_view engine_folder) {
  const fs::path tree = fs::path(working_tree).lexically_normal();
  const fs::path engine = fs::path(engine_folder).lexically_normal();
  // Purely textual, without touching the disk: tree /w and engine folder /w/.vossel give
  // ".vossel", the tree itself gives ".", and /other gives "../other". The last two are refused
  // below.
  fs::path relative = engine.lexically_relative(tree);
  // lexically_relative also walks upwards ("../x"); only a path strictly
  // below the tree, without a way back out, counts as inside.
  bool inside = !relative.empty() && relative != "." && relative.is_relative();
  for (const auto& part : relative) {
    if (part == "..") inside = false;
  }
  if (!inside) {
    return std::unexpected(FilesystemProviderError::internal(std::string(engine_folder) +
                                                             ": the Vossel directory is outside the working tree at " +
                                                             std::string(working_tree)));
  }
  // An engine folder written as /w/.vossel/ leaves ".vossel/" here, and the trailing slash is cut.
  std::string text = relative.generic_string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::expected<std::string, FilesystemProviderError> clone_destination_parent(std::string_view destination) {
  std::string_view trimmed = destination;
  for (;;) {
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    // A final "." names the directory before it, whose parent is wanted.
    if (!trimmed.ends_with("/.")) break;
    // Dropping the dot leaves a trailing slash for the next round: /a/b/. becomes /a/b/, then
    // /a/b, and the result is /a.
    trimmed.remove_suffix(1);
  }
  if (trimmed.empty() || trimmed == "/") {
    return std::unexpected(
        FilesystemProviderError::internal(std::string(destination) + ": names no directory to create"));
  }
  const std::size_t slash = trimmed.rfind('/');
  // A bare name such as "copy" is created in the current directory, and "/copy" directly below the
  // root.
  if (slash == std::string_view::npos) return std::string(".");
  if (slash == 0) return std::string("/");
  return std::string(trimmed.substr(0, slash));
}

asio::awaitable<std::expected<CloneProbe, FilesystemProviderError>> probe_instance_clone(std::string working_tree,
                                                                                         std::string engine_folder,
                                                                                         std::string destination) {
  using Result = std::expected<CloneProbe, FilesystemProviderError>;
  // Both derived paths are taken before the strings they come from are moved into the request.
  auto relative = clone_engine_folder_relative(working_tree, engine_folder);
  if (!relative) co_return std::unexpected(std::move(relative.error()));
  auto parent = clone_destination_parent(destination);
  if (!parent) co_return std::unexpected(std::move(parent.error()));
  const bool dry_run = dry_run_in_force();
  auto stop = std::make_shared<std::atomic<bool>>(false);

  io::ProbeRequest request;
  request.source_directory = std::move(engine_folder);
  // The parent is probed because the destination itself is still to be created.
  request.destination_directory = std::move(*parent);
  request.instance_root = std::move(working_tree);
  request.store_folder = std::move(*relative);
  // A dry run skips this search, so its clone answer need not list nested repositories.
  request.find_nested_repositories = !dry_run;
  // The request shares ownership of the flag, so the task can still read it after this coroutine's
  // frame is gone.
  request.stop = stop;
  std::move_only_function<Result()> work = [request = std::move(request)]() -> Result {
    auto answer = io::probe_clone_destination(request);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return probe_from_answer(std::move(*answer));
  };
  StopOnAbandon abandon(stop);
  auto ran = co_await base::spawn_blocking_in_scope<Result>(std::move(work));
  abandon.answered();
  if (!ran) {
    // answered() has already disarmed the guard, so a task that gave no answer is told to stop by
    // hand.
    stop->store(true, std::memory_order_relaxed);
    co_return std::unexpected(context_around(io::kProbeContext, ran.error().message));
  }
  co_return std::move(*ran);
}

// Blocks until the walk ends, so it belongs on a blocking thread; the references it takes must
// hold for that long, which the caller's lambda ensures by owning the values.
io::WalkResult<CloneTotals> clone_instance_blocking(const std::string& working_tree,
                                                    const std::string& relative_engine_folder,
                                                    const std::string& destination, std::uint8_t mode,
                                                    const NestedRepositorySet& nested_repositories,
                                                    bool copy_refused_clones, CloneWalkState& walk) {
  io::InstanceCloneSettings settings;
  settings.method = clone_method_for_mode(mode);
  settings.copy_fallback = copy_refused_clones;
  settings.nested_directories = nested_repositories;
  auto cloned = io::run_instance_clone(working_tree, relative_engine_folder, destination, settings, walk,
                                       base::io_pool());
  if (!cloned) return std::unexpected(std::move(cloned.error()));
  return CloneTotals{cloned->cloned, cloned->copied, cloned->directories};
}

asio::awaitable<std::expected<CloneTotals, FilesystemProviderError>> clone_instance_directory(
    std::string working_tree, std::string engine_folder, std::string destination, CloneProbe probe,
    std::shared_ptr<CloneWalkState> walk, bool copy_refused_clones) {
  // Stays in force for a copy answer, which also carries no nested repositories and gets an empty
  // set below.
  std::uint8_t mode = kCloneWalkModeCopy;
  std::shared_ptr<const NestedRepositorySet> nested;
  if (auto* refused = std::get_if<CloneProbeRefused>(&probe)) {
    // A refused probe ends here, before any path is checked or task started.
    co_return std::unexpected(FilesystemProviderError::internal(refused->message));
  }
  if (auto* clone = std::get_if<CloneProbeClone>(&probe)) {
    mode = clone->mode;
    nested = clone->nested_repositories;
  }
  if (!nested) nested = std::make_shared<const NestedRepositorySet>();
  auto relative = clone_engine_folder_relative(working_tree, engine_folder);
  if (!relative) co_return std::unexpected(std::move(relative.error()));
  // Must come before the stop flag's alias is taken, which points into this object.
  if (!walk) walk = std::make_shared<CloneWalkState>();

  using Blocking = io::WalkResult<CloneTotals>;
  // The paths move in, but the walk state is shared, because the stop flag is still needed out
  // here.
  std::move_only_function<Blocking()> work = [working_tree = std::move(working_tree), relative = std::move(*relative),
                                              destination = std::move(destination), mode, nested, copy_refused_clones,
                                              walk]() -> Blocking {
    return clone_instance_blocking(working_tree, relative, destination, mode, *nested, copy_refused_clones, *walk);
  };
  // The stop flag lives inside the walk state; the alias keeps that alive.
  std::shared_ptr<std::atomic<bool>> stop(walk, &walk->stop);
  StopOnAbandon abandon(stop);
  auto ran = co_await base::spawn_blocking_in_scope<Blocking>(std::move(work));
  abandon.answered();
  if (!ran) {
    stop->store(true, std::memory_order_relaxed);
    co_return std::unexpected(context_around(kCloneDirectoryContext, ran.error().message));
  }
  // Two layers of failure: the outer one means the task did not run to an answer, the inner one
  // that the clone itself failed and is classified by its cause.
  if (!*ran) co_return std::unexpected(io::classify_clone_error(ran->error(), kCloneDirectoryContext));
  co_return std::move(**ran);
}

}  // namespace vossel::working_copy
