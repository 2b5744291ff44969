#include "tw2/vossel_service/checkout_plan.hpp"

#include <unordered_map>

#include "tw2/vossel_service/history_load.hpp"

namespace tw2::vossel_service {

asio::awaitable<std::expected<CheckoutPlan, vcs::VcsError>> service_checkout_action(VosselService& service,
                                                                                    VosselProvider& provider,
                                                                                    std::string target,
                                                                                    vossel::LogScope scope) {
  VosselState& state = service.state();
  auto status = co_await provider.provider_status(false, scope);
  if (!status) co_return std::unexpected(status.error());
  const std::string branch_id = status->branch_id;
  std::string cursor = status->revision;

  CheckoutPlan plan;
  std::unordered_map<std::string, git::TimelineCommit> seen;
  std::uint64_t loaded = 0;
  bool complete = false;
  auto refuse = [] { return std::unexpected(vcs::VcsError::internal(std::string(kNotOnCurrentBranch))); };

  for (;;) {
    auto found = seen.find(cursor);
    if (found == seen.end()) {
      if (complete) co_return refuse();
      std::vector<git::TimelineCommit> page;
      bool from_slot = false;
      if (loaded == 0) {
        from_slot = state.history.with_value([&](const std::vector<git::TimelineCommit>& stored) {
          page.assign(stored.begin(), stored.begin() + std::min<std::size_t>(kCheckoutPageSize, stored.size()));
        });
      }
      if (!from_slot) {
        // The back end's walk has no offset: it walks to the page's end and the
        // page is cut from it.
        const std::uint64_t wanted = std::min<std::uint64_t>(loaded + kCheckoutPageSize, UINT32_MAX);
        WalkRequest request{state.current_branch_name(), state.read_remote_heads(), static_cast<std::uint32_t>(wanted)};
        auto walk = co_await provider.provider_history(std::move(request));
        if (!walk) co_return std::unexpected(walk.error());
        remote_head_from_walk(state, *walk);
        std::vector<git::TimelineCommit> all = timeline_commits_from_walk(*walk);
        for (std::size_t i = loaded; i < all.size(); ++i) page.push_back(std::move(all[i]));
      }
      if (page.size() < kCheckoutPageSize) complete = true;
      loaded += page.size();
      for (git::TimelineCommit& c : page) {
        std::string id = c.commit.id;
        seen.insert_or_assign(std::move(id), std::move(c));
      }
      continue;
    }
    const git::TimelineCommit& record = found->second;
    if (record.commit.id != target) {
      if (record.is_local_only) {
        ++plan.unpushed_count;
      } else {
        plan.can_pull_back = true;
      }
      if (record.commit.parents.empty()) co_return refuse();
      cursor = record.commit.parents.front();
      continue;
    }
    if (!record.commit.branch || *record.commit.branch != branch_id) co_return refuse();
    break;
  }
  state.changes.with_value([&](const ChangesState& changes) {
    for (const auto& n : changes.tree.nodes)
      if (n.kind == git::TreeNodeKind::File) {
        plan.has_changed_files = true;
        break;
      }
  });
  co_return plan;
}

}  // namespace tw2::vossel_service
