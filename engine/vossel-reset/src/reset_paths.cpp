/*
 * Takes requested paths back to what the target revision holds, first the repository's own and
 * then those of each layer. Each path is looked up in the target: a node found there goes to the
 * node walk, while a path the target lacks is dropped from the working state or removed from disk.
 * Working nodes that have to go are queued in the shared context and discarded after the walk has
 * finished. The walk's inputs carry the sender that feeds the file consumer, so they must be
 * released before the run can end.
 */
#include "vossel/reset/reset_paths.hpp"

#include "reset_support.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/dirty/dirty_clear.hpp"
#include "vossel/filter/filter_eval.hpp"
#include "vossel/reset/linked_paths.hpp"
#include "vossel/reset/purge.hpp"
#include "vossel/reset/reset_walk.hpp"
#include "vossel/repository/log_label.hpp"
#include "vossel/stage/dirty_tracking.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::reset {

namespace {

namespace flags = state::node_flags;

filter::FilterPosition position_of(const WalkInputs& inputs, const path::VosselPath& path) {
  const auto& f = inputs.repository->filter;
  // Without a filter, or with filtering bypassed for this call, the default position stands for
  // "no rule applies".
  if (!f || filter_bypassed()) return {};
  return filter::filter_match_path(*f, path);
}

std::string last_component(std::string_view display) {
  // "docs/a.txt" gives "a.txt"; a text without a slash is returned whole.
  const auto slash = display.rfind('/');
  return std::string(slash == std::string_view::npos ? display : display.substr(slash + 1));
}

// The working node at `path`: none when the working state does not hold it;
// a refusal when it lies in a linked repository's state, which a reset
// cannot take out of the working copy when the target does not hold it.
asio::awaitable<ResetResult<std::optional<state::NodeId>>> working_node_at(const WalkInputs& inputs,
                                                                          const path::VosselPath& path) {
  auto& access = *inputs.repository->access;
  const std::string_view text = path::path_ref_as_str(path);
  // The walk stops at a link instead of entering it, which leaves three outcomes: missing, found
  // in this state, or ending at a link.
  auto walked = co_await state::walk_path_components(*inputs.working, access, state::ROOT_NODE, text, false);
  if (!walked || walked->kind == state::PathWalkOutcome::Kind::Missing) co_return std::nullopt;
  if (walked->kind == state::PathWalkOutcome::Kind::Found) co_return std::optional<state::NodeId>(walked->node);
  // The path runs into a link, so it is looked up again with an opener that follows links. Only a
  // node that really exists on the far side leads to the refusal; otherwise the path counts as not
  // held.
  auto inside = co_await state::find_node_by_path(*inputs.working, access, text,
                                                  state::local_store_link_opener(access.store));
  if (!inside) co_return std::nullopt;
  co_return std::unexpected(error_set::FileResetError::make(error_set::NotSupported{})
                                .context("Resetting " + std::string(text) +
                                         " inside a link, which the target revision does not hold"));
}

// A path the target does not hold. The working node is looked for with the
// run's `inputs`; a removal goes through `removal` (a linked repository's
// inputs when the target's lookup ended inside a link).
asio::awaitable<ResetResult<void>> reset_absent_path(const WalkInputs& inputs, const WalkInputs& removal,
                                                     const path::VosselPath& path, const path::VosselPath& state_path,
                                                     const filter::FilterPosition& parent_position) {
  auto& access = *inputs.repository->access;
  // Set when the working state holds the path as something other than a dirty add and the filter
  // admits it. Such a path is removed from disk even without purge.
  bool tracked = false;
  auto found = co_await working_node_at(inputs, state_path);
  if (!found) co_return std::unexpected(std::move(found).error());
  if (*found) {
    auto node = co_await state::read_state_node(*inputs.working, access, **found);
    if (!node)
      co_return std::unexpected(error_set::FileResetError(std::move(node).error()).context("Failed to find staged node"));
    // A call kept out of links and layers leaves a link's folder alone.
    if (node->flags & flags::Link) {
      auto context = storage::try_current_execution_context();
      if (context && context->layer_records_off) co_return ResetResult<void>{};
    }
    if (node->flags & flags::Staged)
      co_return std::unexpected(
          error_set::FileResetError::internal("the working node is staged").context("Failed to reset staged node"));
    // The mask is compared as a whole, so a node with only some of its bits does not count as an
    // add. The node leaves the working state later, through the deferred list. Without purge the
    // file itself stays on disk, because `tracked` remains false.
    if ((node->flags & flags::DirtyAdd) == flags::DirtyAdd) {
      inputs.context->deferred_discards.push(DeferredDiscard{inputs.working, inputs.repository->access, {**found}});
    } else if (!inputs.purge) {
      tracked = true;
      const auto& f = inputs.repository->filter;
      if (!filter_bypassed() && f && f->has_rules()) {
        // Neither file nor link means directory, which the filter needs to know to judge the path.
        const bool directory = (node->flags & (flags::File | flags::Link)) == 0;
        const auto step =
            filter::filter_admits_path(*f, parent_position, path, directory, filter::kFilterViewSet, true);
        // A path outside the filtered view is reported and then left alone.
        if (step.decision != filter::kFilterAdmitted) {
          filter::emit_path_event(path, step.decision);
          tracked = false;
        }
      }
    }
  }
  // Purge removes the path whether or not the working state knew it. Without purge, a path unknown
  // to the working state falls through and nothing happens.
  if (inputs.purge || tracked) co_return co_await purge_excluded_path(removal, path);
  co_return ResetResult<void>{};
}

// The working copy's added entry standing where it deleted `id`, if any.
asio::awaitable<ResetResult<std::optional<state::NodeId>>> replacing_dirty_add(const WalkInputs& inputs,
                                                                               state::NodeId id) {
  auto& access = *inputs.repository->access;
  auto working = co_await read_working_node(inputs, id);
  if (!working) co_return std::unexpected(std::move(working).error().context("Failed to find staged node"));
  // Only a node deleted in the working copy can have a replacement; a node that is absent or not
  // marked deleted ends the search here.
  if (!*working || ((*working)->flags & flags::DirtyDelete) != flags::DirtyDelete) co_return std::nullopt;
  auto walk = co_await state::open_child_record_walk(*inputs.working, access, (*working)->parent);
  if (!walk) co_return std::unexpected(error_set::FileResetError(std::move(walk).error()).context("Failed to find staged node"));
  for (;;) {
    auto child = co_await state::next_child_record(*walk);
    if (!child)
      co_return std::unexpected(error_set::FileResetError(std::move(child).error()).context("Failed to find staged node"));
    if (!*child) co_return std::nullopt;
    // The replacement is a sibling with the same name hash, a different id and the full add mark.
    // For example, deleting `a.txt` and adding a new `a.txt` leaves two nodes under one parent,
    // and this returns the second.
    if ((*child)->id != id && (*child)->node.name_hash == (*working)->name_hash &&
        ((*child)->node.flags & flags::DirtyAdd) == flags::DirtyAdd)
      co_return std::optional<state::NodeId>((*child)->id);
  }
}

}  // namespace

asio::awaitable<ResetResult<void>> reset_path_to_target(WalkInputs inputs, path::VosselPath path) {
  // Copied before `path` is moved below: for the repository's own paths, disk and state use the
  // same text.
  auto state_path = path;
  co_return co_await reset_path_to_target(std::move(inputs), std::move(path), std::move(state_path));
}

asio::awaitable<ResetResult<void>> reset_path_to_target(WalkInputs inputs, path::VosselPath path,
                                                        path::VosselPath state_path) {
  auto& access = *inputs.repository->access;
  if (base::log_enabled(base::kLogInfo)) {
    const auto header = inputs.target->header();
    VOSSEL_LOG(base::kLogInfo, kResetLogTarget,
                   "Reset path: " + repository::repository_log_label(inputs.repository->name) + "/" +
                       std::string(path::path_ref_as_str(path)) + " to revision " +
                       state::hex_lower(state::read_state_reference_hash(*inputs.target)) + " -> " +
                       std::to_string(header.revision_number));
  }
  // Tested on the state path, not the disk path: a layer whose source is its repository's root
  // arrives here with its mount as `path`.
  if (state_path.is_root()) {
    // A root reset is nothing but a subtree walk, so with subtrees skipped there is no work left.
    if (inputs.skip_subtrees) co_return ResetResult<void>{};
    VOSSEL_LOG(base::kLogInfo, kResetLogTarget, "Resetting the repository from root");
    auto root = co_await state::read_state_node(*inputs.target, access, state::ROOT_NODE);
    if (!root) co_return std::unexpected(error_set::FileResetError(std::move(root).error()).context("Failed to find node"));
    auto position = position_of(inputs, path);
    co_return co_await reset_subtree_walk(std::move(inputs), std::move(path), *root, state::ROOT_NODE, position);
  }

  // Under the requested spelling a disk that tells letter case apart would
  // gain a second entry beside the one the working copy holds.
  if (auto cased = co_await stage::match_path_case_on_disk(inputs.provider, path::path_ref_as_str(path));
      cased && *cased != path::path_ref_as_str(path)) {
    // Compared before `path` is replaced. When both texts agree, the state path takes the disk
    // spelling too; a layer's differing state path is kept as it was.
    const bool same_text = path::path_ref_as_str(state_path) == path::path_ref_as_str(path);
    path = path::vossel_path_value_from_str(*cased);
    if (same_text) state_path = path;
  }
  const auto parent_position = position_of(inputs, path::vossel_path_value_parent(path));
  // Below a link the linked repository's states and stores take over.
  auto located = co_await locate_target_path(inputs, state_path);
  if (!located) co_return std::unexpected(std::move(located).error());
  // The working node is searched from the run's own inputs, while the removal uses those the
  // lookup ended with, which may belong to a linked repository.
  if (!located->found) co_return co_await reset_absent_path(inputs, located->inputs, path, state_path, parent_position);
  WalkInputs walk = std::move(located->inputs);
  const state::NodeId id = located->node;
  auto& walk_access = *walk.repository->access;
  auto node = co_await state::read_state_node(*walk.target, walk_access, id);
  if (!node) co_return std::unexpected(error_set::FileResetError(std::move(node).error()).context("Failed to find node"));
  // Searched before the reset starts, since the search relies on the deletion mark the working
  // node carries at this point.
  auto replacing = co_await replacing_dirty_add(walk, id);
  if (!replacing) co_return std::unexpected(std::move(replacing).error());
  // The name as the working copy spells it: the file task renames an
  // unchanged file whose stored name differs from it.
  std::string name = last_component(path::path_ref_as_str(path));
  // `walk` is moved into the call below, so the handles needed for the deferred discard are copied
  // out first.
  auto context = walk.context;
  auto working = walk.working;
  auto repository = walk.repository;
  auto result = co_await reset_node_to_target(std::move(walk), std::move(name), std::move(path), *node, id,
                                              parent_position);
  // Queued whatever the result was; the discard itself waits until the whole walk is over.
  if (*replacing) context->deferred_discards.push(DeferredDiscard{working, repository->access, {**replacing}});
  co_return result;
}

asio::awaitable<error_set::FileResetError> describe_failed_path_reset(
    std::shared_ptr<working_copy::FilesystemOperation> provider, path::VosselPath path, error_set::FileResetError failed) {
  // Asked only once a reset has failed, to word the message. If the metadata cannot be read, the
  // path is described as non-existent.
  auto metadata = co_await working_copy::provider_path_metadata(provider, path);
  const bool exists = metadata && metadata->kind != working_copy::PathKind::Absent;
  co_return std::move(failed).context(std::string("Failed resetting ") + (exists ? "an existing" : "a non-existent") +
                                      " path: " + std::string(path::path_ref_as_str(path)));
}

asio::awaitable<ResetResult<void>> reset_listed_paths(const WalkInputs& inputs,
                                                      const std::vector<path::VosselPath>& paths,
                                                      const std::vector<LayerResetPlan>& layers) {
  // The first failing path ends the loop, so later paths and all layers are left untouched.
  for (const auto& path : paths) {
    auto done = co_await reset_path_to_target(inputs, path);
    if (!done) co_return std::unexpected(co_await describe_failed_path_reset(inputs.provider, path, std::move(done).error()));
  }
  for (const auto& plan : layers) {
    // Done before any of the layer's paths, as these lie at or below the mount and need a
    // directory there.
    auto room = co_await remove_non_directory_occupant(inputs.provider, *inputs.context, plan.mount);
    if (!room) co_return room;
    // The copy keeps the provider, context, file channel and purge setting, so a layer's work adds
    // to the same counters and deferred discards. Only the repository and its states are
    // exchanged.
    WalkInputs layer = inputs;
    layer.repository = plan.repository;
    layer.target = plan.target;
    layer.working = plan.working;
    layer.working_block_count = plan.working_block_count;
    // No recorded time vouches for a layer's files: they are compared anew.
    layer.target_is_current = false;
    for (const auto& pair : plan.paths) {
      auto done = co_await reset_path_to_target(layer, pair.working, pair.state);
      if (!done)
        co_return std::unexpected(co_await describe_failed_path_reset(inputs.provider, pair.working, std::move(done).error()));
    }
  }
  co_return ResetResult<void>{};
}

asio::awaitable<ResetResult<void>> reset_working_copy_paths(WalkInputs inputs, std::vector<path::VosselPath> paths,
                                                            std::vector<LayerResetPlan> layers) {
  // The result is held back instead of returned at once: the discards below also run after a
  // failed walk.
  auto walked = co_await reset_listed_paths(inputs, paths, layers);
  auto context = inputs.context;
  inputs = WalkInputs{};  // the file consumer runs out of work once the walk lets go

  std::optional<error_set::FileResetError> discard_error;
  for (auto& entry : context->deferred_discards.take_all()) {
    // A folder left dirty above a dropped add would keep a staged state
    // alive that holds no change.
    auto discarded = co_await dirty::discard_nodes_clearing_above(*entry.state, *entry.access, std::move(entry.nodes));
    // Only the first error is kept, and the remaining entries are still worked off.
    if (!discarded && !discard_error)
      discard_error = error_set::FileResetError(std::move(discarded).error())
                          .context("Discarding the dirty adds the reset dropped");
  }
  // An error from the walk takes precedence over one from the discards. The linked working states
  // are settled only when both went through.
  if (!walked) co_return walked;
  if (discard_error) co_return std::unexpected(std::move(*discard_error));
  co_return co_await settle_linked_working_states(*context);
}

}  // namespace vossel::reset
