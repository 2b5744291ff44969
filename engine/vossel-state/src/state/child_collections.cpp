/*
 * Lists a folder's children as entries, ids or name hashes, and counts the staged files below a
 * folder. The listings share one path: the start node is resolved, through links if asked, to a
 * folder in some state, whose children are then walked. A walk reports whether it was disturbed,
 * in which case it may have handed out a child twice and the listing removes repeats. The staged
 * count walks the tree itself and returns a partial count, marked incomplete, instead of an error.
 */
#include "vossel/state/child_collections.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/state/node_cursor.hpp"

namespace vossel::state {

namespace {

// Where a listing runs once links are followed.
struct ListingTarget {
  // These point at the caller's objects or, after a link, at those owned by linked below, so the
  // target must outlive the walk.
  State* state = nullptr;
  const StoreAccess* access = nullptr;
  NodeId folder = INVALID_NODE;
  OpenedLink linked;  // set when a link was followed
  bool empty = false;
};

// How the entry listing differs from the id and hash listings.
struct ListingRules {
  bool follow_links = true;
  // INVALID, also as a link's start, lists nothing instead of failing.
  bool invalid_is_empty = false;
  bool link_error_context = false;
};

// Finds the folder to list. A file, or a link that is not to be followed, gives an empty target
// and not an error.
asio::awaitable<StateResult<ListingTarget>> resolve_listing_target(State& state, const StoreAccess& access,
                                                                   NodeId node, ListingRules rules,
                                                                   const LinkOpener& open_link) {
  ListingTarget target{&state, &access, node, {}, false};
  // The limit is tested only on meeting a link, so a folder reached after exactly kMaxLinkDepth
  // links is still listed.
  for (int links = 0;; ++links) {
    if (rules.invalid_is_empty && target.folder == INVALID_NODE) {
      target.empty = true;
      co_return target;
    }
    auto record = co_await read_state_node(*target.state, *target.access, target.folder);
    if (!record) co_return std::unexpected(std::move(record).error());
    if (record->is_file() || (record->is_link() && !rules.follow_links)) {
      target.empty = true;
      co_return target;
    }
    if (!record->is_link()) co_return target;
    // A link whose start is again a link repeats this step; a chain that
    // comes back on itself must still end.
    if (links >= kMaxLinkDepth)
      co_return std::unexpected(StateErrorSet::make(
          error_set::InvalidPath{"more than " + std::to_string(kMaxLinkDepth) + " links at node " +
                                 std::to_string(target.folder)}));
    // A link's address holds the linked state's hash in its first 32 bytes and the repository id
    // in the next 16.
    Hash32 linked_state{};
    RepositoryId linked_repository{};
    std::copy_n(record->address.begin(), 32, linked_state.begin());
    std::copy_n(record->address.begin() + 32, 16, linked_repository.begin());
    // This error stands if the caller passed no opener.
    StateResult<OpenedLink> opened = std::unexpected(internal_error("no way to open a linked repository"));
    if (open_link) opened = co_await open_link(linked_repository, linked_state);
    if (!opened) {
      auto error = std::move(opened).error();
      if (rules.link_error_context) error = std::move(error).context("Link error");
      co_return std::unexpected(std::move(error));
    }
    target.linked = std::move(*opened);
    // The assignment above replaced the previous link's owners, so both pointers must be set anew
    // before the next read.
    target.state = target.linked.state.get();
    target.access = target.linked.access.get();
    // The start node inside the linked state; the next pass checks it afresh, as it may be
    // invalid, a file or another link.
    target.folder = record->child;
  }
}

// Walks the target folder's live children; `visit` sees each record as it
// is handed out. Gives whether the listing was disturbed.
template <class Visit>
asio::awaitable<StateResult<bool>> walk_children(const ListingTarget& target, Visit visit) {
  auto walk = co_await open_child_record_walk(*target.state, *target.access, target.folder);
  if (!walk) co_return std::unexpected(std::move(walk).error());
  for (;;) {
    auto child = co_await next_child_record(*walk);
    // The visitor may have seen some children by now, so callers drop what they gathered.
    if (!child) co_return std::unexpected(std::move(child).error());
    if (!*child) break;
    visit((*child)->id, (*child)->node);
  }
  // Read after the last child, so it covers the whole walk.
  co_return walk->cursor.disturbed;
}

// Keeps the entry with the highest position for each id and restores listing order. Ids 7, 9, 3, 7
// at positions 0 to 3 sort to 3, 7 (at 3), 7 (at 0), 9; the second 7 goes, and the result is 9, 3,
// 7.
template <class Entry, class IdOf, class PositionOf>
void keep_last_seen(std::vector<Entry>& entries, IdOf id_of, PositionOf position_of) {
  if (entries.size() < 2) return;
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (id_of(a) != id_of(b)) return id_of(a) < id_of(b);
    // Descending, because unique keeps the first of each run, which must be the latest.
    return position_of(a) > position_of(b);
  });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [&](const Entry& a, const Entry& b) { return id_of(a) == id_of(b); }),
                entries.end());
  if (entries.size() < 2) return;
  std::sort(entries.begin(), entries.end(),
            [&](const Entry& a, const Entry& b) { return position_of(a) < position_of(b); });
}

}  // namespace

void keep_last_seen_child_entries(std::vector<ChildEntry>& entries) {
  keep_last_seen(
      entries, [](const ChildEntry& e) { return e.node; }, [](const ChildEntry& e) { return e.position(); });
}

void keep_last_seen_child_hashes(std::vector<ChildHashEntry>& entries) {
  keep_last_seen(
      entries, [](const ChildHashEntry& e) { return e.node; }, [](const ChildHashEntry& e) { return e.position; });
}

// Leaves the ids in ascending order, not in the order of the walk.
void sort_dedup_child_ids(std::vector<NodeId>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

asio::awaitable<StateResult<ChildEntryList>> collect_child_entries(State& state, const StoreAccess& access,
                                                                   NodeId node, bool keep_staged_deletes,
                                                                   bool follow_links, const LinkOpener& open_link) {
  ChildEntryList out;
  auto target = co_await resolve_listing_target(
      state, access, node, {.follow_links = follow_links, .invalid_is_empty = true, .link_error_context = true},
      open_link);
  if (!target) co_return std::unexpected(std::move(target).error());
  // Set before the empty check and handed to the caller, since the listed ids belong to the linked
  // state when a link was followed.
  out.linked = target->linked;
  if (target->empty) co_return out;
  auto disturbed = co_await walk_children(*target, [&](NodeId id, const Node& child) {
    // All bits of StagedDelete must be set, so a node that carries only some of them is still
    // listed.
    if ((child.flags & node_flags::StagedDelete) == node_flags::StagedDelete && !keep_staged_deletes) return;
    if ((child.ext_flags & kExtFlagHiddenEntry) != 0) return;
    if (out.entries.empty()) out.entries.reserve(16);
    // Counts kept entries, so skipped children leave no gaps.
    const auto position = static_cast<std::uint32_t>(out.entries.size());
    // The position sits above the five low flag bits: position 3 with flag bits 5 packs to 3 * 32
    // + 5 = 101. Positions must stay below 2^27 to fit in 32 bits.
    out.entries.push_back({child.name_hash, id, position << 5 | (child.flags & ChildEntry::kChildEntryFlagMask)});
  });
  if (!disturbed) co_return std::unexpected(std::move(disturbed).error());
  if (*disturbed) keep_last_seen_child_entries(out.entries);
  co_return out;
}

asio::awaitable<StateResult<std::vector<NodeId>>> collect_child_ids(State& state, const StoreAccess& access,
                                                                    NodeId node, const LinkOpener& open_link) {
  std::vector<NodeId> ids;
  // Default rules: links are followed, and an invalid start node is passed on to the read instead
  // of counting as empty.
  auto target = co_await resolve_listing_target(state, access, node, {}, open_link);
  if (!target) co_return std::unexpected(std::move(target).error());
  if (target->empty) co_return ids;
  // Nothing is filtered here, so staged deletes and hidden entries are included.
  auto disturbed = co_await walk_children(*target, [&](NodeId id, const Node&) { ids.push_back(id); });
  if (!disturbed) co_return std::unexpected(std::move(disturbed).error());
  if (*disturbed) sort_dedup_child_ids(ids);
  co_return ids;
}

asio::awaitable<StateResult<std::vector<ChildHashEntry>>> collect_child_name_hashes(State& state,
                                                                                    const StoreAccess& access,
                                                                                    NodeId node,
                                                                                    const ChildHashCleanUp& clean_up,
                                                                                    const LinkOpener& open_link) {
  std::vector<ChildHashEntry> entries;
  auto target = co_await resolve_listing_target(state, access, node, {}, open_link);
  if (!target) co_return std::unexpected(std::move(target).error());
  if (target->empty) co_return entries;
  auto disturbed = co_await walk_children(*target, [&](NodeId id, const Node& child) {
    entries.push_back({id, static_cast<std::uint32_t>(entries.size()), child.name_hash});
  });
  if (!disturbed) co_return std::unexpected(std::move(disturbed).error());
  // Without a clean-up function, repeats from a disturbed walk stay in the list.
  if (*disturbed && clean_up) clean_up(entries);
  co_return entries;
}

namespace {

// `ancestors` holds the folders being counted above this one; in a sound
// tree a folder is never among them.
asio::awaitable<StagedFileCount> count_staged_below(State& state, const StoreAccess& access, NodeId folder,
                                                    std::unordered_set<NodeId>& ancestors) {
  StagedFileCount out;
  auto walk = co_await open_child_record_walk(state, access, folder);
  if (!walk) {
    VOSSEL_LOG(base::kLogWarn, "vossel_revision::state",
               "Failed to iterate children for staged file count: " + walk.error().display());
    co_return StagedFileCount{0, false};
  }
  ancestors.insert(folder);
  for (;;) {
    auto child = co_await next_child_record(*walk);
    // A failure midway keeps the count so far and marks it incomplete.
    if (!child) {
      out.complete = false;
      break;
    }
    if (!*child) break;
    const Node& record = (*child)->node;
    // An unstaged folder is skipped with all that is below it, so a staged file is found only if
    // each folder on the way down is staged too.
    if ((record.flags & node_flags::Staged) == 0 || record.is_link()) continue;
    if (record.is_file()) {
      ++out.count;
      continue;
    }
    // Going down again would never end, so the folder is left out and the count marked incomplete.
    if (ancestors.contains((*child)->id)) {
      out.complete = false;
      continue;
    }
    const auto below = co_await count_staged_below(state, access, (*child)->id, ancestors);
    out.count += below.count;
    if (!below.complete) out.complete = false;
  }
  // Only the current path is remembered, so a folder met again under another parent is not
  // mistaken for a loop.
  ancestors.erase(folder);
  co_return out;
}

}  // namespace

// One set serves the whole recursion, because each subfolder is awaited before the next one
// starts.
asio::awaitable<StagedFileCount> count_staged_files(State& state, const StoreAccess& access, NodeId folder) {
  std::unordered_set<NodeId> ancestors;
  co_return co_await count_staged_below(state, access, folder, ancestors);
}

}  // namespace vossel::state
