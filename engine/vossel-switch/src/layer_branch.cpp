/*
 * Makes sure a layer's repository has the branch being switched to, creating it on top of the
 * revision the layer shows now. `ensure_layer_branch` first looks for reasons to do nothing, then
 * builds one creation request from the layer's current revision and the metadata of the branch
 * recorded there. If the name turns out to be taken, the same request goes to
 * `create_under_conflict_name`, which changes only the name between attempts. Results travel up as
 * `SwitchResult`, so an error here reaches the caller with its frame already attached.
 */
#include "layer_branch.hpp"

#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/branch_records.hpp"
#include "vossel/branch_create/create_state.hpp"
#include "vossel/layer/layer_config.hpp"
#include "vossel/state/state.hpp"
#include "vossel/store_handles/metadata_values.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::branch_switch {
namespace {

constexpr int kConflictAttempts = 9;

// The branch the layer's current revision records; none when its metadata
// cannot be read or names none. Only an unopenable state is a failure.
asio::awaitable<SwitchResult<BranchId>> current_layer_branch(const branch::RepositoryHandle& layer_repository,
                                                             const config::Layer& layer) {
  auto opened = co_await state::open_state_header(*layer_repository.access, layer.current);
  if (!opened)
    co_return std::unexpected(RepositoryError(std::move(opened).error()).context("Failed to deserialize repository state"));
  auto blob = co_await layer::begin_read_state_metadata(**opened, *layer_repository.access);
  // An unreadable blob and a blob without a "branch" entry end in the same default id, so callers
  // cannot tell the two apart.
  if (!blob) co_return BranchId{};
  co_return store_handles::read_metadata_id16(*blob, "branch").value_or(BranchId{});
}

// The name is taken by another branch: the conflict names in turn.
asio::awaitable<SwitchResult<void>> create_under_conflict_name(const branch::BranchCreateRequest& first,
                                                               const config::Layer& layer, const std::string& name) {
  // A copy, so that id, creation time and parent stack stay the same over all attempts and only
  // the name differs.
  branch::BranchCreateRequest request = first;
  for (int attempt = 1; attempt <= kConflictAttempts; ++attempt) {
    request.name = layer_conflict_name(name, layer, attempt);
    auto created = co_await branch::create_branch_state(request);
    if (created) {
      log_info(kSwitchLogTarget, "Created branch " + request.name + " in layer " + layer_id_hex(layer) + " (name conflict)");
      co_return SwitchResult<void>{};
    }
    // Another name helps only against a taken name. Any other error leaves the loop and meets the
    // same return as running out of attempts.
    if (!created.error().is<error_set::BranchAlreadyExists>()) break;
  }
  co_return std::unexpected(RepositoryError::internal(std::string(kLayerFrame)));
}

}  // namespace

std::string layer_id_hex(const config::Layer& layer) {
  return error_set::to_lower_hex(layer.repository.data(), layer.repository.size());
}

std::string layer_conflict_name(const std::string& name, const config::Layer& layer, int attempt) {
  std::string out = name + "-" + layer_id_hex(layer).substr(0, 8);
  // For "dev" and a layer id starting 0a1b2c3d, attempt 1 gives "dev-0a1b2c3d" and attempt 2 gives
  // "dev-0a1b2c3d-2".
  if (attempt > 1) out += "-" + std::to_string(attempt);
  return out;
}

asio::awaitable<SwitchResult<void>> ensure_layer_branch(const branch::RepositoryHandle& layer_repository,
                                                        const config::Layer& layer, const BranchId& branch,
                                                        const std::string& name, const std::string& creator) {
  // Checked by id, not by name, which makes a repeated switch to the same branch a no-op here.
  if (co_await branch::branch_metadata_exists(layer_repository, branch)) co_return SwitchResult<void>{};
  auto on = co_await current_layer_branch(layer_repository, layer);
  if (!on) co_return std::unexpected(std::move(on).error());
  if (*on == branch) co_return SwitchResult<void>{};

  auto parent = co_await branch::load_branch_metadata(layer_repository, *on);
  if (!parent) co_return std::unexpected(RepositoryError(std::move(parent).error()).context("Failed to load branch metadata"));
  branch::BranchCreateRequest request;
  request.repository = layer_repository;
  request.name = name;
  request.creator = creator;
  request.id = branch;
  request.created = branch::current_time_unix_millis();
  // The nearest parent comes first. A layer at r7 on branch B, where B's own stack is [(r3, A)],
  // gives [(r7, B), (r3, A)].
  request.stack.push_back(branch::BranchPoint{layer.current, *on});
  for (const branch::BranchPoint& point : branch::read_branch_parent_metadata(*parent)) request.stack.push_back(point);
  // The layer's own links keep the branches they have.
  request.link_branches = false;

  auto created = co_await branch::create_branch_state(request);
  if (created) {
    log_info(kSwitchLogTarget, "Created branch " + name + " in layer " + layer_id_hex(layer));
    co_return SwitchResult<void>{};
  }
  if (!created.error().is<error_set::BranchAlreadyExists>()) {
    VOSSEL_LOG(base::kLogError, kSwitchLogTarget,
               "Failed to create branch in layer " + layer_id_hex(layer) + ": " + created.error().display());
    // A layer left on its old branch would show other files than the
    // switch reports, so the switch fails here instead of skipping it.
    co_return std::unexpected(RepositoryError(std::move(created).error()).context(kLayerFrame));
  }
  // The name exists, but perhaps for this very branch: the holder's id decides between success and
  // a conflict name.
  auto holder = co_await branch::lookup_branch_name(layer_repository, name);
  if (!holder) co_return std::unexpected(RepositoryError::internal(std::string(kLayerFrame)));
  if (*holder == branch) co_return SwitchResult<void>{};
  co_return co_await create_under_conflict_name(request, layer, name);
}

}  // namespace vossel::branch_switch
