#include "branch_lookups.hpp"

namespace tw2::vossel_bridge {

namespace {

std::vector<vossel_service::VosselBranchSummary> summaries_of(const std::vector<vossel::BranchEntry>& listed) {
  std::vector<vossel_service::VosselBranchSummary> out;
  for (const auto& b : listed) out.push_back({b.id, b.name, b.latest, b.flag});
  return out;
}

}  // namespace

asio::awaitable<std::expected<std::vector<vossel_service::VosselBranchSummary>, vcs::VcsError>>
BridgeBranchLookups::local_branches() {
  auto listed = co_await provider_.provider_branch_list();
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return summaries_of(*listed);
}

asio::awaitable<std::expected<std::vector<vossel_service::VosselBranchSummary>, vcs::VcsError>>
BridgeBranchLookups::remote_branches() {
  auto listed = co_await provider_.provider_branch_list_remote();
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return summaries_of(*listed);
}

asio::awaitable<std::expected<std::vector<vossel_service::VosselRevisionEntry>, vcs::VcsError>>
BridgeBranchLookups::ancestors(std::string revision) {
  std::optional<std::uint32_t> whole;
  auto walked = co_await provider_.provider_ancestors_from(revision, whole);
  co_return walked;
}

}  // namespace tw2::vossel_bridge
