#pragma once
// Taking up a merge across linked repositories that an earlier run left
// behind: its staged state (a checkpoint, or the state that recorded link
// conflicts) names in its link merge state the linked repositories already
// merged. The resume rebuilds those as staged links, looks for conflicts
// still unresolved in each of them, reports every such path (event 29, in
// staged-link order) and ends the merge when there is one; otherwise the
// merge goes on and skips every linked repository of the list.
//
// The conflict look-up runs as one task per staged link, at most
// `kResumeTasksAtOnce` started and not yet taken at a time; results are
// taken in staged-link order, and the first failure in that order ends the
// resume. The tasks only read states of different linked repositories.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vossel/merge/merge_state_model.hpp"
#include "vossel/merge_start/merge_apply.hpp"
#include "vossel/state/link_list.hpp"

namespace vossel::merge_start {

inline constexpr std::size_t kResumeTasksAtOnce = 24;

// A linked repository the merge has merged, whose new pin the parent stages.
struct StagedLink {
  std::string path;  // of the link node in the parent
  std::shared_ptr<const state::StoreAccess> access;  // the linked repository's
  state::NodeId link_node = state::INVALID_NODE;
  state::StateLink entry;  // the link merge state's copy of the link entry
  Hash32 pin{};            // the link's pin in the resume state
};

struct LinkMergeResume {
  std::vector<merge::LinkMergeStateEntry> merge_state;
  std::vector<StagedLink> staged_links;
  // Resumed links still hold conflicts: the merge ends with `resume_id`.
  bool ended = false;
  Hash32 resume_id{};
};

// The store access of a linked repository; empty: its partition of the
// parent's local store.
using LinkedAccessOpener =
    std::function<asio::awaitable<std::shared_ptr<const state::StoreAccess>>(const state::RepositoryId&)>;

// Contexts: "deserializing link merge state", "listing staged links",
// "resolving staged link node path", "loading staged link node",
// "deserializing resumed link state", "collecting the resumed link's
// conflicted paths". A link merge state entry whose link the resume state no
// longer lists gives no staged link and stays in the list. An empty list
// gives an empty resume that has not ended. A failure changes nothing.
asio::awaitable<MergeResult<LinkMergeResume>> resume_link_merge(std::shared_ptr<const state::StoreAccess> access,
                                                                state::SharedState resume,
                                                                LinkedAccessOpener open_access = {});

// The unresolved conflicts below the root of `linked`, in walk order.
asio::awaitable<MergeResult<std::vector<std::string>>> collect_staged_conflict_paths(
    std::shared_ptr<const state::StoreAccess> access, state::SharedState linked);

}  // namespace vossel::merge_start
