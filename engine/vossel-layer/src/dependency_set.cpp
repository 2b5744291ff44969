/*
 * Turns a list of root files into the set of nodes they depend on, and filters change lists by
 * such a set. The root paths are first resolved to nodes of the target state, then a walk reads
 * each node's stored entries, keeps those that pass the tag filter, and collects their nodes,
 * either one level deep or breadth first. Events report the resolved roots, the dependencies found
 * and the final size. The set holds bare node numbers of one repository, which is why the filter
 * compares the repository as well.
 */
#include "vossel/layer/dependency_set.hpp"

#include <algorithm>
#include <deque>

#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/context_steps.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/state/path_lookup.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::layer {
namespace {

void emit_dependency_found(const std::string& depending, const std::string& dependency, const DependencyEntry& entry) {
  DependencyFound found{storage::EventText::copy(depending), storage::EventText::copy(dependency), {}};
  for (const auto& tag : entry.tags) found.tags.push_back(storage::EventText::copy(tag));
  storage::emit_engine_event(
      storage::make_engine_event(static_cast<storage::EngineEventKind>(kDependencyFoundEvent), std::move(found)));
}

LayerError dependency_failure(std::string text, std::source_location loc = std::source_location::current()) {
  return LayerError::internal(std::move(text), loc);
}

// The kept entries of `node`, each reported with the two paths.
asio::awaitable<LayerResult<std::vector<state::NodeId>>> dependency_step(state::State& target,
                                                                         const state::StoreAccess& access,
                                                                         state::NodeId node,
                                                                         const std::vector<std::string>& tags,
                                                                         std::unordered_set<state::NodeId>* report_new) {
  auto entries = co_await parse_dependency_metadata(target, access, node, kDependenciesKey);
  if (!entries) co_return std::unexpected(std::move(entries).error());
  std::vector<state::NodeId> out;
  std::string depending;
  bool have_path = false;
  for (const DependencyEntry& entry : *entries) {
    if (!dependency_passes_tags(entry, tags)) continue;
    // An entry that passes the tags is returned even when report_new already holds its node; being
    // known suppresses only the event below.
    out.push_back(entry.node);
    // Non-recursive walks report a dependency only when it is new to the set.
    if (report_new != nullptr && !report_new->insert(entry.node).second) continue;
    // The path of `node` is looked up at the first entry that is reported and reused for the rest,
    // so a node with nothing to report costs no lookup.
    if (!have_path) {
      auto path = co_await state::get_state_node_path(target, access, node);
      if (!path) co_return std::unexpected(LayerError(std::move(path).error()));
      depending = std::move(*path);
      have_path = true;
    }
    auto dependency = co_await state::get_state_node_path(target, access, entry.node);
    if (!dependency) co_return std::unexpected(LayerError(std::move(dependency).error()));
    emit_dependency_found(depending, *dependency, entry);
  }
  co_return out;
}

asio::awaitable<LayerResult<std::unordered_set<state::NodeId>>> walk_dependencies(
    const DependencyRequest& request, state::State& target, const state::StoreAccess& access,
    const std::vector<state::NodeId>& roots) {
  // The roots belong to the result themselves. In the non-recursive walk this also means that a
  // root which depends on another root does not report it, since that node is already in the set.
  std::unordered_set<state::NodeId> set(roots.begin(), roots.end());
  if (!request.recursive) {
    for (state::NodeId root : roots) {
      auto found = co_await dependency_step(target, access, root, request.tags, &set);
      if (!found) co_return std::unexpected(std::move(found).error());
    }
    co_return set;
  }
  // A node enters `visited` the first time it is found as a dependency and is queued from there at
  // most once, so the walk ends even when dependencies form a cycle.
  std::unordered_set<state::NodeId> visited;
  std::deque<std::pair<state::NodeId, std::uint32_t>> pending;
  for (state::NodeId root : roots) pending.emplace_back(root, 0);
  while (!pending.empty()) {
    // The pair is copied out, because pop_front destroys the element that a reference would point
    // to.
    const auto [node, depth] = pending.front();
    pending.pop_front();
    // With no report_new, the entries that pass the tags are all reported, so a node that two
    // others depend on appears in two events.
    auto found = co_await dependency_step(target, access, node, request.tags, nullptr);
    if (!found) co_return std::unexpected(std::move(found).error());
    for (state::NodeId dependency : *found) {
      const std::uint32_t at = depth + 1;
      if (!visited.insert(dependency).second) continue;
      // Zero means no limit. With a limit of 2, the roots' dependencies are at 1 and get expanded,
      // while theirs are at 2 and join the set without being expanded. The queue is first in,
      // first out, so a node is first met at its smallest depth.
      if (request.depth_limit == 0 || at < request.depth_limit) pending.emplace_back(dependency, at);
    }
  }
  set.insert(visited.begin(), visited.end());
  co_return set;
}

asio::awaitable<LayerResult<std::optional<std::unordered_set<state::NodeId>>>> resolve_set_steps(
    const DependencyRequest& request, state::State& target, const state::StoreAccess& access,
    const state::LinkOpener& open_link) {
  std::vector<state::NodeId> roots;
  bool skipped = false;
  for (const std::string& given : request.root_files) {
    auto parsed = path::parse_repo_relative_path(given);
    if (!parsed) co_return std::unexpected(LayerError(std::move(parsed).error()));
    const std::string text(path::path_ref_as_str(*parsed));
    auto found = co_await state::find_node_by_path(target, access, text, open_link);
    if (!found) {
      // The missing path becomes the error, the lookup's history stays.
      if (found.error().is<error_set::NodeNotFound>())
        co_return std::unexpected(LayerError(error_set::replace_error(
            std::move(found).error(), error_set::Internal{error_set::make_message_error(text)}, "path not found in state")));
      co_return std::unexpected(LayerError(std::move(found).error().context("finding the path")));
    }
    // A path that leads into a link resolves to a node of another repository, whose number means
    // nothing in this state. Such a root is left out with a warning, and the others still count.
    if (found->repository != access.repository_id) {
      VOSSEL_LOG(base::kLogWarn, kDependencyLogTarget,
                 "Skipping root file " + text + ": file dependencies inside a link are not supported");
      skipped = true;
      continue;
    }
    // The root folder and the invalid node are not files that can carry dependencies, so the whole
    // request fails here with the path as the message.
    if (found->node == state::ROOT_NODE || found->node == state::INVALID_NODE)
      co_return std::unexpected(dependency_failure(text));
    roots.push_back(found->node);
  }
  // Without this check, a request whose roots were all skipped would go on to produce an empty
  // set, which looks like a valid answer.
  if (roots.empty() && skipped)
    co_return std::unexpected(dependency_failure("file dependencies on root files that are all inside links"));
  storage::emit_engine_event(storage::make_engine_event(static_cast<storage::EngineEventKind>(kDependencyRootsResolvedEvent),
                                                        DependencyRootsResolved{roots.size()}));
  auto set = co_await walk_dependencies(request, target, access, roots);
  if (!set) co_return std::unexpected(std::move(set).error());
  storage::emit_engine_event(storage::make_engine_event(static_cast<storage::EngineEventKind>(kDependencySetResolvedEvent),
                                                        DependencySetResolved{set->size()}));
  co_return std::optional<std::unordered_set<state::NodeId>>(std::move(*set));
}

}  // namespace

// An empty `tags` accepts all entries. Otherwise one shared tag is enough: with tags {a, b}, an
// entry tagged {b, c} passes, while an entry without tags does not.
bool dependency_passes_tags(const DependencyEntry& entry, const std::vector<std::string>& tags) {
  if (tags.empty()) return true;
  return std::any_of(entry.tags.begin(), entry.tags.end(),
                     [&](const std::string& t) { return std::find(tags.begin(), tags.end(), t) != tags.end(); });
}

// A request without root files gives an empty optional, which callers can tell apart from a
// resolved set, and emits no events.
asio::awaitable<LayerResult<std::optional<std::unordered_set<state::NodeId>>>> resolve_dependency_set(
    const DependencyRequest& request, state::State& target, const state::StoreAccess& access,
    const state::LinkOpener& open_link) {
  if (request.root_files.empty()) co_return std::optional<std::unordered_set<state::NodeId>>{};
  auto resolved = co_await resolve_set_steps(request, target, access, open_link);
  if (!resolved) co_return std::unexpected(std::move(resolved).error().context("Failed to resolve dependency set"));
  co_return std::move(*resolved);
}

state::ChangeList filter_changes_to_dependency_set(const state::ChangeList& changes,
                                                   const std::unordered_set<state::NodeId>& set,
                                                   const state::RepositoryId& repository) {
  state::ChangeList kept;
  for (const state::NodeChange& change : changes) {
    // A deleted node exists only on the from side, so that side is tested for deletions and the to
    // side for all other actions.
    const state::NodeChangeState& side = change.action == state::change_action::Delete ? change.from : change.to;
    if (!set.contains(side.mapping.node)) continue;
    // Node numbers are unique only within a repository: node 7 of a linked repository must not
    // pass because the set holds this repository's node 7. A change whose repository is unknown is
    // dropped as well.
    if (!side.mapping.repository || !side.mapping.repository->access ||
        side.mapping.repository->access->repository_id != repository)
      continue;
    kept.push_back(change);
  }
  VOSSEL_LOG(base::kLogInfo, "vossel_revision::fs::realize",
             "Dependency filter: " + std::to_string(kept.size()) + " of " + std::to_string(changes.size()) +
                 " changes in inclusion set");
  return kept;
}

}  // namespace vossel::layer
