/*
 * Settles merged paths on one side, for merges, cherry-picks and reverts. The named calls at the
 * end fix a side and a kind and go through resolve_with to resolve. With a real kind, resolve
 * leaves the work to merge::resolve_merge_side_step and gives it the resolver as a callback;
 * otherwise it opens a file-system operation and calls the resolver itself. Both ways use the same
 * resolver, which builds the request for resolve_staged_merge_paths.
 */
#include "vossel/file_calls/resolve_call.hpp"

#include "call_sequence.hpp"
#include "path_staging.hpp"
#include "vossel/merge_resolve/staged_merge_resolution.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file {

namespace {

constexpr std::string_view kResolveSpan = "vossel::file::resolve";

using merge_resolve::ResolveResult;
using merge_resolve::ResolveSide;
using merge_resolve::MergeKind;

// Every value but Mine means theirs, so the selectors for merge, cherry-pick and revert all map
// back to the same side.
ResolveSide resolve_side_of(merge::MergeSide side) {
  return side == merge::MergeSide::Mine ? ResolveSide::Mine : ResolveSide::Theirs;
}

// The side selector of `side` for a merge of `kind`: 0 mine, else the kind's own value.
merge::MergeSide merge_side_of(ResolveSide side, MergeKind kind) {
  // Both uses in resolve pass a kind other than None. For theirs the kind's number becomes the
  // selector, so it must differ from the 0 of mine.
  if (side == ResolveSide::Mine) return merge::MergeSide::Mine;
  return static_cast<merge::MergeSide>(static_cast<std::uint8_t>(kind));
}

asio::awaitable<error_set::VosselCallError> resolve_with(std::filesystem::path repository_path,
                                                         std::vector<std::string> paths, ResolveSide side,
                                                         std::optional<MergeKind> kind) {
  VosselFileResolveArgs args{std::move(paths), side, kind};
  co_return co_await resolve(std::move(repository_path), std::move(args));
}

}  // namespace

// The kind is left out: resolving a merge and a cherry-pick for the same paths and side gives
// equal texts. An empty list reads as paths: [].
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

merge::StagedMergeResolver staged_merge_resolver(const realize::LinkRealization* links) {
  // The returned function keeps the bare links pointer, so what it points to has to outlive every
  // use of the resolver.
  return [links](const repository::Repository& repository, std::shared_ptr<working_copy::FilesystemOperation> operation,
                 std::vector<std::string> paths, merge::MergeSide side) -> asio::awaitable<merge::MergeResult<void>> {
    merge_resolve::StagedMergeResolve request;
    // Borrowed: the caller keeps the repository alive until the resolution has been awaited.
    request.repository = &repository;
    request.staging = make_staging_repository(repository);
    request.operation = std::move(operation);
    request.paths = std::move(paths);
    request.side = resolve_side_of(side);
    request.links = links;
    auto resolved = co_await merge_resolve::resolve_staged_merge_paths(std::move(request));
    // Wraps the error in the merge error type that the callback's signature demands.
    if (!resolved) co_return std::unexpected(error_set::MergeError(std::move(resolved).error()));
    co_return merge::MergeResult<void>{};
  };
}

asio::awaitable<error_set::VosselCallError> resolve(std::filesystem::path repository_path, VosselFileResolveArgs args,
                                                    const realize::LinkRealization* links) {
  const std::string text = resolve_args_text(args);
  // The body captures by reference, which works because this coroutine and its parameters stay
  // alive until the awaited call ends. It moves args.paths away and therefore serves a single run.
  co_return co_await run_file_call(
      kResolveSpan, std::move(repository_path), text, true,
      [&](repository::SharedRepository repository) -> asio::awaitable<repository::CallOutcome> {
        const merge::StagedMergeResolver resolver = staged_merge_resolver(links);
        // A kind of None is treated like no kind at all. The cast below needs MergeKind and
        // MergeType to number their kinds alike.
        if (args.kind && *args.kind != MergeKind::None) {
          const auto kind = *args.kind;
          auto result = co_await merge::resolve_merge_side_step(*repository, std::move(args.paths),
                                                                static_cast<merge::MergeType>(kind),
                                                                merge_side_of(args.side, kind), resolver);
          if (!result) co_return repository::outcome_of_error(result.error());
          co_return repository::CallOutcome{};
        }
        // No kind was named, so the resolver runs directly, inside an operation opened on the
        // repository's provider.
        auto result = co_await working_copy::run_filesystem_operation(
            repository->record->provider,
            [&](std::shared_ptr<working_copy::FilesystemOperation> operation) -> asio::awaitable<merge::MergeResult<void>> {
              // Merge serves only to encode the side: theirs becomes Merge's number, and
              // resolve_side_of turns it back into Theirs.
              co_return co_await resolver(*repository, std::move(operation), std::move(args.paths),
                                          merge_side_of(args.side, MergeKind::Merge));
            });
        if (!result) co_return repository::outcome_of_error(result.error());
        co_return repository::CallOutcome{};
      });
}

asio::awaitable<error_set::VosselCallError> merge_resolve_mine(std::filesystem::path repository_path,
                                                               VosselBranchMergeResolveMineArgs args) {
  co_return co_await resolve_with(std::move(repository_path), std::move(args.paths), ResolveSide::Mine,
                                  MergeKind::Merge);
}

asio::awaitable<error_set::VosselCallError> merge_resolve_theirs(std::filesystem::path repository_path,
                                                                 VosselBranchMergeResolveTheirsArgs args) {
  co_return co_await resolve_with(std::move(repository_path), std::move(args.paths), ResolveSide::Theirs,
                                  MergeKind::Merge);
}

// Reads only the paths from args; the kind follows from which call was made, as the revert calls
// take the same argument type.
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
