#pragma once
// Creating a branch inside one repository (the main one, a layer's or a
// linked one): the name and id checks, the offer to restore an archived
// branch of that id, the parent checks, the branches of linked
// repositories, the metadata blob and, each by compare-and-swap, the id's
// "branch-metadata" record, the name claim and the head. It never moves a
// working copy; that is the caller's.
//
// Stored states, in order: blob written (referenced by nothing), id claimed,
// name claimed, head stored. Nothing is undone after a failure except the id
// claim when the name claim fails (best effort; its own failure is logged).
// Two creators racing for one id: one swap wins, the other fails with
// `BranchAlreadyExists`; for one name the loser rolls its id claim back.
//
// Log lines: target "vossel_revision::branch". Event 11 for a created branch
// with a latest revision.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/branch/branch_metadata_load.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/state/state.hpp"

namespace vossel::branch {

inline constexpr const char* kBranchCreateLogTarget = "vossel_revision::branch::create";
inline constexpr std::size_t kMaxBranchNameBytes = 1000;

// Engine event 11: the branch creation produced, its latest revision and
// whether linked-repository branches moved that latest off the branch point.
inline constexpr std::uint32_t kBranchCreatedEvent = 11;
struct BranchCreatedEvent {
  std::string name;
  Hash32 revision{};
  bool moved_by_links = false;
};
void emit_branch_created(std::string_view name, const Hash32& revision, bool moved_by_links);

// The states whose link nodes name linked repositories: the current
// revision's state and, when there is one, the staged state.
struct LinkStates {
  state::SharedState current;
  Hash32 current_id{};
  state::SharedState staged;  // null: nothing staged
};
using LinkStatesLoader = std::function<asio::awaitable<BranchResult<LinkStates>>()>;

struct BranchCreateRequest {
  RepositoryHandle repository;
  std::string name;
  std::string category;
  std::string creator;  // the call's identity; empty when none is configured
  BranchId id{};
  std::uint64_t created = 0;     // milliseconds since the Unix epoch
  std::vector<BranchPoint> stack;  // nearest parent first
  bool dry_run = false;            // decide and report, write nothing
  bool link_branches = true;
  DefaultBranchLoader default_branch;
  // Empty: the repository's links are not looked at.
  LinkStatesLoader link_states;

  // The revision of stack entry 0; zero for an empty stack.
  Hash32 branch_point() const { return stack.empty() ? Hash32{} : stack.front().revision; }
};

struct BranchCreateOutcome {
  Hash32 latest{};  // zero: a restored branch (nothing else was decided)
  bool staged_changed = false;
  Hash32 staged{};
};

// 1 to 1000 bytes, and not 32 hexadecimal digits of a non-zero id.
bool is_valid_branch_name(std::string_view name);

// `InvalidArguments` "the id of the new branch {name} is zero".
BranchResult<void> check_new_branch_id_nonzero(const BranchId& id, std::string_view name);

// The new branch's entries into `block`, in this order: "id", "name",
// "category", "creator", "created", "protect" (false) and, for a non-empty
// stack, "stack", "parent" and "branch-point" (whose failures are dropped).
BranchResult<void> populate_new_branch_metadata(MetadataBlock& block, const BranchId& id, std::string_view name,
                                                std::string_view category, std::string_view creator,
                                                std::uint64_t created, std::span<const BranchPoint> stack);

// See the file comment. Refusals: `InvalidArguments` "the branch name {} is
// not valid" and the zero-id text; `BranchAlreadyExists` (the name, or the id
// in hex when the id already has metadata); the parent checks' refusals;
// `Internal` "Task failed" for a check that threw. Failures of the steps carry
// "Failed to serialize branch metadata" and the linked-repository contexts.
asio::awaitable<BranchResult<BranchCreateOutcome>> create_branch_state(const BranchCreateRequest& request);

}  // namespace vossel::branch
