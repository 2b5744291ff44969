#pragma once
// Whether a staged state is in the middle of a merge, and of which kind, and
// the argument records of the public merge calls.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossel/find/branch_head.hpp"
#include "vossel/state/staged_anchor.hpp"
#include "vossel/state/state.hpp"

namespace vossel::find {

// 0: no merge in progress; 1: a merge of two branches; 2 and 3: the other
// kinds of merge a state can carry.
inline constexpr std::uint8_t kNoMerge = 0;
inline constexpr std::uint8_t kBranchMerge = 1;

// From the header's flag word: bit 3 gives 2, else bit 4 gives 3, else bit
// 2 gives 1; without those bits, 1 when the link merge state is set, else 0.
std::uint8_t merge_kind_of_state(const state::StateHeader& header);

// The staged state when its merge kind is `expected`. Without `staged`, the
// staged state the anchor names is opened (the empty state when there is
// none): anchor failures get the context "loading current anchor", open
// failures "deserializing staged state". Another kind in progress: "Invalid
// merge type"; none: "No merge is in progress".
asio::awaitable<BranchResult<state::SharedState>> load_merge_state(const RepositoryHandle& repository,
                                                                   state::StagedAnchorStore& anchors,
                                                                   std::optional<state::SharedState> staged,
                                                                   std::uint8_t expected);

struct VosselBranchMergeStartArgs {
  std::string branch;
  std::string message;
  bool no_commit = false;
  std::string link;
  bool ignore_links = false;
  std::vector<std::string> inherit_metadata;
  std::vector<std::string> link_paths;
  std::vector<std::string> link_messages;
};

struct VosselBranchMergeResolveTheirsArgs {
  std::vector<std::string> paths;
};

// "Name { field: value, ... }" with texts quoted and lists in brackets, as
// the call frame logs its arguments.
std::string debug_form(const VosselBranchMergeStartArgs& args);
std::string debug_form(const VosselBranchMergeResolveTheirsArgs& args);

}  // namespace vossel::find
