/*
 * Walks the dirty nodes of a state depth first and hands each reportable one to a collector,
 * either a list of paths or the set a commit works from. Each open folder has a frame with a
 * cursor into its sibling chain, and all frames share one path buffer that gains a segment on the
 * way down and loses it on the way up. Links are followed by a recursive call on the linked state
 * with the same buffer and collector. When the walk succeeds, the path is back to what the caller
 * passed in.
 */
#include "vossel/state/dirty_walk.hpp"

#include "vossel/state/diff_filter.hpp"
#include "vossel/state/node_changed.hpp"
#include "vossel/state/walk_support.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

// Compared with DirtyAdd, this matches only if the other bits of the mask are clear. It is 0x4b,
// the bits for an added folder, plus 0x10, which must be clear for the folder to count as
// unstaged.
constexpr std::uint16_t kUnstagedAddedFolderMask = 0x5b;
constexpr std::uint16_t kAddBit = 0x40;
constexpr std::uint16_t kDeleteBit = 0x80;

// Position in one folder's child chain. The frame holds on to the block it read last, so a run of
// siblings in the same block needs a single fetch.
struct DirtyWalkFrame {
  bool has_next = false;
  NodeId next = INVALID_NODE;
  FilterState filter_state;
  SharedNodeBlock cached;
  std::uint32_t cached_index = INVALID_NODE;
  SiblingCycleDetector cycle;
  NodeId directory = 0;
  // Set when entering this folder added a segment to the shared path; that segment is removed when
  // the frame is popped. The start folder's frame has it false, as its path belongs to the caller.
  bool appended = false;
};

bool has_all(std::uint16_t flags, std::uint16_t bits) { return (flags & bits) == bits; }

StateErrorSet invalid_node() { return internal_error("Invalid node"); }

// An empty optional means the node is no directory and there is nothing to walk, while an invalid
// id is an error.
asio::awaitable<StateResult<std::optional<DirtyWalkFrame>>> open_dirty_walk_frame(State& state,
                                                                                  const StoreAccess& access,
                                                                                  NodeId directory,
                                                                                  FilterState filter_state,
                                                                                  bool appended) {
  if (directory == INVALID_NODE) co_return std::unexpected(invalid_node());
  auto block = co_await get_state_node_block(state, access, block_index_of(directory));
  if (!block) co_return std::unexpected(std::move(block).error());
  const Node node = (*block)->read_node(slot_of(directory));
  if (!node.is_directory()) co_return std::optional<DirtyWalkFrame>{};
  DirtyWalkFrame frame;
  frame.has_next = !is_no_node(node.child);
  frame.next = node.child;
  frame.filter_state = filter_state;
  frame.cached = std::move(*block);
  frame.cached_index = block_index_of(directory);
  frame.directory = directory;
  frame.appended = appended;
  co_return std::optional<DirtyWalkFrame>(std::move(frame));
}

asio::awaitable<StateResult<Node>> read_walk_node(State& state, const StoreAccess& access, DirtyWalkFrame& frame,
                                                  NodeId id) {
  if (id == INVALID_NODE) co_return std::unexpected(invalid_node());
  if (block_index_of(id) != frame.cached_index) {
    auto block = co_await get_state_node_block(state, access, block_index_of(id));
    if (!block) co_return std::unexpected(std::move(block).error());
    frame.cached = std::move(*block);
    frame.cached_index = block_index_of(id);
  }
  co_return frame.cached->read_node(slot_of(id));
}

// The path is copied into a value of its own, because the buffer changes with the next step. A
// commit gets a bare node id only for changes in the outermost state: ids from a linked state
// would name other nodes there. Adds and deletes go in as paths at any depth, so flags containing
// 0x40 or 0x80 never reach the node list.
void hand_to_collector(DirtyCollector collector, const PathPair& path, NodeId id, std::uint16_t flags,
                       int link_depth) {
  auto value = path::VosselPath::from_texts(path.display, path.key);
  if (auto* list = std::get_if<DirtyPathList*>(&collector)) {
    (*list)->paths.push_back(std::move(value));
    return;
  }
  auto* set = std::get<CommitDirtySet*>(collector);
  if (link_depth == 0 && (flags & (kAddBit | kDeleteBit)) == 0)
    set->nodes.push_back({id, flags});
  else
    set->paths.push_back(std::move(value));
}

}  // namespace

FilterState dirty_walk_start_filter_state(const RepositoryFilter& filter, const PathPair& path) {
  if (!filter.has_any_rules()) return {};
  return filter.match_path_cached(path.key);
}

asio::awaitable<StateResult<void>> walk_dirty_nodes(State& state, const StoreAccess& access,
                                                    const DirtyWalkContext& context, PathPair& path,
                                                    DirtyCollector collector, NodeId start, int link_depth,
                                                    FilterState start_filter, DirtyWalkOptions options) {
  const RepositoryFilter& filter = context.filter ? *context.filter : *admit_all_filter();
  const bool commit = std::holds_alternative<CommitDirtySet*>(collector);
  ReferenceStateCache reference;
  std::vector<DirtyWalkFrame> stack;
  stack.reserve(kDirtyWalkInitialFrames);
  {
    auto first = co_await open_dirty_walk_frame(state, access, start, start_filter, false);
    if (!first) co_return std::unexpected(std::move(first).error());
    if (*first) stack.push_back(std::move(**first));
  }

  while (!stack.empty()) {
    DirtyWalkFrame& top = stack.back();
    // The chain is used up, so the frame goes and its segment with it. The flag is copied first
    // because the pop destroys the frame that top refers to.
    if (!top.has_next) {
      const bool appended = top.appended;
      stack.pop_back();
      if (appended) path::vossel_path_pop_last_component_both(path);
      continue;
    }
    const NodeId id = top.next;
    auto read = co_await read_walk_node(state, access, top, id);
    if (!read) co_return std::unexpected(std::move(read).error());
    const Node node = *read;
    if (auto ok = check_node_parent_matches(node.parent, id, top.directory, top.cycle); !ok)
      co_return std::unexpected(std::move(ok).error());
    // The cursor moves on before any of the checks below can skip the node; otherwise the loop
    // would meet the same child forever. The filter state is copied for a similar reason: pushing
    // a frame later may move the stack's storage and leave top dangling.
    top.next = node.sibling;
    top.has_next = !is_no_node(node.sibling);
    const FilterState parent_filter = top.filter_state;

    const std::uint16_t flags = node.flags;
    if (!(flags & node_flags::Dirty)) continue;
    const bool directory = node.is_directory();
    // An unstaged added folder with children is not reported, since its content stands for it.
    // Once staged, or while empty, it is reported itself, unless skip_staged holds back the staged
    // one.
    const bool report = (flags & node_flags::ActionBits) != 0 &&
                        !(options.skip_staged && (flags & node_flags::Staged)) &&
                        !((flags & kUnstagedAddedFolderMask) == node_flags::DirtyAdd && !is_no_node(node.child));
    // A folder that is not reported is entered whatever its flags say, so unstaged changes below a
    // skipped staged one are still found. A reported delete is not entered. A reported move is
    // entered only for a commit; in a path list the folder's own path covers it.
    const bool descend = directory && (!report || (!has_all(flags, node_flags::DirtyDelete) &&
                                                   (commit || !has_all(flags, node_flags::DirtyMove))));
    const bool link = node.is_link() && link_depth < kMaxLinkDepth;
    // Decided before the name is read, so nodes that lead nowhere cost no name lookup.
    if (!report && !descend && !link) continue;

    auto name = co_await read_node_name(state, access, id);
    if (!name) co_return std::unexpected(std::move(name).error());
    if (!*name) continue;
    // An empty name is treated as adding no segment. Popping after one would remove the parent's
    // segment instead.
    const bool appended = !(*name)->empty();
    path::vossel_path_push_segment_string(path, std::move(**name));
    // Every way out of this iteration from here on must call this once, except the one that pushes
    // a frame, which takes over the segment.
    auto drop_segment = [&] {
      if (appended) path::vossel_path_pop_last_component_both(path);
    };

    FilterState node_filter{};
    if (!options.filter_bypass) {
      const bool as_directory = !node.is_file();
      auto outcome = advance_filter_state(filter, parent_filter, path.display, path.key, as_directory,
                                          filter_mode::Both);
      // The stricter mode is tried first, and the node is compared for a real change only if that
      // rejects it. A changed node then gets a second evaluation from the same parent filter
      // state.
      if (outcome.decision != kAdmitted) {
        auto changed = co_await check_node_changed(state, access, reference, id, flags);
        if (!changed) {
          drop_segment();
          co_return std::unexpected(std::move(changed).error());
        }
        if (*changed)
          outcome = advance_filter_state(filter, parent_filter, path.display, path.key, as_directory,
                                         filter_mode::BothInclusionAside);
      }
      if (outcome.decision != kAdmitted) {
        drop_segment();
        continue;
      }
      node_filter = outcome.state;
    }

    // Reported before its children are visited, so a folder precedes its content in the collector.
    if (report) hand_to_collector(collector, path, id, flags, link_depth);
    if (descend) {
      // The segment flag passes to the new frame. If the node turns out not to be a directory, no
      // frame is pushed and the segment is dropped at the end of the loop.
      auto frame = co_await open_dirty_walk_frame(state, access, id, node_filter, appended);
      if (!frame) {
        drop_segment();
        co_return std::unexpected(std::move(frame).error());
      }
      if (*frame) {
        stack.push_back(std::move(**frame));
        continue;  // the frame owns the segment now
      }
    } else if (link) {
      // Without an opener the linked changes would be dropped unseen.
      auto opened = co_await open_linked_state(context.open_link, node);
      if (!opened) {
        drop_segment();
        co_return std::unexpected(std::move(opened).error());
      }
      // For a link, the child field names the start folder within the linked state. The opened
      // state stays alive in this frame during the recursion, and the path already ends with the
      // link's name, so nested paths come out complete.
      auto inner = co_await walk_dirty_nodes(*opened->state, *opened->access, context, path, collector, node.child,
                                             link_depth + 1, node_filter, options);
      if (!inner) {
        drop_segment();
        co_return inner;
      }
    }
    drop_segment();
  }
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<void>> collect_dirty_paths(State& state, const StoreAccess& access,
                                                       const DirtyWalkContext& context, PathPair& path,
                                                       DirtyPathList& list, NodeId start, DirtyWalkOptions options) {
  // The path must already name the start node, because the filter state derived from it is what
  // the children's states are advanced from.
  const auto start_filter = dirty_walk_start_filter_state(context.filter ? *context.filter : *admit_all_filter(), path);
  co_return co_await walk_dirty_nodes(state, access, context, path, DirtyCollector(&list), start, 0, start_filter,
                                      options);
}

asio::awaitable<StateResult<void>> collect_commit_dirty_nodes(State& state, const StoreAccess& access,
                                                              const DirtyWalkContext& context, PathPair& path,
                                                              CommitDirtySet& set, NodeId start,
                                                              DirtyWalkOptions options) {
  const auto start_filter = dirty_walk_start_filter_state(context.filter ? *context.filter : *admit_all_filter(), path);
  co_return co_await walk_dirty_nodes(state, access, context, path, DirtyCollector(&set), start, 0, start_filter,
                                      options);
}

}  // namespace vossel::state
