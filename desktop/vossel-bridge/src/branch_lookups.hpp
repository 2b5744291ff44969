#pragma once
// The branch listings and ancestry walks of one working copy, for the merge
// source and merge base the back end's merge start asks the project for.

#include "tw2/vossel_service/branch_lookups.hpp"
#include "tw2/vossel_service/provider_calls.hpp"

namespace tw2::vossel_bridge {

class BridgeBranchLookups final : public vossel_service::BranchLookupProvider {
 public:
  explicit BridgeBranchLookups(vossel_service::VosselProvider& provider) : provider_(provider) {}

  asio::awaitable<std::expected<std::vector<vossel_service::VosselBranchSummary>, vcs::VcsError>> local_branches()
      override;
  asio::awaitable<std::expected<std::vector<vossel_service::VosselBranchSummary>, vcs::VcsError>> remote_branches()
      override;
  // Every revision reachable from `revision` through first and merge parents.
  asio::awaitable<std::expected<std::vector<vossel_service::VosselRevisionEntry>, vcs::VcsError>> ancestors(
      std::string revision) override;

 private:
  vossel_service::VosselProvider& provider_;
};

}  // namespace tw2::vossel_bridge
