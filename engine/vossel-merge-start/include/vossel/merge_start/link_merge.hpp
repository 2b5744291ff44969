#pragma once
// Merging inside one linked repository: the source branch of the linked
// repository is merged into the state the link pins, its files realized in
// the link's folder, its staged state stored (and anchored) under its own
// id; then the parent's staged state takes the merged state as the link's
// new pin, records the link in its link merge state, is marked with
// conflicts when the linked merge left any, is stored and anchored, and is
// committed at once when nothing conflicts and `no_commit` is not set.
//
// A linked repository keeps its states in the parent's local store under
// its own id and its anchors in the parent's mutable store under that id;
// its working copy is the link's folder. A link that exposes one folder of
// the linked repository shows only that folder's files there, at the
// folder's paths: the merge stages everything in the linked repository but
// writes only what lands in that folder (merge_apply.hpp).
//
// Runs in the merge start's task; the caller holds the write token.

#include <asio/awaitable.hpp>
#include <string>

#include "vossel/merge_start/link_visit.hpp"
#include "vossel/merge_start/merge_start.hpp"

namespace vossel::merge_start {

// The linked repository `linked` whose link sits at `link_path` of
// `parent`'s working copy, as a repository of its own for a merge: its
// partition of the parent's stores, its staged anchor (no legacy file), the
// link's folder as its working tree and provider, no filter of its own.
repository::SharedRepository linked_repository_view(const repository::Repository& parent,
                                                    const state::RepositoryId& linked, const std::string& link_path);

// The link merge state's entry of a link: its node and its list entry.
merge::LinkMergeStateEntry link_merge_state_entry_of(const link::LinkListEntry& entry);

// A link the merge can reach: its node and the path of the linked
// repository's folder it exposes (empty: the whole repository).
struct MergeableLink {
  state::Node node;
  std::string exposed;
};

// The link node of `link` in `holder` and what it exposes; "Failed to find
// link" when the node cannot be read, "resolving the path the link exposes"
// when the exposed path cannot.
asio::awaitable<MergeResult<MergeableLink>> check_link_mergeable(const repository::Repository& parent,
                                                                 state::State& holder, const LinkToMerge& link);

// Stages `link_node` (a link node record of the repository, its address's
// pin replaced by `pin`) at `path` of `staged` as the selected side's node.
// Errors: the staging's.
asio::awaitable<MergeResult<void>> stage_link_pin(const repository::Repository& repository, state::State& staged,
                                                  const state::Node& link_node, const std::string& path,
                                                  const Hash32& pin);

// What the merge inside one link starts from.
struct LinkMergeStart {
  repository::SharedRepository repository;  // the parent
  // The parent's staged state, or its current state when nothing is staged
  // (its base state id is then set to `current_id`).
  state::SharedState staged;
  bool staged_is_current = false;
  Hash32 current_id{};
  Hash32 staged_id{};  // the staged state's stored id (current_id when none)
  LinkToMerge link;    // passed the link checks
};

// A clean merge is committed, also through a link that exposes one folder
// only. Errors: "Failed to find link"; "deserializing link state"; the linked
// merge's errors with "merging link {path}"; "staging link pin for {path}";
// "serializing link merge state";
// "serializing staged state"; "storing staged anchor"; the automatic
// commit's. A dry run merges the linked repository (its staged state stored,
// not anchored) and writes nothing in the parent.
asio::awaitable<MergeResult<MergeStartOutcome>> merge_inside_link(LinkMergeStart start, MergeRequest& request);

}  // namespace vossel::merge_start
