#pragma once
// Reads of a Vossel project's branches for the branch commands and the back
// end's merge and commit steps. Only read_or_load_branches may fill a slot.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/load_providers.hpp"

namespace tw2::vossel_service {

// The back end's branch listings and ancestry walks.
class BranchLookupProvider {
 public:
  virtual ~BranchLookupProvider() = default;
  virtual asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> local_branches() = 0;
  virtual asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> remote_branches() = 0;
  // Every revision reachable from `revision`, itself included.
  virtual asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> ancestors(
      std::string revision) = 0;
};

class VosselProvider;  // provider_calls.hpp

// The lookups over a project's provider: its local and server branch
// listings, and its whole ancestor walk (the first-parent line of each
// revision, and the lines its merges brought in).
class ProviderBranchLookups final : public BranchLookupProvider {
 public:
  explicit ProviderBranchLookups(std::shared_ptr<VosselProvider> provider) : provider_(std::move(provider)) {}
  asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> local_branches() override;
  asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> remote_branches() override;
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> ancestors(
      std::string revision) override;

 private:
  std::shared_ptr<VosselProvider> provider_;
};

// The server's branches through `provider`, which the listing holds: a
// caller may give it up and leave it running.
asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> remote_branches_of(
    std::shared_ptr<VosselProvider> provider);

// The branches slot, loaded once when absent (empty when the load leaves it
// absent).
asio::awaitable<std::expected<std::vector<git::BranchInfo>, vcs::VcsError>> read_or_load_branches(
    VosselService& service, VosselLoadProviders& loads);

std::optional<git::BranchInfo> cached_branch_by_name(const VosselState& state, const std::string& name);

// The revision a merge of `source` takes: its local head, or the server's
// head when that contains the local one; the server's head of a branch that
// exists only there. Errors: "branch `{}` not found", "branch `{}` has no
// revision", and the listings' failures.
asio::awaitable<std::expected<std::string, vcs::VcsError>> merge_source_head(VosselService& service,
                                                                             BranchLookupProvider& provider,
                                                                             std::string source);

// The newest revision both walks share (the later in b's walk among equal
// numbers); none when they share none.
asio::awaitable<std::expected<std::optional<std::string>, vcs::VcsError>> merge_base_revision(
    BranchLookupProvider& provider, std::string a, std::string b);

// The changes state's map of moved files (current path to previous path).
std::map<std::string, std::string> read_moved_files(const VosselState& state);

}  // namespace tw2::vossel_service
