/*
 * Decides, for each link of our state, whether a merge should change its pinned revision or the
 * folder it mounts. `compare_link_pins_with_merged_branch` walks our links and asks
 * `reconcile_link_with_merged_branch` about each, which finds the same path in the merged state
 * and, if there is one, the base state. Mount and pin are judged separately as three-way
 * comparisons, the mount first, because adopting a mount limits what may be done with the pin.
 * Changes come back as outcomes for the caller to apply, and the first conflict ends the
 * comparison with an error.
 */
#include "vossel/link/link_pins.hpp"

#include <algorithm>

#include "vossel/base/log_sink.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::link {
namespace {

std::string shown_mount(const std::string& path) { return path.empty() ? std::string("/") : path; }

bool contains_node(const std::vector<NodeId>& nodes, NodeId node) {
  return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

bool all_zero(const BranchId& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

// The link flag agrees: both links with the same source node, or neither a link.
bool same_link_shape(const state::Node& a, const state::Node& b) {
  if (a.is_link() != b.is_link()) return false;
  return !a.is_link() || a.child == b.child;
}

void debug_link(const std::string& text) { VOSSEL_LOG(base::kLogDebug, kLinkLogTarget, text); }

}  // namespace

// An empty optional means that our link stays as it is; an error means a conflict or a failed
// read. `comparison.base` may be null, in which case the merged side's changes are taken without a
// conflict check.
asio::awaitable<StateResult<std::optional<LinkPinOutcome>>> reconcile_link_with_merged_branch(
    const LinkOpener& open_link, const LinkPinComparison& comparison, const LinkListEntry& entry) {
  using Outcome = std::optional<LinkPinOutcome>;
  state::State& ours = *comparison.ours;
  const state::StoreAccess& access = *comparison.access;
  auto path = co_await state::get_state_node_path(ours, access, entry.local_node);
  if (!path) co_return std::unexpected(std::move(path).error().context("Failed resolving link node path"));
  auto this_node = co_await state::read_state_node(ours, access, entry.local_node);
  if (!this_node) co_return std::unexpected(std::move(this_node).error().context("Failed deserializing state"));
  const state::Hash32 this_pin = link_node_pin(*this_node);
  const RepositoryId repository = link_node_repository(*this_node);

  // The match is made by path and not by node id. If the merged side has no link there, even
  // because it removed it, ours is kept.
  auto merged_found = co_await find_link_at_path(open_link, *comparison.merged, access, *path);
  if (!merged_found) co_return std::unexpected(std::move(merged_found).error());
  if (!merged_found->has_value()) co_return Outcome();
  const state::Node merged_node = (*merged_found)->node;
  const NodeId merged_id = (*merged_found)->id;
  if (link_node_repository(merged_node) != repository) {
    debug_link("Link " + *path + " points at another repository on the incoming side");
    co_return Outcome();
  }
  const state::Hash32 merged_pin = link_node_pin(merged_node);
  // Equal pins alone are not enough to stop: the same revision may be mounted from a different
  // source node, which the mount comparison below has to see.
  if (merged_pin == this_pin && same_link_shape(*this_node, merged_node)) co_return Outcome();

  std::optional<state::Node> base_node;
  if (comparison.base) {
    auto base_found = co_await find_link_at_path(open_link, *comparison.base, access, *path);
    if (!base_found) co_return std::unexpected(std::move(base_found).error());
    if (base_found->has_value()) {
      base_node = (*base_found)->node;
      if (link_node_pin(*base_node) == merged_pin && link_node_repository(*base_node) == repository &&
          base_node->child == merged_node.child)
        co_return Outcome();  // the merged branch left the link alone
    }
  }

  // Mount comparison: both mounting the root needs none.
  bool mount_changed = false;
  std::string this_mount, merged_mount;
  // A child of 0 stands for the root of the linked repository, so two such links can't differ in
  // mount and the linked states need not be opened.
  const bool both_roots = this_node->is_link() && merged_node.is_link() && this_node->child == 0 && merged_node.child == 0;
  bool linked_held = true;
  if (!both_roots) {
    // A store that does not hold the linked repository's pinned state cannot
    // compare mounts; the pins alone decide then.
    auto pinned_state = co_await open_link(repository, this_pin);
    if (!pinned_state) {
      // Just the two not-found errors lead to the pins-only comparison; another failure to open
      // the state ends the call.
      if (!pinned_state.error().is<error_set::AddressNotFound>() && !pinned_state.error().is<error_set::NotFound>())
        co_return std::unexpected(std::move(pinned_state).error().context("Failed deserializing state"));
      linked_held = false;
    }
  }
  if (!both_roots && linked_held && merged_pin != this_pin) {
    auto merged_state = co_await open_link(repository, merged_pin);
    // Once our pinned state is held, a missing merged one is an error and not a fallback, since
    // the mounts could then be compared on one side alone.
    if (!merged_state) co_return std::unexpected(std::move(merged_state).error().context("Failed deserializing state"));
  }
  if (!both_roots && linked_held) {
    // Mounts are compared as paths, each resolved in its own pinned revision, because the two node
    // ids may come from different revisions.
    auto ours_source = co_await resolve_link_source_path(open_link, *this_node);
    if (!ours_source) co_return std::unexpected(std::move(ours_source).error());
    auto merged_source = co_await resolve_link_source_path(open_link, merged_node);
    if (!merged_source) co_return std::unexpected(std::move(merged_source).error());
    this_mount = std::move(*ours_source);
    merged_mount = std::move(*merged_source);
    mount_changed = this_mount != merged_mount;
  }
  bool adopt_mount = false;
  if (mount_changed) {
    if (!comparison.base) {
      adopt_mount = true;
    } else {
      // With a base given but no link to this repository in it, both sides set their mount
      // independently and neither can be called the unchanged one.
      bool conflict = !base_node || link_node_repository(*base_node) != repository;
      if (!conflict) {
        auto base_mount = co_await resolve_link_source_path(open_link, *base_node);
        if (!base_mount)
          co_return std::unexpected(std::move(base_mount).error().context("Failed resolving the subtree a link exposes"));
        // With base "lib", ours "lib" and merged "core", the merged mount is adopted. With base
        // "lib", ours "src" and merged "lib", ours stays. With base "lib", ours "src" and merged
        // "core", both moved and it is a conflict.
        if (*base_mount == this_mount) {
          adopt_mount = true;
        } else if (*base_mount == merged_mount) {
          mount_changed = false;
        } else {
          conflict = true;
        }
      }
      if (conflict) {
        co_return std::unexpected(state::internal_error(
            "Link mount conflict at " + *path + ": this branch mounts " + shown_mount(this_mount) +
            ", the merged branch mounts " + shown_mount(merged_mount) +
            ". Resolving a link mount conflict in place is not supported yet. Set the mount you want with `vossel "
            "link remove " + *path + "` and `vossel link add " + *path +
            " <repository> <source path>`, commit, and merge again"));
      }
    }
  }

  // For a node in `owned_nodes` the pin is never taken from here, but a changed mount can still be
  // adopted on top of our pin.
  const bool owned = contains_node(comparison.owned_nodes, entry.local_node);
  if (owned && !adopt_mount) {
    debug_link("Link node " + std::to_string(entry.local_node) + " pin is owned by its own merge, leaving it");
    co_return Outcome();
  }

  BranchId merged_branch = entry.branch;
  // If the merged state has no entry for its link node, the branch from our own entry is used.
  auto merged_entry = co_await state::find_state_link(*comparison.merged, access, repository, merged_id);
  if (merged_entry) merged_branch = merged_entry->branch;

  bool take_pin = false;
  if (!owned && merged_pin != this_pin) {
    // An all-zero branch id marks a link that follows its parent's branch. Its pin is left alone
    // here even when the two sides differ.
    if (all_zero(merged_branch)) {
      debug_link("Link " + *path + " follows the parent branch, leaving its pin to its own merge");
    } else if (!comparison.base) {
      take_pin = true;
    } else {
      std::optional<std::string> reason;
      if (!base_node) {
        // A base exists but has no link at this path, so both sides added one with different pins.
        reason = "add/add, no common base";
      } else if (link_node_pin(*base_node) == this_pin) {
        // Our pin is still the base pin, so just the merged side moved. With base A, ours A and
        // merged B the link goes to B.
        take_pin = true;
      } else if (link_node_pin(*base_node) != merged_pin) {
        // Base A, ours B and merged C ends here as a conflict. Base A, ours B and merged A gives
        // no reason, and B is kept.
        reason = "flag change";
      }
      if (reason) {
        co_return std::unexpected(state::internal_error(
            "Link pin conflict at " + *path + " (" + *reason + "): this branch pins " + state::hex_lower(this_pin) +
            ", the merged branch pins " + state::hex_lower(merged_pin) +
            ". Resolving a link pin conflict in place is not supported yet. Set the row you want with `vossel link "
            "update " + *path + " --pin <revision>`, commit, and merge again"));
      }
    }
  }

  // Equal pins need no check, since the merged mount was then resolved in the very revision that
  // is kept.
  if (!take_pin && adopt_mount && merged_pin != this_pin) {
    // The merged mount must exist in the revision this branch keeps, as a
    // node of that revision: a path reaching into a link inside it names
    // another repository's node, which this link cannot mount.
    bool held = false;
    auto pinned = co_await open_link(repository, this_pin);
    if (pinned) {
      auto found = co_await state::find_node_by_path(*pinned->state, *pinned->access, merged_mount, LinkOpener{});
      // `held` also stays false when the state can't be opened, so a mount that can't be confirmed
      // is refused and not written.
      held = found.has_value() && !(found->node == state::INVALID_NODE);
    }
    if (!held) {
      co_return std::unexpected(state::internal_error(
          "Link mount conflict at " + *path + ": the merged branch mounts " + shown_mount(merged_mount) +
          ", which the revision this branch pins does not hold. Pin the link where it does with `vossel link update " +
          *path + " --pin <revision>`, commit, and merge again"));
    }
  }

  if (!take_pin && !adopt_mount) co_return Outcome();
  // `node` is our link node as read, before any change; the new values are in `pin`, `branch` and
  // `mount`.
  LinkPinOutcome outcome;
  outcome.path = std::move(*path);
  outcome.node = *this_node;
  outcome.node_id = entry.local_node;
  outcome.repository = repository;
  outcome.pin = take_pin ? merged_pin : this_pin;
  // Pin and branch switch together, so a merged revision is never paired with our branch entry.
  // `mount` is set just when it is to change.
  outcome.branch = take_pin ? merged_branch : entry.branch;
  if (adopt_mount) outcome.mount = merged_mount;
  co_return Outcome(std::move(outcome));
}

asio::awaitable<StateResult<std::vector<LinkPinOutcome>>> compare_link_pins_with_merged_branch(
    const LinkOpener& open_link, const LinkPinComparison& comparison) {
  auto entries = co_await list_links(*comparison.ours, *comparison.access);
  // `list_links` names the failure already.
  if (!entries) co_return std::unexpected(std::move(entries).error());
  std::vector<LinkPinOutcome> outcomes;
  for (const LinkListEntry& entry : *entries) {
    // Excluded nodes are skipped before anything is read for them, so they can't raise a conflict
    // either.
    if (contains_node(comparison.excluded_nodes, entry.local_node)) continue;
    auto outcome = co_await reconcile_link_with_merged_branch(open_link, comparison, entry);
    // One failing link discards the outcomes gathered so far, so a caller never gets a partial
    // list to apply.
    if (!outcome) co_return std::unexpected(std::move(outcome).error());
    if (*outcome) outcomes.push_back(std::move(**outcome));
  }
  co_return outcomes;
}

}  // namespace vossel::link
