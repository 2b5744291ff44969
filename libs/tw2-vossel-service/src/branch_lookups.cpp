#include "tw2/vossel_service/branch_lookups.hpp"

#include <unordered_set>

#include "tw2/logging/event.hpp"

namespace tw2::vossel_service {

namespace {

const vossel::BranchEntry* first_named(const std::vector<vossel::BranchEntry>& listing, std::string_view name) {
  for (const vossel::BranchEntry& b : listing)
    if (b.name == name) return &b;
  return nullptr;
}

}  // namespace

asio::awaitable<std::expected<std::vector<git::BranchInfo>, vcs::VcsError>> read_or_load_branches(
    VosselService& service, const BranchListLoad& load) {
  if (auto stored = service.state().branches.read()) co_return std::move(*stored);
  auto loaded = load();
  if (!loaded) co_return std::unexpected(loaded.error());
  co_return service.state().branches.read().value_or(std::vector<git::BranchInfo>{});
}

std::optional<git::BranchInfo> cached_branch_by_name(const VosselState& state, std::string_view name) {
  std::optional<git::BranchInfo> found;
  state.branches.with_value([&](const std::vector<git::BranchInfo>& branches) {
    for (const git::BranchInfo& b : branches)
      if (b.name == name) {
        found = b;
        return;
      }
  });
  return found;
}

asio::awaitable<std::expected<std::string, vcs::VcsError>> merge_source_head(VosselService& service,
                                                                             VosselProvider& provider,
                                                                             std::string source) {
  VosselState& state = service.state();
  std::optional<std::string> local_head;
  if (auto cached = cached_branch_by_name(state, source); cached && !cached->is_remote && cached->head)
    local_head = *cached->head;
  if (!local_head) {
    auto listing = co_await provider.provider_branch_list();
    if (!listing) co_return std::unexpected(listing.error());
    if (const auto* entry = first_named(*listing, source); entry && !is_absent_id(entry->latest))
      local_head = entry->latest;
  }
  if (!local_head) {
    auto remote = co_await provider.provider_branch_list_remote();
    if (!remote) co_return std::unexpected(remote.error());
    const auto* entry = first_named(*remote, source);
    if (!entry || entry->latest.empty())
      co_return std::unexpected(vcs::VcsError::internal("branch `" + source + "` not found"));
    if (is_absent_id(entry->latest))
      co_return std::unexpected(vcs::VcsError::internal("branch `" + source + "` has no revision"));
    co_return entry->latest;
  }

  std::optional<std::string> id;
  if (auto cached = cached_branch_by_name(state, source); cached && cached->id) id = *cached->id;
  if (!id) {
    auto listing = co_await provider.provider_branch_list();
    if (listing)
      if (const auto* entry = first_named(*listing, source)) id = entry->id;
  }
  if (!id) co_return *local_head;
  const std::optional<std::string> server_head = state.remote_head_for(*id);
  if (!server_head || *server_head == *local_head) co_return *local_head;
  std::string from = *server_head;
  auto walk = co_await provider.provider_ancestors_from(std::move(from), std::nullopt);
  if (!walk) {
    logging::log(logging::Level::Debug, "app",
                 "vossel: could not walk the server head of the merge source, using the local head",
                 {{"branch", source}, {"error", walk.error().display()}});
    co_return *local_head;
  }
  for (const VosselRevisionEntry& r : *walk)
    if (r.id == *local_head || (r.merge_parent && *r.merge_parent == *local_head)) co_return *server_head;
  co_return *local_head;
}

asio::awaitable<std::expected<std::optional<std::string>, vcs::VcsError>> merge_base_revision(VosselProvider& provider,
                                                                                              std::string a,
                                                                                              std::string b) {
  auto walk_a = co_await provider.provider_ancestors_from(std::move(a), std::nullopt);
  if (!walk_a) co_return std::unexpected(walk_a.error());
  auto walk_b = co_await provider.provider_ancestors_from(std::move(b), std::nullopt);
  if (!walk_b) co_return std::unexpected(walk_b.error());
  std::unordered_set<std::string_view> in_a;
  for (const VosselRevisionEntry& r : *walk_a) in_a.insert(r.id);
  const VosselRevisionEntry* answer = nullptr;
  for (const VosselRevisionEntry& r : *walk_b) {
    if (!in_a.contains(r.id)) continue;
    if (!answer || r.order >= answer->order) answer = &r;
  }
  if (!answer) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(answer->id);
}

std::map<std::string, std::string> read_moved_files(const VosselState& state) {
  std::map<std::string, std::string> moved;
  state.changes.with_value([&](const ChangesState& changes) { moved = changes.renames; });
  return moved;
}

}  // namespace tw2::vossel_service
