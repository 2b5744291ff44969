#include "vossel/reset/linked_paths.hpp"

#include <algorithm>
#include <string>

#include "reset_support.hpp"
#include "vossel/state/dirty_links.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_rewrite.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/state/walk_support.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::reset {

namespace {

using error_set::FileResetError;
using state::NodeId;
namespace flags = state::node_flags;

FileResetError with_context(state::StateErrorSet error, std::string_view context) {
  return FileResetError(std::move(error)).context(context);
}

// Node ids 0 and 0xFFFFFFFF in a link's `child` both mean its state's root.
NodeId link_start(NodeId child) { return child == state::INVALID_NODE ? state::ROOT_NODE : child; }

struct LinkedLevel {
  WalkInputs inputs;
  NodeId target_start = state::ROOT_NODE;
  NodeId working_start = state::ROOT_NODE;
};

struct HeldLink {
  std::shared_ptr<LinkedWorking> entry;  // null: the pinned state serves as the working state
  NodeId start = state::ROOT_NODE;       // where the held state's part of the tree begins
};

// The working copy's linked state for the link at `prefix` (below
// `working_start` of `inputs.working`) when it links `pinned`'s repository at
// another pin: the run's registered one, else opened and registered.
asio::awaitable<ResetResult<HeldLink>> working_link_state(const WalkInputs& inputs, NodeId working_start,
                                                          std::string_view prefix,
                                                          const state::LinkedStateRef& pinned, std::size_t depth) {
  auto& access = *inputs.repository->access;
  auto walked = co_await state::walk_path_components(*inputs.working, access, working_start, prefix, true);
  if (!walked) co_return std::unexpected(with_context(std::move(walked).error(), "Failed to find staged node"));
  // A link met before the prefix's end is another entry than the target's link.
  if (walked->kind != state::PathWalkOutcome::Kind::AtLink || walked->consumed != prefix.size()) co_return HeldLink{};
  state::Node held_link;
  held_link.address = walked->link_address;
  const auto held = state::linked_state_of(held_link);
  if (held.repository != pinned.repository || held.address == pinned.address) co_return HeldLink{};
  HeldLink out;
  out.start = link_start(walked->link_start);
  out.entry = inputs.context->linked_working.find(inputs.working.get(), walked->node);
  if (out.entry) co_return out;

  auto entry = std::make_shared<LinkedWorking>();
  entry->parent = inputs.working;
  entry->parent_access = inputs.repository->access;
  entry->link_node = walked->node;
  entry->access = state::local_store_access(access.store, held.repository);
  auto opened = co_await state::open_state_header(*entry->access, held.address);
  if (!opened) co_return std::unexpected(with_context(std::move(opened).error(), "Failed to deserialize revision state"));
  entry->working = std::move(*opened);
  entry->depth = depth;
  out.entry = inputs.context->linked_working.add(std::move(entry));
  co_return out;
}

// The walk inputs below the link `link_node` of `level.inputs.target`, met at
// `prefix` (the level's part of the path) with `mount` (the whole path up to
// and including the link).
asio::awaitable<ResetResult<LinkedLevel>> enter_link(const LinkedLevel& level, NodeId link_node,
                                                     std::string_view prefix, const path::VosselPath& mount,
                                                     std::size_t depth) {
  const auto& inputs = level.inputs;
  auto link = co_await state::read_state_node(*inputs.target, *inputs.repository->access, link_node);
  if (!link) co_return std::unexpected(with_context(std::move(link).error(), "Failed to find node"));
  const auto pinned = state::linked_state_of(*link);
  auto linked_access = state::local_store_access(inputs.repository->access->store, pinned.repository);
  auto target = co_await state::open_state_header(*linked_access, pinned.address);
  if (!target) co_return std::unexpected(with_context(std::move(target).error(), "Failed to deserialize revision state"));

  LinkedLevel below;
  below.target_start = link_start(link->child);
  below.working_start = below.target_start;
  state::SharedState working = *target;
  auto held = co_await working_link_state(inputs, level.working_start, prefix, pinned, depth);
  if (!held) co_return std::unexpected(std::move(held).error());
  if (held->entry) {
    working = held->entry->working;
    below.working_start = held->start;
  }
  auto tree = co_await state::load_state_tree_header(*working, *linked_access);
  if (!tree) co_return std::unexpected(with_context(std::move(tree).error(), "Failed to deserialize revision state"));

  auto repository = std::make_shared<ResetRepository>(*inputs.repository);
  repository->access = linked_access;
  // The probe compares against the repository's own store partition; files
  // of a linked repository are written again instead.
  repository->probe = nullptr;
  repository->key_form.repository_id = pinned.repository;
  // The mounts the path lies in are this repository's working tree: a purge
  // below the path may remove what they hold.
  std::erase_if(repository->link_mount_paths,
                [&](const path::VosselPath& m) { return key_at_or_below(mount, m); });
  below.inputs = inputs;
  below.inputs.repository = std::move(repository);
  below.inputs.target = *target;
  below.inputs.working = std::move(working);
  below.inputs.working_block_count = tree->block_count;
  below.inputs.target_is_current = false;
  co_return below;
}

// The link list entry of `link_node` in `state`, as the pin update needs it.
asio::awaitable<ResetResult<state::PendingLink>> pending_link_of(state::State& state, const state::StoreAccess& access,
                                                                 NodeId link_node) {
  auto links = co_await state::get_state_data(state, access);
  if (!links) co_return std::unexpected(with_context(std::move(links).error(), "Failed to update link pin"));
  for (const auto& entry : *links) {
    if (entry.local_node != link_node) continue;
    state::PendingLink out;
    out.link_id = entry.link_id;
    out.branch = entry.branch;
    out.link_node = link_node;
    co_return out;
  }
  co_return std::unexpected(FileResetError::internal("the link list holds no entry for node " + std::to_string(link_node))
                                .context("Failed to update link pin"));
}

asio::awaitable<ResetResult<void>> settle_one(const LinkedWorking& entry) {
  state::State& working = *entry.working;
  state::State& parent = *entry.parent;
  auto marked = co_await holds_dirty_or_staged(working, *entry.access);
  if (!marked) co_return std::unexpected(with_context(std::move(marked).error(), "Failed to deserialize revision state"));
  auto link = co_await pending_link_of(parent, *entry.parent_access, entry.link_node);
  if (!link) co_return std::unexpected(std::move(link).error());
  const state::Hash32 base = state::read_state_reference_hash(working);
  if (*marked) {
    state::base_state_on_reference(working, base);
    auto stored = co_await state::store_state(working, *entry.access);
    if (!stored) co_return std::unexpected(with_context(std::move(stored).error(), "Failed to update link pin"));
    auto pinned = co_await state::update_link_pin(parent, *entry.parent_access, *link, *stored, flags::Dirty);
    if (!pinned) co_return std::unexpected(with_context(std::move(pinned).error(), "Failed to update link pin"));
    co_return ResetResult<void>{};
  }
  state::LinkTargetUpdate target;
  target.state_address = base;
  const state::LinkListChange change{link->link_id, entry.link_node, base, link->branch};
  auto pinned = co_await state::update_link_node_in_place(parent, *entry.parent_access, entry.link_node, target, change);
  if (!pinned) co_return std::unexpected(with_context(std::move(pinned).error(), "Failed to update link pin"));
  auto cleared = co_await state::clear_state_node(parent, *entry.parent_access, entry.link_node, state::ClearMode::ClearDirty);
  if (!cleared) co_return std::unexpected(with_context(std::move(cleared).error(), "Failed to clear the dirty flags"));
  co_return ResetResult<void>{};
}

}  // namespace

asio::awaitable<ResetResult<LocatedPath>> locate_target_path(const WalkInputs& inputs, const path::VosselPath& path) {
  const std::string full(path::path_ref_as_str(path));
  LinkedLevel level;
  level.inputs = inputs;
  std::size_t offset = 0;  // where the level's part of the path begins
  for (std::size_t links = 0;; ++links) {
    const std::string_view rest = std::string_view(full).substr(offset);
    auto walked = co_await state::walk_path_components(*level.inputs.target, *level.inputs.repository->access,
                                                       level.target_start, rest, false);
    if (!walked) co_return std::unexpected(with_context(std::move(walked).error(), "Failed to find node"));
    if (walked->kind != state::PathWalkOutcome::Kind::AtLink) {
      LocatedPath out;
      out.found = walked->kind == state::PathWalkOutcome::Kind::Found;
      out.inputs = std::move(level.inputs);
      out.node = walked->node;
      out.links = links;
      co_return out;
    }
    if (links >= static_cast<std::size_t>(state::kMaxLinkDepth))
      co_return std::unexpected(FileResetError::make(error_set::InvalidPath{full}).context("Failed to find node"));
    const std::string_view prefix = rest.substr(0, walked->consumed);
    const auto mount = path::vossel_path_value_from_str(std::string_view(full).substr(0, offset + walked->consumed));
    auto below = co_await enter_link(level, walked->node, prefix, mount, links + 1);
    if (!below) co_return std::unexpected(std::move(below).error());
    level = std::move(*below);
    offset += walked->consumed + 1;
  }
}

asio::awaitable<ResetResult<void>> settle_linked_working_states(ResetContext& context) {
  for (const auto& entry : context.linked_working.take_innermost_first()) {
    // A state the walk never changed keeps its link as it is.
    if (!entry->working->dirty()) continue;
    auto settled = co_await settle_one(*entry);
    if (!settled) co_return settled;
  }
  co_return ResetResult<void>{};
}

}  // namespace vossel::reset
