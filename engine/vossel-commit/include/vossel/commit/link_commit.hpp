#pragma once
// Committing through a link: the staged changes of one linked repository,
// named by its link's path in the top repository, become a revision of that
// repository, and the new revision is carried up the chain of owners. Every
// link node between the top repository and the committed one gets the new
// pin, every intermediate repository gets a revision that records it, and
// the top repository's staged state ends up with the updated link node
// marked as staged, for the top repository's own next commit. The top
// repository gets no revision here.
//
// Linked repositories keep their states in the top repository's local store
// under their own repository id, and their branch records in its mutable
// store; each one's working copy is its link's folder. A linked repository
// is on the revision its branch head names, or, without a head, on the one
// its link in the top repository's current state pins.
//
// The chain is committed strictly from the innermost repository outwards,
// each revision stored as its branch's latest by compare-and-swap before its
// owner records it. A failure part way leaves the repositories committed so
// far with their revisions while their owners still pin the old ones; the
// top repository's staged anchor is written last. In a dry run (the call
// context's `dry_run`) every repository of the chain gets its revision and
// nothing else is recorded: no branch latest, no staged anchor.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/link_nodes.hpp"
#include "vossel/error_set/error_sets.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::commit {

inline constexpr const char* kCyclicLinkNesting = "Cyclic link nesting detected";
inline constexpr const char* kLinkNestingTooDeep = "Maximum link nesting depth exceeded";

// One link on the way from the top repository to the linked one.
struct LinkChainEntry {
  std::shared_ptr<const state::StoreAccess> owner_access;  // the owning repository's stores
  state::SharedState owner;  // the owner's state the chain was resolved in
  state::NodeId node = state::INVALID_NODE;  // the link node in `owner`
  state::StateLink link;     // its entry in `owner`'s link list (identity, branch)
  state::RepositoryId linked{};  // the repository the node pins ...
  state::Hash32 pinned{};        // ... at this state
  std::string path;              // the link's folder, from the top repository's working copy
};

// The links along `path` in `top` (a state of the repository with stores
// `access`), outermost first; linked states are opened from `store`. Errors:
// nothing at the path (or a component missing) `NodeNotFound`; a path that
// does not end at a link `NotALink` with the path; a link without its list
// entry `LinkNotFound` ("Failed to find link"); a repository met twice
// `Internal` "Cyclic link nesting detected"; more than `state::kMaxLinkDepth`
// links `Internal` "Maximum link nesting depth exceeded"; state read errors.
asio::awaitable<std::expected<std::vector<LinkChainEntry>, error_set::VosselErrorKind>> resolve_nested_links(
    std::shared_ptr<store::ImmutableStorage> store, std::shared_ptr<const state::StoreAccess> access,
    state::SharedState top, const std::string& path);

// The commit through the link at `request.link`; gives the linked
// repository's new revision id. Errors: "Failed to deserialize current
// anchor"; `NothingStaged` without a staged anchor, with one that names the
// current revision, or when the link's staged pin equals its current pin
// (the force switch does not apply); "Failed to deserialize revision state
// {}"; the link resolution's errors in the commit's terms (error_set's
// commit_errors.hpp) with "resolving the staged link at path" or "resolving
// link at path" (also `LinkPathNotFound` when the current link pins another
// repository and the linked one has no head); "Failed to update link pin", "Failed to deserialize
// intermediate link current state", "Failed to update intermediate link
// pin", "Failed to serialize parent state", "Failed to store staged anchor";
// and those of the revision creation and the branch latest.
asio::awaitable<CommitOutcome<state::Hash32>> commit_through_links(repository::SharedRepository repository,
                                                                   const CommitRequest& request,
                                                                   std::optional<CommitPacing> pacing,
                                                                   const CommitSteps& steps);

// The linked repository `id` whose link sits at `path` (from the top
// repository's working copy): its stores and branch records, its folder, its
// own filter, and its records placed in the top repository's
// (link_commit_working.hpp), queued in its own operation. Errors: its
// filter's ("Failed to load repository filter").
CommitOutcome<LinkedRepository> open_linked_repository(const repository::Repository& top,
                                                       const state::RepositoryId& id, const std::string& path);

// The plain commit's committer of the staged link nodes it meets in `staged`
// (the top repository's staged state): each linked repository is committed
// and its node re-pinned. The link nodes' delta entries go to `delta`, which
// joins the stored delta block once the pipeline has returned
// (`merge_link_delta_entries`). The records of the linked files read are
// queued in `operation`, the plain commit's, which stores them with its own.
LinkNodeCommitter top_link_node_committer(repository::SharedRepository top, state::SharedState staged,
                                          std::vector<std::uint8_t> metadata,
                                          std::shared_ptr<const CommitMessageTable> messages,
                                          std::shared_ptr<DeltaBuffer> delta,
                                          std::shared_ptr<working_copy::FilesystemOperation> operation);

}  // namespace vossel::commit
