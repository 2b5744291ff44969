// The public merge calls: argument records in, the call frame around the
// bodies.

#include "vossel/repository/branch_handle.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/commit/message_table.hpp"
#include "vossel/error_set/debug_form.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/merge_start/merge_abort.hpp"
#include "vossel/merge_start/merge_calls.hpp"
#include "vossel/merge_start/merge_resolution.hpp"

namespace vossel::merge_start {

namespace {

// Builds the text that the resolve and unresolve calls hand to the call frame as their argument
// record. Each path is quoted as raw bytes with no UTF-8 decoding first, and the separator goes
// before every entry but the first, so an empty list under the name X gives "X { paths: [] }".
std::string paths_debug(std::string_view name, const std::vector<std::string>& paths) {
  std::string out = std::string(name) + " { paths: [";
  for (std::size_t i = 0; i < paths.size(); ++i)
    out += (i ? ", " : "") + error_set::quote_debug_bytes(paths[i]);
  return out + "] }";
}

// Every call below goes through here, which fixes the call form to Writing in one place. The span
// is only a view held across the suspension, so its characters must outlive the call; the callers
// pass string literals. Path, argument text and body are owned by this frame and moved onward.
asio::awaitable<repository::CallOutcome> writing_call(std::string_view span, std::filesystem::path path,
                                                      std::string args, repository::CallBody body) {
  auto outcome = co_await repository::run_repository_call(span, std::move(path), repository::CallForm::Writing,
                                                          std::move(args), std::move(body));
  co_return outcome;
}

}  // namespace

// Turns the raw argument record into a MergeRequest and returns at the first step that fails, with
// context added to the error. The repository and the arguments are held by reference across a
// suspension, so the caller must keep both alive until the result arrives.
asio::awaitable<MergeResult<MergeRequest>> merge_request_of(const repository::Repository& repository,
                                                            const VosselBranchMergeStartArgs& args,
                                                            branch::RepositoryHandle::RemoteConnector connect) {
  // The connector is passed on unmoved here because the request takes it over two lines below;
  // swapping the two steps would give the handle a moved-from connector.
  branch::RepositoryHandle handle = repository::branch_handle_of(repository, connect);
  MergeRequest request;
  request.connect = std::move(connect);
  // The per-link messages come first and are built as a commit builds them.
  auto links = commit::build_commit_message_table("link", args.link_paths, args.link_messages);
  // Returning here means a bad link message path is reported before any branch lookup is tried,
  // even if the branch name is wrong too.
  if (!links) co_return std::unexpected(MergeError(std::move(links).error()).context("Invalid link message path"));
  request.link_messages = std::move(*links);
  // A branch another working copy pushed is placed through the server,
  // unless the call stays local.
  // Interface text is read as the branch's creation read its name: bytes
  // that are no UTF-8 become the replacement character.
  const std::string name = error_set::decode_utf8_lossy(args.branch);
  auto source = co_await branch::load_branch_head_and_metadata(handle, name);
  if (!source) co_return std::unexpected(MergeError(std::move(source).error()).context("resolving branch"));
  // Only the id goes into the request; the branch name is not carried along.
  request.source_branch = source->id;
  request.message = error_set::decode_utf8_lossy(args.message);
  request.no_commit = args.no_commit;
  request.inherit_metadata = args.inherit_metadata;
  // The order of these tests sets the precedence. With ignore_links set and link "a/b", the scope
  // is IgnoreLinks and link_path is left unset; an empty link counts as not given and selects
  // AllLinks.
  if (args.ignore_links)
    request.scope = MergeLinkScope::IgnoreLinks;
  else if (!args.link.empty()) {
    request.scope = MergeLinkScope::Link;
    request.link_path = error_set::decode_utf8_lossy(args.link);
  } else {
    request.scope = MergeLinkScope::AllLinks;
  }
  co_return request;
}

asio::awaitable<repository::CallOutcome> merge_start_call(VosselBranchMergeStartArgs args,
                                                          std::filesystem::path repository_path) {
  // The debug text has to be taken before the lambda capture below moves the arguments away.
  std::string debug = find::debug_form(args);
  // The captured arguments live in the closure, not in the coroutine frame it creates, so the body
  // object must stay alive until its awaitable finishes. That is why it is moved into the call
  // frame and not passed by reference.
  repository::CallBody body = [args = std::move(args)](
                                  repository::SharedRepository repository) -> asio::awaitable<repository::CallOutcome> {
    auto request = co_await merge_request_of(*repository, args);
    // A request that could not be built ends the call with its error as the outcome, and
    // run_merge_start is not reached.
    if (!request) co_return repository::outcome_of_error(request.error());
    auto started = co_await run_merge_start(repository, std::move(*request));
    co_return repository::outcome_of(started);
  };
  auto outcome = co_await writing_call("vossel::branch::merge_start", std::move(repository_path), std::move(debug),
                                       std::move(body));
  co_return outcome;
}

// There are no arguments to print, so the record's bare name serves as the debug text and the body
// captures nothing.
asio::awaitable<repository::CallOutcome> merge_abort_call(std::filesystem::path repository_path) {
  repository::CallBody body = [](repository::SharedRepository repository) -> asio::awaitable<repository::CallOutcome> {
    auto aborted = co_await merge_abort(*repository);
    co_return repository::outcome_of(aborted);
  };
  auto outcome = co_await writing_call("vossel::branch::merge_abort", std::move(repository_path),
                                       "VosselBranchMergeAbortArgs", std::move(body));
  co_return outcome;
}

asio::awaitable<repository::CallOutcome> merge_resolve_call(VosselBranchMergeResolveArgs args,
                                                            std::filesystem::path repository_path) {
  // Reads the paths while args still owns them; the capture below empties the vector.
  std::string debug = paths_debug("VosselBranchMergeResolveArgs", args.paths);
  repository::CallBody body = [paths = std::move(args.paths)](
                                  repository::SharedRepository repository) -> asio::awaitable<repository::CallOutcome> {
    // The paths are passed as stored bytes, unlike the branch, message and link of a merge start,
    // which are decoded first.
    auto resolved = co_await merge_resolve(*repository, paths);
    co_return repository::outcome_of(resolved);
  };
  auto outcome = co_await writing_call("vossel::branch::merge_resolve", std::move(repository_path), std::move(debug),
                                       std::move(body));
  co_return outcome;
}

// Follows the same steps as merge_resolve_call, including formatting the paths before moving them,
// but its body runs merge_unresolve.
asio::awaitable<repository::CallOutcome> merge_unresolve_call(VosselBranchMergeUnresolveArgs args,
                                                              std::filesystem::path repository_path) {
  std::string debug = paths_debug("VosselBranchMergeUnresolveArgs", args.paths);
  repository::CallBody body = [paths = std::move(args.paths)](
                                  repository::SharedRepository repository) -> asio::awaitable<repository::CallOutcome> {
    auto unresolved = co_await merge_unresolve(*repository, paths);
    co_return repository::outcome_of(unresolved);
  };
  auto outcome = co_await writing_call("vossel::branch::merge_unresolve", std::move(repository_path),
                                       std::move(debug), std::move(body));
  co_return outcome;
}

// Goes through discard_merge_state_for_pick, not merge_abort, and names CherryPick as the kind of
// state to discard.
asio::awaitable<repository::CallOutcome> cherry_pick_abort_call(std::filesystem::path repository_path) {
  repository::CallBody body = [](repository::SharedRepository repository) -> asio::awaitable<repository::CallOutcome> {
    auto discarded = co_await discard_merge_state_for_pick(*repository, MergeKind::CherryPick);
    co_return repository::outcome_of(discarded);
  };
  auto outcome = co_await writing_call("vossel::revision::cherry_pick_abort", std::move(repository_path), "VosselRevisionCherryPickAbortArgs", std::move(body));
  co_return outcome;
}

// Differs from cherry_pick_abort_call only in the kind, the span and the record name; these three
// must be changed together so that the reported call matches the state it discards.
asio::awaitable<repository::CallOutcome> revert_abort_call(std::filesystem::path repository_path) {
  repository::CallBody body = [](repository::SharedRepository repository) -> asio::awaitable<repository::CallOutcome> {
    auto discarded = co_await discard_merge_state_for_pick(*repository, MergeKind::Revert);
    co_return repository::outcome_of(discarded);
  };
  auto outcome = co_await writing_call("vossel::revision::revert_abort", std::move(repository_path), "VosselRevisionRevertAbortArgs", std::move(body));
  co_return outcome;
}

}  // namespace vossel::merge_start
