/*
 * Answers branch and ancestry queries by awaiting the provider and reshaping its replies. The
 * listings are plain conversions, while the ancestry walk repeats provider calls until no
 * unvisited line of history is left. A provider error ends the query and discards what was
 * gathered.
 */
#include "branch_lookups.hpp"

#include <deque>
#include <set>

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
  // The engine walks one line of first parents; the lines that merges
  // brought in are walked from their merge parents, each revision once.
  std::vector<vossel_service::VosselRevisionEntry> out;
  // With merge M of A and B, both children of R, the first walk yields M, A, R and queues B; the
  // second adds B and stops at R.
  std::set<std::string> seen;
  std::deque<std::string> starts{revision};
  std::optional<std::uint32_t> whole;
  while (!starts.empty()) {
    const std::string start = std::move(starts.front());
    starts.pop_front();
    // A queued merge parent may have been reached by another line in the meantime.
    if (seen.contains(start)) continue;
    auto walked = co_await provider_.provider_ancestors_from(start, whole);
    if (!walked) co_return std::unexpected(std::move(walked.error()));
    for (auto& entry : *walked) {
      if (!seen.insert(entry.id).second) break;  // the rest of this line is known
      // An empty or all-zero merge parent counts as none.
      if (entry.merge_parent && !entry.merge_parent->empty() &&
          entry.merge_parent->find_first_not_of('0') != std::string::npos && !seen.contains(*entry.merge_parent))
        starts.push_back(*entry.merge_parent);
      out.push_back(std::move(entry));
    }
  }
  co_return out;
}

}  // namespace tw2::vossel_bridge
