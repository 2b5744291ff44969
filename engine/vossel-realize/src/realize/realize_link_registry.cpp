// Recording a realized link in the stage target's link registry, so the
// staged state names the revision and branch its link folder now holds.

#include <string>

#include "realize_link_open.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/realize/realize_link.hpp"
#include "vossel/state/link_list.hpp"

namespace vossel::realize {
namespace {

using error_set::RealizeError;

// The incoming state's entry for `repository` at the change's `to` node.
asio::awaitable<state::StateResult<state::StateLink>> incoming_registry_entry(const state::NodeChange& change,
                                                                             const state::RepositoryId& repository) {
  // The node lookup below dereferences all three, so an empty one becomes an error here. The
  // caller does not fail on it; it falls back to another source for the branch.
  const state::NodeMapping& to = change.to.mapping;
  if (!to.state || !to.repository || !to.repository->access) {
    co_return std::unexpected(state::internal_error("the change names no incoming state"));
  }
  co_return co_await state::find_state_link(*to.state, *to.repository->access, repository, to.node);
}

}  // namespace

// Works in two steps: first drop the entry of a repository the link has left, then bring the entry
// of the present one up to date or add it. Entries are looked up by repository and staged node id
// together, so `staged_id` must be the id the node got in the stage target, which means the node
// is staged before this runs.
asio::awaitable<RealizeResult<void>> update_link_registry_for_node(const stage::RestoreTarget& target,
                                                                   const state::NodeChange& change,
                                                                   const state::Node& node, state::NodeId staged_id,
                                                                   const state::PathValue& path) {
  const LinkTarget now = link_target_of(node.address);
  const std::string path_text(path::path_ref_as_str(path));
  const std::string repository_text = state::hex_lower(now.repository);

  // Only a node that was a link before can have left an entry behind. With the same repository on
  // both sides just the revision may differ, so the entry stays and is updated further down.
  if ((change.from.flags & state::node_flags::Link) != 0) {
    const LinkTarget before = link_target_of(change.from.address);
    if (before.repository != now.repository) {
      VOSSEL_LOG(base::kLogInfo, link_detail::kLinkLogTarget,
                 "Link at " + path_text + " moves from repository " + state::hex_lower(before.repository) + " to " +
                     repository_text);
      // An entry already gone is what this step wants anyway.
      (void)co_await state::remove_state_link(target.state, target.access, before.repository, staged_id);
    }
  }

  // An entry that already names the wanted revision ends the work before the incoming state is
  // read, so its branch is left as it is.
  auto held = co_await state::find_state_link(target.state, target.access, now.repository, staged_id);
  if (held && held->signature == now.revision) co_return RealizeResult<void>{};
  auto incoming = co_await incoming_registry_entry(change, now.repository);
  const std::string revision_text = state::hex_lower(now.revision);

  if (held) {
    // The incoming state decides the branch when it has an entry. If the held entry is on branch A
    // and the incoming one on B, B is written; if the incoming lookup fails, A is kept.
    const state::RepositoryId branch = incoming ? incoming->branch : held->branch;
    VOSSEL_LOG(base::kLogInfo, link_detail::kLinkLogTarget,
               "Moving link " + repository_text + " at " + path_text + " to revision " + revision_text + " branch " +
                   state::hex_lower(branch));
    auto updated = co_await state::update_state_link(target.state, target.access, now.repository, staged_id,
                                                     now.revision, branch);
    co_return error_set::add_context_with<RealizeError>(std::move(updated), [&] {
      return "Failed to update link " + repository_text + " at " + path_text + " in the link registry";
    });
  }

  state::StateLink entry;
  entry.link_id = now.repository;
  entry.signature = now.revision;
  entry.local_node = staged_id;
  // Without an incoming entry the link is still recorded: branch and flags keep the values a fresh
  // StateLink starts with, and the lookup error is only logged.
  if (incoming) {
    entry.branch = incoming->branch;
    entry.flags = incoming->flags;
  } else {
    VOSSEL_LOG(base::kLogError, link_detail::kLinkLogTarget,
               "Incoming state has no link registry entry for link " + repository_text + " at " + path_text + ": " +
                   incoming.error().display() + ". Tracking the parent branch");
  }
  VOSSEL_LOG(base::kLogInfo, link_detail::kLinkLogTarget,
             "Adding link " + repository_text + " at " + path_text + " to the link registry, node " +
                 std::to_string(staged_id) + " revision " + revision_text + " branch " +
                 state::hex_lower(entry.branch));
  // From here a failure does reach the caller, since the staged node would otherwise have no
  // registry entry to match it.
  auto added = co_await state::add_state_link(target.state, target.access, entry);
  co_return error_set::add_context_with<RealizeError>(std::move(added), [&] {
    return "Failed to add link " + repository_text + " at " + path_text + " to the link registry";
  });
}

}  // namespace vossel::realize
