/*
 * Turns one path into a decision about dirty marks. The path's components are walked through the
 * revision tree and the marked tree side by side, the repository filter is consulted, the path is
 * described in the working tree, and the outcome goes to update_dirty_marks. dirty_one_path
 * prepares the filter position and starts the walk; mark_changed_path_against_revision does the
 * rest and calls itself on a linked repository's run when the path continues below a link.
 * NodePair carries both node ids along, with INVALID_NODE for a side that lacks the path. Linked
 * runs are registered on the context, so later paths below the same link find the same run.
 */
#include "vossel/dirty/dirty_resolve.hpp"

#include <cstring>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "dirty_common.hpp"
#include "vossel/filter/filter_eval.hpp"
#include "vossel/dirty/dirty_marks.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/provider_paths.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::dirty {

using detail::kBothSets;
using detail::kTrackedSets;
using detail::observed_from_metadata;

namespace {

// The components of a '/'-separated text, empty ones skipped.
std::vector<std::string_view> components_of(std::string_view text) {
  // The views point into text, so its characters must outlive the returned vector.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The bound is inclusive because start may equal the size after a trailing slash. For "a//b/"
  // the starts are 0, 2, 3 and 5: "a" is taken, the empty part at 2 is skipped, "b" is taken, and
  // at 5 no slash is found, so the loop ends.
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    if (end > start) out.push_back(text.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Joins the half-open range [from, to) and gives an empty string when the range is empty. The
// separator test looks at out, not at i, which works because components_of yields no empty parts.
std::string join_components(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

// Without a current execution context the switch reads as off, so the filter rules apply in full.
bool dirty_filter_switch() {
  auto context = storage::try_current_execution_context();
  return context && context->filter_bypass;
}

// A failed read gives the same nullopt as INVALID_NODE, so callers cannot tell an unreadable node
// from a path the tree does not hold.
asio::awaitable<std::optional<Node>> read_node_or_none(state::State& state, const state::StoreAccess& access,
                                                       NodeId id) {
  if (id == INVALID_NODE) co_return std::nullopt;
  auto node = co_await state::read_state_node(state, access, id);
  if (!node) co_return std::nullopt;
  co_return *node;
}

// An INVALID_NODE folder is answered without a lookup. That lets a walk go on past its first
// missing component, with the remaining ones staying INVALID_NODE.
asio::awaitable<NodeId> find_child_or_none(state::State& state, const state::StoreAccess& access, NodeId folder,
                                           std::string_view name) {
  if (folder == INVALID_NODE) co_return INVALID_NODE;
  auto child = co_await state::find_child_by_name_hash(state, access, folder, state::hash_node_name(name));
  co_return child ? *child : INVALID_NODE;
}

asio::awaitable<NodePair> lookup_child_pair(const DirtyRunContext& context, NodePair folder, std::string_view name) {
  NodePair out;
  out.revision = co_await find_child_or_none(*context.revision, *context.access, folder.revision, name);
  // The second lookup is saved only when both conditions hold. Equal ids alone are not enough,
  // since the marked tree may hold children under that folder which the revision lacks.
  if (folder.revision == folder.marked && context.same_trees())
    out.marked = out.revision;
  else
    out.marked = co_await find_child_or_none(*context.marked, *context.access, folder.marked, name);
  co_return out;
}

// Starts at the root on both sides, so an empty scope resolves to the root pair. Links are not
// followed here; a side that lacks a component ends as INVALID_NODE.
asio::awaitable<NodePair> resolve_dirty_scope(const DirtyRunContext& context, const PathValue& scope) {
  NodePair pair{state::ROOT_NODE, state::ROOT_NODE};
  for (std::string_view component : components_of(path::path_ref_as_str(scope)))
    pair = co_await lookup_child_pair(context, pair, component);
  co_return pair;
}

// Asks the revision first and the marked tree second. A node in the revision settles the answer if
// its kind fits, or at once for Undetermined; a failed read or a different kind falls through to
// the marked tree. There the node must fit the kind too, and check_node_changed against the
// context's reference has the last word.
asio::awaitable<StateResult<bool>> path_is_tracked(DirtyRunContext& context, NodePair pair, TrackedKind kind) {
  // The root would match on the revision side for every run, so it is left to the check on the
  // marked tree.
  if (pair.revision != state::ROOT_NODE && pair.revision != INVALID_NODE) {
    if (kind == TrackedKind::Undetermined) co_return true;
    auto node = co_await state::read_state_node(*context.revision, *context.access, pair.revision);
    if (node && node->is_file() == (kind == TrackedKind::File)) co_return true;
  }
  auto marked = co_await read_node_or_none(*context.marked, *context.access, pair.marked);
  if (!marked) co_return false;
  if (kind != TrackedKind::Undetermined && marked->is_file() != (kind == TrackedKind::File)) co_return false;
  auto changed =
      co_await state::check_node_changed(*context.marked, *context.access, context.reference, pair.marked, marked->flags);
  if (!changed)
    co_return std::unexpected(std::move(changed).error().context("Failed to read the revision the staged tree was built on"));
  co_return *changed;
}

// A link's address holds two ids back to back, the linked state from byte 0 and its repository
// from byte 32. The child field is the node in the linked tree where the walk goes on.
state_data::StateSnapshot link_node_snapshot(const Node& link) {
  state_data::StateSnapshot snapshot;
  snapshot.node = link.child;
  std::memcpy(snapshot.state.data(), link.address.data(), snapshot.state.size());
  std::memcpy(snapshot.repository.data(), link.address.data() + 32, snapshot.repository.size());
  return snapshot;
}

asio::awaitable<StateResult<OpenedLinkedRun>> open_linked_dirty_run(DirtyRunContext& context,
                                                                    const state::StateLink& record,
                                                                    const state_data::StateSnapshot& snapshot) {
  const NodePair start{snapshot.node, snapshot.node};
  // The lookup has to come before any loading: a second load of the snapshot would give a separate
  // state, and marks made through the first run would not be seen by this one.
  if (auto pending = context.find_linked(record.local_node)) co_return OpenedLinkedRun{std::move(pending), start};
  if (!context.working->linked_repositories)
    co_return std::unexpected(
        state::internal_error("no way to open a linked repository").context("Failed to deserialize linked staged state"));
  auto opened = co_await state_data::reload_state_snapshot(snapshot, *context.working->linked_repositories);
  if (!opened) co_return std::unexpected(std::move(opened).error().context("Failed to deserialize linked staged state"));
  state::SharedState revision = opened->state;
  const state::Hash32 reference = state::read_state_reference_hash(*opened->state);
  // When the loaded state is its own reference, one state serves as both the marked and the
  // revision side. Otherwise the snapshot is a state built on another revision, and that revision
  // is opened as the side to compare with.
  if (reference != snapshot.state) {
    auto base = co_await state::open_state_header(*opened->access, reference);
    if (!base) co_return std::unexpected(std::move(base).error().context("Failed to deserialize linked state"));
    revision = std::move(*base);
  }
  // The linked run shares the working copy, the write access, the DirtyRun and compare_first with
  // its parent, but gets no layer targets.
  auto linked = co_await make_dirty_run_context(context.working, opened->access, context.write_access, opened->state,
                                                std::move(revision), context.run, {}, context.compare_first);
  if (!linked) co_return std::unexpected(std::move(linked).error());
  // The context is passed as a copy of the shared pointer, so the move in the return below still
  // has a value to hand over.
  context.add_linked(record, *linked);
  co_return OpenedLinkedRun{std::move(*linked), start};
}

std::optional<filter::FilterPosition> decide_present_entry(const filter::RepositoryFilter& filter,
                                                           const filter::FilterPosition& from, const PathValue& path,
                                                           bool is_dir, bool filter_switch, std::uint8_t flags) {
  // With the switch on nothing is refused or reported. A file gets a default position; a folder's
  // position is computed from the view rules alone, with the inherited ignore state cleared, and
  // is used whatever the decision was.
  if (filter_switch) {
    if (!is_dir) return filter::FilterPosition{};
    filter::FilterPosition view_only = from;
    view_only.ignore_index = 0;
    view_only.ignored = false;
    return filter::filter_admits_path(filter, view_only, path, true, filter::kFilterViewSet, false).position;
  }
  const auto step = filter::filter_admits_path(filter, from, path, is_dir, flags, true);
  if (step.decision != filter::kFilterAdmitted) {
    filter::emit_path_event(path, step.decision);
    return std::nullopt;
  }
  return step.position;
}

asio::awaitable<StateResult<void>> dirty_one_path(std::shared_ptr<DirtyRunContext> context, PathValue walk,
                                                  PathValue full, NodePair scope) {
  // Read once here and passed down as an argument, so the runs of linked repositories decide with
  // the same value.
  const bool filter_switch = dirty_filter_switch();
  const filter::RepositoryFilter& filter = *context->working->filter;
  // Evaluated as a folder, the whole path would let folder-only rules hold
  // back a file; so the path is decided from its parent's position.
  const filter::FilterPosition position = filter::filter_match_path(filter, path::vossel_path_value_parent(full));
  // The kind is not known before the working tree is described, so a path
  // held back only as a folder is not held back here.
  auto held_back = [&](bool is_dir) {
    return filter::filter_admits_path(filter, position, full, is_dir, kBothSets, true).decision !=
           filter::kFilterAdmitted;
  };
  // Both checks have to run before context and full are moved into the call below, because filter
  // refers into the context's working copy.
  const bool excluded = !filter_switch && held_back(true) && held_back(false);
  co_return co_await mark_changed_path_against_revision(std::move(context), std::move(walk), std::move(full), scope,
                                                        position, filter_switch, excluded);
}

// walk is relative to start, while full stays the whole path for the filter and the working tree.
// Only walk, start and context change when the call descends into a linked repository.
asio::awaitable<StateResult<void>> mark_changed_path_against_revision(std::shared_ptr<DirtyRunContext> context,
                                                                      PathValue walk, PathValue full, NodePair start,
                                                                      filter::FilterPosition position,
                                                                      bool filter_switch, bool excluded) {
  const filter::RepositoryFilter& filter = *context->working->filter;
  // The parts are views into walk, which must stay unmoved because the last step still joins them.
  const std::vector<std::string_view> parts = components_of(path::path_ref_as_str(walk));

  // 1. Both trees in one walk; a link with more path after it hands the rest
  // to the linked repository's run.
  NodePair pair = start;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    pair = co_await lookup_child_pair(*context, pair, parts[i]);
    // A link that ends the path is decided as a node of this tree. The record is looked up by the
    // marked id, so a link that only the revision holds is not entered.
    if (i + 1 == parts.size() || !context->link_record_of(pair.marked)) continue;
    auto link = co_await read_node_or_none(*context->marked, *context->access, pair.marked);
    if (!link) continue;
    const state::StateLink record = *context->link_record_of(pair.marked);
    auto linked = co_await open_linked_dirty_run(*context, record, link_node_snapshot(*link));
    if (!linked) co_return std::unexpected(std::move(linked).error());
    // For the walk "libs/x/src/a.c" with a link at "libs/x", i is 1 and the rest is parts 2 and 3,
    // "src/a.c".
    PathValue rest = PathValue::from_display(join_components(parts, i + 1, parts.size()));
    co_return co_await mark_changed_path_against_revision(std::move(linked->run), std::move(rest), std::move(full),
                                                          linked->start, position, filter_switch, excluded);
  }

  // 2. A path the whole-path check held back is marked only when tracked.
  if (excluded) {
    // The kind is still unknown, so a node of either kind counts. An untracked path returns before
    // the working tree is asked about it.
    auto tracked = co_await path_is_tracked(*context, pair, TrackedKind::Undetermined);
    if (!tracked) co_return std::unexpected(std::move(tracked).error());
    if (!*tracked) {
      const auto step = filter::filter_admits_path(filter, position, full, true, kBothSets, true);
      filter::emit_path_event(full, step.decision);
      co_return StateResult<void>{};
    }
  }

  // 3-5. What the working copy and the marked tree hold.
  auto described = error_set::add_context<state::StateErrorSet>(
      co_await working_copy::provider_path_metadata(context->working->operation, full),
      "Failed to describe a path in the working tree");
  if (!described) co_return std::unexpected(std::move(described).error());
  const state::ObservedEntry working = observed_from_metadata(*described);
  std::optional<Node> marked = co_await read_node_or_none(*context->marked, *context->access, pair.marked);
  const bool present = working.kind != state::ObservedEntry::Kind::NotExist;
  // A path gone from the working tree takes its kind from the marked node: a marked file gives
  // false. With no marked node either, it counts as a folder.
  const bool is_dir = present ? working.kind == state::ObservedEntry::Kind::Directory : (!marked || !marked->is_file());

  // 6. Tracked paths are not held back by the ignore rules.
  std::uint8_t flags = kBothSets;
  if (!filter_switch &&
      filter::filter_admits_path(filter, position, full, is_dir, kBothSets, true).decision != filter::kFilterAdmitted) {
    // Now the kind matters. If the path was a file in both trees and is an ignored folder on disk,
    // Folder matches neither node, flags stay kBothSets and the next step refuses the path.
    auto tracked = co_await path_is_tracked(*context, pair, is_dir ? TrackedKind::Folder : TrackedKind::File);
    if (!tracked) co_return std::unexpected(std::move(tracked).error());
    if (*tracked) flags = kTrackedSets;
  }

  // 7. The final decision, reported.
  std::optional<filter::FilterPosition> decided;
  if (present) {
    decided = decide_present_entry(filter, position, full, is_dir, filter_switch, flags);
  } else {
    // With the switch on, a missing path can still be held back by the view rules, unlike a
    // present one.
    const std::uint8_t absent_flags = filter_switch ? filter::kFilterViewSet : flags;
    const auto step = filter::filter_admits_path(filter, position, full, is_dir, absent_flags, true);
    if (step.decision != filter::kFilterAdmitted)
      filter::emit_path_event(full, step.decision);
    else
      decided = step.position;
  }
  // A path that was held back has been reported already and counts as success without marks.
  if (!decided) co_return StateResult<void>{};

  // 8. The decision.
  DirtyDecision decision;
  decision.pair = pair;
  decision.marked_node = marked;
  decision.working = working;
  decision.path = std::move(full);
  // Relative to start, unlike decision.path: the walk "src/a.c" gives "src", and a walk of one
  // component leaves the text empty.
  if (parts.size() > 1) decision.parent_text = join_components(parts, 0, parts.size() - 1);
  decision.start_folder = start.marked;
  decision.position = *decided;
  co_return co_await update_dirty_marks(std::move(context), std::move(decision));
}

}  // namespace vossel::dirty
