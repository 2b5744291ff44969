#include "tw2/vossel_service/checkout_plan.hpp"

#include <map>

#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {
namespace {

vcs::VcsError not_on_branch() {
  return vcs::VcsError::internal("This revision is not on the current branch, so the branch cannot be reset to it.");
}

}  // namespace

asio::awaitable<std::expected<CheckoutPlan, vcs::VcsError>> service_checkout_action(VosselService& service,
                                                                                   VosselLoadProviders& providers,
                                                                                   std::string target,
                                                                                   vossel::LogScope scope) {
  VosselState& state = service.state();
  auto status = co_await providers.operation_status(true, scope);
  if (!status) co_return std::unexpected(std::move(status.error()));
  const std::string branch_id = status->branch_id;
  std::string cursor = status->revision;

  CheckoutPlan plan;
  std::map<std::string, git::TimelineCommit> seen;
  std::uint32_t loaded = 0;
  bool complete = false;
  bool server_seen = false;
  // An empty slot adds nothing to `loaded`, so offset 0 alone would take it again.
  bool stored_taken = false;
  for (;;) {
    auto found = seen.find(cursor);
    if (found == seen.end()) {
      if (complete) co_return std::unexpected(not_on_branch());
      std::vector<git::TimelineCommit> page;
      std::optional<std::vector<git::TimelineCommit>> stored;
      if (!stored_taken) stored = state.history.read();
      stored_taken = true;
      // The slot holds only the history load's short walk, so its size says
      // nothing about where the branch ends: only the engine's pages do.
      bool short_page_ends = true;
      if (stored) {
        if (stored->size() > kCheckoutPageSize) stored->resize(kCheckoutPageSize);
        page = std::move(*stored);
        short_page_ends = false;
      } else {
        auto walked = co_await providers.history_page(state.current_branch_name(), state.read_remote_heads(), loaded,
                                                      kCheckoutPageSize, scope);
        if (!walked) co_return std::unexpected(std::move(walked.error()));
        // A later page is older: once a newer page held a revision on the
        // server, its head is the branch's and this one must not move it back.
        if (!server_seen) remote_head_from_walk(state, *walked);
        page = timeline_commits_from_walk(*walked);
      }
      for (const git::TimelineCommit& t : page) server_seen = server_seen || !t.is_local_only;
      if (short_page_ends && page.size() < kCheckoutPageSize) complete = true;
      loaded += static_cast<std::uint32_t>(page.size());
      for (git::TimelineCommit& t : page) {
        const std::string id = t.commit.id;
        seen.insert_or_assign(id, std::move(t));
      }
      continue;
    }
    const git::TimelineCommit& record = found->second;
    if (record.commit.id == target) {
      if (!record.commit.branch || *record.commit.branch != branch_id) co_return std::unexpected(not_on_branch());
      break;
    }
    if (record.is_local_only)
      ++plan.unpushed_count;
    else
      plan.can_pull_back = true;
    if (record.commit.parents.empty()) co_return std::unexpected(not_on_branch());
    cursor = record.commit.parents.front();
  }
  state.changes.with_value([&](const ChangesState& changes) {
    for (const git_service::TreeNode& n : changes.tree.nodes)
      if (n.kind == git::TreeNodeKind::File) {
        plan.has_changed_files = true;
        break;
      }
  });
  co_return plan;
}

}  // namespace tw2::vossel_service
