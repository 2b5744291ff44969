#pragma once
// Applying a merge across linked repositories: every linked repository the
// link visit chose is merged in its link's folder (link_merge.hpp), one
// after the other in link-list order. After each one a checkpoint becomes
// the staged anchor: the current state with its base id, the links merged
// so far pinned at their merge results, the link merge state naming them,
// and the merge marks, so an interrupted merge resumes without merging
// those again and an abort finds what to take back. When a
// linked repository ends in conflict, the parent's own merge is not
// applied: the current state, its links re-pinned to their merge results
// and marked with conflicts, is stored as the conflict state. Otherwise the
// caller applies the parent's merge and carries the merged pins into it
// (`carry_merged_link_pins`).
//
// Every link's merge is prepared and held against the working copy before
// anything is written (`prepare_linked_merges`): one whose pin names no
// stored state, or whose merge the working copy refuses, refuses the whole
// merge. A link that exposes one folder of its repository is merged there
// as far as that folder shows it (link_merge.hpp). A dry run merges the linked repositories (their staged
// states stored, not anchored) and writes nothing in the parent.
//
// Runs in the merge start's task; the caller holds the write token.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vossel/merge/merge_state_model.hpp"
#include "vossel/merge_start/link_merge.hpp"

namespace vossel::merge_start {

// A linked repository the merge has merged: its link and its merge result.
struct MergedLinkPin {
  std::string path;
  state::Node link_node;  // in the current state
  Hash32 pin{};           // the linked repository's staged merge result
  state::NodeId node_id = state::INVALID_NODE;  // of the link node in the current state
};

struct LinkedMerges {
  std::vector<MergedLinkPin> merged;  // resumed ones first, then this run's
  std::vector<merge::LinkMergeStateEntry> merge_state;
  bool conflicts = false;
  // Set when link conflicts ended the merge: the stored conflict state.
  std::optional<Hash32> conflict_state;
};

// A linked repository whose merge is prepared and verified, not applied.
struct PreparedLink {
  LinkToMerge link;
  state::Node node;  // the link node in the current state
  repository::SharedRepository linked;
  MergeChangeSet set;
  std::string exposed;  // the linked repository's folder the link shows; empty: all of it
};

// Prepares and verifies the merge of every link in `links`, in order.
// Errors: "deserializing eligible link state", "Failed to find link",
// "merging link {path}" around the preparation's and the verification's
// errors.
asio::awaitable<MergeResult<std::vector<PreparedLink>>> prepare_linked_merges(const repository::Repository& parent,
                                                                             const MergeRequest& request,
                                                                             state::State& current,
                                                                             const std::vector<LinkToMerge>& links);

// A link the staged merge being taken up still links, with its pin there.
struct RestoredLink {
  state::NodeId node = state::INVALID_NODE;
  Hash32 pin{};
};

// `resumed`: the link merge state of the staged merge being taken up, kept
// whole; `still_linked`: the links of its entries that the resumed state
// still links, whose results are carried with this run's: the pin the
// resumed state gives the link, or, where that is still the pin before the
// merge (a checkpoint stored before checkpoints carried the pins), the
// linked repository's staged anchor, whose open conflicts count as this
// run's. Errors:
// "merging link {path}", "resolving link node path", "loading link node",
// "Failed to find the merge result of the link at {path}", "deserializing
// resumed link state", "collecting the resumed link's conflicted paths",
// "deserializing checkpoint state", "serializing checkpoint link merge
// state", "serializing checkpoint state", "storing checkpoint anchor",
// "staging checkpoint link pin for {path}", "staging conflict link pin for
// {path}", "serializing link merge state",
// "serializing conflict state", "storing conflict anchor".
asio::awaitable<MergeResult<LinkedMerges>> merge_linked_repositories(repository::SharedRepository repository,
                                                                     const MergeRequest& request,
                                                                     state::SharedState current,
                                                                     const Hash32& current_id,
                                                                     std::vector<PreparedLink> links,
                                                                     std::vector<merge::LinkMergeStateEntry> resumed,
                                                                     std::vector<RestoredLink> still_linked);

// Stages every merged pin into `staged` and attaches the link merge state;
// contexts "staging link pin for {path}", "serializing link merge state".
asio::awaitable<MergeResult<void>> carry_merged_link_pins(const repository::Repository& repository,
                                                          state::State& staged, const LinkedMerges& merges);

}  // namespace vossel::merge_start
