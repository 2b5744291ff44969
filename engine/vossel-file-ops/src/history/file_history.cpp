/*
 * Sends the history of one file as events, newest first, instead of returning it.
 * collect_file_history makes the path relative to the working tree, picks a start revision and
 * looks the path up there. If the path is missing, the start revision's two parent lines are
 * searched back for it. Once a revision holds the file, the path is no longer used: the walk
 * follows the revision and node links in the file metadata until an add, a record without links,
 * or the length limit. A HistoryWalk carries the repository, the store access and the relative
 * path through these steps.
 */
#include "vossel/file_ops/file_history.hpp"

#include <cstring>
#include <optional>
#include <utility>

#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/file_ops/history_start.hpp"
#include "vossel/file_ops/metadata_events.hpp"
#include "vossel/file_ops/revision_lookup.hpp"
#include "vossel/find/branch_head.hpp"
#include "vossel/path/relativize.hpp"
#include "vossel/repository/repository_metadata.hpp"
#include "vossel/state/history_revision.hpp"
#include "vossel/state/path_lookup.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file_ops {

namespace {

using History = std::expected<void, FileHistoryError>;
template <class T>
using HistoryResult = std::expected<T, FileHistoryError>;

constexpr const char* kHistoryLogTarget = "vossel_revision::file::history";

void log_history(const std::string& message) { VOSSEL_LOG(base::kLogInfo, kHistoryLogTarget, message); }
// The entry goes out without the path; the reason is only worth a trace.
void log_previous_path_failure(const std::string& message) { VOSSEL_LOG(base::kLogDebug, kHistoryLogTarget, message); }

// One opened revision with the address it was opened from.
struct OpenedRevision {
  // Kept beside the state because the entry event and the log line both report the address.
  state::Hash32 id{};
  state::SharedState state;
};

// Where the path's node was found.
struct FoundNode {
  OpenedRevision revision;
  state::NodeId node = state::INVALID_NODE;
  // The search sent an entry for a revision that holds the file unchanged:
  // it counts against the call's length.
  bool unchanged_entry_sent = false;
};

// The repository and access are borrowed from the SharedRepository that collect_file_history holds
// in its frame, so a walk must not outlive that call. The path is owned, since it is built there
// from a temporary result.
struct HistoryWalk {
  const repository::Repository& repository;
  const state::StoreAccess& access;
  std::string relative;
};

// `id` is taken by reference and the coroutine body starts only when awaited, so callers must pass
// an object that still exists at the co_await, not a temporary.
asio::awaitable<HistoryResult<OpenedRevision>> open_revision(const HistoryWalk& walk, const state::Hash32& id) {
  auto opening = state::open_state_header(walk.access, id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(FileHistoryError(std::move(opened).error()));
  co_return OpenedRevision{id, std::move(*opened)};
}

// The path's node in `revision`; none when the lookup finds nothing or fails
// with anything but a login failure, which would otherwise read as a file
// that does not exist.
asio::awaitable<HistoryResult<std::optional<state::NodeId>>> find_path(const HistoryWalk& walk,
                                                                       state::State& revision) {
  // Named: the lookup keeps a reference to it until it is awaited.
  const state::LinkOpener no_links;
  auto finding = state::find_node_by_path(revision, walk.access, walk.relative, no_links);
  auto found = co_await std::move(finding);
  if (!found) {
    // The kind is read before the error is moved into the result. With other errors the caller
    // sees "not here" and goes on to older revisions.
    if (is_login_failure_kind(found.error().kind())) co_return std::unexpected(FileHistoryError(std::move(found).error()));
    co_return std::nullopt;
  }
  // A lookup can succeed and still name no node; both forms of absence are folded into one empty
  // optional, so callers have a single case to test.
  if (state::is_no_node(found->node)) co_return std::nullopt;
  co_return found->node;
}

// The node id is split in two: block_index_of picks the metadata block to fetch and slot_of the
// record inside it.
asio::awaitable<HistoryResult<state::NodeFileMetadata>> file_metadata_of(const HistoryWalk& walk, state::State& revision,
                                                                         state::NodeId node) {
  auto fetching = state::fetch_file_metadata_block(revision, walk.access, state::block_index_of(node));
  auto block = co_await std::move(fetching);
  if (!block) co_return std::unexpected(FileHistoryError(std::move(block).error()));
  // A revision without such a block is not an error; the node then gets a default-built record.
  if (!*block) co_return state::NodeFileMetadata{};
  co_return state::read_node_file_metadata(**block, state::slot_of(node));
}

// Tells whether `revision` itself touched the node: an empty optional means the file is there but
// was carried over unchanged. The first member of an entry is the change code that walk_file_links
// passes on.
asio::awaitable<HistoryResult<std::optional<state::DeltaEntry>>> change_of(const HistoryWalk& walk,
                                                                           state::State& revision, state::NodeId node) {
  auto reading = state::read_delta_block(revision, walk.access);
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(FileHistoryError(std::move(bytes).error()));
  co_return state::find_delta_entry(*bytes, node);
}

// A move's path before it; none (logged) when it cannot be found.
asio::awaitable<std::optional<std::string>> previous_path_of(const HistoryWalk& walk,
                                                             const state::NodeFileMetadata& record) {
  // Only the first link is used here. The record belongs to the node after the move, so its link
  // leads to the revision and node that still had the old path.
  const state::Hash32& revision = record.revision[0];
  const state::NodeId node = record.node[0];
  if (state::is_zero_hash(revision) || node == state::INVALID_NODE) co_return std::nullopt;
  auto opening = state::open_state_header(walk.access, revision);
  auto opened = co_await std::move(opening);
  if (!opened) {
    log_previous_path_failure("Failed to deserialize revision " + state::hex_lower(revision) +
                " for previous path: " + opened.error().display());
    co_return std::nullopt;
  }
  auto pathing = state::get_state_node_path(**opened, walk.access, node);
  auto path = co_await std::move(pathing);
  if (!path) {
    log_previous_path_failure("Node " + std::to_string(node) + " has no path in revision " + state::hex_lower(revision) + ": " +
                path.error().display());
    co_return std::nullopt;
  }
  co_return std::move(*path);
}

// Sends the entry of `node` (INVALID_NODE: none) in `revision` with change
// `code` (0xFFFF: the node's own link code), then the metadata entries of
// the revision and of the file version.
asio::awaitable<History> emit_file_history_entry(const HistoryWalk& walk, const OpenedRevision& revision,
                                                 state::NodeId node, std::uint16_t code) {
  FileHistoryEntryEvent event;
  // Stays default-built when there is no node, and the steps below still read it.
  state::NodeFileMetadata record;
  if (node != state::INVALID_NODE) {
    auto pathing = state::get_state_node_path(*revision.state, walk.access, node);
    auto path = co_await std::move(pathing);
    // For a real node, the path, the metadata and the node record must all be readable; a failure
    // in one of them returns before the entry is sent.
    if (!path) co_return std::unexpected(FileHistoryError(std::move(path).error()).context(kInvalidNode));
    auto metadata = co_await file_metadata_of(walk, *revision.state, node);
    if (!metadata) co_return std::unexpected(std::move(metadata).error());
    record = *metadata;
    auto reading = state::read_state_node(*revision.state, walk.access, node);
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(FileHistoryError(std::move(read).error()).context(kInvalidNode));
    event.path = storage::EventText::copy(*path);
    event.size = read->size;
    event.address = read->address;
  } else if (code == 0xFFFF) {
    // Without a node there is no link code to read, so the marker is replaced here. Otherwise the
    // next test would take action[0] from the default record.
    code = kChangeNotInRevision;
  }
  if (code == 0xFFFF) code = record.action[0];
  if (code == kChangeMoved) {
    // A missing previous path leaves that field unset and the entry still goes out;
    // previous_path_of has no error result for this reason.
    auto previous = co_await previous_path_of(walk, record);
    if (previous) event.previous_path = storage::EventText::copy(*previous);
  }
  const state::StateHeader header = revision.state->header();
  event.repository = walk.repository.id();
  event.revision = revision.id;
  event.revision_number = header.revision_number;
  event.parent = header.base_state;
  event.second_parent = header.second_state;
  // Codes 1 to 4 go out as they are and the rest become 0: code 3 is sent as 3, while 7 is sent as
  // 0.
  event.change = code >= 1 && code <= 4 ? code : 0;
  // From here on the entry is out. An error while sending the metadata entries below fails the
  // call but does not take the entry back.
  storage::emit_engine_event(storage::EngineEvent{kFileHistoryEntryEventKind, std::any(std::move(event))});

  const std::array<state::Hash32, 2> blobs{header.revision_metadata, record.metadata};
  for (const state::Hash32& blob : blobs) {
    auto sending = send_metadata_entries(walk.access, blob);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(FileHistoryError(std::move(sent).error()));
  }
  co_return History{};
}

// One parent line from `start`, at most `depth` revisions: the first that
// holds the path is returned. When that revision did not change the file,
// its entry (an unchanged version without a node) is sent here; a changed
// one is left to the link walk, which sends it as the first of its entries.
asio::awaitable<HistoryResult<std::optional<FoundNode>>> find_path_in_ancestor_revisions(const HistoryWalk& walk,
                                                                                         std::uint32_t depth,
                                                                                         state::Hash32 start) {
  state::Hash32 current = start;
  // The depth counts opened revisions. With depth 2 and a parent line C, B, A, the loop opens C
  // and B and returns none without opening A. A zero address ends the line earlier.
  for (std::uint32_t remaining = depth; remaining > 0 && !state::is_zero_hash(current); --remaining) {
    auto opening = open_revision(walk, current);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    auto finding = find_path(walk, *opened->state);
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(std::move(found).error());
    const std::optional<state::NodeId> node = *found;
    if (!node) {
      // Only the first parent is followed from here on; the second parent matters just for the
      // start revision, where collect_file_history begins a search of its own.
      current = opened->state->header().base_state;
      continue;
    }
    auto reading = change_of(walk, *opened->state, *node);
    auto change = co_await std::move(reading);
    if (!change) co_return std::unexpected(std::move(change).error().context(kInvalidNode));
    // No entry is sent for a changed revision, and the flag stays false, so walk_file_links counts
    // it against the length itself.
    if (*change) co_return FoundNode{std::move(*opened), *node};
    // INVALID_NODE is passed although the node is known, so this entry carries no path, size or
    // address, just the revision's data and the "not in revision" change.
    auto emitting = emit_file_history_entry(walk, *opened, state::INVALID_NODE, kChangeNotInRevision);
    auto emitted = co_await std::move(emitting);
    if (!emitted) co_return std::unexpected(std::move(emitted).error());
    co_return FoundNode{std::move(*opened), *node, true};
  }
  co_return std::nullopt;
}

// Follows the file-metadata links of `found`, newest first, until `remaining`
// entries are sent (the found revision's own change counts as one).
asio::awaitable<History> walk_file_links(const HistoryWalk& walk, FoundNode found, std::uint32_t remaining) {
  // Reached with 0 when one entry was asked for and the ancestor search has already sent it.
  if (remaining == 0) co_return History{};
  // Empty when the found revision did not change the file. The walk then sends nothing for it and
  // starts straight from its links.
  auto reading = change_of(walk, *found.revision.state, found.node);
  auto change = co_await std::move(reading);
  if (!change) co_return std::unexpected(std::move(change).error());
  if (*change) {
    auto emitting = emit_file_history_entry(walk, found.revision, found.node, (*change)->first);
    auto emitted = co_await std::move(emitting);
    if (!emitted) co_return std::unexpected(std::move(emitted).error());
    // An add is the oldest change of a file, so its links are not followed. This is the normal end
    // of a history, here and in the loop below.
    if ((*change)->first == kChangeAdded) co_return History{};
    --remaining;
  }
  OpenedRevision current = std::move(found.revision);
  state::NodeId node = found.node;
  // Each pass reads the links of the current node, moves to the revision they name and sends its
  // entry. A remaining count of 2 thus sends at most two linked revisions.
  for (; remaining > 0; --remaining) {
    auto metadata = co_await file_metadata_of(walk, *current.state, node);
    if (!metadata) co_return std::unexpected(std::move(metadata).error());
    // The test keeps the hashes and the record from being turned into text when the message would
    // be dropped.
    if (base::log_enabled(base::kLogInfo)) {
      log_history("\tRevision " + state::hex_lower(current.id) + " -> " +
                  std::to_string(current.state->header().revision_number) + " node " + std::to_string(node) +
                  " file metadata " + state::node_file_metadata_debug(*metadata));
    }
    // Slot 0 is preferred and slot 1 used only when slot 0 has no revision. With revision[0] zero
    // and revision[1] set, the slot is 1, and the node and action must be read from slot 1 too,
    // since the three values describe one link.
    const int slot = state::is_zero_hash(metadata->revision[0]) ? 1 : 0;
    if (state::is_zero_hash(metadata->revision[slot])) {
      // A history cut short here is still a success: only worth a trace.
      VOSSEL_LOG(base::kLogDebug, kHistoryLogTarget, std::string(kEndWithoutAdd));
      co_return History{};
    }
    auto opening = open_revision(walk, metadata->revision[slot]);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    // Node ids have meaning only within a state, so the revision and the node are replaced
    // together. `metadata` is a separate copy and can still be read after the old state is let go.
    current = std::move(*opened);
    node = metadata->node[slot];
    // The change code comes from the link, not from the delta of the revision just opened; unlike
    // the first entry, linked ones need no delta read.
    const std::uint16_t code = metadata->action[slot];
    auto emitting = emit_file_history_entry(walk, current, node, code);
    auto emitted = co_await std::move(emitting);
    if (!emitted) co_return std::unexpected(std::move(emitted).error());
    if (code == kChangeAdded) co_return History{};
  }
  co_return History{};
}

// The head of `branch` the history starts from, as the call's switches say.
asio::awaitable<HistoryResult<state::Hash32>> choose_branch_head(const HistoryWalk& walk,
                                                                 const branch::RepositoryHandle& handle,
                                                                 const repository::BranchId& branch) {
  const auto source = call_lookup_source();
  // A local head that cannot be loaded becomes the zero address instead of an error, so that the
  // remote head can still be used. The lambda refers to this function's parameters and is awaited
  // only inside it.
  auto local_head = [&]() -> asio::awaitable<state::Hash32> {
    auto loading = find::load_branch_head(handle, branch);
    auto head = co_await std::move(loading);
    co_return head ? *head : state::Hash32{};
  };
  // Returns before acquire_remote, so a local-only call does not ask for a connection.
  if (source == history::RevisionLookupSource::LocalOnly) co_return co_await local_head();
  // Any failure to ask the server leaves the remote head unknown (zero).
  state::Hash32 remote{};
  auto connecting = handle.acquire_remote();
  auto connection = co_await std::move(connecting);
  if (connection) {
    auto querying = find::query_remote_branch(**connection, handle.id, branch);
    auto queried = co_await std::move(querying);
    if (queried) remote = *queried;
  }
  // Returns the remote head even when it is unknown; the local one is not loaded as a substitute
  // in this mode.
  if (source == history::RevisionLookupSource::RemoteOnly) co_return remote;
  const state::Hash32 local = co_await local_head();
  auto choosing = choose_history_start_head(walk.access, local, remote);
  co_return co_await std::move(choosing);
}

// The resolution step names its modes as the specifier lookup does.
static_assert(static_cast<int>(history::RevisionLookupSource::RemoteOnly) ==
              static_cast<int>(state::ResolutionMode::RemoteOnly));
// resolve_start casts ResolutionMode to RevisionLookupSource by number. These checks stop the
// build if the two values drift apart, which the cast itself would hide.
static_assert(static_cast<int>(history::RevisionLookupSource::LocalOnly) ==
              static_cast<int>(state::ResolutionMode::LocalOnly));

// Tries the sources in a fixed order: an explicit revision, then the named branch, then the branch
// of the working copy's anchor, then the repository's default branch. The last three give a branch
// id, which choose_branch_head turns into a revision.
asio::awaitable<HistoryResult<state::Hash32>> resolve_start(const HistoryWalk& walk, const VosselFileHistoryArgs& args,
                                                            const FileHistoryServices& services) {
  const branch::RepositoryHandle handle = branch_handle_of(walk.repository, services.connect);
  if (!args.revision.empty()) {
    // Named: the resolution step holds it by reference until it answers.
    const state::RevisionSpecifierResolver resolve =
        [&](std::string_view specifier, state::ResolutionMode mode) -> asio::awaitable<state::StateResult<state::Hash32>> {
      auto resolving = history::resolve_revision_specifier_call(
          std::string(specifier), handle, static_cast<history::RevisionLookupSource>(mode), walk.repository);
      auto resolved = co_await std::move(resolving);
      if (!resolved) co_return std::unexpected(std::move(resolved).error());
      co_return resolved->revision;
    };
    auto resolving = state::resolve_history_query_revision(resolve, args.revision);
    co_return co_await std::move(resolving);
  }
  repository::BranchId branch{};
  if (!args.branch.empty()) {
    auto loading = branch::load_branch_head_and_metadata(handle, args.branch);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      // Login failures keep their own error so the caller can tell them from a missing branch;
      // other load errors are replaced by BranchNotFound with the requested name.
      if (is_login_failure_kind(loaded.error().kind())) co_return std::unexpected(FileHistoryError(std::move(loaded).error()));
      co_return std::unexpected(FileHistoryError::make(error_set::BranchNotFound{args.branch}));
    }
    branch = loaded->id;
  } else {
    auto loading = repository::load_current_anchor_record(walk.repository);
    auto anchor = co_await std::move(loading);
    if (!anchor) co_return std::unexpected(FileHistoryError(std::move(anchor).error()));
    branch = anchor->branch;
    // A default-built id means the anchor names no branch.
    if (branch == repository::BranchId{}) {
      // A working copy on no branch follows the repository's default one.
      auto pointing = repository::load_repository_metadata(walk.repository);
      auto address = co_await std::move(pointing);
      if (!address) co_return std::unexpected(FileHistoryError(std::move(address).error()));
      auto reading = repository::read_repository_metadata(walk.repository, *address);
      auto record = co_await std::move(reading);
      if (!record) co_return std::unexpected(FileHistoryError(std::move(record).error()));
      branch = record->default_branch;
    }
  }
  auto choosing = choose_branch_head(walk, handle, branch);
  co_return co_await std::move(choosing);
}

}  // namespace

// The parameters are taken by value so that the coroutine frame owns them: the walk, the start
// resolution and the errors refer to them across many suspensions.
asio::awaitable<History> collect_file_history(repository::SharedRepository repository, VosselFileHistoryArgs args,
                                              FileHistoryServices services) {
  const std::filesystem::path& root = repository->working_tree;
  if (root.empty()) co_return std::unexpected(FileHistoryError::internal("repository context has no working-tree path"));
  // A relative text names a path below the working tree.
  auto relative = path::relativize_path_under_root(root.string(), args.path, path::RootCaseRule::Exact, root.string());
  if (!relative) co_return std::unexpected(FileHistoryError(std::move(relative).error()).context(kResolvingUserPath));
  // resolve_start looks at the revision first, so without this test a branch given along with it
  // would be ignored without notice.
  if (!args.revision.empty() && !args.branch.empty()) co_return std::unexpected(FileHistoryError::internal(std::string(kInvalidOptions)));
  const HistoryWalk walk{*repository, *repository->access, std::string(path::path_ref_as_str(*relative))};

  auto resolving = resolve_start(walk, args, services);
  auto start = co_await std::move(resolving);
  if (!start) co_return std::unexpected(std::move(start).error());
  auto opening = open_revision(walk, *start);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened).error());

  auto finding = find_path(walk, *opened->state);
  auto node = co_await std::move(finding);
  if (!node) co_return std::unexpected(std::move(node).error());
  std::optional<FoundNode> found;
  if (*node) {
    // No entry is sent at this point; walk_file_links sends one for the start revision only if
    // that revision changed the file.
    found = FoundNode{*opened, **node};
  } else {
    // Both parent lines get the full depth. With a depth of 10, up to 10 revisions are opened on
    // the first line and, if it has no hit, up to 10 more on the second.
    const std::uint32_t depth = args.depth == 0 ? kDefaultHistoryDepth : args.depth;
    const state::StateHeader header = opened->state->header();
    const std::array<state::Hash32, 2> lines{header.base_state, header.second_state};
    for (const state::Hash32& line : lines) {
      auto searching = find_path_in_ancestor_revisions(walk, depth, line);
      auto searched = co_await std::move(searching);
      if (!searched) co_return std::unexpected(std::move(searched).error());
      if (*searched) {
        found = std::move(*searched);
        break;
      }
    }
  }
  // The error names the path as the caller wrote it, not the relative form used for the lookup.
  if (!found) co_return std::unexpected(FileHistoryError::make(error_set::FileNotFound{args.path}));
  std::uint32_t length = args.length == 0 ? kDefaultHistoryLength : args.length;
  // With a length of 3, an unchanged entry already sent leaves 2 for the link walk, so the call
  // still sends at most 3. The length is at least 1 here when given by the caller, because 0 was
  // replaced by the default.
  if (found->unchanged_entry_sent) --length;
  auto walking = walk_file_links(walk, std::move(*found), length);
  co_return co_await std::move(walking);
}

}  // namespace vossel::file_ops
