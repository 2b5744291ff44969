/*
 * Answers branch and history questions for a Vossel repository from the service's cached state
 * first and from a provider where the cache has no answer. Choosing a merge source's head and
 * finding a merge base both rest on the ancestor walk, which flattens a revision's history, merged
 * lines included, into one list without duplicates. The provider adapter further down turns engine
 * entries into the summaries that the lookups compare. Errors travel back as values in
 * `std::expected`, so each step tests its result before using it.
 */
#include "tw2/vossel_service/branch_lookups.hpp"

#include <deque>
#include <set>

#include "tw2/logging/event.hpp"
#include "tw2/vossel_service/background_loads.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/status_record.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {
namespace {

// The returned pointer points into `list`, so it is good only while that vector lives and is not
// changed; callers copy the field they need out of it. With duplicate names the first entry wins,
// and null means no match.
const VosselBranchSummary* first_named(const std::vector<VosselBranchSummary>& list, const std::string& name) {
  for (const VosselBranchSummary& b : list)
    if (b.name == name) return &b;
  return nullptr;
}

vcs::VcsError branch_error(const std::string& name, std::string_view what) {
  return vcs::VcsError::internal("branch `" + name + "` " + std::string(what));
}

}  // namespace

// The load's own result serves only as a success check: the list handed back is read again from
// the state slot that the load is expected to fill. If the slot is still empty after a successful
// load, the caller gets an empty list, not an error.
asio::awaitable<std::expected<std::vector<git::BranchInfo>, vcs::VcsError>> read_or_load_branches(
    VosselService& service, VosselLoadProviders& loads) {
  if (auto stored = service.state().branches.read()) co_return std::move(*stored);
  auto loaded = co_await load_branch_list(service, loads);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return service.state().branches.read().value_or(std::vector<git::BranchInfo>{});
}

// Copies the match out inside the callback, so the result does not depend on the cached list after
// `with_value` returns. No cached list and no branch of that name look the same to the caller: an
// empty optional.
std::optional<git::BranchInfo> cached_branch_by_name(const VosselState& state, const std::string& name) {
  std::optional<git::BranchInfo> found;
  state.branches.with_value([&](const std::vector<git::BranchInfo>& list) {
    for (const git::BranchInfo& b : list)
      if (b.name == name) {
        found = b;
        return;
      }
  });
  return found;
}

// Works in two stages: find the branch's local head, then see whether the server's head is a
// descendant of it. With local head r5 and server head r8, a walk from r8 that meets r5 gives r8;
// if the walk does not meet r5, the two have diverged or the local side is ahead, and r5 is kept.
asio::awaitable<std::expected<std::string, vcs::VcsError>> merge_source_head(VosselService& service,
                                                                             BranchLookupProvider& provider,
                                                                             std::string source) {
  VosselState& state = service.state();
  std::optional<std::string> local_head;
  // A cached entry counts only if it is a local branch with a head; a remote entry of the same
  // name must not pass for local work.
  if (auto cached = cached_branch_by_name(state, source); cached && !cached->is_remote && cached->head)
    local_head = cached->head;
  if (!local_head) {
    auto local = co_await provider.local_branches();
    if (!local) co_return std::unexpected(std::move(local.error()));
    if (const auto* b = first_named(*local, source); b && !is_absent_id(b->head)) local_head = b->head;
  }
  // Without a local head there is nothing to compare, so the remote branch's head is the answer as
  // it stands. This is the one path on which a missing branch or one without a revision becomes an
  // error.
  if (!local_head) {
    auto remote = co_await provider.remote_branches();
    if (!remote) co_return std::unexpected(std::move(remote.error()));
    const auto* b = first_named(*remote, source);
    if (!b || b->head.empty()) co_return std::unexpected(branch_error(source, "not found"));
    if (is_absent_id(b->head)) co_return std::unexpected(branch_error(source, "has no revision"));
    co_return b->head;
  }

  std::optional<std::string> id;
  if (auto cached = cached_branch_by_name(state, source); cached && cached->id) id = cached->id;
  // The id is needed just for the server comparison, so a failed listing is not reported here:
  // without an id the local head is returned.
  if (!id) {
    auto local = co_await provider.local_branches();
    if (local)
      if (const auto* b = first_named(*local, source)) id = b->id;
  }
  if (!id) co_return *local_head;
  const auto server_head = state.remote_head_for(*id);
  if (!server_head || *server_head == *local_head) co_return *local_head;
  auto walk = co_await provider.ancestors(*server_head);
  if (!walk) {
    logging::log(logging::Level::Debug, "app", "vossel: could not walk the server head of the merge source, using the local head",
                 {{"branch", source}, {"error", walk.error().display()}});
    co_return *local_head;
  }
  // The local head also counts as contained when a merge brought it in, that is, when it is the
  // merge parent of an entry in the walk.
  for (const VosselRevisionEntry& e : *walk)
    if (e.id == *local_head || e.merge_parent == *local_head) co_return *server_head;
  co_return *local_head;
}

// Intersects the two histories and picks the shared revision with the highest `order`. If a's walk
// holds orders 1, 2, 3, 5 and b's holds 1, 2, 3, 4, the answer is the revision with order 3. An
// empty optional means the histories share nothing, which callers must tell apart from an error.
asio::awaitable<std::expected<std::optional<std::string>, vcs::VcsError>> merge_base_revision(
    BranchLookupProvider& provider, std::string a, std::string b) {
  auto walk_a = co_await provider.ancestors(a);
  if (!walk_a) co_return std::unexpected(std::move(walk_a.error()));
  auto walk_b = co_await provider.ancestors(b);
  if (!walk_b) co_return std::unexpected(std::move(walk_b.error()));
  std::set<std::string> in_a;
  for (const VosselRevisionEntry& e : *walk_a) in_a.insert(e.id);
  const VosselRevisionEntry* answer = nullptr;
  // `answer` points into `walk_b`, which stays alive until the id is copied at the end. On equal
  // orders `>=` lets the later entry of the walk win.
  for (const VosselRevisionEntry& e : *walk_b)
    if (in_a.contains(e.id) && (!answer || e.order >= answer->order)) answer = &e;
  if (!answer) co_return std::optional<std::string>();
  co_return std::optional<std::string>(answer->id);
}

namespace {

// The braces fill the summary by position, so the order here has to follow the field order of
// `VosselBranchSummary`.
std::vector<VosselBranchSummary> branch_summaries(const std::vector<vossel::BranchEntry>& entries) {
  std::vector<VosselBranchSummary> out;
  out.reserve(entries.size());
  for (const vossel::BranchEntry& b : entries) out.push_back({b.id, b.name, b.latest, b.flag});
  return out;
}

}  // namespace

asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>>
ProviderBranchLookups::local_branches() {
  auto listed = co_await provider_->provider_branch_list();
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return branch_summaries(*listed);
}

asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>>
ProviderBranchLookups::remote_branches() {
  auto listed = co_await provider_->provider_branch_list_remote();
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return branch_summaries(*listed);
}

asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> remote_branches_of(
    std::shared_ptr<VosselProvider> provider) {
  // The adapter is a local of this coroutine and takes over the shared pointer, so both last until
  // the awaited listing has finished.
  ProviderBranchLookups lookups(std::move(provider));
  auto listed = co_await lookups.remote_branches();
  co_return listed;
}

// How many revisions of one line the engine yields when no length is asked.
constexpr std::size_t kEngineWalkLength = 100;

asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> ProviderBranchLookups::ancestors(
    std::string revision) {
  // The engine walks one line of first parents; the lines that merges
  // brought in are walked from their merge parents, each revision once.
  std::vector<VosselRevisionEntry> out;
  // Holds the ids already put in `out`. It keeps shared history from being listed twice and also
  // ends the loop, since a start that is already known is dropped.
  std::set<std::string> seen;
  std::deque<std::string> starts{std::move(revision)};
  while (!starts.empty()) {
    std::string start = std::move(starts.front());
    starts.pop_front();
    if (seen.contains(start)) continue;
    auto walk = provider_->provider_ancestors_from(std::move(start), std::nullopt);
    auto walked = co_await std::move(walk);
    if (!walked) co_return std::unexpected(std::move(walked.error()));
    bool line_known = false;
    for (VosselRevisionEntry& entry : *walked) {
      if (!seen.insert(entry.id).second) {
        line_known = true;  // the rest of this line is known
        break;
      }
      // An id that is empty or made up only of zeros means there is no merge parent, because
      // `find_first_not_of('0')` finds nothing in either.
      const auto& merged = entry.merge_parent;
      if (merged && merged->find_first_not_of('0') != std::string::npos && !seen.contains(*merged))
        starts.push_back(*merged);
      out.push_back(std::move(entry));
    }
    // An unlimited walk still ends after the engine's default length: a full
    // batch goes on from its last revision's parent, or a base further back
    // would never be found.
    if (!line_known && walked->size() >= kEngineWalkLength && !out.empty()) {
      // The line was not cut short, so the last entry of `out` is the last one of this batch. Its
      // parent goes to the front of the queue, which finishes the current line before the merged
      // lines waiting behind it. A history of 250 revisions in one line thus takes batches of 100,
      // 100 and 50.
      const std::string& parent = out.back().parent;
      if (parent.find_first_not_of('0') != std::string::npos && !seen.contains(parent)) starts.push_front(parent);
    }
  }
  co_return out;
}

// Keys are the new paths and values the previous ones. The map is copied inside the callback and
// stays empty when no changes are held.
std::map<std::string, std::string> read_moved_files(const VosselState& state) {
  std::map<std::string, std::string> moves;
  state.changes.with_value([&](const ChangesState& changes) { moves = changes.renames; });
  return moves;
}

}  // namespace tw2::vossel_service
