#include "vossel/layer/layer_files.hpp"

#include "vossel/base/log_sink.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/state/path_lookup.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::layer {
namespace {

using error_set::RealizeError;

// The node of the layer's source folder; the root for an empty one.
asio::awaitable<state::StateResult<state::NodeId>> layer_source_node(state::State& state, const state::StoreAccess& access,
                                                              const std::string& source) {
  if (source.empty()) co_return state::ROOT_NODE;
  auto found = co_await state::find_node_by_path(state, access, source, state::LinkOpener{});
  if (!found) co_return std::unexpected(std::move(found).error());
  co_return found->node;
}

template <class T, class E>
std::unexpected<RealizeError> layer_failure(std::expected<T, E>&& failed, std::string_view context) {
  return std::unexpected(error_set::add_context<RealizeError>(std::move(failed), context).error());
}

}  // namespace

asio::awaitable<link::RealizeResult<std::shared_ptr<const state::ChangeList>>> sync_layer_files(LayerFilesSync request) {
  const state::StoreAccess& access = *request.access;
  const auto from_number = request.from->header().revision_number;
  const auto to_number = request.to->header().revision_number;
  VOSSEL_LOG(base::kLogInfo, kLayerLogTarget,
             "Calculating deltas " + std::to_string(from_number) + " -> " + std::to_string(to_number));
  constexpr const char* kDiffContext = "Failed to calculate state diff when synchronizing";
  auto from_node = co_await layer_source_node(*request.from, access, request.layer.source_path);
  if (!from_node) co_return layer_failure(std::move(from_node), kDiffContext);
  auto to_node = co_await layer_source_node(*request.to, access, request.layer.source_path);
  if (!to_node) co_return layer_failure(std::move(to_node), kDiffContext);
  link::ResolvedLinkState subtrees{request.access, request.from, request.to, *from_node, *to_node};
  auto changes = co_await link::compute_link_target_changes(
      subtrees, path::VosselPath::from_display(request.layer.target_path));
  if (!changes) co_return layer_failure(std::move(changes), kDiffContext);
  std::shared_ptr<const state::ChangeList> list = std::move(*changes);

  if (!request.skip_verification && !list->empty()) {
    VOSSEL_LOG(base::kLogInfo, kLayerLogTarget,
               "Verifying " + std::to_string(list->size()) + " layer changes with local file system");
    auto verified = co_await link::verify_link_changes(request.working_copy, list);
    if (!verified) co_return layer_failure(std::move(verified), "Failed to verify file system during layer sync");
    list = std::move(*verified);
  }
  realize::ChangesRealization run = request.working_copy.realization;
  run.leave_disk_alone = run.leave_disk_alone || request.no_write;
  auto realized = co_await realize::realize_changes_to_disk(run, list);
  if (!realized) co_return layer_failure(std::move(realized), "Failed to sync layer files");
  co_return list;
}

}  // namespace vossel::layer
