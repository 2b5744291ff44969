/*
 * Funnels the resolve calls for merges, cherry-picks and reverts into one path. The named entry
 * points choose a side and, for cherry-picks and reverts, the kind that must be in progress, then
 * go through `resolve_with` to `resolve`. There `run_file_call` hands a repository to the body,
 * which checks the kind if one was given and then resolves the paths inside a filesystem operation
 * of the repository's provider. An error from the check or the resolution becomes the call's error
 * record; success gives the empty one.
 */
#include "vossel/file/resolve_call.hpp"

#include "call_sequence.hpp"
#include "path_staging.hpp"
#include "vossel/merge_resolve/staged_merge_resolution.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/revision/fs/filesystem_provider.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file {

namespace {

constexpr std::string_view kResolveSpan = "vossel::file::resolve";

using merge_resolve::ResolveResult;
using merge_resolve::ResolveSide;
using merge_resolve::MergeKind;

// The kind in progress must be `expected`: "Invalid merge type" otherwise.
asio::awaitable<ResolveResult<void>> check_kind(const repository::Repository& repository, MergeKind expected) {
  auto anchors = co_await repository::load_current_anchor_state(repository);
  if (!anchors)
    co_return std::unexpected(
        error_set::StageError(std::move(anchors).error()).context("Failed to deserialize revision state"));
  // The staged state decides when there is one; the current state stands in for it otherwise.
  const state::SharedState& staged = anchors->staged ? anchors->staged : anchors->current;
  const MergeKind kind = merge_resolve::merge_kind_of(staged->header());
  // `None` passes as well: with `CherryPick` expected, a revert in progress is refused, while a
  // repository with no merge in progress goes on to the resolution.
  if (kind != MergeKind::None && kind != expected)
    co_return std::unexpected(error_set::StageError::internal("Invalid merge type"));
  co_return ResolveResult<void>{};
}

// Takes its arguments by value, so the coroutine frame owns them while it is suspended. `links`
// stays at its declared default.
asio::awaitable<error_set::VosselCallError> resolve_with(std::filesystem::path repository_path,
                                                         std::vector<std::string> paths, ResolveSide side,
                                                         std::optional<MergeKind> kind) {
  VosselFileResolveArgs args{std::move(paths), side, kind};
  co_return co_await resolve(std::move(repository_path), std::move(args));
}

}  // namespace

// Two paths and `Mine` give `VosselFileResolveArgs { paths: [.., ..], side: Mine }`, with the
// paths quoted by `quote_call_text`; no paths give `paths: []`. The kind does not appear in the
// text.
std::string resolve_args_text(const VosselFileResolveArgs& args) {
  std::string out = "VosselFileResolveArgs { paths: [";
  for (std::size_t i = 0; i < args.paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_call_text(args.paths[i]);
  }
  out += "], side: ";
  out += args.side == ResolveSide::Mine ? "Mine" : "Theirs";
  return out + " }";
}

asio::awaitable<error_set::VosselCallError> resolve(std::filesystem::path repository_path, VosselFileResolveArgs args,
                                                    const realize::LinkRealization* links) {
  // Must be built before the body below moves `args.paths` away.
  const std::string text = resolve_args_text(args);
  co_return co_await run_file_call(
      kResolveSpan, std::move(repository_path), text, true,
      [&](repository::SharedRepository repository) -> asio::awaitable<error_set::VosselCallError> {
        // The body captures by reference, which holds because this coroutine awaits the call to
        // its end before `args` and `links` go away.
        if (args.kind) {
          auto checked = co_await check_kind(*repository, *args.kind);
          if (!checked) co_return error_set::make_error_record(checked.error());
        }
        merge_resolve::StagedMergeResolve request;
        // The `repository` parameter keeps the object behind this pointer alive while the body
        // awaits.
        request.repository = repository.get();
        request.staging = make_staging_repository(*repository);
        // Emptying `args` here means the body can do its work for one run only.
        request.paths = std::move(args.paths);
        request.side = args.side;
        request.links = links;
        auto result = co_await revision::run_filesystem_operation(
            repository->record->provider,
            [&](std::shared_ptr<revision::FilesystemOperation> operation) -> asio::awaitable<ResolveResult<void>> {
              // The operation exists only inside this callback, so it is the last field filled in
              // before the whole request is moved on.
              request.operation = std::move(operation);
              co_return co_await merge_resolve::resolve_staged_merge_paths(std::move(request));
            });
        if (!result) co_return error_set::make_error_record(result.error());
        co_return error_set::kEmptyErrorRecord;
      });
}

// Passes no kind, so `check_kind` is skipped and this layer does not restrict which kind is in
// progress.
asio::awaitable<error_set::VosselCallError> merge_resolve_mine(std::filesystem::path repository_path,
                                                               VosselBranchMergeResolveMineArgs args) {
  co_return co_await resolve_with(std::move(repository_path), std::move(args.paths), ResolveSide::Mine, std::nullopt);
}

asio::awaitable<error_set::VosselCallError> merge_resolve_theirs(std::filesystem::path repository_path,
                                                                 VosselBranchMergeResolveTheirsArgs args) {
  co_return co_await resolve_with(std::move(repository_path), std::move(args.paths), ResolveSide::Theirs,
                                  std::nullopt);
}

// With a revert in progress this ends in "Invalid merge type" before a path is resolved.
asio::awaitable<error_set::VosselCallError> cherry_pick_resolve_mine(std::filesystem::path repository_path,
                                                                     VosselRevisionResolveArgs args) {
  co_return co_await resolve_with(std::move(repository_path), std::move(args.paths), ResolveSide::Mine,
                                  MergeKind::CherryPick);
}

asio::awaitable<error_set::VosselCallError> cherry_pick_resolve_theirs(std::filesystem::path repository_path,
                                                                       VosselRevisionResolveArgs args) {
  co_return co_await resolve_with(std::move(repository_path), std::move(args.paths), ResolveSide::Theirs,
                                  MergeKind::CherryPick);
}

asio::awaitable<error_set::VosselCallError> revert_resolve_mine(std::filesystem::path repository_path,
                                                                VosselRevisionResolveArgs args) {
  co_return co_await resolve_with(std::move(repository_path), std::move(args.paths), ResolveSide::Mine,
                                  MergeKind::Revert);
}

asio::awaitable<error_set::VosselCallError> revert_resolve_theirs(std::filesystem::path repository_path,
                                                                  VosselRevisionResolveArgs args) {
  co_return co_await resolve_with(std::move(repository_path), std::move(args.paths), ResolveSide::Theirs,
                                  MergeKind::Revert);
}

}  // namespace vossel::file
