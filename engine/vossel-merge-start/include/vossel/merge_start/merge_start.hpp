#pragma once
// The merge start: brings a branch into the repository's current state.
// It saves the merge carry (the staged state's dirty paths) before anything
// else is written, refuses a merge over staged changes or over another
// merge, merges the source branch's head into the current state and, when
// nothing conflicts and neither `no_commit` nor the dry run says otherwise,
// commits the result at once. The synchronisation of a diverged line runs
// the same start for its own branch, with an empty message.
//
// Reach: this repository (`IgnoreLinks`, and `AllLinks` when the current
// state has no link). A fresh `AllLinks` merge examines every link of the
// current state once the parent's merge is prepared (link_visit.hpp): links
// it leaves out are reported with event 30; the pins of the links it leaves
// alone are held against the working copy (link_pin_check.hpp); the others
// are merged in their folders one by one with a checkpoint after each
// (link_merge_across.hpp);
// a link conflict stops the merge with the conflict state, else the
// parent's merge is applied with the merged pins carried into it. A merge
// inside one linked repository (`Link`) merges that repository in the
// link's folder and re-pins the link (link_merge.hpp). A staged merge across
// links that an earlier run left is taken up (link_merge_resume.hpp): when
// its merged links still hold conflicts they are reported and the start
// answers the staged state's id; otherwise the merge goes on without a new
// carry and skips the linked repositories already merged.

// After the merge, the link pins of the merged state are compared between
// the merge's endpoints (link_pin_comparison.hpp): a pin or mount conflict
// fails the start ("comparing link pins") with the merge left staged.
//
// The caller holds the repository's write token for the whole call.

#include <asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vossel/merge_start/merge_apply.hpp"

namespace vossel::merge_start {

enum class MergeLinkScope : std::uint8_t { IgnoreLinks, Link, AllLinks };

struct MergeRequest {
  BranchId source_branch{};
  std::string message;
  // Revision metadata keys carried over; "*" selects all.
  std::vector<std::string> inherit_metadata;
  MergeLinkScope scope = MergeLinkScope::IgnoreLinks;
  std::string link_path;  // for MergeLinkScope::Link
  std::map<std::string, std::string> link_messages;
  bool no_commit = false;
  // The revision of the source branch to merge, when the caller has chosen
  // it already (a synchronisation: the server's latest); otherwise the
  // common-revision search picks the local or the server's latest.
  std::optional<Hash32> source_revision;
  // How the branch reads reach the server; empty: local only.
  branch::RepositoryHandle::RemoteConnector connect;
};

struct MergeStartOutcome {
  Hash32 id{};  // the staged state's id, or the commit's revision
  bool committed = false;
  bool conflicts = false;
};

// One repository's merge: what it staged, and the diff base and source.
struct BranchMergeOutcome {
  MergeOutcome applied;
  Hash32 base{};
  Hash32 source{};
};

// The common-revision search and the three-way step of a merge into
// `target_revision` on `target_branch`: what the merge will apply, nothing
// applied yet.
asio::awaitable<MergeResult<MergeChangeSet>> prepare_branch_merge(const repository::Repository& repository,
                                                                  const MergeRequest& request,
                                                                  const Hash32& source_head,
                                                                  const Hash32& target_revision,
                                                                  const BranchId& target_branch);

// Holds a prepared merge against the working copy at `place` and refuses it
// as its application would; writes nothing. `links_merged_apart` as in
// `MergeApplication`.
asio::awaitable<MergeResult<void>> verify_branch_merge(const repository::Repository& repository,
                                                       const MergeRequest& request, const MergeChangeSet& set,
                                                       VerificationPlace place,
                                                       std::vector<std::string> links_merged_apart = {});

// Applies a prepared merge; `links_merged_apart` as in `MergeApplication`.
// With links merged apart the staged state is stored but not anchored: the
// caller carries their pins into it and anchors that.
asio::awaitable<MergeResult<BranchMergeOutcome>> apply_branch_merge(const repository::Repository& repository,
                                                                    const MergeRequest& request, MergeChangeSet set,
                                                                    VerificationPlace place,
                                                                    std::vector<std::string> links_merged_apart);

// Finds the common revision of the source branch (its head `source_head`,
// unless the request names the revision) and `target_revision` on
// `target_branch`, runs the three-way step and applies the merge to
// `repository` (staged state stored, staged anchor moved outside a dry run).
// `place`: where a linked repository's files sit in the working copy.
asio::awaitable<MergeResult<BranchMergeOutcome>> merge_branch_into_state(const repository::Repository& repository,
                                                                         const MergeRequest& request,
                                                                         const Hash32& source_head,
                                                                         const Hash32& target_revision,
                                                                         const BranchId& target_branch,
                                                                         VerificationPlace place);

// Fails with "A merge is already in progress" when the staged anchor names a
// state with merge marks or a link merge state.
asio::awaitable<MergeResult<void>> ensure_no_merge_in_progress(const repository::Repository& repository);

// Saves the staged state's dirty paths as the merge carry, with the parents
// the merge's commit will have (the current state and the source head; the
// source head first for a branch merged with its own line, as the merge
// records them). No staged state or no dirty path:
// nothing is written. A staged node anywhere: "Cannot merge with staged
// state". Failures carry "storing merge dirty-tracking carry".
asio::awaitable<MergeResult<void>> save_merge_carry(const repository::Repository& repository,
                                                    const state::SharedState& staged, const Hash32& first_parent,
                                                    const Hash32& second_parent);

// Errors, in the order they can occur: "Per-link messages need a merge that
// includes linked repositories"; for the Link scope the link checks' and
// merge_inside_link's errors; context
// "deserializing current and staged state"; "Link message path '{}' does
// not match any linked repository" (context "validating link message
// paths"); for AllLinks over a staged merge, "Cannot merge with staged
// state" when it records no merged link, the resume's errors; "Cannot merge
// with staged state"; "A merge is already in progress"; for AllLinks the
// link collection's errors, then the resume's; the common-revision
// search's and the three-way step's errors; for AllLinks the link visit's,
// the linked merges' preparation's, the pin check's and
// merge_linked_repositories' errors; the application's errors;
// "comparing link pins"; "auto-committing merge"
// around a failed commit (the staged merge stays).
asio::awaitable<MergeResult<MergeStartOutcome>> run_merge_start(repository::SharedRepository repository,
                                                                MergeRequest request);

// The commit of a clean merge: the merge's message and per-link messages,
// nothing else; context "auto-committing merge".
asio::awaitable<MergeResult<Hash32>> auto_commit_merge(repository::SharedRepository repository,
                                                       MergeRequest& request);

// The synchronisation's merge: the IgnoreLinks start with the synchronised
// branch as its source and the sync's target as the revision to merge, an
// empty message and no metadata. Returns the merged state's id (the start's
// outcome id).
asio::awaitable<MergeResult<Hash32>> run_merge_for_sync(const repository::Repository& repository,
                                                        const merge::SyncMergeRequest& request);

}  // namespace vossel::merge_start
