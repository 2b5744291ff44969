/*
 * Carries the archive, info, merge, push and list calls on branches from the public records to the
 * engine. Each public function copies its arguments into a CallPlan, with their debug text, and
 * gives detail::start_call a body that opens the repository through run_repository_call, in
 * Reading form for info and list and in Writing form for the others. The opened repository then
 * goes to a frame body, which does the work and turns the engine's result or error into a call
 * outcome. Where a call can stay local, the global local and offline flags are folded into one
 * bool that decides whether the server is wired in at all. Archive works through several
 * repositories and reports some failures as events on the way, so its outcome alone does not tell
 * everything that went wrong.
 */
#include <asio/awaitable.hpp>

#include "client_frame.hpp"
#include "remote_wiring.hpp"
#include "debug_text.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_archive.hpp"
#include "vossel/branch/branch_errors.hpp"
#include "vossel/branch/branch_list.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/branch_metadata_load.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/branch/branch_records.hpp"
#include "vossel/branch/branch_remote.hpp"
#include "vossel/branch/same_store_handle.hpp"
#include "vossel/layer/layer_config.hpp"
#include "vossel/link/link_lookup.hpp"
#include "vossel/link/link_records.hpp"
#include "vossel/link/nested_links.hpp"
#include "vossel/branch_push/branch_push.hpp"
#include "vossel/branch_push/remote_branches.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/file_calls/resolve_call.hpp"
#include "vossel/find/merge_state.hpp"
#include "vossel/merge/merge_services.hpp"
#include "vossel/merge_start/link_abort.hpp"
#include "vossel/merge_start/merge_abort.hpp"
#include "vossel/merge_start/merge_calls.hpp"
#include "vossel/merge_start/merge_resolution.hpp"
#include "vossel/merge_start/merge_start.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/call_cancellation.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/repository/repository_metadata.hpp"
#include "vossel/sync/sync_services.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::client::branch {
namespace {

namespace fs = std::filesystem;
using detail::CallPlan;
using detail::Outcome;
using detail::RecordText;
using error_set::BranchError;
using error_set::KindId;
using RepoOutcome = vossel::repository::CallOutcome;
using vossel::repository::SharedRepository;

constexpr std::string_view kArchiveSpan = "vossel::branch::archive";
constexpr std::string_view kInfoSpan = "vossel::branch::info";
constexpr std::string_view kMergeStartSpan = "vossel::branch::merge_start";
constexpr std::string_view kMergeResolveMineSpan = "vossel::branch::merge_resolve_mine";
constexpr std::string_view kMergeResolveTheirsSpan = "vossel::branch::merge_resolve_theirs";
constexpr std::string_view kMergeResolveSpan = "vossel::branch::merge_resolve";
constexpr std::string_view kMergeUnresolveSpan = "vossel::branch::merge_unresolve";
constexpr std::string_view kMergeAbortSpan = "vossel::branch::merge_abort";
constexpr std::string_view kPushSpan = "vossel::branch::push";
constexpr std::string_view kListSpan = "vossel::branch::list";
constexpr const char* kBranchTarget = "vossel::branch";

// The code an error report (event 1) carries for an error's kind.
std::int32_t error_report_code(KindId kind) {
  // Several kinds share a code: a missing branch, node, link, revision or layer all give 101, and
  // divergence and invalid input both give 3. The default also swallows kinds added to the enum
  // later, without a compiler warning, so a new kind reports -1 until it gets a case of its own.
  switch (kind) {
    case KindId::BranchNotFound:
    case KindId::NodeNotFound:
    case KindId::LinkNotFound:
    case KindId::NotFound:
    case KindId::RevisionNotFound:
    case KindId::LayerNotFound: return 101;
    case KindId::BranchAlreadyExists: return 102;
    case KindId::Divergent: return 3;
    case KindId::FileNotFound: return 82;
    case KindId::Oversized: return 118;
    case KindId::InvalidPath:
    case KindId::InvalidArguments: return 3;
    case KindId::AddressNotFound: return 80;
    case KindId::PayloadNotFound: return 81;
    case KindId::Disconnected: return 103;
    case KindId::SlowDown: return 31;
    default: return -1;
  }
}

// Sends one text both to the log and to the caller as an event. Nothing is returned and the call
// is not ended, so whoever reports here must itself decide whether the failure also counts for the
// outcome.
void report_error_event(const BranchError& error) {
  const std::string message = error.display();
  VOSSEL_LOG(base::kLogError, "vossel_revision::relay", message);
  storage::emit_engine_event(VosselEvent{
      kErrorReportEventKind, std::any(VosselErrorReportEvent{error_report_code(error.kind()), message})});
}

// A name with its flag set, or neither: the selection rule's refusal.
std::optional<BranchError> selection_refusal(const std::string& name, std::uint8_t all, std::string_view name_field,
                                             std::string_view all_field) {
  // Only the pair is refused. A name alone, the flag alone or neither gives nullopt; with layer
  // "ui" and include_layers 1 the message reads "layer and include_layers cannot both be set".
  if (name.empty() || all == 0) return std::nullopt;
  return BranchError::make(
      error_set::InvalidArguments{std::string(name_field) + " and " + std::string(all_field) + " cannot both be set"});
}

// The layers an archive selects: every configured one when `name` is
// empty, else the one whose folder is `name`.
asio::awaitable<vossel::branch::BranchResult<std::vector<vossel::branch::SharedRepository>>> selected_layer_repositories(
    const vossel::repository::Repository& repository, const vossel::branch::RepositoryHandle& main, std::string name) {
  // `repository` and `main` are references held by a coroutine, so the caller must keep both alive
  // until the result has been awaited. `name` is a copy of its own and may be moved from at the
  // end.
  std::vector<vossel::branch::SharedRepository> out;
  if (name.empty()) {
    if (repository.engine_folder.empty()) co_return out;  // no "layer.toml" to read
    // The opener builds a handle on the main repository's stores under the layer's id, so no
    // second store is opened for a layer. It is a named local because its coroutine refers to the
    // closure while resolve_layer_state is awaited.
    const layer::LayerRepositoryOpener open =
        [&main](const state::RepositoryId& layer_id) -> asio::awaitable<layer::LayerResult<vossel::branch::SharedRepository>> {
      co_return vossel::branch::handle_in_same_stores(main, layer_id);
    };
    auto layers = co_await layer::resolve_layer_state(repository.engine_folder, open);
    // One failure ends the whole selection: the caller gets the error and no partial list.
    if (!layers) co_return std::unexpected(BranchError(std::move(layers).error()).context("Failed to list layers"));
    for (auto& opened : *layers) out.push_back(std::move(opened.repository));
    co_return out;
  }
  // Without an engine folder the configuration stays empty, so a named layer falls through the
  // loop to NotALayer. The same repository with no name given returned an empty list above and
  // succeeded.
  layer::LayerConfig config;
  if (!repository.engine_folder.empty()) {
    auto loaded = co_await layer::poll_load_layer_config(repository.engine_folder);
    if (!loaded) co_return std::unexpected(BranchError(std::move(loaded).error()).context("Failed to list layers"));
    config = std::move(*loaded);
  }
  // The folder is compared as exact text and the first match wins: "libs/ui" is found, "libs/ui/"
  // is not the same name. Only the configuration is consulted here; resolve_layer_state is not run
  // for a named layer.
  for (const auto& entry : config.layers)
    if (entry.target_path == name) {
      out.push_back(vossel::branch::handle_in_same_stores(main, entry.repository));
      co_return out;
    }
  co_return std::unexpected(BranchError::make(error_set::NotALayer{std::move(name)}));
}

// The linked repositories an archive selects: every link of the current
// state when `path` is empty, else the link at `path`, which must follow
// the parent's branches.
asio::awaitable<vossel::branch::BranchResult<std::vector<vossel::branch::SharedRepository>>> selected_link_repositories(
    const vossel::repository::Repository& repository, const vossel::branch::RepositoryHandle& main, std::string path) {
  // The anchor result stays in this frame until the end, because `current` below is a reference
  // into it.
  auto anchor = co_await vossel::repository::load_current_anchor_state(repository);
  if (!anchor) co_return std::unexpected(BranchError(std::move(anchor).error()).context("Failed deserializing state"));
  state::State& current = *anchor->current;
  std::vector<vossel::branch::SharedRepository> out;
  if (path.empty()) {
    auto links = co_await link::collect_state_links(current, *repository.access);
    if (!links) co_return std::unexpected(BranchError(std::move(links).error()).context("Failed to list links"));
    // A repository may be linked at more than one path but must be archived once. With links at
    // "a" and "b" that both lead to the same id, the first adds a handle and the second is
    // skipped. The search is linear over the handles gathered so far.
    for (const auto& found : *links)
      if (std::none_of(out.begin(), out.end(), [&](const auto& h) { return h->id == found.entry.link_id; }))
        out.push_back(vossel::branch::handle_in_same_stores(main, found.entry.link_id));
    co_return out;
  }
  const state::LinkOpener open_link = state::local_store_link_opener(repository.record->stores.immutable);
  // Three results are told apart: an error of the lookup itself, a success without a node, and a
  // node. The first keeps its own kind, the second becomes LinkNotFound.
  auto found = co_await link::find_link_at_path(open_link, current, *repository.access, path);
  if (!found) co_return std::unexpected(BranchError(std::move(found).error()).context("Failed to resolve link"));
  if (!*found) co_return std::unexpected(BranchError::make(error_set::LinkNotFound{}).context("Failed to resolve link"));
  // The node found by path supplies only its id here. The flags and the linked repository's id
  // come from the state's link list, where the entry is matched by its local node.
  auto listed = co_await link::list_links(current, *repository.access);
  if (!listed) co_return std::unexpected(BranchError(std::move(listed).error()).context("Failed to resolve link"));
  const auto entry = std::find_if(listed->begin(), listed->end(),
                                  [&](const link::LinkListEntry& e) { return e.local_node == (*found)->id; });
  // A node that the list does not know is answered like a path without a link.
  if (entry == listed->end())
    co_return std::unexpected(BranchError::make(error_set::LinkNotFound{}).context("Failed to resolve link"));
  // Tests the single bit, so other flags on the entry do not matter. A link that goes its own way
  // may not hold the parent's branch, and naming it is an input error, not a silent skip.
  if ((entry->flags & link::kAutoFollowDisabled) != 0)
    co_return std::unexpected(BranchError::make(
        error_set::InvalidArguments{"link at " + path + " does not follow the parent's branches"}));
  out.push_back(vossel::branch::handle_in_same_stores(main, entry->link_id));
  co_return out;
}

// Archives the branch in each repository in turn; what fails there is
// reported, never the call's failure.
asio::awaitable<void> archive_in_repositories(const std::vector<vossel::branch::SharedRepository>& repositories,
                                              vossel::branch::BranchId id, bool local) {
  // Each repository is finished, local record first and server copy second, before the next one
  // begins. A failure in one does not keep the others from being tried.
  for (const auto& other : repositories) {
    VOSSEL_LOG(base::kLogDebug, kBranchTarget, "Attempt archive of branch in " + vossel::branch::branch_hex(other->id));
    vossel::branch::ArchiveServices services;  // another repository's default branch is never refused here
    auto archived = co_await vossel::branch::update_branch_lifecycle(*other, services, id);
    // A repository that does not have the branch has nothing to archive, so BranchNotFound is
    // passed over in silence. Other errors become events, and the server's copy is still attempted
    // afterwards.
    if (!archived && !archived.error().is<error_set::BranchNotFound>()) report_error_event(archived.error());
    if (local) continue;
    // A server that cannot be reached leaves that repository's copy alone.
    auto connection = co_await vossel::branch::connect_revision_service(*other);
    if (!connection) continue;
    auto deleted = co_await branch_push::delete_remote_branch(*other, id);
    if (!deleted && !deleted.error().is<error_set::BranchNotFound>()) report_error_event(deleted.error());
  }
}

// Runs in fixed stages: find the branch's id, refuse contradictory selections, archive here,
// delete on the server, then go through layers and links. Nothing is changed before the first two
// stages have passed. Later stages do not undo earlier ones, so a call that ends in an error may
// have archived part of what it was asked to.
asio::awaitable<RepoOutcome> archive_body(SharedRepository repository, VosselBranchArchiveArgs args, bool local) {
  const vossel::branch::RepositoryHandle handle = sync::branch_handle_of(*repository, {});
  auto head = co_await vossel::branch::load_branch_head_and_metadata(handle, args.branch);
  // A branch this working copy holds no record of may be one that only the
  // server has (another copy pushed it). It is asked of the server alone, so
  // that nothing of it is taken in here, and only the server's copy is
  // deleted: an archive here would leave a record of a branch this copy never
  // had.
  vossel::branch::SharedRepository remote;  // connected once it is needed
  bool server_only = false;
  vossel::branch::BranchId id{};
  // Unknown shows itself in two ways: a lookup that succeeds with neither a record nor a latest
  // revision, or one that fails with BranchNotFound. Any other failure is not taken as absence;
  // the server is not asked, and the error is returned below.
  const bool unknown_here =
      head ? !head->found && head->latest == vossel::branch::Hash32{} : head.error().is<error_set::BranchNotFound>();
  if (!local && unknown_here) {
    remote = co_await detail::connected_branch_handle(*repository);
    // For a branch "topic" pushed by another copy, the local lookup finds nothing, this one yields
    // the id, and `server_only` makes the local archive further down fall away. If the server
    // lacks it too but the local lookup did give an id, the call goes on with that id.
    auto on_server = co_await vossel::branch::find_branch_on_remote(*remote, args.branch);
    if (on_server) {
      server_only = true;
      id = on_server->id;
    } else if (!head) {
      // Unknown here and not found there, or the server could not say:
      // its failure keeps its kind, so that the back end can tell an outage.
      co_return vossel::repository::outcome_of_error(on_server.error());
    }
  }
  if (!head && !server_only) co_return vossel::repository::outcome_of_error(head.error());
  // From here `id` is settled, by the server or by the local lookup, and the same id is used in
  // the layers and links as well.
  if (!server_only) id = head->id;
  // Checked after the lookup, so an unknown branch is reported ahead of a contradictory selection,
  // but still before anything is archived.
  if (auto refused = selection_refusal(args.layer, args.include_layers, "layer", "include_layers"))
    co_return vossel::repository::outcome_of_error(*refused);
  if (auto refused = selection_refusal(args.link, args.include_links, "link", "include_links"))
    co_return vossel::repository::outcome_of_error(*refused);
  // `failed` marks a local refusal or failure that has already gone out as an event. `pending`
  // holds a server error that nobody has been told of yet. Both wait until the layers and links
  // have had their turn.
  bool failed = false;
  std::optional<BranchError> pending;
  auto anchor = co_await vossel::repository::poll_load_current_anchor(*repository);
  const bool current = anchor && anchor->branch == id;
  // The current branch is refused without leaving at once. `failed` sets the outcome, and the
  // `!current` tests below keep the server, the layers and the links out of it.
  if (current) {
    VOSSEL_LOG(base::kLogError, kBranchTarget, "Cannot archive the current branch");
    report_error_event(BranchError::make(error_set::DeleteCurrent{vossel::branch::branch_hex(id)}));
    failed = true;
  } else if (server_only) {
    VOSSEL_LOG(base::kLogDebug, kBranchTarget, "No local branch to archive: " + args.branch);
  } else {
    VOSSEL_LOG(base::kLogDebug, kBranchTarget, "Attempt archive of local branch");
    vossel::branch::ArchiveServices services;
    // Tells the lifecycle step which branch is the default one, in two reads: first the address of
    // the repository's metadata, then the record there. The shared pointer is captured by value,
    // so the loader keeps the repository alive by itself.
    services.default_branch = [repository]() -> asio::awaitable<vossel::branch::BranchResult<vossel::branch::BranchId>> {
      auto address = co_await vossel::repository::load_repository_metadata(*repository);
      if (!address) co_return std::unexpected(BranchError(std::move(address).error()));
      auto record = co_await vossel::repository::read_repository_metadata(*repository, *address);
      if (!record) co_return std::unexpected(BranchError(std::move(record).error()));
      co_return record->default_branch;
    };
    // A failure here is reported and remembered, but the deletion on the server below is still
    // tried.
    auto archived = co_await vossel::branch::update_branch_lifecycle(handle, services, id);
    if (!archived) {
      report_error_event(archived.error());
      failed = true;
    }
  }
  if (!current && !local) {
    VOSSEL_LOG(base::kLogDebug, kBranchTarget, "Attempt archive of remote branch");
    // The handle opened for the lookup above is used again; a new one is made only if the branch
    // was known here and the server has not been needed so far.
    if (!remote) remote = co_await detail::connected_branch_handle(*repository);
    auto connection = co_await remote->acquire_remote();
    std::optional<BranchError> remote_failure;
    if (!connection) {
      remote_failure = BranchError(std::move(connection).error()).context("Failed to connect to remote");
    } else {
      auto deleted = co_await branch_push::delete_remote_branch(*remote, id);
      if (!deleted) remote_failure = std::move(deleted).error();
    }
    // A missing branch or a repository without a remote means there is nothing to delete, which is
    // a debug line and no failure. Anything else is held back: with the server down, the local
    // branch is archived, the selected layers and links are worked through, and only then does the
    // call end with the connection error.
    if (remote_failure) {
      if (remote_failure->is<error_set::BranchNotFound>() || remote_failure->is<error_set::NoRemote>())
        VOSSEL_LOG(base::kLogDebug, kBranchTarget, "No remote branch to archive: " + remote_failure->display());
      else
        pending = std::move(remote_failure);
    }
  }
  // Layer and linked repositories keep their records in this repository's
  // stores under their own ids and are reached through the same server. The
  // current branch is archived nowhere.
  if (!current && (!args.layer.empty() || args.include_layers != 0 || !args.link.empty() || args.include_links != 0)) {
    // Never a co_await inside a conditional expression: g++ 12 destroys its
    // result twice.
    vossel::branch::SharedRepository main;
    // The local form copies the plain handle, so that both forms give the selection helpers a
    // shared handle whose lifetime covers their awaits.
    if (local) {
      main = std::make_shared<vossel::branch::RepositoryHandle>(handle);
    } else {
      auto connecting = detail::connected_branch_handle(*repository);
      main = co_await std::move(connecting);
    }
    // The layers are archived before the links are looked for: a link
    // selection that fails then leaves them archived, as every step reached
    // stays.
    if (!args.layer.empty() || args.include_layers != 0) {
      // Named first: the by-value name must not be a temporary of the co_await.
      auto selecting = selected_layer_repositories(*repository, *main, args.layer);
      auto layers = co_await std::move(selecting);
      // A selection that fails ends the call right here, before the closing checks of `failed` and
      // `pending` are reached.
      if (!layers) co_return vossel::repository::outcome_of_error(layers.error());
      co_await archive_in_repositories(*layers, id, local);
    }
    if (!args.link.empty() || args.include_links != 0) {
      auto selecting = selected_link_repositories(*repository, *main, args.link);
      auto links = co_await std::move(selecting);
      if (!links) co_return vossel::repository::outcome_of_error(links.error());
      co_await archive_in_repositories(*links, id, local);
    }
  }
  // The true cause has already gone out as an event, so the outcome says only BranchNotFound with
  // the branch's hex id. A local failure takes precedence over a pending server error.
  if (failed)
    co_return vossel::repository::outcome_of_error(
        BranchError::make(error_set::BranchNotFound{vossel::branch::branch_hex(id)}));
  if (pending) co_return vossel::repository::outcome_of_error(*pending);
  co_return RepoOutcome{};
}

// A local-only call never reaches the server: not even the storage session
// that the connected handle opens.
asio::awaitable<vossel::branch::SharedRepository> branch_handle_for(const vossel::repository::Repository& repository,
                                                                    bool local) {
  // Takes the repository by reference, so the result must be awaited while the caller still holds
  // it; info_body and list_body both await it at once.
  if (!local) co_return co_await detail::connected_branch_handle(repository);
  vossel::branch::RepositoryHandle own = sync::branch_handle_of(repository, {});
  // The handle is built without the connecting step, so its right to write is set here from the
  // repository itself.
  own.writable = repository.may_write();
  co_return std::make_shared<vossel::branch::RepositoryHandle>(std::move(own));
}

// Answers from one handle, either the repository's own or, when a link is named, that of the
// linked repository. The findings go out as events through `deliver`; the outcome itself carries
// only success or failure.
asio::awaitable<RepoOutcome> info_body(SharedRepository repository, VosselBranchInfoArgs args, bool local) {
  vossel::branch::SharedRepository handle = co_await branch_handle_for(*repository, local);
  if (!args.link.empty()) {
    // The linked repository's records lie in this repository's stores under
    // its own id, and its server is this one's.
    auto anchor = co_await vossel::repository::load_current_anchor_state(*repository);
    if (!anchor)
      co_return vossel::repository::outcome_of_error(
          BranchError(std::move(anchor).error()).context("Failed deserializing state"));
    // The path may run through links of linked repositories (nested links).
    const state::LinkOpener open_link = state::local_store_link_opener(repository->record->stores.immutable);
    // Resolves the path to the linked repository's id, not to a handle. A path that leads nowhere
    // ends the call before any branch is looked up.
    auto linked = co_await link::resolve_link_node_by_path(open_link, repository->access, anchor->current, args.link);
    if (!linked)
      co_return vossel::repository::outcome_of_error(
          BranchError(std::move(linked).error()).context("resolving link path"));
    // From here on the branch is sought in the linked repository. The right-hand side is evaluated
    // in full before the assignment lets go of the old handle, so using it as the source is in
    // order.
    handle = vossel::branch::handle_in_same_stores(*handle, *linked);
  }
  // Reads the anchor of the working copy that was opened, even when `handle` now stands for a
  // linked repository. The anchor is loaded only if the loader is called, and its failure travels
  // back as a branch error.
  std::function<asio::awaitable<vossel::branch::BranchResult<vossel::branch::BranchId>>()> current =
      [repository]() -> asio::awaitable<vossel::branch::BranchResult<vossel::branch::BranchId>> {
    auto anchor = co_await vossel::repository::poll_load_current_anchor(*repository);
    if (!anchor) co_return std::unexpected(BranchError(std::move(anchor).error()));
    co_return anchor->branch;
  };
  // Translates the engine's event into the public one. `info` is taken by value, which is what
  // allows its stack to be moved out.
  std::function<void(branch_push::BranchInfoEvent)> deliver = [](branch_push::BranchInfoEvent info) {
    VosselBranchInfoEvent event;
    event.branch = info.branch;
    event.name = std::string(info.name.view());
    // A text of length zero leaves the optional field unset, so a receiver can tell none from
    // some. The creator is treated the same way, while the name is always written.
    if (info.category.length() != 0) event.category = std::string(info.category.view());
    event.local_revision = info.local_head;
    event.server_revision = info.remote_head;
    // Two values share one array: the branch point is copied from index 0 and the parent branch
    // from index 32. The first must not be longer than 32 bytes, or the second copy would
    // overwrite its end.
    std::copy(info.first_branch_point.begin(), info.first_branch_point.end(), event.address.begin());
    std::copy(info.first_parent_branch.begin(), info.first_parent_branch.end(), event.address.begin() + 32);
    if (info.creator.length() != 0) event.creator = std::string(info.creator.view());
    event.stack = std::move(info.stack);
    event.flag = info.flag;
    // The payload travels as std::any, so a receiver must ask for exactly VosselBranchInfoEvent to
    // get it back.
    vossel::storage::emit_engine_event(VosselEvent{kBranchInfoEventKind, std::any(std::move(event))});
  };
  auto chosen = co_await branch_push::choose_branch_info_source(*handle, args.branch, current, deliver);
  // The engine's info error is a type of its own and is converted to the branch error that
  // outcomes are made from.
  if (!chosen)
    co_return vossel::repository::outcome_of_error(
        vossel::branch::convert_branch_info_error(std::move(chosen).error()));
  co_return RepoOutcome{};
}

// Goes from the outside in: remote, revision service, then the push itself. Failing at the first
// step sends no push report; failing at the second does.
asio::awaitable<RepoOutcome> push_body(SharedRepository repository, VosselBranchPushArgs args) {
  const vossel::branch::SharedRepository handle = co_await detail::connected_branch_handle(*repository);
  // Kept in this frame until the push has ended, since the revision service connected through it
  // is to be used again.
  auto connection = co_await handle->acquire_remote();
  if (!connection)
    co_return vossel::repository::outcome_of_error(BranchError(std::move(connection).error()).context("acquiring remote"));
  // The remote connects lazily: connected here, a server that cannot be
  // reached ends the call before any line is compared or sent. The client is
  // kept by the connection, so the push's own requests reuse it.
  auto revision_service = co_await (*connection)->connect_revision_service(handle->id);
  if (!revision_service) {
    // A push refused by its server still sends its (empty) report.
    branch_push::emit_push_event(branch_push::kPushReportEvent, std::any(branch_push::PushStatisticsEvent{}));
    co_return vossel::repository::outcome_of_error(
        BranchError(std::move(revision_service).error()).context("acquiring remote"));
  }
  // The push needs to know both which branch is current and which revision the working copy stands
  // on, so this loader returns the pair, read from a single load of the anchor.
  branch_push::CurrentAnchorLoader current = [repository]()
      -> asio::awaitable<vossel::branch::BranchResult<branch_push::CurrentAnchor>> {
    auto anchor = co_await vossel::repository::poll_load_current_anchor(*repository);
    if (!anchor) co_return std::unexpected(BranchError(std::move(anchor).error()));
    co_return branch_push::CurrentAnchor{anchor->branch, anchor->anchor};
  };
  branch_push::BranchPushRequest request;
  // Read as the branch's creation read its name: bytes that are no UTF-8
  // become the replacement character.
  if (!args.branch.empty()) request.branch = error_set::decode_utf8_lossy(args.branch);
  request.fast_forward_merge = args.fast_forward_merge != 0;
  // Fetched inside the running call, whose cancellation it is, and carried in the request so that
  // the push can be stopped along with the call.
  request.cancel = vossel::repository::current_call_cancellation();
  const branch_push::PushServices services = detail::push_services_of(repository);
  auto pushed = co_await branch_push::push_branch_to_remote(handle, services, current, std::move(request));
  co_return vossel::repository::outcome_of(pushed);
}

// Chooses one of two listings, the server's or the local one; they are not merged. The archived
// flag from the arguments is handed to the local listing.
asio::awaitable<RepoOutcome> list_body(SharedRepository repository, VosselBranchListArgs args, bool local) {
  const vossel::branch::SharedRepository handle = co_await branch_handle_for(*repository, local);
  // The server's listing has no current branch to mark; the local one
  // announces itself before it reads the current anchor.
  if (branch_push::PushSwitches::current().remote_reads)
    co_return vossel::repository::outcome_of(co_await branch_push::list_remote_branches(*handle, true));
  // Passed as a loader and not as a value, because the local listing decides when the anchor is
  // read. An unreadable anchor thus shows up inside the listing and not before it.
  const vossel::branch::CurrentBranchLoader current =
      [repository]() -> asio::awaitable<vossel::branch::BranchResult<vossel::branch::BranchId>> {
    auto anchor = co_await vossel::repository::poll_load_current_anchor(*repository);
    if (!anchor) co_return std::unexpected(BranchError(std::move(anchor).error()));
    co_return anchor->branch;
  };
  auto listed = co_await vossel::branch::list_local_branches(*handle, current, args.archived != 0);
  co_return vossel::repository::outcome_of(listed);
}

// The argument log line of a resolution call: the four records share one
// shape, and each call names its own.
std::string merge_paths_text(std::string_view record, const VosselBranchMergePathsArgs& args) {
  return RecordText(record).texts("paths", args.paths).done();
}

// Taking a side for conflicted paths of a branch merge, under the
// operation's own span and argument text: the side step refuses another kind
// in progress ("Invalid merge type") and none ("No merge is in progress").
VosselCall start_merge_side(std::string_view span, std::uint32_t service, merge::MergeSide side, VosselGlobals globals,
                            VosselBranchMergePathsArgs args, std::string debug,
                            std::optional<VosselEventCallback> callback) {
  // std::any(args) makes a copy, so the plan keeps the paths as the caller wrote them while the
  // loop below goes on reading `args`.
  CallPlan plan{span, service, detail::Road::Repository, true, false, std::any(args), debug};
  std::vector<std::string> paths;
  // Resolved before start_call, because `globals`, which holds the working directory, is moved
  // into it. The order of the paths is kept and repeated ones are not removed.
  for (const auto& path : args.paths)
    paths.push_back(detail::absolute_call_path(path, globals.working_directory).string());
  // No paths is the whole working copy: the side restore takes an empty list
  // as nothing to do, and its success would leave every conflict in place.
  if (paths.empty()) paths.emplace_back(".");
  detail::CallBody body = [span, side, paths = std::move(paths), debug](fs::path absolute) -> asio::awaitable<Outcome> {
    // Takes copies of `side` and `paths`, so the repository call owns what it needs and does not
    // reach back into the outer closure.
    vossel::repository::CallBody frame_body =
        [side, paths](SharedRepository repository) -> asio::awaitable<RepoOutcome> {
      // A named local, so that it is still there whenever the side step comes back to it after a
      // suspension.
      const merge::StagedMergeResolver resolver = vossel::file::staged_merge_resolver();
      auto done = co_await merge::resolve_merge_side_step(*repository, paths, merge::MergeType::Merge, side, resolver);
      co_return vossel::repository::outcome_of(done);
    };
    auto outcome = co_await vossel::repository::run_repository_call(
        span, std::move(absolute), vossel::repository::CallForm::Writing, debug, std::move(frame_body));
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

}  // namespace

// The fields are written in the order of the chained calls, which is therefore the order a reader
// sees in the text. The include flags are printed as numbers, so the raw value shows and not just
// true or false.
std::string VosselBranchArchiveArgs::debug() const {
  return RecordText("VosselBranchArchiveArgs")
      .text("branch", branch)
      .text("layer", layer)
      .number("include_layers", include_layers)
      .text("link", link)
      .number("include_links", include_links)
      .done();
}

std::string VosselBranchInfoArgs::debug() const {
  return RecordText("VosselBranchInfoArgs").text("branch", branch).text("link", link).done();
}

// Prints the public record and not the engine's copy, so no_commit and ignore_links appear as the
// numbers given. The list fields go through texts(), which takes the whole list.
std::string VosselBranchMergeStartArgs::debug() const {
  return RecordText("VosselBranchMergeStartArgs")
      .text("branch", branch)
      .text("message", message)
      .number("no_commit", no_commit)
      .text("link", link)
      .number("ignore_links", ignore_links)
      .texts("inherit_metadata", inherit_metadata)
      .texts("link_paths", link_paths)
      .texts("link_messages", link_messages)
      .done();
}

// Names the shared record type. The resolve and unresolve calls print their own names through
// merge_paths_text instead.
std::string VosselBranchMergePathsArgs::debug() const {
  return RecordText("VosselBranchMergePathsArgs").texts("paths", paths).done();
}

std::string VosselBranchMergeAbortArgs::debug() const {
  return RecordText("VosselBranchMergeAbortArgs").text("link", link).number("ignore_links", ignore_links).done();
}

std::string VosselBranchListArgs::debug() const {
  return RecordText("VosselBranchListArgs").number("archived", archived).done();
}

std::string VosselBranchPushArgs::debug() const {
  return RecordText("VosselBranchPushArgs")
      .text("branch", branch)
      .number("fast_forward_merge", fast_forward_merge)
      .done();
}

// The order of the first lines matters: the text and the plan take the arguments as received, then
// the names are decoded, and last the decoded arguments are moved into the body.
VosselCall archive(VosselGlobals globals, VosselBranchArchiveArgs args, std::optional<VosselEventCallback> callback) {
  std::string debug = args.debug();
  CallPlan plan{kArchiveSpan, 12, detail::Road::Repository, true, false, std::any(args), debug};
  // Read as the branch's creation read its name.
  args.branch = error_set::decode_utf8_lossy(args.branch);
  // A byte that is not valid UTF-8 becomes U+FFFD, so the lookups compare against the decoded
  // spelling, while the plan's record still holds the original bytes.
  args.layer = error_set::decode_utf8_lossy(args.layer);
  args.link = error_set::decode_utf8_lossy(args.link);
  // One flag stands for both globals, and it is read before `globals` is moved into start_call.
  const bool local = globals.local != 0 || globals.offline != 0;
  detail::CallBody body = [args = std::move(args), debug, local](fs::path absolute) -> asio::awaitable<Outcome> {
    // A plain lambda that only returns the coroutine's awaitable. archive_body takes its
    // parameters by value, so they live in the coroutine's own frame and do not depend on this
    // closure.
    vossel::repository::CallBody frame_body = [args, local](SharedRepository repository) {
      return archive_body(std::move(repository), args, local);
    };
    auto outcome = co_await vossel::repository::run_repository_call(
        kArchiveSpan, std::move(absolute), vossel::repository::CallForm::Writing, debug, std::move(frame_body));
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

VosselCall info(VosselGlobals globals, VosselBranchInfoArgs args, std::optional<VosselEventCallback> callback) {
  std::string debug = args.debug();
  CallPlan plan{kInfoSpan, 8, detail::Road::Repository, true, false, std::any(args), debug};
  // Decoded after the plan has taken its copy, as in archive. Without this step a name with
  // invalid bytes would not match the one stored at creation.
  args.branch = error_set::decode_utf8_lossy(args.branch);
  args.link = error_set::decode_utf8_lossy(args.link);
  const bool local = globals.local != 0 || globals.offline != 0;
  detail::CallBody body = [args = std::move(args), debug, local](fs::path absolute) -> asio::awaitable<Outcome> {
    vossel::repository::CallBody frame_body = [args, local](SharedRepository repository) {
      return info_body(std::move(repository), args, local);
    };
    // Opened in Reading form, since info only looks records up and sends events.
    auto outcome = co_await vossel::repository::run_repository_call(
        kInfoSpan, std::move(absolute), vossel::repository::CallForm::Reading, debug, std::move(frame_body));
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

VosselCall merge_start(VosselGlobals globals, VosselBranchMergeStartArgs args,
                       std::optional<VosselEventCallback> callback) {
  std::string debug = args.debug();
  CallPlan plan{kMergeStartSpan, 21, detail::Road::Repository, true, false, std::any(args), debug};
  // The engine has a record of its own with bools where the public one has numbers, so any value
  // other than 0 counts as set. It is filled before the body is built, and the body then owns it.
  vossel::find::VosselBranchMergeStartArgs engine;
  engine.branch = args.branch;
  engine.message = args.message;
  engine.no_commit = args.no_commit != 0;
  engine.link = args.link;
  engine.ignore_links = args.ignore_links != 0;
  engine.inherit_metadata = args.inherit_metadata;
  engine.link_paths = args.link_paths;
  engine.link_messages = args.link_messages;
  const bool local = globals.local != 0 || globals.offline != 0;
  detail::CallBody body = [engine = std::move(engine), debug, local](fs::path absolute) -> asio::awaitable<Outcome> {
    vossel::repository::CallBody frame_body = [engine, local](SharedRepository repository) -> asio::awaitable<RepoOutcome> {
      // The merged branch may be one only the server has: its lookup, its
      // history and its states are read through the server unless the call
      // stays local.
      vossel::branch::RepositoryHandle::RemoteConnector connect;
      if (!local) {
        // The connector is taken from the repository as opened, before the variable is replaced by
        // the wrapped one. After that, both the request and the merge see the wrapped repository,
        // which brings in remote storage only when it is needed.
        connect = detail::remote_connector_of(*repository);
        repository = detail::with_remote_storage_on_demand(std::move(repository));
      }
      // Building the request comes first and on its own: if it fails, for instance because the
      // branch cannot be found, the merge has not been started.
      auto request = co_await vossel::merge_start::merge_request_of(*repository, engine, std::move(connect));
      if (!request) co_return vossel::repository::outcome_of_error(request.error());
      // Receives the shared pointer and not a reference, and the request is moved in, so it must
      // not be read afterwards.
      auto started = co_await vossel::merge_start::run_merge_start(repository, std::move(*request));
      co_return vossel::repository::outcome_of(started);
    };
    auto outcome = co_await vossel::repository::run_repository_call(
        kMergeStartSpan, std::move(absolute), vossel::repository::CallForm::Writing, debug, std::move(frame_body));
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

VosselCall merge_resolve_mine(VosselGlobals globals, VosselBranchMergeResolveMineArgs args,
                              std::optional<VosselEventCallback> callback) {
  // The text is built before `args` is moved into the shared helper, which could not tell by
  // itself which of the calls it serves.
  std::string debug = merge_paths_text("VosselBranchMergeResolveMineArgs", args);
  return start_merge_side(kMergeResolveMineSpan, 18, merge::MergeSide::Mine, std::move(globals),
                          std::move(args), std::move(debug), std::move(callback));
}

VosselCall merge_resolve_theirs(VosselGlobals globals, VosselBranchMergeResolveTheirsArgs args,
                                std::optional<VosselEventCallback> callback) {
  std::string debug = merge_paths_text("VosselBranchMergeResolveTheirsArgs", args);
  // Differs from merge_resolve_mine in the side, the span and the service number; the path
  // handling and the check of the merge kind are shared.
  return start_merge_side(kMergeResolveTheirsSpan, 19, merge::MergeSide::MergeTheirs, std::move(globals),
                          std::move(args), std::move(debug), std::move(callback));
}

// Marks paths as resolved without taking a side, so it does not go through start_merge_side. The
// list goes to the engine as given, and an empty one is not replaced by ".".
VosselCall merge_resolve(VosselGlobals globals, VosselBranchMergeResolveArgs args,
                         std::optional<VosselEventCallback> callback) {
  std::string debug = merge_paths_text("VosselBranchMergeResolveArgs", args);
  CallPlan plan{kMergeResolveSpan, 17, detail::Road::Repository, true, false, std::any(args), debug};
  std::vector<std::string> paths;
  // Done here and not in the body, because the working directory is no longer at hand once
  // `globals` has been moved.
  for (const auto& path : args.paths) paths.push_back(detail::absolute_call_path(path, globals.working_directory).string());
  detail::CallBody body = [paths = std::move(paths), debug](fs::path absolute) -> asio::awaitable<Outcome> {
    vossel::repository::CallBody frame_body = [paths](SharedRepository repository) -> asio::awaitable<RepoOutcome> {
      // The engine step checks the merge kind before anything changes.
      auto resolved = co_await vossel::merge_start::merge_resolve(*repository, paths);
      co_return vossel::repository::outcome_of(resolved);
    };
    auto outcome = co_await vossel::repository::run_repository_call(
        kMergeResolveSpan, std::move(absolute), vossel::repository::CallForm::Writing, debug, std::move(frame_body));
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

// Built like merge_resolve, with the engine's opposite step. The paths are made absolute in the
// same way, so both calls name a file identically.
VosselCall merge_unresolve(VosselGlobals globals, VosselBranchMergeUnresolveArgs args,
                           std::optional<VosselEventCallback> callback) {
  std::string debug = merge_paths_text("VosselBranchMergeUnresolveArgs", args);
  CallPlan plan{kMergeUnresolveSpan, 15, detail::Road::Repository, true, false, std::any(args), debug};
  std::vector<std::string> paths;
  for (const auto& path : args.paths) paths.push_back(detail::absolute_call_path(path, globals.working_directory).string());
  detail::CallBody body = [paths = std::move(paths), debug](fs::path absolute) -> asio::awaitable<Outcome> {
    vossel::repository::CallBody frame_body = [paths](SharedRepository repository) -> asio::awaitable<RepoOutcome> {
      // A merge of another kind is refused before anything changes.
      auto done = co_await vossel::merge_start::merge_unresolve(*repository, paths);
      co_return vossel::repository::outcome_of(done);
    };
    auto outcome = co_await vossel::repository::run_repository_call(
        kMergeUnresolveSpan, std::move(absolute), vossel::repository::CallForm::Writing, debug, std::move(frame_body));
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

VosselCall merge_abort(VosselGlobals globals, VosselBranchMergeAbortArgs args,
                       std::optional<VosselEventCallback> callback) {
  std::string debug = args.debug();
  CallPlan plan{kMergeAbortSpan, 14, detail::Road::Repository, true, false, std::any(args), debug};
  std::optional<std::string> link;
  // An empty link means that no link was named, and it reaches the engine as nullopt. ignore_links
  // goes along separately, and the two are not checked against each other here.
  if (!args.link.empty()) link = args.link;
  const bool ignore_links = args.ignore_links != 0;
  // `args` is not captured: the three values it needs have been drawn from it, and the plan holds
  // its own copy.
  detail::CallBody body = [debug, link, ignore_links](fs::path absolute) -> asio::awaitable<Outcome> {
    vossel::repository::CallBody frame_body = [link, ignore_links](SharedRepository repository) -> asio::awaitable<RepoOutcome> {
      // The awaitable is created under a name and awaited in a second step, the same split as for
      // the selections in archive_body.
      auto aborting = vossel::merge_start::abort_merge(*repository, link, ignore_links);
      auto aborted = co_await std::move(aborting);
      co_return vossel::repository::outcome_of(aborted);
    };
    auto outcome = co_await vossel::repository::run_repository_call(
        kMergeAbortSpan, std::move(absolute), vossel::repository::CallForm::Writing, debug, std::move(frame_body));
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

// Neither the local nor the offline flag is read here, as a push has no purpose without the
// server. The branch name is passed on undecoded, and push_body decodes it when it builds the
// request.
VosselCall push(VosselGlobals globals, VosselBranchPushArgs args, std::optional<VosselEventCallback> callback) {
  std::string debug = args.debug();
  CallPlan plan{kPushSpan, 25, detail::Road::Repository, true, false, std::any(args), debug};
  detail::CallBody body = [args = std::move(args), debug](fs::path absolute) -> asio::awaitable<Outcome> {
    vossel::repository::CallBody frame_body = [args](SharedRepository repository) {
      return push_body(std::move(repository), args);
    };
    // Opened in Writing form although the data goes to the server, so the frame treats a push like
    // the other changing calls.
    auto outcome = co_await vossel::repository::run_repository_call(
        kPushSpan, std::move(absolute), vossel::repository::CallForm::Writing, debug, std::move(frame_body));
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

// Hands the folded local flag to list_body, which picks the handle by it. Like info, it opens the
// repository in Reading form.
VosselCall list(VosselGlobals globals, VosselBranchListArgs args, std::optional<VosselEventCallback> callback) {
  std::string debug = args.debug();
  CallPlan plan{kListSpan, 13, detail::Road::Repository, true, false, std::any(args), debug};
  const bool local = globals.local != 0 || globals.offline != 0;
  detail::CallBody body = [args = std::move(args), debug, local](fs::path absolute) -> asio::awaitable<Outcome> {
    vossel::repository::CallBody frame_body = [args, local](SharedRepository repository) {
      return list_body(std::move(repository), args, local);
    };
    auto outcome = co_await vossel::repository::run_repository_call(
        kListSpan, std::move(absolute), vossel::repository::CallForm::Reading, debug, std::move(frame_body));
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

}  // namespace vossel::client::branch
