/*
 * Stages a single path of a working copy into a staged tree state. The path is first respelled as
 * the disk has it and then goes one of three ways: a path that is absent or lies beyond a link on
 * disk becomes a deletion, one the filter refuses is skipped or handled as a change of kind, and
 * the rest is walked down component by component before the contents of a final directory are
 * staged. Repository, state and node id travel together, because a node id means something only in
 * its own state and crossing a repository link replaces all three. Plain lookups cross links
 * without adding to the touched set; links are registered only when staging is to go on behind
 * them. Counts go to the shared tally and subtrees to be dropped go to the discard list.
 */
#include "vossel/stage/stage_path.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "staging_steps.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/context_steps.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/filter/filter_eval.hpp"
#include "vossel/io/io_file.hpp"
#include "vossel/path/case_variation.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/path/path_text.hpp"
#include "vossel/stage/committed_subtree.hpp"
#include "vossel/stage/stage_vanished.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/walk_support.hpp"
#include "vossel/working_copy/fs/link_containment.hpp"

namespace vossel::stage {

namespace {

constexpr const char* kStagedNodeRead = "Failed to resolve the staged node";
constexpr const char* kBaseCompare = "Failed to read the revision the tree was built on";
constexpr std::uint8_t kBoth = filter::kFilterIgnoreSet | filter::kFilterViewSet;
// Takes the place of kBoth when a node is known to differ from the base revision; the filter is
// then asked a second time with the extra flag.
constexpr std::uint8_t kTracked = kBoth | filter::kFilterNoIgnoredDecision;

// The filter's decision on `path` with `sets`, evaluated from its parent.
filter::FilterStep filter_step(const filter::RepositoryFilter& filter, const state::PathValue& path, bool is_dir,
                               std::uint8_t sets) {
  const filter::FilterPosition parent = filter::filter_match_path(filter, path::vossel_path_value_parent(path));
  return filter::filter_admits_path(filter, parent, path, is_dir, sets, true);
}

// A node found by path, with the repository and state that hold it.
struct FoundNode {
  SharedStagingRepository repository;
  state::SharedState state;
  NodeId node = state::INVALID_NODE;
  // True once at least one link was crossed. `node` is then an id of the linked state, so it must
  // not be used with the request's own state or with its discard list.
  bool linked = false;
};

// One link crossed on the way down a path: the linked repository, the state
// the walk continued in and the link node (of the state that holds it).
struct CrossedLink {
  RepositoryId repository{};
  state::SharedState state;
  NodeId node = state::INVALID_NODE;
};

// Where a path leads from a start node, and the links crossed on the way,
// outermost first. `end` is none when the path leads to no node.
struct NestedLinks {
  std::vector<CrossedLink> links;
  std::optional<FoundNode> end;
};

// The state behind a link node: the one the touched set already holds for
// the linked repository (every task of a run stages into that one), else a
// newly opened one. Nothing is registered or logged: lookups pass links too.
asio::awaitable<StageResult<EnteredLink>> open_link_level(const SharedStagingRepository& repository,
                                                          const state::Node& record, const TouchedSet* touched,
                                                          const char* state_context = kLinkRevisionStateContext) {
  const state::LinkedStateRef linked = state::linked_state_of(record);
  auto opened = error_set::add_context<StageError>(co_await state::open_linked_state(repository->open_link, record),
                                                   state_context);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  state::SharedState shared = opened->state;
  // A state already in the touched set wins over the one just opened, so that a lookup sees what
  // the run has staged there so far. The opening is still needed, because the access to the linked
  // repository comes from it.
  if (touched != nullptr)
    if (auto registered = touched->find(linked.repository)) shared = std::move(registered);
  // The context is copied, not changed, since the outer repository stays in use by whoever shares
  // it. Access and base cache are replaced; everything else, such as the working tree and the
  // filter, carries over.
  auto entered = std::make_shared<StagingRepository>(*repository);
  entered->access = opened->access;
  // The linked repository gets its own cache, so that base states of the outer one cannot answer
  // for its nodes.
  entered->base = std::make_shared<state::ReferenceStateCache>();
  co_return EnteredLink{std::move(entered), std::move(shared), record.child};
}

// Walks `path` from `start`, crossing every link met before its last
// component. A repository met twice on the way is a cycle, and more than
// kMaxLinkDepth links are damaged data: both fail rather than run on.
asio::awaitable<StageResult<NestedLinks>> resolve_nested_links(SharedStagingRepository repository,
                                                               state::SharedState state, NodeId start,
                                                               std::string_view path, const TouchedSet* touched) {
  NestedLinks out;
  FoundNode at{std::move(repository), std::move(state), start, false};
  // The starting repository counts as seen, so a link back to it is a cycle too. With A linking to
  // B and B linking to A, entering B adds B, and the link found in B then fails because A is
  // already listed.
  std::vector<RepositoryId> seen{at.repository->access->repository_id};
  for (;;) {
    // Each round ends in one of three ways. Missing returns with `end` none but with the links
    // crossed so far, Found settles the node, and anything else is a link node to go through, with
    // `consumed` telling how much of `path` has been used up.
    auto walked = co_await state::walk_path_components(*at.state, *at.repository->access, at.node, path, false);
    if (!walked) co_return std::unexpected(StageError(std::move(walked).error()));
    if (walked->kind == state::PathWalkOutcome::Kind::Missing) co_return out;
    at.node = walked->node;
    if (walked->kind == state::PathWalkOutcome::Kind::Found) break;
    auto record = co_await state::read_state_node(*at.state, *at.repository->access, walked->node);
    if (!record) co_return std::unexpected(StageError(std::move(record).error()));
    // Checked before the link is entered: exactly kMaxLinkDepth links may be crossed, and the next
    // one fails.
    if (out.links.size() >= static_cast<std::size_t>(state::kMaxLinkDepth))
      co_return std::unexpected(StageError::internal("Maximum link nesting depth exceeded"));
    const RepositoryId linked = state::linked_state_of(*record).repository;
    if (std::find(seen.begin(), seen.end(), linked) != seen.end())
      co_return std::unexpected(StageError::internal("Cyclic link nesting detected"));
    seen.push_back(linked);
    auto entered = co_await open_link_level(at.repository, *record, touched);
    if (!entered) co_return std::unexpected(std::move(entered).error());
    out.links.push_back(CrossedLink{linked, entered->state, walked->node});
    // If `a/link/b` stops at the link with 6 characters consumed, `/b` is left and becomes `b`
    // once the slash is stripped. The min keeps substr from throwing should `consumed` run past
    // the end.
    path = path.substr(std::min(path.size(), walked->consumed));
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    at = FoundNode{entered->repository, entered->state, entered->start, true};
    // When nothing but slashes followed the link, the answer is the start node of the linked
    // state, not the link node.
    if (path.empty()) break;
  }
  out.end = std::move(at);
  co_return out;
}

// Looks `path` up from `start`, entering links without registering them.
// Any failure counts as no node.
asio::awaitable<std::optional<FoundNode>> lookup_from(SharedStagingRepository repository, state::SharedState state,
                                                      NodeId start, std::string_view path, const TouchedSet* touched) {
  auto resolved = co_await resolve_nested_links(std::move(repository), std::move(state), start, path, touched);
  // The caller cannot tell a missing path from a failed read here. Where that difference matters,
  // resolve_nested_links is called directly, as changed_node_kind_of_path does.
  if (!resolved) co_return std::nullopt;
  co_return std::move(resolved->end);
}

// Registers every link from the root repository down to the linked state
// that holds `found` in the touched set, once the path is about to be staged
// there. `found` moves to the state the set holds for its repository.
asio::awaitable<StageResult<void>> record_link_chain(const PathStageRequest& r, FoundNode& found) {
  // The walk is repeated from the request's start because `found` carries only the innermost
  // state, not the links above it.
  auto chain = error_set::add_context<StageError>(
      co_await resolve_nested_links(r.repository, r.state, r.start, r.path, r.touched.get()),
      "Failed to resolve link chain");
  if (!chain) co_return std::unexpected(std::move(chain).error());
  state::SharedState innermost;
  // Each upsert returns the state the set holds for that repository. Only the last one is kept,
  // since `found.node` lives in the innermost state; with no link crossed, `innermost` stays empty
  // and `found` is left alone.
  for (const CrossedLink& link : chain->links) innermost = r.touched->upsert(link.repository, link.state, link.node);
  if (innermost) found.state = std::move(innermost);
  co_return StageResult<void>{};
}

// What the steps for one path share. `r` refers to the request in the frame of stage_single_path,
// so a PathWork must not outlive that call. `full` and `full_path` are filled in after the path
// was respelled, and the other steps rely on both being set.
struct PathWork {
  PathStageRequest& r;
  // A forced path skips the filter altogether when it exists on disk, and is checked against
  // kFilterViewSet alone when it is gone.
  bool forced = false;
  std::string full;  // prefix joined with the path, as spelled on disk
  state::PathValue full_path;
};

// Whether the node was never committed, nor anything that holds it: then the
// topmost such ancestor is dropped through the discard list.
asio::awaitable<StageResult<bool>> drop_never_committed(PathWork& w, const FoundNode& found, const state::Node& node) {
  // Needs a discard list and a node of the request's own state; stage_gone_path checks both before
  // calling.
  DiscardList& discard = *w.r.discard;
  const state::StoreAccess& access = *found.repository->access;
  state::State& committed = *discard.current_state();
  auto held = co_await committed_node_has_same_kind(committed, access, found.node, node.flags);
  if (!held) co_return std::unexpected(std::move(held).error());
  if (*held) co_return false;
  // A path that is still there in another case is not treated as gone, so nothing is dropped for
  // it.
  if (co_await path_exists_in_any_case(w.r.operation, w.full)) co_return false;

  // Collects the node and the ancestors above it that are neither committed nor on disk, innermost
  // first. For `a/b/c` with only `a` committed and nothing left on disk, the chain is c, b and the
  // climb stops at `a`. The root itself never joins the chain.
  std::vector<std::pair<NodeId, std::uint16_t>> chain{{found.node, node.flags}};
  std::string current = w.full;
  NodeId parent = node.parent;
  while (parent != state::ROOT_NODE && parent != state::INVALID_NODE) {
    auto record = error_set::add_context<StageError>(co_await state::read_state_node(*found.state, access, parent),
                                                     kStagedNodeRead);
    if (!record) co_return std::unexpected(std::move(record).error());
    // Keeps `current` in step with `parent`: `a/b/c` becomes `a/b`, and a path without a slash
    // becomes empty.
    const auto slash = current.rfind('/');
    current = slash == std::string::npos ? std::string() : current.substr(0, slash);
    auto parent_held = co_await committed_node_has_same_kind(committed, access, parent, record->flags);
    if (!parent_held) co_return std::unexpected(std::move(parent_held).error());
    if (*parent_held || co_await path_exists_in_any_case(w.r.operation, current)) break;
    chain.emplace_back(parent, record->flags);
    parent = record->parent;
  }
  // Tried from the topmost entry down, so that the largest subtree without anything committed goes
  // in one piece. A folder that does hold something committed is passed over and the next one
  // below is tried. With two entries, `i` takes the values 1 and 0.
  for (std::size_t i = chain.size(); i-- > 0;) {
    auto never = co_await staged_subtree_never_committed(committed, *found.state, access, chain[i].first,
                                                         chain[i].second);
    if (!never) co_return std::unexpected(std::move(never).error());
    if (!*never) continue;
    // The user asked for this path; what goes may be a folder above it.
    VOSSEL_LOG(base::kLogInfo, kStageLogTarget, "Path " + w.full + " was never committed, dropping it");
    append_to_discard_list(discard, chain[i].first);
    co_return true;
  }
  // No candidate qualified, so the caller goes on to stage an ordinary deletion.
  co_return false;
}

// Handles a path with nothing of this tree on disk. The node is looked up and the filter asked
// before anything is changed, so a refused path leaves the touched set and the states as they
// were. The result carries INVALID_NODE when the filter kept the path out and 0 otherwise, except
// that with no_children an unlinked node is returned itself.
asio::awaitable<StageResult<StagedNodeRef>> stage_gone_path(PathWork& w) {
  auto& r = w.r;
  const StagingRepository& repository = *r.repository;
  const filter::RepositoryFilter& filter = filter_or_none(repository);
  VOSSEL_LOG(base::kLogInfo, kStageLogTarget,
             "Path not found, staging delete: " +
                 (repository.working_tree.empty() ? std::string("<unset>") : repository.working_tree) + "/" + w.full);
  const std::uint8_t sets = w.forced ? filter::kFilterViewSet : kBoth;
  const filter::FilterPosition position = filter::filter_match_path(filter, w.full_path);
  StagedNodeRef out = staged_node_ref(0, r.state, repository.access);

  auto found = co_await lookup_from(r.repository, r.state, r.start, r.path, r.touched.get());
  if (!found) {
    // No node tells the kind, so the path is judged as a directory. A path known neither to the
    // disk nor to the tree is an error only if the filter admits it and force is off; a refused
    // one is reported as an event and skipped.
    const filter::FilterStep step = filter_step(filter, w.full_path, true, sets);
    if (step.decision != filter::kFilterAdmitted) {
      filter::emit_path_event(w.full_path, step.decision);
      out.node = state::INVALID_NODE;
      co_return out;
    }
    VOSSEL_LOG(base::kLogInfo, kStageLogTarget, "Path " + w.full + " does not exist in repository");
    if (!w.forced) co_return std::unexpected(StageError::internal("Invalid path " + w.full));
    VOSSEL_LOG(base::kLogInfo, kStageLogTarget, "Non-existing path ignored by force flag");
    co_return out;
  }

  const state::StoreAccess& access = *found->repository->access;
  auto node = error_set::add_context<StageError>(co_await state::read_state_node(*found->state, access, found->node),
                                                 kStagedNodeRead);
  if (!node) co_return std::unexpected(std::move(node).error());
  std::uint8_t node_sets = filter::kFilterViewSet;
  if (!w.forced) {
    node_sets = kBoth;
    // A refusal is not final for a node that was changed since the base: the filter is then asked
    // again with kTracked. The comparison with the base is made only after a refusal, which spares
    // it for paths that are admitted anyway.
    if (filter_step(filter, w.full_path, !node->is_file(), kBoth).decision != filter::kFilterAdmitted) {
      auto changed = error_set::add_context<StageError>(
          co_await state::check_node_changed(*found->state, access, *found->repository->base, found->node,
                                             node->flags),
          kBaseCompare);
      if (!changed) co_return std::unexpected(std::move(changed).error());
      if (*changed) node_sets = kTracked;
    }
  }
  const filter::FilterStep step = filter_step(filter, w.full_path, !node->is_file(), node_sets);
  if (step.decision != filter::kFilterAdmitted) {
    filter::emit_path_event(w.full_path, step.decision);
    out.node = state::INVALID_NODE;
    co_return out;
  }

  // The discard list works against its own state, where an id from behind a link would name some
  // other node; hence only unlinked nodes may be dropped this way.
  if (!found->linked && r.discard) {
    auto dropped = co_await drop_never_committed(w, *found, *node);
    if (!dropped) co_return std::unexpected(std::move(dropped).error());
    if (*dropped) co_return out;
  }
  // With no_children no deletion is staged and just the node is handed back. For a node behind a
  // link the ref keeps 0, because `out` names the outer state.
  if (r.options.no_children) {
    if (!found->linked) out.node = found->node;
    co_return out;
  }
  // Must come before the context below is built, since it may replace `found->state` with the
  // state from the touched set, and the deletion has to go into that one.
  if (found->linked && r.touched) {
    auto recorded = co_await record_link_chain(r, *found);
    if (!recorded) co_return std::unexpected(std::move(recorded).error());
  }
  VOSSEL_LOG(base::kLogInfo, kStageLogTarget, "Path " + w.full + " exist in repository, stage deletion");
  const VanishedContext context{*found->state,     access, *found->repository->base, filter, *r.tally,
                                r.touched.get(), w.forced};
  auto deleted = co_await stage_vanished_subtree_delete(context, found->node, node->flags, r.options.node_flags,
                                                        w.full_path, position);
  if (!deleted) co_return std::unexpected(std::move(deleted).error());
  co_return out;
}

// 0 file, 1 directory, 2 unknown (no node, or unchanged since the base).
// A lookup or read that fails is no answer: taken for "unknown" it would
// pick the filter's flags from a guess.
asio::awaitable<StageResult<int>> changed_node_kind_of_path(PathWork& w) {
  // No touched set is passed, so a linked state is read as the link records it and not as this run
  // has staged it so far.
  auto resolved = error_set::add_context<StageError>(
      co_await resolve_nested_links(w.r.repository, w.r.state, w.r.start, w.r.path, nullptr), kBaseCompare);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  if (!resolved->end) co_return 2;
  const FoundNode& found = *resolved->end;
  const state::StoreAccess& access = *found.repository->access;
  auto node =
      error_set::add_context<StageError>(co_await state::read_state_node(*found.state, access, found.node), kBaseCompare);
  if (!node) co_return std::unexpected(std::move(node).error());
  auto changed = error_set::add_context<StageError>(
      co_await state::check_node_changed(*found.state, access, *found.repository->base, found.node, node->flags),
      kBaseCompare);
  if (!changed) co_return std::unexpected(std::move(changed).error());
  if (!*changed) co_return 2;
  co_return node->is_file() ? 0 : 1;
}

// The filter's say on an existing path: none (stage it), skipped, or the
// node it replaces as the other kind.
asio::awaitable<StageResult<std::optional<StagedNodeRef>>> filter_existing_path(PathWork& w,
                                                                                const working_copy::PathMetadata& disk) {
  using Out = std::optional<StagedNodeRef>;
  const filter::RepositoryFilter& filter = filter_or_none(*w.r.repository);
  // Without rules, or with force, the path is staged without any lookup in the tree.
  if (w.forced || !filter.has_rules()) co_return Out{};
  const bool is_dir = disk.kind == working_copy::PathKind::Directory;
  if (filter_step(filter, w.full_path, is_dir, kBoth).decision == filter::kFilterAdmitted) co_return Out{};
  auto kind = co_await changed_node_kind_of_path(w);
  if (!kind) co_return std::unexpected(std::move(kind).error());
  // The tracked sets apply only if the changed node has the kind found on disk. For a directory on
  // disk the expected value is 1: a changed directory node gives kTracked, while a changed file
  // node (0) or no answer (2) leaves kBoth.
  const std::uint8_t sets = *kind == (is_dir ? 1 : 0) ? kTracked : kBoth;
  const filter::FilterStep step = filter_step(filter, w.full_path, is_dir, sets);
  if (step.decision == filter::kFilterAdmitted) co_return Out{};
  filter::emit_path_event(w.full_path, step.decision);
  // The path is refused as the kind it has on disk. If the other kind is refused too, there is
  // nothing to stage. If the other kind would be let in, the tree may still hold a node of that
  // kind, which the steps below treat as replaced.
  if (filter_step(filter, w.full_path, !is_dir, kBoth).decision != filter::kFilterAdmitted)
    co_return Out{staged_node_ref(state::INVALID_NODE, w.r.state, w.r.repository->access)};
  auto found = co_await lookup_from(w.r.repository, w.r.state, w.r.start, w.r.path, w.r.touched.get());
  // The links are registered before the replacement is staged, because this may swap
  // `found->state` for the state the run shares.
  if (found && found->linked && w.r.touched) {
    auto recorded = co_await record_link_chain(w.r, *found);
    if (!recorded) co_return std::unexpected(std::move(recorded).error());
  }
  auto replaced = co_await stage_replaced_node_mode(
      found ? found->repository : w.r.repository, found ? found->state : w.r.state,
      found ? found->node : state::INVALID_NODE, w.full_path, disk, w.r.options.node_flags, *w.r.tally,
      w.r.touched.get());
  if (!replaced) co_return std::unexpected(std::move(replaced).error());
  co_return Out{std::move(*replaced)};
}

// The case search's view of the working copy through the running operation.
// The search hands over the operation's base followed by the components; what
// the provider said of each path it was asked about is kept, so that the
// search's answer comes with the description of its last entry.
class OperationCaseProvider final : public path::CaseVariationProvider {
 public:
  explicit OperationCaseProvider(std::shared_ptr<working_copy::FilesystemOperation> operation)
      : operation_(std::move(operation)) {}

  asio::awaitable<bool> path_exists(std::string path) override {
    const std::string relative = below_base(path);
    auto described =
        co_await working_copy::provider_path_metadata(operation_, state::PathValue::from_display(relative));
    // A provider that fails counts as "not there", just like an absent path. Neither is recorded,
    // so described() gives none for them.
    if (!described || described->kind == working_copy::PathKind::Absent) co_return false;
    seen_[relative] = *described;
    co_return true;
  }

  asio::awaitable<io::IoResult<std::vector<std::string>>> case_variations(std::string directory,
                                                                          std::string name) override {
    const std::string relative = below_base(directory);
    auto variants = co_await working_copy::provider_find_case_variants(
        operation_, state::PathValue::from_display(relative), std::move(name));
    // The provider's own error is reduced to EIO here; its details do not reach the search.
    if (!variants) co_return std::unexpected(io::IoError::from_errno(EIO));
    std::vector<std::string> names;
    names.reserve(variants->size());
    for (auto& variant : *variants) {
      // The key is built from `variant.name`, so this has to run before the name is moved away.
      seen_[path::join_vossel_paths(relative, variant.name)] = variant.metadata;
      names.push_back(std::move(variant.name));
    }
    co_return names;
  }

  // What the provider said of `relative`, when it was asked.
  std::optional<working_copy::PathMetadata> described(const std::string& relative) const {
    const auto it = seen_.find(relative);
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // The search only asks about paths it built on the base.
  std::string below_base(std::string_view path) const {
    // With the base `/w`, the path `/w/a/b` first becomes `/a/b` and then, without its leading
    // slash, `a/b`.
    if (path.starts_with(operation_->base_path())) path.remove_prefix(operation_->base_path().size());
    while (path.starts_with('/')) path.remove_prefix(1);
    return std::string(path);
  }

  std::shared_ptr<working_copy::FilesystemOperation> operation_;
  // Keyed by the path below the base without a leading slash, the form in which spell_below_root
  // looks its answer up.
  std::map<std::string, working_copy::PathMetadata> seen_;
};

// The path below the operation's root as spelled on disk, with the
// description of its last entry; or the search's failure.
struct SpelledPath {
  std::string whole;
  // None when the provider was not asked about exactly this path; stage_single_path then asks for
  // the description itself.
  std::optional<working_copy::PathMetadata> described;
};
asio::awaitable<std::expected<SpelledPath, path::CaseVariationError>> spell_below_root(
    std::shared_ptr<working_copy::FilesystemOperation> operation, const std::string& whole,
    const path::PathCaseMap* resolved_prefixes) {
  // Each search gets a provider of its own, so the descriptions kept in it belong to this search
  // alone.
  auto provider = std::make_shared<OperationCaseProvider>(operation);
  auto found = co_await path::find_path_case_variation(provider, operation->base_path(),
                                                       state::PathValue::from_display(whole), resolved_prefixes);
  if (!found) co_return std::unexpected(std::move(found).error());
  SpelledPath out{std::string(path::path_ref_as_str(*found)), std::nullopt};
  out.described = provider->described(out.whole);
  co_return out;
}

// The path as spelled on disk, with the description of what the search
// found there; none when it cannot be settled. The search runs over the whole
// path from the root, so the run's resolved prefixes (keyed by whole paths)
// seed it; the prefix's components are then cut off again.
asio::awaitable<std::optional<SpelledPath>> spell_as_on_disk(const PathStageRequest& r) {
  if (r.path.empty() || r.operation->is_virtual()) co_return std::nullopt;
  const std::string whole = r.prefix.empty() ? r.path : path::join_vossel_paths(r.prefix, r.path);
  auto found = co_await spell_below_root(r.operation, whole, r.resolved_prefixes.get());
  if (!found) co_return std::nullopt;
  std::string_view spelled = found->whole;
  // Cuts one leading component off the spelled path for each component of the prefix. With the
  // prefix `Src/lib` and the answer `src/lib/main.c`, the first round cuts `src/` and the second
  // `lib/`, which leaves `main.c`. Components are counted rather than characters because the disk
  // may spell the prefix differently.
  for (std::string_view rest = r.prefix; !rest.empty();) {
    const auto slash = rest.find('/');
    // A slash at the front means an empty component, from a leading or doubled slash, and nothing
    // is cut for it.
    const bool component = slash != 0;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!component) continue;
    const auto cut = spelled.find('/');
    // The answer has no component left beyond the prefix, so it cannot be split and the path stays
    // as it was given.
    if (cut == std::string_view::npos) co_return std::nullopt;
    spelled.remove_prefix(cut + 1);
  }
  co_return SpelledPath{std::string(spelled), found->described};
}

// Stages every component from the request's start node down, folders on the way included, and then
// the contents if the path leads to a directory. Repository, state, node, filter position and both
// spellings of the current path advance together, one component a round; after a link the first
// three belong to the linked repository while the disk path simply goes on.
asio::awaitable<StageResult<StagedNodeRef>> walk_path(PathWork& w, const working_copy::PathMetadata& disk) {
  auto& r = w.r;
  const bool path_is_dir = disk.kind == working_copy::PathKind::Directory;
  if (!path_is_dir && disk.kind != working_copy::PathKind::File)
    co_return std::unexpected(StageError::internal("Failed to stage path " + w.full + ", unsupported type"));
  if (r.repository->working_tree.empty())
    co_return std::unexpected(StageError::internal("repository context has no working-tree path"));
  auto absolute = error_set::add_context<StageError>(
      path::join_repo_path_onto_base(state::PathValue::from_display(r.prefix), r.repository->working_tree),
      "placing the staged path below the root");
  if (!absolute) co_return std::unexpected(std::move(absolute).error());

  SharedStagingRepository repository = r.repository;
  state::SharedState state = r.state;
  NodeId node = r.start;
  bool linked = false;
  // The walk begins at the prefix, to which `r.start` belongs; `r.path` holds only what lies below
  // it.
  state::PathValue current = state::PathValue::from_display(r.prefix);
  std::string current_abs = *absolute;
  filter::FilterPosition position = filter::filter_match_path(filter_or_none(*repository), current);
  // The first rule-matched folder in an unbroken run of newly added ones. An entry that is not a
  // new directory resets it, so whatever it names is new, as is everything under it on the way to
  // the path. It is what gets given back if nothing is staged below.
  std::optional<NodeId> topmost_new;

  std::vector<std::string_view> components;
  for (std::string_view rest = r.path; !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // Empty parts and `.` are left out, so `./a//b/` yields `a` and `b`.
    if (!part.empty() && part != ".") components.push_back(part);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }

  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string name(components[i]);
    const bool last = i + 1 == components.size();
    const bool as_dir = !last || path_is_dir;
    const state::StoreAccess& access = *repository->access;
    if (as_dir) {
      std::optional<NodeId> child;
      auto found = co_await state::find_child_by_name_hash(*state, access, node, state::hash_node_name(name));
      if (found) {
        // A child that is not found is a valid answer and gives the hint Absent below; other
        // errors end the walk.
        child = *found;
      } else if (!found.error().is<error_set::NodeNotFound>()) {
        co_return fail<StagedNodeRef>(StageError(std::move(found).error()), "Failed to resolve the child node");
      }
      auto fresh = co_await resolve_child_node(child ? ChildHint::Known : ChildHint::Absent,
                                               child.value_or(state::INVALID_NODE), *state, access);
      if (!fresh) co_return std::unexpected(std::move(fresh).error());
      const state::PathValue below = path::new_shared_path_pair(path::vossel_path_join_child(current, name));
      // Only a folder that is absent from the tree or still carries DirtyAdd is checked for being
      // a repository of its own. A folder the tree already holds otherwise passes without the
      // question.
      if (*fresh && co_await is_nested_repository(r.operation, below))
        co_return std::unexpected(StageError::internal("Failed to stage path " +
                                                       (std::filesystem::path(current_abs) / name).string() +
                                                       ", path is a nested repository"));
    }

    EntryStageRequest entry;
    entry.repository = repository;
    entry.state = state;
    entry.parent = node;
    entry.parent_path = current;
    entry.parent_filter = position;
    entry.name = name;
    entry.hint = ChildHint::LookUp;
    // Folders on the way are described as directories without asking the provider; only the last
    // component carries the description obtained from disk.
    entry.disk = last ? disk : working_copy::PathMetadata{working_copy::PathKind::Directory};
    entry.options = r.options;
    entry.operation = r.operation;
    entry.tally = r.tally;
    entry.touched = r.touched;
    auto staged = co_await stage_node_against_filesystem(std::move(entry));
    if (!staged) co_return std::unexpected(std::move(staged).error());
    // There is no node to descend into, so the entry's own answer stands for the whole path.
    if (staged->node == state::ROOT_NODE || staged->node == state::INVALID_NODE) co_return *staged;
    if (staged->new_directory) {
      r.tally->add(StagingTally::DirectoriesAdded);
      // A folder a rule matched may end up holding nothing the rules let in.
      const bool rule_matched = staged->entry_filter.ignored || staged->entry_filter.outside_view;
      if (!w.forced && rule_matched && !topmost_new) topmost_new = staged->node;
    } else {
      topmost_new.reset();
    }
    position = staged->entry_filter;
    node = staged->node;

    // The name is read back from the node instead of taken from the request, so that the paths
    // built for the next components follow the spelling stored in the tree.
    auto stored = error_set::add_context<StageError>(co_await state::read_node_name(*state, access, node),
                                                     "Failed to resolve node name");
    if (!stored) co_return std::unexpected(std::move(stored).error());
    if (!stored->has_value())
      co_return fail<StagedNodeRef>(StageError::internal("the node's stored name is not usable"),
                                    "Failed to resolve node name");
    current = path::new_shared_path_pair(path::vossel_path_join_child(current, **stored));
    current_abs = (std::filesystem::path(current_abs) / **stored).string();
    auto record = error_set::add_context<StageError>(co_await state::read_state_node(*state, access, node),
                                                     "Node not found in child node list, inconsistent repository state");
    if (!record) co_return std::unexpected(std::move(record).error());
    if (record->is_link()) {
      // Unlike the lookups, this registers the link in the touched set, because the following
      // components are staged into the linked state.
      auto entered = co_await enter_link(repository, node, *record, r.touched.get());
      if (!entered) co_return std::unexpected(std::move(entered).error());
      // `access` was bound to the outer repository and no longer fits `state` after this switch;
      // the next round binds it anew.
      repository = entered->repository;
      state = entered->state;
      node = entered->start;
      linked = true;
      // The remembered id belongs to the outer state and cannot be compared with nodes behind the
      // link.
      topmost_new.reset();
    }
  }

  StagedNodeRef final_ref = staged_node_ref(node, state, repository->access);
  final_ref.entry_filter = position;
  // A file is finished here. A directory, or a walk that still stands at ROOT_NODE, goes on to its
  // contents unless no_children asks for the node alone.
  if (r.options.no_children || (!path_is_dir && node != state::ROOT_NODE)) co_return final_ref;

  DirectoryStageRequest contents;
  contents.repository = repository;
  contents.state = state;
  contents.absolute_path = current_abs;
  contents.directory = node;
  contents.directory_path = current;
  contents.parent_filter = position;
  contents.options = r.options;
  contents.operation = r.operation;
  contents.tally = r.tally;
  contents.touched = r.touched;
  contents.left_out = r.left_out;
  // Behind a link the ids are those of another state, so the discard list is withheld.
  if (!linked) contents.discard = r.discard;
  // Set only when the new folders can really be given back afterwards, which takes both a
  // remembered folder and a discard list; `contents.discard` must therefore be assigned first.
  contents.given_back_when_empty = topmost_new && contents.discard;
  StageResult<bool> changed = false;
  {
    // The guard lives just as long as this block, so the directory counts as in progress only
    // while its contents are being staged, also when that fails.
    const DirectoryInProgress in_progress(*r.tally);
    changed = co_await stage_directory_contents(std::move(contents));
  }
  if (!changed) co_return std::unexpected(std::move(changed).error());

  if (!*changed && topmost_new && !linked && r.discard) {
    // The new directories on the way hold nothing staged: give them back.
    std::uint64_t count = 0;
    // Climbs from the last directory to `topmost_new` and counts both ends. For `x/y`, both new,
    // the round at `y` raises the count to 1 and the one at `x` to 2.
    for (NodeId at = node;; ++count) {
      if (at == *topmost_new) {
        ++count;
        break;
      }
      auto record = error_set::add_context<StageError>(co_await state::read_state_node(*state, *repository->access, at),
                                                       "Failed to resolve an added directory");
      if (!record) co_return std::unexpected(std::move(record).error());
      if (record->parent == state::ROOT_NODE || record->parent == state::INVALID_NODE) break;
      at = record->parent;
    }
    // Takes the folders back out of the count by adding a negative number in unsigned form: for 2
    // folders the value passed is 2^64 - 2, which in wrapping 64-bit addition lowers a total of 5
    // to 3.
    r.tally->add(StagingTally::DirectoriesAdded, static_cast<std::uint64_t>(-static_cast<std::int64_t>(count)));
    append_to_discard_list(*r.discard, *topmost_new);
    // The node is on the discard list now, so the result must not name it any more.
    final_ref.node = 0;
  }
  co_return final_ref;
}

}  // namespace

// Tells whether a child is new to the tree: true if it is absent or if its record has every bit of
// DirtyAdd set. With the hint Absent `child` is not looked at, so INVALID_NODE may be passed; any
// other hint needs an id that can be read in `state`.
asio::awaitable<StageResult<bool>> resolve_child_node(ChildHint hint, NodeId child, state::State& state,
                                                      const state::StoreAccess& access) {
  if (hint == ChildHint::Absent) co_return true;
  auto node = error_set::add_context<StageError>(co_await state::read_state_node(state, access, child),
                                                 "Failed to resolve the child node");
  if (!node) co_return std::unexpected(std::move(node).error());
  co_return (node->flags & flags::DirtyAdd) == flags::DirtyAdd;
}

// Errs on the side of "exists": a description that fails, or a search that fails for another
// reason than NotFound, counts as true. drop_never_committed depends on this, since a false answer
// there allows a subtree to be dropped.
asio::awaitable<bool> path_exists_in_any_case(std::shared_ptr<working_copy::FilesystemOperation> operation,
                                              std::string path) {
  if (operation->is_virtual()) {
    auto described = co_await working_copy::provider_path_metadata(operation, state::PathValue::from_display(path));
    co_return !described || described->kind != working_copy::PathKind::Absent;
  }
  auto found = co_await spell_below_root(operation, path, nullptr);
  co_return found || found.error().kind != path::CaseVariationError::Kind::NotFound;
}

// Opens the state behind a link for staging. The touched set is not passed to open_link_level
// because the upsert below does both jobs: it registers the link and returns the state that work
// on this repository has to share. With a null `touched` the newly opened state is returned and
// nothing is registered.
asio::awaitable<StageResult<EnteredLink>> enter_link(const SharedStagingRepository& repository, NodeId link,
                                                     const state::Node& record, TouchedSet* touched,
                                                     const char* state_context) {
  const state::LinkedStateRef linked = state::linked_state_of(record);
  VOSSEL_LOG(base::kLogInfo, kStageLogTarget,
             "Transition into link with ID " + state::hex_lower(linked.repository) + " at revision " +
                 state::hex_lower(linked.address));
  auto entered = co_await open_link_level(repository, record, nullptr, state_context);
  if (!entered) co_return std::unexpected(std::move(entered).error());
  if (touched != nullptr)
    entered->state = touched->upsert(linked.repository, entered->state, link);
  co_return std::move(*entered);
}

namespace {

// Whether a folder on the way to the path is a link. Below one nothing of
// this tree is on disk: what the link leads to may lie outside the working
// copy, and staging it would take that into the repository.
asio::awaitable<StageResult<bool>> lies_beyond_a_link(const PathWork& w) {
  // Needs `full_path` to be settled and a working copy on a real file system; stage_single_path
  // therefore calls this after the respelling and not for virtual operations.
  const std::string& root = w.r.operation->base_path();
  auto joined = error_set::add_context<StageError>(working_copy::join_path_for_change(w.full_path, root),
                                                   "placing the staged path below the root");
  if (!joined) co_return std::unexpected(std::move(joined).error());
  auto beyond = co_await working_copy::lies_beyond_a_link(root, *joined, false);
  if (!beyond) co_return std::unexpected(StageError::internal(beyond.error().display()));
  co_return *beyond;
}

}  // namespace

// Runs the steps for one path, in an order that matters: the respelling comes first because the
// lookups, the filter and the messages use its result, and the link check comes before anything is
// described or staged. The request is taken by value, since `r.path` is rewritten here and the
// steps refer to the request across suspensions.
asio::awaitable<StageResult<StagedNodeRef>> stage_single_path(PathStageRequest r) {
  PathWork w{r, staging_forced(), {}, {}};
  std::optional<working_copy::PathMetadata> described;
  // If the spelling cannot be settled, the path stays as given and `described` stays none, so the
  // provider decides below.
  if (auto spelled = co_await spell_as_on_disk(r)) {
    r.path = std::move(spelled->whole);
    described = spelled->described;
  }
  w.full = r.prefix.empty() ? r.path : path::join_vossel_paths(r.prefix, r.path);
  w.full_path = state::PathValue::from_display(w.full);
  if (!r.operation->is_virtual()) {
    auto beyond = co_await lies_beyond_a_link(w);
    if (!beyond) co_return std::unexpected(std::move(beyond).error());
    // Such a path counts as gone even if something can be reached through the link; nodes the tree
    // holds there are staged as deleted.
    if (*beyond) co_return co_await stage_gone_path(w);
  }
  // What the spelling search found exists, whatever its kind; only a path
  // it could not settle is asked about again.
  if (!described) {
    auto asked = error_set::add_context<StageError>(
        co_await working_copy::provider_path_metadata(r.operation, w.full_path), "Failed to describe a path to stage");
    if (!asked) co_return std::unexpected(std::move(asked).error());
    if (asked->kind == working_copy::PathKind::Absent) co_return co_await stage_gone_path(w);
    described = *asked;
  }

  auto filtered = co_await filter_existing_path(w, *described);
  if (!filtered) co_return std::unexpected(std::move(filtered).error());
  // A value means the filter step has already dealt with the path, by skipping it or by staging
  // the change of kind; none means it is still to be staged.
  if (*filtered) co_return std::move(**filtered);
  co_return co_await walk_path(w, *described);
}

}  // namespace vossel::stage
