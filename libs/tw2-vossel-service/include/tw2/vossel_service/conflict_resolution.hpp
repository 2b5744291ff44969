#pragma once
// Resolving conflicted files of a Vossel merge, cherry-pick or revert by
// taking one side, and the query whether a merge is in progress.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/load_providers.hpp"

namespace tw2::vossel_service {

enum class ResolveOperation : std::uint8_t {
  MergeMine,
  MergeTheirs,
  CherryPickMine,
  CherryPickTheirs,
  RevertMine,
  RevertTheirs,
};

// "merge-resolve-mine", ..., "revert-resolve-theirs".
std::string_view resolve_operation_name(ResolveOperation operation);

// The back end's status and its six resolve operations.
class ConflictProvider {
 public:
  virtual ~ConflictProvider() = default;
  virtual asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> working_copy_status() = 0;
  virtual asio::awaitable<std::expected<void, vcs::VcsError>> resolve(ResolveOperation operation,
                                                                      std::vector<std::string> paths) = 0;
};

// The status's merge flag.
asio::awaitable<std::expected<bool, vcs::VcsError>> merge_in_progress(ConflictProvider& provider);

// Runs the resolve operation that applies (a revert waiting for its
// conflicts, a merge, or a cherry-pick, falling back once on "Invalid merge
// type"), then reloads the changes and publishes [1 changes].
asio::awaitable<std::expected<void, vcs::VcsError>> resolve_conflicts_with_side(VosselService& service,
                                                                                ConflictProvider& provider,
                                                                                VosselLoadProviders& loads,
                                                                                std::vector<std::string> paths,
                                                                                bool theirs);

}  // namespace tw2::vossel_service
