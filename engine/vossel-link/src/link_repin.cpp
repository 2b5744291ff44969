/*
 * Moves the pin of a link and works out which links a set of changes leaves alone, which take part
 * in a merge and which repositories can be reached through links. Pins are written through
 * repin_link_node; settle_link_pin decides where the new pin comes from and which marks follow,
 * and restage_link_pin repins first and then marks the node and its ancestors. The change-list
 * tests compare whole paths as text and read no state. Listing recurses through pinned states with
 * one shared visited set, which keeps a repository from being listed twice.
 */
#include "vossel/link/link_repin.hpp"

#include <algorithm>

#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/error_kind.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/store_state.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::link {
namespace {

// A directory is known only by the lack of both flags, so the node test has to come first: an
// absent side with no flags would otherwise pass for a directory.
bool side_is_directory_at(const state::NodeChangeState& side, std::string_view path) {
  return side.mapping.node != state::INVALID_NODE &&
         (side.flags & (state::node_flags::File | state::node_flags::Link)) == 0 &&
         path::path_ref_as_str(side.mapping.path) == path;
}

// The repository id starts at byte 32 of the address, behind the pin. A link at the same path into
// another repository does not match, while one whose pin alone differs still does.
bool side_is_link_at(const state::NodeChangeState& side, std::string_view path, const RepositoryId& repository) {
  if (side.mapping.node == state::INVALID_NODE || (side.flags & state::node_flags::Link) == 0) return false;
  if (path::path_ref_as_str(side.mapping.path) != path) return false;
  return std::equal(repository.begin(), repository.end(), side.address.begin() + 32);
}

std::string hex_of(const RepositoryId& id) { return error_set::to_lower_hex(id.data(), id.size()); }

}  // namespace

// With PinReference the pin is the linked state's reference hash and nothing is stored. In the
// other modes the linked state is stored first and the returned hash becomes the pin, so a failed
// store leaves the parent untouched. The registry entry is looked up to carry its branch over
// unchanged. StoreAndRestage then marks the node again, and the other modes clear its staged mark.
asio::awaitable<StateResult<void>> settle_link_pin(state::State& parent, const state::StoreAccess& access, NodeId node,
                                                   const RepositoryId& linked_id, state::State& linked,
                                                   const state::StoreAccess& linked_access, SettleMode mode) {
  state::Hash32 pin = state::read_state_reference_hash(linked);
  if (mode != SettleMode::PinReference) {
    auto stored = co_await state::store_state(linked, linked_access);
    if (!stored) co_return std::unexpected(std::move(stored).error());
    pin = *stored;
  }
  auto entry = co_await state::find_state_link(parent, access, linked_id, node);
  if (!entry) co_return std::unexpected(std::move(entry).error());
  if (mode == SettleMode::StoreAndRestage) {
    // The flags are read before the repin, so the marks set afterwards follow what the node
    // carried until now.
    auto node_record = co_await state::read_state_node(parent, access, node);
    if (!node_record) co_return std::unexpected(std::move(node_record).error());
    co_return co_await restage_link_pin(parent, access, node, linked_id, pin, entry->branch, node_record->flags);
  }
  auto repinned = co_await repin_link_node(parent, access, node, linked_id, pin, entry->branch);
  if (!repinned) co_return repinned;
  co_return co_await state::clear_state_node(parent, access, node, state::ClearMode::ClearStaged);
}

// `current_flags` are the node's flags from before the repin. If they hold a staged bit, those
// staged bits are marked again and the dirty part is left unset; otherwise the Dirty bit is passed
// on, even when it is 0.
asio::awaitable<StateResult<void>> restage_link_pin(state::State& parent, const state::StoreAccess& access, NodeId node,
                                                    const RepositoryId& link_id, const state::Hash32& pin,
                                                    const BranchId& branch, std::uint16_t current_flags) {
  auto repinned = co_await repin_link_node(parent, access, node, link_id, pin, branch);
  if (!repinned) co_return repinned;
  state::MarkRequest mark;
  mark.node = node;
  const std::uint16_t staged = current_flags & state::node_flags::StagedBits;
  // A node without a dirty bit is marked too: the folders above must still
  // hear that the pin below them moved.
  if (staged != 0)
    mark.staged = state::MarkPart{staged, true};
  else
    mark.dirty = state::MarkPart{static_cast<std::uint16_t>(current_flags & state::node_flags::Dirty), true};
  co_return co_await state::mark_node_and_ancestors(parent, access, mark);
}

asio::awaitable<StateResult<void>> update_link(const LinkOpener& open_link, state::SharedState state,
                                               std::shared_ptr<const state::StoreAccess> access, std::string_view path,
                                               const state::Hash32& pin, const BranchId& branch) {
  auto resolved = co_await resolve_link_at_path(open_link, state, access, path);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  // The write goes to the state, access and node that the path resolved to, which need not be the
  // `state` and `access` passed in.
  auto updated = co_await repin_link_node(*resolved->state, *resolved->access, resolved->id, resolved->entry.link_id,
                                          pin, branch);
  if (!updated) co_return std::unexpected(std::move(updated).error().context("Failed to update link"));
  co_return StateResult<void>{};
}

// Both sides count, so a directory that was removed or moved away is found by its old path and a
// new one by its new path.
bool change_list_touches_directory(const state::ChangeList& changes, std::string_view path) {
  return std::any_of(changes.begin(), changes.end(), [&](const state::NodeChange& c) {
    return side_is_directory_at(c.from, path) || side_is_directory_at(c.to, path);
  });
}

bool change_list_touches_link(const state::ChangeList& changes, std::string_view path, const RepositoryId& repository) {
  return std::any_of(changes.begin(), changes.end(), [&](const state::NodeChange& c) {
    return side_is_link_at(c.from, path, repository) || side_is_link_at(c.to, path, repository);
  });
}

// A link counts as touched when a folder above it is itself in the change list, or when the link
// is there with the same repository. Changes to other files in those folders do not count.
std::unordered_set<NodeId> collect_untouched_link_nodes(const std::vector<LinkAtPath>& links,
                                                        const state::ChangeList& changes) {
  std::unordered_set<NodeId> untouched;
  for (const LinkAtPath& link : links) {
    bool touched = false;
    // Tries each folder above the link, outermost first: "a/b/c" gives "a", then "a/b". A link at
    // the top level has no slash and skips the loop.
    for (std::size_t slash = link.path.find('/'); slash != std::string::npos && !touched;
         slash = link.path.find('/', slash + 1))
      touched = change_list_touches_directory(changes, std::string_view(link.path).substr(0, slash));
    if (!touched) touched = change_list_touches_link(changes, link.path, link.repository);
    if (!touched) untouched.insert(link.node);
  }
  return untouched;
}

asio::awaitable<StateResult<LinkMergeStateAndLinks>> load_link_merge_state_and_links(state::State& state,
                                                                                      const state::StoreAccess& access) {
  auto merge_state = co_await read_link_merge_state(state, access);
  if (!merge_state) co_return std::unexpected(std::move(merge_state).error());
  auto links = co_await list_links(state, access);
  if (!links) co_return std::unexpected(std::move(links).error());
  co_return LinkMergeStateAndLinks{std::move(*merge_state), std::move(*links)};
}

std::vector<LinkWithMergeFlag> mark_links_in_merge(const LinkMergeStateAndLinks& loaded) {
  std::vector<LinkWithMergeFlag> out;
  out.reserve(loaded.links.size());
  for (const LinkListEntry& entry : loaded.links) {
    const bool in_merge = std::any_of(loaded.merge_state.begin(), loaded.merge_state.end(),
                                      [&](const LinkMergeStateEntry& m) { return m.node == entry.local_node; });
    out.push_back({entry, in_merge});
  }
  return out;
}

// Groups stand in the order their repository first appears, so links to A, B, A give {A, A} and
// {B}. Entries with auto follow disabled are dropped, and a repository with no other entry gets no
// group.
std::vector<std::vector<LinkListEntry>> group_links_by_repository(const std::vector<LinkListEntry>& entries) {
  std::vector<std::vector<LinkListEntry>> groups;
  for (const LinkListEntry& entry : entries) {
    if ((entry.flags & kAutoFollowDisabled) != 0) {
      VOSSEL_LOG(base::kLogDebug, kLinkLogTarget, "Auto follow disabled for link " + hex_of(entry.link_id));
      continue;
    }
    // front() is valid because a group is created with its first entry and never shrinks.
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.front().link_id == entry.link_id; });
    if (it == groups.end()) {
      groups.push_back({entry});
    } else {
      it->push_back(entry);
    }
  }
  return groups;
}

// Lists depth first: an item is followed by the repositories found below it. One link stands for
// each repository, the first in its group. `visited` belongs to the caller and is shared by the
// nested calls, which also ends link cycles.
asio::awaitable<StateResult<std::vector<LinkedRepositoryItem>>> list_linked_repositories(
    const LinkedAccessOpener& open_access, state::State& state, const state::StoreAccess& access, std::uint32_t depth,
    const std::string& prefix, std::set<RepositoryId>& visited) {
  auto entries = co_await list_links(state, access);
  if (!entries) co_return std::unexpected(std::move(entries).error());
  std::vector<LinkListEntry> firsts;
  for (const auto& group : group_links_by_repository(*entries)) {
    // The whole level is claimed before any nested call. If this state links A and B, and A links
    // B as well, B is listed at this level and not again below A.
    if (visited.insert(group.front().link_id).second) firsts.push_back(group.front());
  }
  // Every repository of this level is opened before any is followed, so a
  // repository that cannot be opened fails the listing before nested reads.
  std::vector<LinkedRepositoryItem> level;
  level.reserve(firsts.size());
  for (const LinkListEntry& entry : firsts) {
    auto path = co_await state::get_state_node_path(state, access, entry.local_node);
    // A path that cannot be built does not fail the listing; the item just gets an empty text for
    // it.
    const std::string shown = path ? *path : std::string{};
    LinkedRepositoryItem item;
    item.path = prefix.empty() ? shown : prefix + "/" + shown;
    item.repository = entry.link_id;
    auto opened = co_await open_access(entry.link_id);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    item.access = *opened;
    level.push_back(std::move(item));
  }
  std::vector<LinkedRepositoryItem> items;
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    const LinkListEntry& entry = firsts[i];
    const LinkedRepositoryItem& item = level[i];
    items.push_back(item);
    // The item is already in the list, so a repository at depth kMaxListedLinkDepth is still
    // shown; only its own links are not followed.
    if (depth + 1 > kMaxListedLinkDepth) continue;
    auto linked = co_await state::open_state_header(*item.access, entry.signature);
    if (!linked) co_return std::unexpected(std::move(linked).error().context("Failed deserializing state"));
    auto nested = co_await list_linked_repositories(open_access, **linked, *item.access, depth + 1, item.path, visited);
    if (!nested) co_return std::unexpected(std::move(nested).error());
    items.insert(items.end(), nested->begin(), nested->end());
  }
  co_return items;
}

}  // namespace vossel::link
