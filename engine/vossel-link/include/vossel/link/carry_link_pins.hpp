#pragma once
// Finishing the merge of one repository with respect to its links: the
// revision merge runs, the links whose repositories the merge across links
// merged are restaged (those the merge removed or replaced are left out),
// the link pins of the merged branch are carried over, the link merge state
// and the staged state are stored, branches are created in linked
// repositories that need them (removed again when a later creation fails),
// per-link messages of removed links are dropped, and the merge is
// auto-committed unless conflicts remain or the caller said no commit.
//
// The pieces that belong to the merge, branch and commit code are handed in
// (`CarryServices`). Steps run in order in the merge's task; the branch
// creations run one group at a time.

#include <asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vossel/link/link_merge_state.hpp"
#include "vossel/link/link_pins.hpp"
#include "vossel/link/link_repin.hpp"
#include "vossel/link/revision_merge_steps.hpp"
#include "vossel/storage/engine_events.hpp"

namespace vossel::link {

struct MergedLink {
  std::string path;
  std::shared_ptr<const state::StoreAccess> linked;
  RepositoryId repository{};
  state::Node node;  // the link node as merged
  state::Hash32 old_state{}, new_state{};
  BranchId branch{};  // all zero: the parent's branch
  NodeId node_id = state::INVALID_NODE;
  bool force = false;
};

// A branch the creation stage returned.
struct LinkBranch {
  bool created = false;  // false: it existed already
  BranchId branch{};
  RepositoryId repository{};
  state::Hash32 signature{};  // the branch's revision
};

// Kind 118: a link that got (or already had) a branch in its linked
// repository. An empty path is sent as "/".
inline constexpr storage::EngineEventKind kLinkEvent = static_cast<storage::EngineEventKind>(118);
struct LinkEvent {
  storage::EventText path;
  RepositoryId repository{};
  BranchId branch{};
  state::Hash32 revision{};
  std::uint32_t flags = 0;
};
void emit_link_event(std::string_view path, const RepositoryId& repository, const BranchId& branch,
                     const state::Hash32& revision, std::uint32_t flags);

// A link of the staged state that follows its parent's branch and that the
// compared state does not link to the same repository at the same path.
struct MergedLinkCandidate {
  std::string path;  // in the staged state
  LinkListEntry entry;
  state::Node node;
};

// The selection stage: entries with a non-zero `branch` are skipped; the
// path of each other entry's node in `staged` ("Failed resolving link node
// path") is looked up in `compared`; the entry is selected unless a link to
// the same repository is there. Results in list order.
asio::awaitable<StateResult<std::vector<MergedLinkCandidate>>> select_links_needing_branch(
    const LinkOpener& open_link, state::State& staged, state::State& compared, const state::StoreAccess& access,
    const std::vector<LinkListEntry>& links);

struct CarryServices {
  std::function<asio::awaitable<StateResult<RevisionMergeResult>>()> merge_revision;
  // stage_link_node for one merged link in the merged state.
  std::function<asio::awaitable<StateResult<void>>(const MergedLink&, state::SharedState merged)> stage_link;
  std::function<asio::awaitable<StateResult<void>>(state::SharedState merged, const std::vector<LinkPinOutcome>&)>
      apply_outcomes;
  // store_state and store_staged_anchor ("serializing staged state",
  // "storing staged anchor").
  std::function<asio::awaitable<StateResult<void>>(state::SharedState merged)> store_staged;
  // The selection stage: the entries that need a branch.
  std::function<std::vector<LinkListEntry>(const std::vector<LinkListEntry>&)> select_links;
  // The parent branch's metadata entry ("name", "category").
  std::function<asio::awaitable<StateResult<std::string>>(const std::string& key)> parent_branch_entry;
  std::function<asio::awaitable<StateResult<LinkBranch>>(const LinkListEntry& first, const std::string& name,
                                                         const std::string& category)>
      create_branch;
  std::function<asio::awaitable<StateResult<void>>(const LinkBranch&)> remove_branch;
  std::function<void(const LinkListEntry&, const LinkBranch&)> emit_link_event;
  std::function<asio::awaitable<StateResult<state::Hash32>>(const std::map<std::string, std::string>& messages)>
      auto_commit;
  LinkOpener open_link;
};

struct CarryRequest {
  std::shared_ptr<const state::StoreAccess> access;  // the merged repository
  std::vector<MergedLink> merged_links;
  std::vector<LinkMergeStateEntry> merge_state;
  BranchId parent_branch{};
  bool no_stage = false;
  bool no_commit = false;
  std::map<std::string, std::string> link_messages;  // link path -> message
};

// Creates one branch per linked repository among the entries that
// `select_links` keeps (name and category of the parent branch; a missing
// name: "Failed getting branch metadata"); when a creation fails, removes
// the branches made before it and fails with "creating branches for merged
// links". Emits the link event for every selected entry on success.
asio::awaitable<StateResult<void>> create_branches_for_merged_links(const CarryServices& services,
                                                                    const std::vector<LinkListEntry>& links);

// The merged state's id when it stops before committing (no stage,
// conflicts, no commit), else the auto-commit's result.
asio::awaitable<StateResult<state::Hash32>> carry_merged_link_pins(const CarryRequest& request,
                                                                   const CarryServices& services);

}  // namespace vossel::link
