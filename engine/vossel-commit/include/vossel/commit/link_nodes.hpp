#pragma once
// Committing through link nodes. A link node stands for another repository
// pinned at one of its states: the first 32 bytes of its address name that
// state, the last 16 the linked repository, and its `child` is the node id
// of the link's root in the linked repository (its "nodeId"). When the walk
// of a commit meets a staged link node, the linked repository's staged
// changes are committed first (the same tree pipeline, without progress
// events), the result becomes the linked branch's latest revision, and the
// link node is pinned to it. Links inside linked repositories are committed
// the same way, from the inside out. A link whose nodeId is not the linked
// root shows only that folder in its own folder: the linked commit reads the
// files from there at their paths below it (`ExposedFolder`).
//
// Each staged link node is committed by its own task, concurrently with the
// owning walk and with other links. Appends to the owning delta buffer take
// its lock; the link node's block is changed under its exclusive lock; the
// state setters take the linked state's header lock. Nothing is rolled back
// on failure: content and blocks stored stay, and so does a linked branch
// latest already stored.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vossel/branch/repository_handle.hpp"
#include "vossel/commit/delta_block.hpp"
#include "vossel/commit/fragment.hpp"
#include "vossel/commit/pipeline.hpp"
#include "vossel/commit/revision_create.hpp"
#include "vossel/commit/walk.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::commit {

inline constexpr const char* kLinkCommitFailed = "Commit of link node failed";
inline constexpr const char* kLinkHeadIsZero = "Link head is zero";
inline constexpr const char* kLinkNodeIdChanged = "Link nodeId has changed, which is not supported yet";

// A repository reached through a link, as its commit needs it.
struct LinkedRepository {
  // Its identifier, its store access and its branch records.
  branch::RepositoryHandle handle;
  // Its working copy: the link's folder.
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  // Its own path filter; null: none.
  std::shared_ptr<const state::RepositoryFilter> filter;
  // Where the records of the files its commit reads go; none: its own.
  std::optional<ModifiedTimePlacement> records;
};

// Opens the repository `repository` that the link at `path` (relative to the
// top repository's working copy) names.
using LinkedRepositoryOpener = std::function<asio::awaitable<CommitResult<LinkedRepository>>(
    const state::RepositoryId& repository, const std::string& path)>;

// What every link task of one repository state shares.
struct LinkCommitContext {
  std::shared_ptr<const state::StoreAccess> access;  // of the state below
  state::SharedState staged;                         // the state holding the link nodes
  std::shared_ptr<DeltaBuffer> delta;                // that state's commit delta
  std::vector<std::uint8_t> metadata;                // that state's commit metadata
  // Messages by link path from the top repository's working copy.
  std::shared_ptr<const CommitMessageTable> link_messages;
  // Where `staged`'s paths begin, seen from the top repository ("" there).
  std::string path_prefix;
  LinkedRepositoryOpener open_linked;
  std::shared_ptr<CommitProgress> progress;  // committed links are counted
  bool suppress_side_effects = false;
};

// The walk's link committer over `context`.
LinkNodeCommitter make_link_node_committer(std::shared_ptr<const LinkCommitContext> context);

// Commits the linked repository below link node `link` (at `path` in the
// owning state) and pins the node to the result. Errors carry "Commit of
// link node failed", "Failed deserializing state block", "Failed to
// deserialize link state", "Failed reading link merge state", "Failed to
// set metadata" and those of `commit_link_repository`.
asio::awaitable<CommitResult<void>> commit_link_node(const LinkCommitContext& context, state::NodeId link,
                                                     const state::PathValue& path);

struct LinkRepositoryCommit {
  bool committed = false;      // a new revision was made
  state::Hash32 revision{};    // the revision to pin
  state::NodeId node_id = 0;   // the link's nodeId
};

struct LinkRepositoryInput {
  const LinkedRepository* repository = nullptr;
  state::SharedState linked;  // the linked state, changed in place
  state::NodeId link = state::INVALID_NODE;
  std::string path;  // the link's path from the top repository
  state::NodeId node_id = 0;
  bool self_parent = false;
  std::vector<std::uint8_t> metadata;
  branch::BranchId branch{};  // the linked branch whose latest the revision becomes
  const LinkCommitContext* owner = nullptr;  // for links inside the linked state
  // The folder the link exposes when it is not the linked root.
  std::shared_ptr<const ExposedFolder> exposed;
};

// The folder of `linked` that a link at `link_path` (from the top
// repository's working copy) exposes through its source node `source`;
// null when that is the root. Error: "Failed resolving link node".
asio::awaitable<CommitResult<std::shared_ptr<const ExposedFolder>>> exposed_folder_of(state::State& linked,
                                                                                    const state::StoreAccess& access,
                                                                                    state::NodeId source,
                                                                                    const std::string& link_path);

// Commits the linked state like a top-level commit's state and stores it as
// the linked branch's latest. An unchanged linked state (its root carries no
// staged mark, so the walk would record nothing, or its walk, links and
// deletions recorded no delta entry) is not rehashed: the result pins its
// reference state. Errors: "Failed to update tree root hash",
// "Failed to write commit metadata", "Failed to serialize revision state",
// "Failed to store current branch latest", "Background fragment upload task
// failed during commit", and those of the pipeline and the history weave.
asio::awaitable<CommitResult<LinkRepositoryCommit>> commit_link_repository(LinkRepositoryInput input);

// Appends `extra`'s entries (emptying it) to the delta block the pipeline
// stored for `state`. The pipeline writes the block from a buffer of its
// own; link node tasks append to the context's buffer, which joins the
// block here once the pipeline has returned.
asio::awaitable<CommitResult<void>> merge_link_delta_entries(const state::StoreAccess& access, state::State& state,
                                                             DeltaBuffer& extra);

// Under the block's exclusive lock, unless the node is `Discarded`: keeps
// only `File`, `Link`, `ExternalNameDeprecated` and `Dirty` of its flags and
// marks the block changed (queued for the next store once).
void clear_node_staged_bits(state::State& state, const state::SharedNodeBlock& block, state::NodeId node);

// Under the header lock: every flag but the modified bit is cleared.
void clear_state_status_bits(state::State& state);
// Under the header lock: the merge-state list id is zeroed; the state is
// marked modified when it was set.
void clear_link_merge_state(state::State& state);

}  // namespace vossel::commit
