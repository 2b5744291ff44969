#pragma once
// Resolving one working-tree path for dirty marking: the path is found in
// the revision tree and in the marked tree in one walk (a single lookup per
// component while both trees are one state), followed into linked
// repositories, put through the repository filter, described from the
// working copy and handed to the mark decision (dirty_marks.hpp).
//
// Filter requests: both rule sets deciding (kFilterIgnoreSet |
// kFilterViewSet); both evaluated with the ignore set never deciding, for
// paths the trees hold, so ignore rules never hide a tracked path; the view
// set alone. A path held back is reported as an engine event of kind 102 and
// left unmarked. The call's `filter_bypass` switch takes the ignore rules out
// of dirty marking: present paths are marked without a decision (a folder
// still gets its view position), absent ones are decided by the view alone.
//
// Lookups and node reads made only to resolve a path never fail: a failure
// counts as nothing being there.

#include <asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "vossel/dirty/dirty_run.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/state/node_change.hpp"
#include "vossel/state_data/state_snapshot.hpp"

namespace vossel::dirty {

// The node, or nothing for INVALID_NODE and for a failed read.
asio::awaitable<std::optional<Node>> read_node_or_none(state::State& state, const state::StoreAccess& access,
                                                       NodeId id);

// The first live child of `folder` named `name` (by name hash, so without
// regard to case), or INVALID_NODE (also for an INVALID folder and a failed
// lookup).
asio::awaitable<NodeId> find_child_or_none(state::State& state, const state::StoreAccess& access, NodeId folder,
                                           std::string_view name);

// The child pair of `folder` named `name`; one lookup when both trees are one
// state and both ids are equal.
asio::awaitable<NodePair> lookup_child_pair(const DirtyRunContext& context, NodePair folder, std::string_view name);

// The pair of the scope folder `scope` ((0, 0) for the root).
asio::awaitable<NodePair> resolve_dirty_scope(const DirtyRunContext& context, const PathValue& scope);

enum class TrackedKind : std::uint8_t { Folder, File, Undetermined };

// Whether the trees hold the path at `pair` as something the ignore rules
// must not hide: a revision node (of the kind, when known), or a marked node
// of the kind that differs from the revision. The change test's failure is
// "Failed to read the revision the staged tree was built on".
asio::awaitable<StateResult<bool>> path_is_tracked(DirtyRunContext& context, NodePair pair, TrackedKind kind);

// The run in the linked repository of `record` (a pending one opened for the
// same link node is shared), with its starting pair (the folder the link
// shows, in both trees). Errors: "Failed to deserialize linked staged state",
// "Failed to deserialize linked state", "Failed to read link registry".
struct OpenedLinkedRun {
  std::shared_ptr<DirtyRunContext> run;
  NodePair start;
};
asio::awaitable<StateResult<OpenedLinkedRun>> open_linked_dirty_run(DirtyRunContext& context,
                                                                    const state::StateLink& record,
                                                                    const state_data::StateSnapshot& snapshot);

// The snapshot a link node shows: its `child`, the linked repository and the
// linked state id from its address.
state_data::StateSnapshot link_node_snapshot(const Node& link);

// Marks one path of a run. `walk` is relative to the scope folder `scope`;
// `full` is the path as the working copy and the filter know it. Errors:
// "Failed to describe a path in the working tree" and those of the decision.
asio::awaitable<StateResult<void>> dirty_one_path(std::shared_ptr<DirtyRunContext> context, PathValue walk,
                                                  PathValue full, NodePair scope);

// The walk from `start` along `walk` (linked repositories entered on the
// way), the filter steps and the decision; `position` is the position of
// `full`'s parent folder, `excluded` the result of the whole-path pre-check.
asio::awaitable<StateResult<void>> mark_changed_path_against_revision(std::shared_ptr<DirtyRunContext> context,
                                                                      PathValue walk, PathValue full, NodePair start,
                                                                      filter::FilterPosition position,
                                                                      bool filter_switch, bool excluded);

// The filter step a present working entry gets (the final decision of a path
// the working copy holds), from `parent_position`. With the filter switch a
// file gets the zero position and a folder its view position without
// look-ahead; otherwise `flags` decide and a refusal is reported. Nothing
// when the path is held back.
std::optional<filter::FilterPosition> decide_present_entry(const filter::RepositoryFilter& filter,
                                                           const filter::FilterPosition& parent_position,
                                                           const PathValue& path, bool is_dir, bool filter_switch,
                                                           std::uint8_t flags);

// The filter switch of the running call (false outside one).
bool dirty_filter_switch();

}  // namespace vossel::dirty
