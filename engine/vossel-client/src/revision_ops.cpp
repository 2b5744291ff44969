/*
 * Starts the revision operations: each one takes its debug text and a CallPlan from the arguments,
 * wraps the work in a coroutine body, and passes both to start_call with the globals and the
 * callback. The body of info hands the path straight to the engine; the other bodies open the
 * repository through run_repository_call and do their work in an inner frame body. That frame body
 * converts the caller's raw text to UTF-8, settles whether the server may be reached, and awaits
 * the engine. Failures travel back as values: outcome_of and outcome_of_error make the
 * repository's outcome, and result_of turns it into the client's.
 */
#include <asio/awaitable.hpp>

#include "client_frame.hpp"
#include "debug_text.hpp"
#include "vossel/change/revision_diff.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/commit/message_table.hpp"
#include "vossel/commit/metadata.hpp"
#include "vossel/diff/filter_adapter.hpp"
#include "vossel/find/branch_search.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/history/history_listing.hpp"
#include "vossel/sync/revision_info.hpp"
#include "vossel/history/revision_spec.hpp"
#include "vossel/path/relativize.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/sync/revision_info.hpp"
#include "vossel/sync/sync.hpp"
#include "vossel/sync/sync_services.hpp"
#include "revision_lookup.hpp"
#include "sync_wiring.hpp"
#include "remote_wiring.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::client::revision {
namespace {

namespace fs = std::filesystem;
using detail::CallPlan;
using detail::Outcome;
using detail::RecordText;
using RepoOutcome = vossel::repository::CallOutcome;
using vossel::repository::CallForm;
using vossel::repository::SharedRepository;

// Apart from info, each operation gives its constant both to the CallPlan and to
// run_repository_call, so the two name the call alike. A changed text changes both places at once.
constexpr std::string_view kCommitSpan = "vossel::revision::commit";
constexpr std::string_view kCommitWithMetadataSpan = "vossel::revision::commit_with_metadata";
constexpr std::string_view kHistorySpan = "vossel::revision::history";
constexpr std::string_view kDiffSpan = "vossel::revision::diff";
constexpr std::string_view kInfoSpan = "vossel::revision::info";
constexpr std::string_view kSyncSpan = "vossel::revision::sync";

// Service numbers of the revision operations.
constexpr std::uint32_t kCommitService = 87;
constexpr std::uint32_t kHistoryService = 91;
constexpr std::uint32_t kDiffService = 89;
constexpr std::uint32_t kInfoService = 88;
constexpr std::uint32_t kSyncService = 111;

// Returns a plain string and has no error to check, so a badly encoded argument does not stop a
// call. Text whose exact bytes matter, such as the view path in sync, must not be passed on
// through here.
std::string lossy(std::string_view text) { return error_set::decode_utf8_lossy(text); }

// Without `offline` or `local` the commit may reach the server.
void apply_commit_placement(vossel::repository::Repository& repository, bool offline, bool local) {
  // The flag is cleared here but not set in the other case: with `offline` or `local` the
  // repository keeps the value it was opened with.
  if (!offline && !local) repository.behaviour.keeps_changes_local = false;
}

// The call's own identity, else the one the repository's open settled for
// it (its configuration's, or the remote's sign-in): a call that names none
// still commits as somebody when the working copy knows who.
std::string commit_identity(const std::string& given, const vossel::repository::Repository& repository) {
  // An empty string counts as no identity. With given "" and a repository identity "ana" the
  // result is "ana"; with given "bo" it is "bo"; when neither side has one the commit request gets
  // an empty identity.
  return given.empty() ? repository.identity.value_or(std::string()) : given;
}

// Has to stay the same number that metadata_format_name shows as "Boolean", since the metadata
// commit compares the caller's format codes with it.
constexpr std::uint32_t kBooleanFormat = 2;

// Matches without the locale. "TRUE" and "tRuE" match, while "true " has five characters and fails
// on the length, and "1" does too. The length check also keeps text[i] inside the text in the loop
// below.
bool is_true_word(std::string_view text) {
  constexpr std::string_view word = "true";
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // Folds the letters A to Z and leaves other bytes as they are: 'T' is 84, and 84 - 65 + 97
    // gives 116, which is 't'.
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != word[i]) return false;
  }
  return true;
}

// Both commit operations end here, so they share the same steps, with commit_deletions plugged
// into the tree pipeline. The repository and the request are taken by value because the engine
// call borrows them across a suspension: the coroutine frame owns them until the commit is done.
asio::awaitable<RepoOutcome> run_commit(SharedRepository repository, commit::CommitRequest request) {
  auto committed = co_await commit::run_commit_in_filesystem_operation(
      repository, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions)));
  co_return vossel::repository::outcome_of(committed);
}

}  // namespace

// Serves the debug text and checks nothing: a code outside the list is still shown, 7 for instance
// as "Unknown(7)". Whether a format is acceptable is decided later, when the commit body runs.
std::string metadata_format_name(std::uint32_t format) {
  switch (format) {
    case 1: return "Address";
    case 2: return "Boolean";
    case 3: return "Context";
    case 4: return "Hash";
    case 5: return "Numeric";
    case 6: return "String";
    case 255: return "Binary";
    default: return "Unknown(" + std::to_string(format) + ")";
  }
}

// Callers take this text before they move the record into the call body. The same string then goes
// into the plan and into run_repository_call.
std::string VosselRevisionCommitArgs::debug() const {
  return RecordText("VosselRevisionCommitArgs")
      .text("message", message)
      .text("link", link)
      .texts("link_paths", link_paths)
      .texts("link_messages", link_messages)
      .text("layer", layer)
      .texts("layer_paths", layer_paths)
      .texts("layer_messages", layer_messages)
      .done();
}

// The formats are shown by name, so {6, 2} reads as String and Boolean. The three lists are
// written as given, even when their lengths differ, because the lengths are checked later in the
// body.
std::string VosselRevisionCommitWithMetadataArgs::debug() const {
  return RecordText("VosselRevisionCommitWithMetadataArgs")
      .text("message", message)
      .texts("keys", keys)
      .texts("values", values)
      .numbers("formats", formats, metadata_format_name)
      .done();
}

// The revision and the branch are passed as optionals, so an absent one is not flattened into an
// empty text before it reaches the record.
std::string VosselRevisionHistoryArgs::debug() const {
  return RecordText("VosselRevisionHistoryArgs")
      .optional_text("revision", revision)
      .optional_text("branch", branch)
      .number("date", date)
      .number("length", length)
      .number("only_branch", only_branch)
      .done();
}

// Both revisions are plain texts here. An empty revision_target is a valid argument, for which
// diff takes the current anchor.
std::string VosselRevisionDiffArgs::debug() const {
  return RecordText("VosselRevisionDiffArgs")
      .text("revision_source", revision_source)
      .text("revision_target", revision_target)
      .texts("paths", paths)
      .done();
}

std::string VosselRevisionInfoArgs::debug() const {
  return RecordText("VosselRevisionInfoArgs")
      .text("revision", revision)
      .number("delta", delta)
      .number("metadata", metadata)
      .done();
}

std::string VosselRevisionSyncArgs::debug() const {
  return RecordText("VosselRevisionSyncArgs")
      .optional_text("revision", revision)
      .number("forward_changes", forward_changes)
      .number("reset", reset)
      .texts("root_files", root_files)
      .texts("dependency_tags", dependency_tags)
      .number("dependency_recursive", dependency_recursive)
      .number("dependency_depth_limit", dependency_depth_limit)
      .text("view", view)
      .done();
}

// Builds and checks both message tables before with_remote_storage is awaited, so a bad link or
// layer path is refused before the commit asks for the server's storage.
VosselCall commit(VosselGlobals globals, VosselRevisionCommitArgs args, std::optional<VosselEventCallback> callback) {
  std::string debug = args.debug();
  // The plan gets its own copy of the record, because args is moved into the body below. Its exact
  // type matters: the service route casts the std::any back to this very type and refuses the call
  // if it holds another.
  CallPlan plan{kCommitSpan, kCommitService, detail::Road::Repository, true, false, std::any(args), debug};
  // These values are read out now because globals is moved into start_call at the end, while the
  // body runs with its own captures.
  const bool offline = globals.offline != 0, local = globals.local != 0;
  std::string identity = globals.identity;
  // A coroutine lambda reads its captures from the closure object, not from the coroutine frame,
  // so the closure has to stay alive until the coroutine has finished. For that reason the body is
  // moved along with the call and refers to no local of this function.
  detail::CallBody body = [args = std::move(args), debug, offline, local,
                           identity = std::move(identity)](fs::path absolute) -> asio::awaitable<Outcome> {
    // The inner body copies the captures instead of moving them: the outer lambda is not mutable,
    // so its captures are const inside it.
    vossel::repository::CallBody frame_body =
        [args, offline, local, identity](SharedRepository repository) -> asio::awaitable<RepoOutcome> {
      commit::CommitRequest request;
      request.message = lossy(args.message);
      // An empty text means that no link was named. The request's field then keeps its default and
      // is not set to an empty name; the layer below is treated the same way.
      if (!args.link.empty()) request.link = lossy(args.link);
      auto links = commit::build_commit_message_table("link", args.link_paths, args.link_messages);
      // The added context tells which of the two tables was refused. Returning here leaves the
      // repository's commit placement untouched.
      if (!links) co_return vossel::repository::outcome_of_error(std::move(links).error().context("Invalid link message path"));
      request.link_messages = std::move(*links);
      if (!args.layer.empty()) request.layer = lossy(args.layer);
      auto layers = commit::build_commit_message_table("layer", args.layer_paths, args.layer_messages);
      if (!layers)
        co_return vossel::repository::outcome_of_error(std::move(layers).error().context("Invalid layer message path"));
      request.layer_messages = std::move(*layers);
      // Has to be worked out inside the frame body, since the fallback is known once the
      // repository is open, and before the repository handle is moved away below.
      request.identity = commit_identity(identity, *repository);
      // Comes before with_remote_storage, so the repository passed to that call already carries
      // the flag.
      apply_commit_placement(*repository, offline, local);
      // A working copy synced to a revision from the server may not hold
      // every block of it; a commit that may reach the server reads those
      // through the repository's storage session.
      if (!offline && !local) {
        // The opened repository stays in its variable while the connection is awaited. After the
        // swap the commit reads and writes through the connected one.
        SharedRepository connected = co_await detail::with_remote_storage(repository);
        repository = std::move(connected);
      }
      co_return co_await run_commit(std::move(repository), std::move(request));
    };
    // Commits and syncs ask for the Writing form, history and diff for the Reading form. The form
    // has to fit what the frame body does to the repository.
    auto outcome = co_await vossel::repository::run_repository_call(kCommitSpan, std::move(absolute),
                                                                    CallForm::Writing, debug, std::move(frame_body));
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

VosselCall commit_with_metadata(VosselGlobals globals, VosselRevisionCommitWithMetadataArgs args,
                                std::optional<VosselEventCallback> callback) {
  std::string debug = args.debug();
  // Where commit gives its service number and a copy of its record, this plan carries 0 and an
  // empty std::any: the service route's table has no entry for this operation's record.
  CallPlan plan{kCommitWithMetadataSpan, 0, detail::Road::Repository, false, false, std::any(), debug};
  const bool offline = globals.offline != 0, local = globals.local != 0;
  std::string identity = globals.identity;
  detail::CallBody body = [args = std::move(args), debug, offline, local,
                           identity = std::move(identity)](fs::path absolute) -> asio::awaitable<Outcome> {
    vossel::repository::CallBody frame_body =
        [args, offline, local, identity](SharedRepository repository) -> asio::awaitable<RepoOutcome> {
      // Entries are taken for every index of `keys`; shorter companions
      // would be read past their end.
      if (args.values.size() < args.keys.size() || args.formats.size() < args.keys.size()) {
        // With 3 keys, 2 values and 3 formats the text reads "metadata values (2) and formats (3)
        // must not be shorter than keys (3)". Longer companions are accepted. The check must stay
        // ahead of the loops and copies below, which index by the number of keys.
        auto refused = error_set::CommitError::make(error_set::InvalidArguments{
            "metadata values (" + std::to_string(args.values.size()) + ") and formats (" +
            std::to_string(args.formats.size()) + ") must not be shorter than keys (" +
            std::to_string(args.keys.size()) + ")"});
        co_return vossel::repository::outcome_of_error(refused);
      }
      // The metadata writer takes code 0 as a context id for the engine's own
      // callers; it is no format of the interface. An earlier entry the
      // writer cannot read keeps its own failure.
      for (std::size_t i = 0; i < args.keys.size(); ++i) {
        if (args.formats[i] == 0) {
          co_return vossel::repository::outcome_of_error(
              error_set::CommitError::internal("format code 0").context(commit::kUnsupportedMetadataType));
        }
        if (!commit::parse_metadata_extra_value(args.formats[i], args.values[i])) break;
      }
      commit::CommitRequest request;
      request.message = lossy(args.message);
      request.metadata_keys = args.keys;
      // Surplus entries are dropped: 2 keys with 4 values send the first 2. The length check above
      // is what makes begin() plus the key count a valid end, here and for the formats.
      request.metadata_values.assign(args.values.begin(), args.values.begin() + args.keys.size());
      request.metadata_formats.assign(args.formats.begin(), args.formats.begin() + args.keys.size());
      // Callers of the interface may write a Boolean's "true" in any letter
      // case; the metadata writer takes only the lower-case word.
      for (std::size_t i = 0; i < request.metadata_formats.size(); ++i) {
        // Changes the request's copy and leaves the caller's record alone. "TRUE" with format 2
        // becomes "true", while the same word with format 6 is a String and keeps its letters.
        if (request.metadata_formats[i] == kBooleanFormat && is_true_word(request.metadata_values[i])) {
          request.metadata_values[i] = "true";
        }
      }
      request.identity = commit_identity(identity, *repository);
      apply_commit_placement(*repository, offline, local);
      // A working copy synced to a revision from the server may not hold
      // every block of it; a commit that may reach the server reads those
      // through the repository's storage session.
      if (!offline && !local) {
        SharedRepository connected = co_await detail::with_remote_storage(repository);
        repository = std::move(connected);
      }
      co_return co_await run_commit(std::move(repository), std::move(request));
    };
    auto outcome = co_await vossel::repository::run_repository_call(kCommitWithMetadataSpan, std::move(absolute),
                                                                    CallForm::Writing, debug, std::move(frame_body));
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

// Lists revisions through a branch handle that is either made from the opened repository alone or
// connected to its remote. The walk itself is the same for both.
VosselCall history(VosselGlobals globals, VosselRevisionHistoryArgs args, std::optional<VosselEventCallback> callback) {
  std::string debug = args.debug();
  CallPlan plan{kHistorySpan, kHistoryService, detail::Road::Repository, true, false, std::any(args), debug};
  // A call that may reach the server walks the server's line through the
  // repository's remote; a local or offline call never connects.
  const bool stays_local = globals.local != 0 || globals.offline != 0;
  detail::CallBody body = [args = std::move(args), debug, stays_local](fs::path absolute) -> asio::awaitable<Outcome> {
    vossel::repository::CallBody frame_body = [args, stays_local](SharedRepository repository) -> asio::awaitable<RepoOutcome> {
      history::VosselRevisionHistoryArgs walk;
      // Specifiers reach log lines, messages and the server's requests, which
      // carry UTF-8 only.
      if (args.revision) walk.revision = lossy(*args.revision);
      // An absent branch or revision stays absent in the engine's record. An empty text that was
      // given is passed on as an empty text, so the two remain distinct.
      if (args.branch) walk.branch = lossy(*args.branch);
      walk.date = args.date;
      walk.length = args.length;
      walk.only_branch = args.only_branch != 0;
      vossel::branch::SharedRepository handle;
      if (stays_local)
        handle = std::make_shared<vossel::branch::RepositoryHandle>(sync::branch_handle_of(*repository, {}));
      else
        handle = co_await detail::connected_branch_handle(*repository);
      // The engine borrows the handle and the repository by reference. Both are held by this
      // coroutine's frame, so they outlast the awaited walk.
      auto listed = co_await history::list_revision_history(*handle, std::move(walk), *repository);
      co_return vossel::repository::outcome_of(listed);
    };
    auto outcome = co_await vossel::repository::run_repository_call(kHistorySpan, std::move(absolute),
                                                                    CallForm::Reading, debug, std::move(frame_body));
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

// Resolves both revisions to hashes, makes sure the chosen store can deliver both states, then
// compares them from source to target. The order of these steps matters, because the check for
// missing states needs the hashes and the comparison needs the final store access.
VosselCall diff(VosselGlobals globals, VosselRevisionDiffArgs args, std::optional<VosselEventCallback> callback) {
  std::string debug = args.debug();
  CallPlan plan{kDiffSpan, kDiffService, detail::Road::Repository, true, false, std::any(args), debug};
  // Read before globals is moved away. The one value steers two decisions below: where revision
  // texts are looked up, and whether a missing state may be read from the server.
  const history::RevisionLookupSource source = detail::revision_lookup_source(globals);
  detail::CallBody body = [args = std::move(args), debug, source,
                           working_directory = globals.working_directory](fs::path absolute) -> asio::awaitable<Outcome> {
    vossel::repository::CallBody frame_body = [args, source, working_directory](
                                                  SharedRepository repository) -> asio::awaitable<RepoOutcome> {
      using StateError = error_set::StateError;
      change::RevisionDiffPaths paths;
      if (!args.paths.empty()) {
        // Paths are made relative to the working tree, so they need one. A diff without paths
        // skips this block and also runs on a repository that has no working tree.
        if (repository->working_tree.empty()) {
          co_return vossel::repository::outcome_of_error(
              StateError::make(error_set::InvalidArguments{"repository context has no working-tree path"}));
        }
        std::vector<std::string> relative;
        for (const auto& given : args.paths) {
          auto related = path::relativize_path_under_root(repository->working_tree.string(),
                                                          detail::root_path_argument(lossy(given), working_directory),
                                                          path::RootCaseRule::Exact);
          // The first path outside the tree ends the whole call; no diff of the remaining paths is
          // made. With the tree /w, the path /w/src/a.txt becomes src/a.txt.
          if (!related)
            co_return vossel::repository::outcome_of_error(
                StateError(std::move(related).error()).context("invalid path argument"));
          relative.emplace_back(path::path_ref_as_str(*related));
        }
        // Assigned when the caller gave paths and otherwise left at its default, so that no paths
        // given is not turned into an empty list.
        paths = std::move(relative);
      }
      const vossel::branch::RepositoryHandle handle = sync::branch_handle_of(*repository, {});
      auto from =
          co_await history::resolve_revision_specifier_call(lossy(args.revision_source), handle, source, *repository);
      if (!from) co_return vossel::repository::outcome_of_error(std::move(from).error().context("invalid revision"));
      state::Hash32 target{};
      if (!args.revision_target.empty()) {
        auto to =
            co_await history::resolve_revision_specifier_call(lossy(args.revision_target), handle, source, *repository);
        if (!to) co_return vossel::repository::outcome_of_error(std::move(to).error().context("invalid revision"));
        target = to->revision;
      } else {
        // Without a target the diff ends at the revision the repository is anchored to now. No
        // text has to be resolved, so the lookup source plays no part in this branch.
        auto anchor = co_await vossel::repository::poll_load_current_anchor(*repository);
        if (!anchor) co_return vossel::repository::outcome_of_error(anchor.error());
        target = anchor->anchor;
      }
      // A side the local store does not hold (a server head not pulled yet,
      // or one whose header alone a listing of the server's line kept here)
      // is read from the server as a sync reads its target; a diff of local
      // revisions never connects.
      std::shared_ptr<const state::StoreAccess> access = repository->access;
      if (source != history::RevisionLookupSource::LocalOnly) {
        std::vector<state::Hash32> missing;
        // The order of the conditions keeps the store from being asked about a zero hash. If both
        // sides are the same absent revision, it is listed and opened twice.
        for (const state::Hash32& side : {from->revision, target})
          if (!state::is_zero_hash(side) && !co_await find::state_held_here(handle, side)) missing.push_back(side);
        if (!missing.empty()) {
          // Connects once for both sides, and not at all when the local store holds them.
          auto connected = co_await detail::connected_branch_handle(*repository);
          for (const state::Hash32& side : missing) {
            // Checked for failure alone, and the opened state is dropped: the comparison reads the
            // states again by hash through the access chosen below.
            auto opened = co_await find::open_line_state(*connected, side);
            if (!opened) co_return vossel::repository::outcome_of_error(std::move(opened).error());
          }
          access = connected->access;
        }
      }
      // Built after the access is final, because it takes its own copy of that pointer. The
      // repository's filter goes in here and so applies to both sides.
      auto change_repository = std::make_shared<const state::ChangeRepository>(
          state::ChangeRepository{access, diff::make_state_filter(repository->filter)});
      auto diffed = co_await change::diff_revision_states(change_repository, from->revision, target, std::move(paths));
      co_return vossel::repository::outcome_of(diffed);
    };
    auto outcome = co_await vossel::repository::run_repository_call(kDiffSpan, std::move(absolute), CallForm::Reading,
                                                                    debug, std::move(frame_body));
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

// Has no frame body of its own: revision_info_call gets the path, the services and the debug text.
// The engine's record is filled before the body is made, so the body captures that record and not
// the caller's.
VosselCall info(VosselGlobals globals, VosselRevisionInfoArgs args, std::optional<VosselEventCallback> callback) {
  std::string debug = args.debug();
  CallPlan plan{kInfoSpan, kInfoService, detail::Road::Repository, true, false, std::any(args), debug};
  sync::VosselRevisionInfoArgs engine;
  engine.revision = lossy(args.revision);
  engine.delta = args.delta != 0;
  engine.metadata = args.metadata != 0;
  // The argument log line shows the flags as the caller gave them, as every
  // other call's record does.
  detail::CallBody body = [engine = std::move(engine), debug](fs::path absolute) -> asio::awaitable<Outcome> {
    // Made anew inside the body on each run. Unlike sync, this operation adds neither a connector
    // nor a remote name to the services.
    sync::SyncServices services = detail::local_sync_services();
    auto outcome = co_await sync::revision_info_call(engine, std::move(absolute), std::move(services), debug);
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

// Fills the engine's request from the arguments, gives the services a way to reach the remote, and
// syncs on a repository with remote storage attached. A view that cannot be made absolute is
// refused before any of the remote wiring is set up.
VosselCall sync(VosselGlobals globals, VosselRevisionSyncArgs args, std::optional<VosselEventCallback> callback) {
  std::string debug = args.debug();
  CallPlan plan{kSyncSpan, kSyncService, detail::Road::Repository, true, false, std::any(args), debug};
  std::string working_directory = globals.working_directory;
  detail::CallBody body = [args = std::move(args), debug,
                           working_directory](fs::path absolute) -> asio::awaitable<Outcome> {
    vossel::repository::CallBody frame_body = [args, working_directory](
                                                  SharedRepository repository) -> asio::awaitable<RepoOutcome> {
      sync::SyncRequest request;
      for (const auto& file : args.root_files) request.root_files.push_back(lossy(file));
      for (const auto& tag : args.dependency_tags) request.dependency_tags.push_back(lossy(tag));
      // An empty text names no revision, as an absent one does.
      if (args.revision && !args.revision->empty()) request.revision = lossy(*args.revision);
      // Without a view the request's field keeps its default. A given one is made absolute against
      // the caller's working directory, not against the process's own.
      if (!args.view.empty()) {
        // The path keeps its bytes (a file name need not be UTF-8); only the
        // message shows it as text.
        // Only a relative view taken against an unreadable current folder fails.
        auto absolute_view = detail::checked_call_path(args.view, working_directory);
        if (!absolute_view)
          co_return vossel::repository::outcome_of_error(
              error_set::RepositoryError::io(absolute_view.error(), "getting the current working directory")
                  .context("Invalid path: " + lossy(args.view)));
        request.view = absolute_view->string();
      }
      request.dependency_depth_limit = args.dependency_depth_limit;
      // In the argument record the flags are numbers, and any value other than 0 counts as set: 2
      // turns forward_changes on just as 1 does. The depth limit above is a real number and is
      // passed unchanged.
      request.forward_changes = args.forward_changes != 0;
      request.reset = args.reset != 0;
      request.dependency_recursive = args.dependency_recursive != 0;
      sync::SyncServices services = detail::local_sync_services();
      // The connector is made from the repository as it was opened. That handle is this
      // coroutine's parameter and lives until the sync has finished, even though the sync itself
      // runs on the connected one.
      services.connect = detail::remote_connector_of(*repository);
      // Left at its default when the configuration names no remote.
      if (repository->config.remote_url) services.remote_display = *repository->config.remote_url;
      // Content the local store lacks is read through the server.
      const SharedRepository connected = co_await detail::with_remote_storage(repository);
      auto synced = co_await sync::sync_to_revision(std::move(request), *connected, services);
      co_return vossel::repository::outcome_of(synced);
    };
    auto outcome = co_await vossel::repository::run_repository_call(kSyncSpan, std::move(absolute), CallForm::Writing,
                                                                    debug, std::move(frame_body));
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

}  // namespace vossel::client::revision
