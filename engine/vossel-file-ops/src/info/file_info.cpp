/*
 * Describes a list of paths against one state of the repository: a named revision, or else the
 * staged state or the current revision of the working copy. run_file_info first makes all paths
 * relative and opens the state, so a bad path or revision fails the call before any path is
 * described. It then starts one task per path inside a single filesystem operation and reduces
 * their outcomes to one result. The tasks share the opened state, the file probe and the
 * operation.
 */
#include <utility>

#include "size_steps.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/commit_errors.hpp"
#include "vossel/file_ops/file_info.hpp"
#include "vossel/file_ops/revision_lookup.hpp"
#include "vossel/path/relativize.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/file_probe.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file_ops {

namespace {

// Holds two shared references that may point to the same state. `described` is the one the path
// tasks look at; it differs from `revision` only when a separate staged state was opened.
struct DescribedStates {
  state::SharedState revision;
  state::SharedState described;
};

asio::awaitable<InfoResult<state::SharedState>> open_revision_state(const repository::Repository& repository,
                                                                    const state::Hash32& address) {
  auto opening = state::open_state_header(*repository.access, address);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(FileInfoError(std::move(opened).error()).context(kDeserializingRevisionState));
  co_return std::move(*opened);
}

// The connector is moved into the handle, which stays in this frame until the lookup has answered.
asio::awaitable<InfoResult<DescribedStates>> open_named_revision(const repository::Repository& repository,
                                                                 const std::string& revision,
                                                                 branch::RepositoryHandle::RemoteConnector connect) {
  const branch::RepositoryHandle handle = branch_handle_of(repository, std::move(connect));
  auto resolving = history::resolve_revision_specifier_call(revision, handle, call_lookup_source(), repository);
  auto resolved = co_await std::move(resolving);
  // The resolution's frames stay on the not-found error: they tell which
  // side of the lookup gave up.
  if (!resolved)
    co_return std::unexpected(
        error_set::map_file_info_revision_error(error_set::VosselErrorKind(std::move(resolved).error()), revision));
  auto opening = open_revision_state(repository, resolved->revision);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  // A named revision has no staged side, so both members share the state just opened.
  co_return DescribedStates{*opened, *opened};
}

asio::awaitable<InfoResult<DescribedStates>> open_working_states(const repository::Repository& repository) {
  auto loading = repository::load_current_anchor_record(repository);
  auto anchor = co_await std::move(loading);
  if (!anchor) co_return std::unexpected(FileInfoError(std::move(anchor).error()).context(kDeserializingRevisionState));
  auto opening = open_revision_state(repository, anchor->revision);
  auto current = co_await std::move(opening);
  if (!current) co_return std::unexpected(std::move(current).error());
  // Starts as the current revision twice; the early return below hands this out unchanged.
  DescribedStates out{*current, *current};
  // An unreadable staged anchor is taken as none: the working copy is then
  // described as its current revision.
  auto staged_loading = repository::load_staged_anchor(repository);
  auto staged = co_await std::move(staged_loading);
  // Three cases end here: the staged anchor could not be read, there is none, or it equals the
  // current revision, where opening it would load the same state twice.
  if (!staged || !*staged || **staged == anchor->revision) co_return out;
  // Once a different staged anchor is known, failing to open its state is an error and does not
  // fall back to the current revision. It is opened directly, not through open_revision_state, so
  // that the error carries the staged context.
  auto staged_opening = state::open_state_header(*repository.access, **staged);
  auto staged_state = co_await std::move(staged_opening);
  if (!staged_state)
    co_return std::unexpected(FileInfoError(std::move(staged_state).error()).context(kDeserializingStagedState));
  out.described = std::move(*staged_state);
  co_return out;
}

}  // namespace

asio::awaitable<InfoResult<void>> run_file_info(repository::SharedRepository repository, VosselFileInfoArgs args,
                                                branch::RepositoryHandle::RemoteConnector connect) {
  const std::filesystem::path& root = repository->working_tree;
  if (root.empty()) co_return std::unexpected(FileInfoError::internal("repository context has no working-tree path"));
  std::vector<working_copy::VosselPath> paths;
  paths.reserve(args.paths.size());
  for (const std::string& text : args.paths) {
    // A relative text names a path below the working tree.
    auto relative = path::relativize_path_under_root(root.string(), text, path::RootCaseRule::Exact, root.string());
    // One path that cannot be made relative ends the whole call; the paths before it are not
    // described either.
    if (!relative) co_return std::unexpected(FileInfoError(std::move(relative).error()).context(kInvalidPath));
    paths.push_back(std::move(*relative));
  }

  // An expected needs some value before the branch is chosen. Both branches overwrite this error,
  // so callers do not see it.
  InfoResult<DescribedStates> states = std::unexpected(FileInfoError::internal("no state opened"));
  if (!args.revision.empty()) {
    auto opening = open_named_revision(*repository, args.revision, std::move(connect));
    states = co_await std::move(opening);
  } else {
    auto opening = open_working_states(*repository);
    states = co_await std::move(opening);
  }
  if (!states) co_return std::unexpected(std::move(states).error());

  auto probe = repository::make_file_probe(*repository);
  MeasuredTree measured{states->described};
  // The body captures this frame's locals by reference. That holds because the operation running
  // it is awaited below, before the frame ends.
  auto body = [&](std::shared_ptr<working_copy::FilesystemOperation> operation) -> asio::awaitable<InfoResult<void>> {
    // Every path is started before any is awaited; the first error to come
    // back wins, and every task still runs to its end.
    state::TaskGroup<InfoResult<void>> tasks(co_await asio::this_coro::executor);
    for (const working_copy::VosselPath& path : paths) {
      VOSSEL_LOG(base::kLogInfo, kInfoLogTarget, "Info path: " + std::string(path::path_ref_as_str(path)));
      // Each task gets its own inputs: a copy of the path and its own shared references, so it
      // does not depend on the loop variable or on the order in which tasks finish.
      InfoPathInputs inputs;
      inputs.path = path;
      inputs.operation = operation;
      inputs.repository = repository;
      inputs.described = states->described;
      inputs.measured = measured;
      inputs.local = args.local;
      inputs.filtered = args.filtered;
      inputs.probe = probe;
      tasks.spawn(describe_info_path(std::move(inputs)));
    }
    std::optional<FileInfoError> failure;
    // The outcome has two layers: the outer one is empty when a task gave no result at all, the
    // inner one holds the task's own error. An abnormal end is turned into an internal error, so
    // it is not lost.
    while (auto outcome = co_await tasks.next()) {
      if (!*outcome) {
        if (!failure) failure = FileInfoError::internal("task ended abnormally").context(kInternalTaskFailure);
      } else if (!**outcome && !failure) {
        failure = std::move(**outcome).error();
      }
    }
    // Looked at only after the loop has collected the outcomes; returning from inside the loop
    // would leave the group with tasks still running.
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return InfoResult<void>{};
  };
  auto running = working_copy::run_filesystem_operation(repository->record->provider, body);
  co_return co_await std::move(running);
}

}  // namespace vossel::file_ops
