#pragma once
// Staging one path of the working copy into a state tree, the unit of work
// of a stage run. The path is looked up on disk in whatever letter case the
// disk spells it. When it is gone, the delete of its node is staged (a node
// no commit ever held is dropped through the discard list instead). When it
// exists, each component is staged from the start node down, entering
// linked repositories on the way, and a directory at the end has its whole
// contents staged (stage_directory.hpp).
//
// New directories the walk created for a path below a filter rule, when
// nothing below them was staged after all, are handed to the discard list
// and their counts taken back.
//
// Calls of one run go on at once, sharing the state trees, the tally, the
// touched set (which holds the one state object per linked repository that
// every task stages into) and the discard list.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "vossel/path/case_cache.hpp"
#include "vossel/stage/stage_directory.hpp"

namespace vossel::stage {

struct PathStageRequest {
  SharedStagingRepository repository;  // the root repository of the run
  state::SharedState state;            // its staged state, or a layer's
  std::string prefix;                  // the start node's path below the working-tree root
  NodeId start = state::ROOT_NODE;
  std::string path;  // below the prefix; empty stages the prefix itself
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  std::shared_ptr<StagingTally> tally;
  std::shared_ptr<TouchedSet> touched;
  LeftOutSubtrees left_out;
  // Shared ancestors of the run with their spelling on disk.
  std::shared_ptr<const path::PathCaseCache> resolved_prefixes;
  std::shared_ptr<DiscardList> discard;
  StageOptions options;
};

// The node at the end of the path (in a linked state when the path leads into
// one); 0 for a staged delete, a dropped path, a missing path ignored under
// force, or the root; INVALID when the filter leaves the path out. Errors:
// "Failed to describe a path to stage", "Invalid path {}", "Failed to resolve
// the staged node", "Failed to read the revision the tree was built on",
// "Failed to resolve link chain" (a cycle of links, or links nested too deep,
// met again when the delete of a path in a linked repository is recorded),
// "Failed to stage path {}, unsupported type", "placing the staged path below
// the root", "Failed to resolve the child node", "Failed to stage path {},
// path is a nested repository", "Failed to resolve node name", "Node not
// found in child node list, inconsistent repository state", "Failed to
// deserialize revision state", "Failed to resolve an added directory", and
// those of the entry and directory staging.
asio::awaitable<StageResult<StagedNodeRef>> stage_single_path(PathStageRequest request);

// Whether the child is new: no child (`Absent`), or one that carries the
// whole `DirtyAdd`. Error context "Failed to resolve the child node".
asio::awaitable<StageResult<bool>> resolve_child_node(ChildHint hint, NodeId child, state::State& state,
                                                      const state::StoreAccess& access);

// Whether the path (below the operation's root) exists in some letter case.
// Only a search that found no such entry says no; any other failure (an
// ambiguous spelling, an unreadable directory) says yes.
asio::awaitable<bool> path_exists_in_any_case(std::shared_ptr<working_copy::FilesystemOperation> operation,
                                              std::string path);

// The state behind link node `link` (of the state `repository` reads), as
// the run shares it: the state the touched set holds for the linked
// repository when there is one, else the one opened now, which is then
// registered. Gives the repository record for the linked state and the node
// where the link's content starts. Error context `state_context` when the
// linked state cannot be opened.
struct EnteredLink {
  SharedStagingRepository repository;
  state::SharedState state;
  NodeId start = state::ROOT_NODE;
};
inline constexpr const char* kLinkRevisionStateContext = "Failed to deserialize revision state";
asio::awaitable<StageResult<EnteredLink>> enter_link(const SharedStagingRepository& repository, NodeId link,
                                                     const state::Node& record, TouchedSet* touched,
                                                     const char* state_context = kLinkRevisionStateContext);

}  // namespace vossel::stage
