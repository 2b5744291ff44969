/*
 * Describes one path as an event carrying its kind, sizes, content addresses and change status,
 * followed by the stored metadata entries when the path is tracked. describe_info_path looks the
 * path up in the described state and takes the tracked or the untracked branch; a node of a linked
 * repository is read through that repository's own state. When local or filtered sizes are asked
 * for, both branches call measure_info_path, which works on a second tree, the measured one, and
 * compares files through describe_local_file. A login failure ends the lookup with an error, while
 * its other failures count as no node found.
 */
#include <cstring>
#include <utility>

#include "size_steps.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/file_ops/file_hash.hpp"
#include "vossel/file_ops/file_info.hpp"
#include "vossel/file_ops/metadata_events.hpp"
#include "vossel/file_ops/revision_lookup.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/state_record_cache.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file_ops {

namespace {

using working_copy::PathKind;
using working_copy::PathMetadata;

std::string path_text_of(const working_copy::VosselPath& path) { return std::string(path::path_ref_as_str(path)); }

// The node at the path, none when the lookup found nothing or failed with
// anything but a login failure. Links are crossed, so the node may lie in a
// linked repository's state.
asio::awaitable<InfoResult<std::optional<state::NodeRef>>> lookup_node(const InfoPathInputs& inputs, state::State& tree,
                                                                       std::string_view context) {
  // Kept in a local so that it stays alive until the lookup it is handed to has been awaited.
  const state::LinkOpener open_link = state::local_store_link_opener(inputs.repository->record->stores.immutable);
  auto finding = state::find_node_by_path(tree, *inputs.repository->access, path::path_ref_as_str(inputs.path),
                                          open_link);
  auto found = co_await std::move(finding);
  if (!found) {
    // Passed on because a rejected login says nothing about the path: folded into "no node", it
    // would make a tracked path come out as untracked.
    if (is_login_failure_kind(found.error().kind()))
      co_return std::unexpected(FileInfoError(std::move(found).error()).context(context));
    co_return std::nullopt;
  }
  // A lookup can succeed and still carry the invalid node. Folding that into the empty result
  // leaves callers a single test.
  if (found->node == state::INVALID_NODE) co_return std::nullopt;
  co_return *found;
}

// The state that holds a found node and the access it is read through.
struct NodeHolder {
  // Shared ownership keeps an opened linked state and its access alive while describe_tracked_path
  // works through plain references to them.
  state::SharedState state;
  std::shared_ptr<const state::StoreAccess> access;
  bool linked = false;  // a linked repository's state, not the described one
};

// Names the path as it was requested. describe_tracked_path returns this when a node was found but
// its path or record cannot be read for a reason other than a login failure.
FileInfoError not_found(const InfoPathInputs& inputs) {
  return FileInfoError::make(error_set::FileNotFound{path_text_of(inputs.path)});
}

// A path that is not on disk is a successful result with kind Absent, which callers must test for;
// the context is added to real failures only.
asio::awaitable<InfoResult<PathMetadata>> describe_on_disk(const InfoPathInputs& inputs, std::string_view context) {
  auto describing = working_copy::provider_path_metadata(inputs.operation, inputs.path);
  auto metadata = co_await std::move(describing);
  if (!metadata) co_return std::unexpected(FileInfoError(std::move(metadata).error()).context(context));
  co_return *metadata;
}

// A path without a node and without a measured record: the filter decides
// it as the walks would, and an admitted file counts its size.
MeasuredPathInfo untracked_sizes(const InfoPathInputs& inputs, const PathMetadata& local) {
  const repository::Repository& repository = *inputs.repository;
  // There is no node that could count as changed, so the plain flags are used, without the
  // override for changed nodes that measure_info_path applies.
  const auto decided = decide_filter(repository, parent_filter_position(repository, inputs.path), inputs.path,
                                     local.kind == PathKind::Directory, kSizeFilterBoth);
  filter::emit_path_event(inputs.path, decided.decision);
  MeasuredPathInfo out;
  // An admitted file of 300 bytes gives a local size of 300. A folder keeps the default, since its
  // contents are not walked here.
  if (decided.decision == filter::kFilterAdmitted && local.kind == PathKind::File) out.local_size = local.size;
  return out;
}

asio::awaitable<InfoResult<void>> describe_untracked_path(const InfoPathInputs& inputs) {
  auto describing = describe_on_disk(inputs, kFailedToDescribePath);
  auto local = co_await std::move(describing);
  if (!local) co_return std::unexpected(std::move(local).error());
  // Neither tracked nor on disk: the call succeeds without sending an info event.
  if (local->kind == PathKind::Absent) co_return InfoResult<void>{};
  // Starts as "no node", so a request without size flags reaches the same fallback below as a path
  // the measured tree lacks.
  MeasuredPathInfo measured{0, {}, 0, kMeasuredNoNode};
  if (inputs.local || inputs.filtered) {
    auto measuring = measure_info_path(inputs);
    auto result = co_await std::move(measuring);
    if (!result) co_return std::unexpected(std::move(result).error());
    measured = *result;
  }
  // A path can be missing from the described state and still have a node in the measured tree. Its
  // measured result is kept then, though the event still says untracked.
  if (measured.status == kMeasuredNoNode) measured = untracked_sizes(inputs, *local);
  FileInfoEvent event;
  event.path = storage::EventText::copy(path::path_ref_as_str(inputs.path));
  event.is_file = local->kind == PathKind::File;
  event.is_directory = local->kind == PathKind::Directory;
  event.untracked = 1;
  event.local_size = measured.local_size;
  event.local_address = measured.local_address;
  event.filtered_size = measured.filtered_size;
  storage::emit_engine_event(storage::EngineEvent{kFileInfoEventKind, std::any(std::move(event))});
  co_return InfoResult<void>{};
}

// The metadata entries of the node's file version, when it has any.
asio::awaitable<InfoResult<void>> send_version_metadata(const NodeHolder& holder, state::NodeId node) {
  const state::StoreAccess& access = *holder.access;
  // The node id gives both the block to fetch and, further down, the slot within it, so both must
  // come from the same id and the holder's own state.
  auto fetching = state::fetch_file_metadata_block(*holder.state, access, state::block_index_of(node));
  auto block = co_await std::move(fetching);
  if (!block) co_return std::unexpected(FileInfoError(std::move(block).error()).context(kDeserializeMetadataBlock));
  // An empty result means there is no block for this range of nodes. That is a normal case and
  // ends without entries.
  if (!*block) co_return InfoResult<void>{};
  const state::NodeFileMetadata record = state::read_node_file_metadata(**block, state::slot_of(node));
  auto sending = send_metadata_entries(access, record.metadata);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent).error().context(kDeserializeMetadata));
  co_return InfoResult<void>{};
}

// Sends the info event only after every read it depends on has succeeded, so a failure up to that
// point leaves no half-filled event behind. The node comes from the holder's state, while
// measure_info_path looks the path up again in the measured tree.
asio::awaitable<InfoResult<void>> describe_tracked_path(const InfoPathInputs& inputs, NodeHolder holder,
                                                        state::NodeId id) {
  state::State& described = *holder.state;
  const state::StoreAccess& access = *holder.access;
  // A node of a linked state has its path there, below the link's source:
  // the requested path names it in the working copy.
  std::string stored_path = path_text_of(inputs.path);
  if (!holder.linked) {
    auto pathing = state::get_state_node_path(described, access, id);
    auto built = co_await std::move(pathing);
    if (!built) {
      if (is_login_failure_kind(built.error().kind()))
        co_return std::unexpected(FileInfoError(std::move(built).error()).context(kReadingNodePath));
      co_return std::unexpected(not_found(inputs));
    }
    stored_path = std::move(*built);
  }
  auto reading = state::read_state_node(described, access, id);
  auto node = co_await std::move(reading);
  if (!node) {
    if (is_login_failure_kind(node.error().kind()))
      co_return std::unexpected(FileInfoError(std::move(node).error()).context(kReadingNode));
    co_return std::unexpected(not_found(inputs));
  }
  if (inputs.filtered) {
    // The measured tree is about to be read from top to bottom: its fixed
    // records and file-metadata blocks come from the remote in one batch
    // instead of one round trip each. A tree that cannot be cached is still
    // measured.
    auto caching = state::cache_state_records(*inputs.measured.state, *inputs.repository->access, true);
    (void)co_await std::move(caching);
  }
  VOSSEL_LOG(base::kLogInfo, kInfoLogTarget,
             std::string("Info local ") + (inputs.local ? "true" : "false") + " and filtered " +
                 (inputs.filtered ? "true" : "false"));

  MeasuredPathInfo measured;
  if (inputs.local || inputs.filtered) {
    auto measuring = measure_info_path(inputs);
    auto result = co_await std::move(measuring);
    if (!result) co_return std::unexpected(std::move(result).error());
    // A "no node" answer is dropped, so the defaults stand and the disk check below can still fill
    // in size, status and address.
    if (result->status != kMeasuredNoNode) measured = *result;
  }
  bool missing = false;
  // A file measured as empty (or not measured) is still compared with its
  // node here, so its status and address come from the disk.
  if (measured.local_size == 0) {
    auto describing = describe_on_disk(inputs, kFailedToDescribeFile);
    auto local = co_await std::move(describing);
    if (!local) co_return std::unexpected(std::move(local).error());
    // Reached only with a local size of 0, so a path whose measured bytes were found on disk is
    // never marked missing. A folder matches neither branch and keeps what was measured.
    if (local->kind == PathKind::Absent) {
      missing = true;
    } else if (local->kind == PathKind::File) {
      // Compares with the node of the described state, not the measured one that measure_info_path
      // uses.
      auto comparing = describe_local_file(inputs, *local, *node);
      auto compared = co_await std::move(comparing);
      if (!compared) co_return std::unexpected(std::move(compared).error());
      measured.local_size = local->size;
      measured.status = compared->first;
      measured.local_address = compared->second;
    }
  }

  std::uint64_t size = node->size;
  // The root's size is taken from the header of the state that holds it, not from the node record.
  // For a linked root that is the linked state's header.
  if (id == state::ROOT_NODE) {
    auto loading = state::load_state_tree_header(described, access);
    auto tree = co_await std::move(loading);
    if (!tree) co_return std::unexpected(FileInfoError(std::move(tree).error()).context(kDeserializingRevisionState));
    size = tree->reserved_b;
  }

  FileInfoEvent event;
  event.path = storage::EventText::copy(stored_path);
  // The address is split over two event fields: bytes 0 to 31 go into address, and bytes 32 to 47
  // into address_tail, for files only.
  if (node->is_file()) std::memcpy(event.address_tail.data(), node->address.data() + 32, 16);
  std::memcpy(event.address.data(), node->address.data(), 32);
  event.is_file = node->is_file();
  // False only for a plain file. A link counts as a directory here, even if its node also carries
  // the file flag.
  event.is_directory = !(node->is_file() && !node->is_link());
  // Only a comparison that found a difference sets this. An unanswered or skipped comparison reads
  // as not modified, as does a missing file unless its status says otherwise.
  event.modified = measured.status == kMeasuredDiffers;
  event.missing = missing;
  event.mode = node->mode;
  event.size = size;
  event.local_size = measured.local_size;
  event.local_address = measured.local_address;
  event.filtered_size = measured.filtered_size;
  storage::emit_engine_event(storage::EngineEvent{kFileInfoEventKind, std::any(std::move(event))});

  // Comes after the info event, so the entries follow the path they belong to. If this step fails,
  // the error is returned although the event has already been sent.
  auto sending = send_version_metadata(holder, id);
  co_return co_await std::move(sending);
}

}  // namespace

// Returns a status with the address of the content on disk. The probe is given the disk time and
// size and the node's record, and the file is hashed here only when the probe does not report it
// unchanged.
asio::awaitable<InfoResult<std::pair<std::uint8_t, state::Hash32>>> describe_local_file(
    const InfoPathInputs& inputs, const PathMetadata& local, const state::Node& node) {
  using Described = std::pair<std::uint8_t, state::Hash32>;
  const std::string text = path_text_of(inputs.path);
  state_data::FileProbeRequest request;
  request.disk_time = local.modified_ms;
  request.disk_size = local.size;
  request.node = node;
  request.path = inputs.path;
  auto probing = state_data::probe_path_and_refresh_store_records(*inputs.probe, request);
  auto outcome = co_await std::move(probing);
  if (!outcome)
    co_return std::unexpected(FileInfoError(std::move(outcome).error()).context(std::string(kFailedToCompareLocalFile) + text));
  Described out{kMeasuredUnanswered, state::Hash32{}};
  // Taken out ahead of the unchanged test: this outcome claims neither a match nor a difference
  // and returns an all-zero address.
  if (*outcome == state_data::ProbeOutcome::SameUnsettled) co_return out;
  if (state_data::probe_outcome_unchanged(*outcome)) {
    out.first = kMeasuredMatches;
    // Unchanged content has the node's address, so its first 32 bytes are copied instead of
    // hashing the file.
    std::memcpy(out.second.data(), node.address.data(), 32);
    co_return out;
  }
  auto file = working_copy::provider_place_path(*inputs.operation, inputs.path);
  if (!file) co_return std::unexpected(FileInfoError(std::move(file).error()).context(std::string(kNamingLocalFileContent) + text));
  auto naming = name_file_content(*inputs.repository, std::move(*file));
  auto named = co_await std::move(naming);
  if (!named) co_return std::unexpected(FileInfoError(std::move(named).error()).context(std::string(kFailedToHashLocalFile) + text));
  // The status follows from the probe's outcome; the new hash only supplies the address and is not
  // compared with the node's.
  out.first = kMeasuredDiffers;
  out.second = named->hash;
  co_return out;
}

asio::awaitable<InfoResult<MeasuredPathInfo>> measure_info_path(const InfoPathInputs& inputs) {
  const repository::Repository& repository = *inputs.repository;
  state::State& tree = *inputs.measured.state;
  auto looking = lookup_node(inputs, tree, kFindingNodeInMeasuredTree);
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(std::move(found).error());
  // A node of a linked repository is not measured against this tree.
  if (!*found || (*found)->repository != repository.access->repository_id)
    co_return MeasuredPathInfo{0, {}, 0, kMeasuredNoNode};
  // From here on the id is known to belong to this repository, so it may be used with the measured
  // tree and the repository's own access.
  const state::NodeId id = (*found)->node;
  auto reading = state::read_state_node(tree, *repository.access, id);
  auto node = co_await std::move(reading);
  if (!node) co_return std::unexpected(FileInfoError(std::move(node).error()).context(kReadingNodeInMeasuredTree));

  // Computed once and shared by both filter decisions and both folder walks, so they all start
  // from the same place in the rules.
  const filter::FilterPosition parent = parent_filter_position(repository, inputs.path);
  const bool directory = node->is_directory();
  std::uint8_t flags = kSizeFilterChangedOverride;
  // The comparison with the reference state runs only for a path the plain rules reject. If that
  // path changed, the override flags stay and decide again below; if it did not, the plain flags
  // come back and the rejection stands.
  if (decide_filter(repository, parent, inputs.path, directory, kSizeFilterBoth).decision != filter::kFilterAdmitted) {
    auto checking = state::check_node_changed(tree, *repository.access, *inputs.measured.reference, id, node->flags);
    auto changed = co_await std::move(checking);
    if (!changed) co_return std::unexpected(FileInfoError(std::move(changed).error()).context(kReadingBaseRevision));
    if (!*changed) flags = kSizeFilterBoth;
  }
  const auto decided = decide_filter(repository, parent, inputs.path, directory, flags);
  if (decided.decision != filter::kFilterAdmitted) {
    filter::emit_path_event(inputs.path, decided.decision);
    co_return MeasuredPathInfo{};
  }

  if (node->is_file()) {
    auto describing = describe_on_disk(inputs, kFailedToDescribeFile);
    auto local = co_await std::move(describing);
    if (!local) co_return std::unexpected(std::move(local).error());
    MeasuredPathInfo out;
    // For a single file the recorded node size is the answer, so no walk is started.
    out.filtered_size = node->size;
    // With nothing to compare, the local size stays unset, and describe_tracked_path then looks at
    // the disk itself. An empty file on disk takes this way too.
    if (local->kind != PathKind::File || local->size == 0) co_return out;
    auto comparing = describe_local_file(inputs, *local, *node);
    auto compared = co_await std::move(comparing);
    if (!compared) co_return std::unexpected(std::move(compared).error());
    out.local_size = local->size;
    out.status = compared->first;
    out.local_address = compared->second;
    co_return out;
  }
  // A link is not followed: its contents belong to another state, so both walks are skipped.
  if (node->is_link()) co_return MeasuredPathInfo{};

  // A folder: both walks run at once; the local one here, the filtered one
  // as a task, which is always awaited before returning.
  SizeSteps filtered(co_await asio::this_coro::executor);
  // From this spawn until filtered.next() has been awaited there must be no return, not even when
  // the local walk fails.
  filtered.spawn(calculate_filtered_size(*node, id, inputs.path, inputs.measured, inputs.repository,
                                         inputs.measured_flags, parent, inputs.filtered));
  auto local_walk = calculate_local_size(inputs.path, inputs.operation, inputs.repository,
                                         MeasuredAnchor{inputs.measured, path::path_ref_as_str(inputs.path).size(), id},
                                         parent, inputs.local, inputs.permits);
  auto local_size = co_await std::move(local_walk);
  auto filtered_outcome = co_await filtered.next();
  // When both walks fail, the local failure is the one reported.
  if (!local_size) co_return std::unexpected(std::move(local_size).error());
  // The outcome has three layers: whether a step was delivered, whether it produced a result, and
  // the walk's own success or error. The first two being empty means the task itself broke down.
  if (!filtered_outcome || !*filtered_outcome)
    co_return std::unexpected(FileInfoError::internal("task ended abnormally").context(kInternalTaskFailure));
  if (!**filtered_outcome) co_return std::unexpected(std::move(**filtered_outcome).error());
  // With 700 bytes on disk and 500 in the filtered walk this gives 700 and 500, no address, and a
  // status saying that nothing was compared.
  co_return MeasuredPathInfo{*local_size, {}, ***filtered_outcome, kMeasuredNotCompared};
}

// Takes the inputs by value so that this frame owns them. The helpers hold references to them and
// must therefore be awaited before it returns.
asio::awaitable<InfoResult<void>> describe_info_path(InfoPathInputs inputs) {
  auto looking = lookup_node(inputs, *inputs.described, kFindingNode);
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(std::move(found).error());
  if (!*found) {
    auto task = describe_untracked_path(inputs);
    co_return co_await std::move(task);
  }
  NodeHolder holder{inputs.described, inputs.repository->access, false};
  // The node id is valid only in the state it was found in. For a foreign repository id that state
  // is opened, and the holder switches both state and access together.
  if ((*found)->repository != inputs.repository->access->repository_id) {
    const state::LinkOpener open_link = state::local_store_link_opener(inputs.repository->record->stores.immutable);
    auto opening = open_link((*found)->repository, (*found)->state);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(FileInfoError(std::move(opened).error()).context(kFindingNode));
    holder = NodeHolder{std::move(opened->state), std::move(opened->access), true};
  }
  const state::NodeId id = (*found)->node;
  auto task = describe_tracked_path(inputs, std::move(holder), id);
  co_return co_await std::move(task);
}

}  // namespace vossel::file_ops
