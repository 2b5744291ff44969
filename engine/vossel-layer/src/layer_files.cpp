#include "vossel/layer/layer_files.hpp"

#include "vossel/base/log_sink.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/scan/working_tree_scan.hpp"
#include "vossel/state/diff_stream.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/realize_progress.hpp"
#include "vossel/state_data/file_change_probe.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::layer {
namespace {

using error_set::RealizeError;

// The layer's source folder in `state`: its state and node, the root for an
// empty folder. A state without the folder (a revision from before it was
// added or after it was removed) holds no layer content: it stands in as the
// empty state's root, so the diff adds or removes the whole folder.
struct LayerSource {
  state::SharedState state;
  state::NodeId node = state::ROOT_NODE;
};

asio::awaitable<state::StateResult<LayerSource>> layer_source(state::SharedState state, const state::StoreAccess& access,
                                                              const std::string& source) {
  if (source.empty()) co_return LayerSource{std::move(state), state::ROOT_NODE};
  auto found = co_await state::find_node_by_path(*state, access, source, state::LinkOpener{});
  const bool absent = found ? found->node == state::INVALID_NODE : found.error().is<error_set::NodeNotFound>();
  if (absent) co_return LayerSource{std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false)};
  if (!found) co_return std::unexpected(std::move(found).error());
  co_return LayerSource{std::move(state), found->node};
}

template <class T, class E>
std::unexpected<RealizeError> layer_failure(std::expected<T, E>&& failed, std::string_view context) {
  return std::unexpected(error_set::add_context<RealizeError>(std::move(failed), context).error());
}

// How the files below the layer's folder differ from the to-state's source
// folder, as changes that lead from the working copy to the to-state. The
// to-state is the scan's reference too: the scan reports the reference's
// nodes as the from side, which the inversion turns into what is written.
// Remembered modified times are not consulted: they vouch for the content
// the disk held when they were taken, which the to-state need not hold.
asio::awaitable<state::StateResult<state::ChangeList>> changes_from_working_copy(const LayerFilesSync& request,
                                                                               const LayerSource& to) {
  const realize::ChangesRealization& realization = request.working_copy.realization;
  if (!realization.operation) co_return std::unexpected(state::internal_error("the layer sync has no working copy"));
  const std::filesystem::path working_tree = realization.operation->base_path();
  write::StoredContentSource stored;
  stored.store = realization.store.store;
  stored.partition = realization.store.partition;
  auto probe = std::make_shared<state_data::FileProbe>();
  probe->compare = state_data::stored_content_comparer(std::move(stored), working_tree);

  const scan::ScanSide target{to.state, request.access, to.node};
  scan::WorkingTreeScan scan;
  scan.working_tree = working_tree;
  scan.working = target;
  scan.reference = target;
  scan.path = path::VosselPath::from_display(request.layer.target_path);
  scan.mode = scan::ScanMode::DiffOnly;
  scan.request_flags = state::filter_mode::Both;
  scan.probe = std::move(probe);
  scan.open_link = request.working_copy.verification.open_link;
  auto report = co_await scan::scan_working_tree(std::move(scan));
  if (!report) co_return std::unexpected(std::move(report).error());
  state::ChangeList changes = std::move(report->changes);
  state::invert_change_list(changes);
  co_return changes;
}

bool admits_no_realize_report(const storage::EngineEvent& event) {
  return event.kind != static_cast<std::uint32_t>(storage::EngineEventKind::PathRealized) &&
         event.kind != static_cast<std::uint32_t>(storage::EngineEventKind::RealizeProgress);
}

// The realization reports each path it handles (event 179) and its counters
// (event 180) itself. A no-write run reports nothing: it runs under a copy of
// the call's context that holds those two kinds back. Leaving the disk alone,
// the realization sends no other kind.
asio::awaitable<link::RealizeResult<void>> realize_layer_changes(const realize::ChangesRealization& run,
                                                                std::shared_ptr<const state::ChangeList> list,
                                                                bool no_write) {
  auto context = no_write ? storage::try_current_execution_context() : nullptr;
  if (!context) co_return co_await realize::realize_changes_to_disk(run, std::move(list));
  auto quiet = std::make_shared<storage::ExecutionContext>(*context);
  quiet->event_filter = &admits_no_realize_report;
  // The call's cancellation and identity stay found from inside the copy.
  quiet->copied_from = storage::call_record_key(*context);
  auto realization = realize::realize_changes_to_disk(run, std::move(list));
  auto realized = storage::carry_detail::run_with_context(std::move(quiet), std::move(realization));
  co_return co_await std::move(realized);
}

}  // namespace

asio::awaitable<link::RealizeResult<std::shared_ptr<const state::ChangeList>>> sync_layer_files(LayerFilesSync request) {
  const state::StoreAccess& access = *request.access;
  const auto from_number = request.from->header().revision_number;
  const auto to_number = request.to->header().revision_number;
  const char* diff_context = request.from_file_system ? "Failed to calculate file system diff when synchronizing"
                                                      : "Failed to calculate state diff when synchronizing";
  VOSSEL_LOG(base::kLogInfo, kLayerLogTarget,
             request.from_file_system
                 ? "Calculating deltas from filesystem -> " + std::to_string(to_number)
                 : "Calculating deltas " + std::to_string(from_number) + " -> " + std::to_string(to_number));
  auto from = co_await layer_source(request.from, access, request.layer.source_path);
  if (!from) co_return layer_failure(std::move(from), diff_context);
  auto to = co_await layer_source(request.to, access, request.layer.source_path);
  if (!to) co_return layer_failure(std::move(to), diff_context);
  std::shared_ptr<const state::ChangeList> list;
  if (request.from_file_system) {
    auto changes = co_await changes_from_working_copy(request, *to);
    if (!changes) co_return layer_failure(std::move(changes), diff_context);
    list = std::make_shared<const state::ChangeList>(std::move(*changes));
  } else {
    link::ResolvedLinkState subtrees{request.access, from->state, to->state, from->node, to->node};
    auto changes = co_await link::compute_link_target_changes(
        subtrees, path::VosselPath::from_display(request.layer.target_path));
    if (!changes) co_return layer_failure(std::move(changes), diff_context);
    list = std::move(*changes);
  }

  // The working copy's own content is the from side: nothing to verify.
  if (!request.skip_verification && !request.from_file_system && !list->empty()) {
    VOSSEL_LOG(base::kLogInfo, kLayerLogTarget,
               "Verifying " + std::to_string(list->size()) + " layer changes with local file system");
    auto verified = co_await link::verify_link_changes(request.working_copy, list);
    if (!verified) co_return layer_failure(std::move(verified), "Failed to verify file system during layer sync");
    list = std::move(*verified);
  }
  realize::ChangesRealization run = request.working_copy.realization;
  // The summary event reports these counters: they start at zero for every
  // sync, whatever the caller's realization counted before.
  run.progress = std::make_shared<state::RealizeProgress>();
  run.leave_disk_alone = run.leave_disk_alone || request.no_write;
  auto realized = co_await realize_layer_changes(run, list, request.no_write);
  if (!realized) co_return layer_failure(std::move(realized), "Failed to sync layer files");
  co_return list;
}

}  // namespace vossel::layer
