/*
 * Answers a status request for one repository and, in the writing form, saves what the examination
 * changed. Both public entry points go through one helper that builds the request body inside the
 * repository call and hands it to the main coroutine. That coroutine loads the anchors, layers,
 * branch and remote head, emits the revision event, and then, as the arguments ask, counts sizes
 * and examines paths. Writes of staged states, the staged anchor and layer pins come last, because
 * they depend on the marks the examination leaves in the shared in-memory states. A read-only call
 * returns before them.
 */
#include "vossel/repository/branch_handle.hpp"
#include "vossel/status/repository_status.hpp"

#include "vossel/layer/layer_config.hpp"

#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/error_set/debug_form.hpp"
#include "vossel/find/branch_head.hpp"
#include "vossel/find/branch_search.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/path/relativize.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/instances.hpp"
#include "vossel/state/child_collections.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/dirty_links.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/store_handles/metadata_values.hpp"
#include "vossel/status/size_count.hpp"
#include "vossel/status/status_deltas.hpp"
#include "vossel/status/status_repository.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::status {

namespace {

namespace nf = state::node_flags;

void status_log(const std::string& message, const char* target = kStatusLogTarget) {
  if (base::log_enabled(base::kLogInfo)) base::emit_vossel_log_message(base::kLogInfo, target, message);
}

std::string hex32(const state::Hash32& h) { return state::hex_lower(h); }

std::string quoted_lossy(std::string_view text) {
  return error_set::quote_debug_bytes(text);
}

// The second address in the header means something only while its flag is set. Zero is therefore
// the answer for "not a merge", and callers test for it.
state::Hash32 merged_revision_of(const state::State& s) {
  const auto header = s.header();
  return (header.flags & state::kStateFlagSecondAddress) ? header.second_state : state::Hash32{};
}

// The branch's metadata block, the start of its parent chain. An absent
// metadata record is a failure like an unreadable one: a branch without
// metadata does not pass for one without a parent.
asio::awaitable<StatusResult<std::vector<std::uint8_t>>> resolve_branch_parent_chain(
    const branch::RepositoryHandle& handle, const state::StoreAccess& access, const branch::BranchId& branch_id) {
  // Two reads: the branch record gives the address of the metadata block, and the block itself
  // then comes from the store.
  auto address = co_await branch::load_branch_record(handle, branch::kBranchMetadataRecord, branch_id);
  if (!address) co_return std::unexpected(StatusError(std::move(address).error()).context("loading branch metadata"));
  auto blob = co_await state::read_metadata_blob(access, *address);
  if (!blob) co_return std::unexpected(StatusError(std::move(blob).error()).context("loading branch metadata"));
  co_return std::move(*blob);
}

// The revision last merged in from the parent branch, searched on the
// first-parent line from `start`: the branch point itself, or the parent
// side of a merge whose parent revision names the parent branch in its
// metadata. Zero when the search finds nothing; reading a merge's parent
// side fails the status.
asio::awaitable<StatusResult<state::Hash32>> find_merged_parent_revision(const branch::RepositoryHandle& handle,
                                                                         const state::StoreAccess& access,
                                                                         state::Hash32 start,
                                                                         const branch::BranchPoint& parent) {
  while (start != state::Hash32{}) {
    // Each round looks for the next revision that is either the branch point or a merge. Example:
    // revision 9 is plain, 8 merges X from some other branch, 7 merges P from the parent. The
    // first search stops at 8, X's metadata names another branch, and the next search starts from
    // 7, where P is returned.
    find::HistorySearch search;
    search.start = start;
    search.decide = [&](const state::State& s, std::span<const std::uint8_t>) {
      const bool hit = state::read_state_reference_hash(s) == parent.revision || merged_revision_of(s) != state::Hash32{};
      return hit ? find::HistoryVerdict::Match : find::HistoryVerdict::Continue;
    };
    auto found = co_await find::search_branch_history(handle, std::move(search));
    if (!found) co_return state::Hash32{};
    // Tested before the merge side, so a branch point that is itself a merge is returned as it is,
    // without looking at what it merged.
    if (*found == parent.revision) {
      status_log("Found branch point " + hex32(*found) + " as last merged in from parent branch");
      co_return *found;
    }
    auto merge = co_await state::open_state_header(access, *found);
    if (!merge) co_return std::unexpected(StatusError(std::move(merge).error()).context("deserializing branch state"));
    const state::Hash32 merged = merged_revision_of(**merge);
    // The revision does not tell here which branch it came from; that stands in its metadata under
    // "branch", so header and metadata of the merged side must both be readable.
    auto merged_state = co_await state::open_state_header(access, merged);
    if (!merged_state)
      co_return std::unexpected(StatusError(std::move(merged_state).error()).context("deserializing parent state"));
    auto metadata = co_await state::read_metadata_blob(access, state::read_state_header_digest(**merged_state));
    if (!metadata)
      co_return std::unexpected(StatusError(std::move(metadata).error()).context("deserializing parent metadata"));
    auto merged_branch = store_handles::read_metadata_id16(*metadata, "branch");
    if (!merged_branch)
      co_return std::unexpected(StatusError(std::move(merged_branch).error()).context("reading parent branch from metadata"));
    if (*merged_branch == parent.branch) {
      status_log("Found revision " + hex32(merged) + " as last merged in from parent branch");
      co_return merged;
    }
    // Steps past the merge just examined. Starting again from the merge itself would find the same
    // one for ever. A zero base ends the loop.
    start = (*merge)->header().base_state;
  }
  co_return state::Hash32{};
}

// Whether the tree holds a node carrying a change mark; a tree that cannot
// be read counts as holding one.
asio::awaitable<bool> tree_holds_change(state::State& s, const state::StoreAccess& access) {
  // An explicit stack instead of recursion, so deep trees do not nest coroutines. The root's own
  // flags are not looked at, just those of nodes met as children.
  std::vector<state::NodeId> pending{state::ROOT_NODE};
  while (!pending.empty()) {
    const state::NodeId folder = pending.back();
    pending.pop_back();
    auto walk = co_await state::open_child_record_walk(s, access, folder);
    if (!walk) co_return true;
    for (;;) {
      auto child = co_await state::next_child_record(*walk);
      // A failed read and the end of the folder are different results: the outer value is the
      // read, the inner one the child. Callers discard a staged anchor or a layer pin when the
      // answer is false, so a failed read has to answer true.
      if (!child) co_return true;
      if (!*child) break;
      if (((*child)->node.flags & (nf::Dirty | nf::StagedBits)) != 0) co_return true;
      if ((*child)->node.is_directory()) pending.push_back((*child)->id);
    }
  }
  co_return false;
}

// Callers run this before store_state, so that the stored state names the revision it was staged
// on.
void record_base(state::State& s, const state::Hash32& base) {
  s.update_header([&](state::StateHeader& h) {
    h.base_state = base;
    h.flags |= state::kStateFlagDirty;
  });
}

// Sets (or with zeros clears) the staged pin of the layer entry with this
// repository and mount path, unless the call is a dry run.
asio::awaitable<layer::LayerResult<void>> save_layer_staged_pin(const repository::Repository& repo,
                                                                const config::Layer& layer,
                                                                const state::Hash32& pin) {
  config::CallSettings settings;
  auto context = storage::try_current_execution_context();
  // Without an execution context the call counts as a real one and the pin is written.
  settings.dry_run = context && context->dry_run;
  co_return co_await layer::store_layer_staged_revision(repo.engine_folder, layer.target_path, layer.repository, pin,
                                                        settings);
}

}  // namespace

std::string VosselRepositoryStatusArgs::debug() const {
  std::string out = "VosselRepositoryStatusArgs { staged: " + std::to_string(staged) + ", scan: " + std::to_string(scan) +
                    ", check_dirty: " + std::to_string(check_dirty) + ", reset: " + std::to_string(reset) +
                    ", sync_point: " + std::to_string(sync_point) + ", revision_only: " + std::to_string(revision_only) +
                    ", count: " + std::to_string(count) + ", paths: ";
  // Absent paths print as None, an empty list as [], so the log keeps the two apart. Up to 16
  // paths are written out; 17 become "[17 items...]".
  if (!paths) return out + "None }";
  if (paths->size() > 16) return out + "[" + std::to_string(paths->size()) + " items...] }";
  out += "[";
  for (std::size_t i = 0; i < paths->size(); ++i) out += (i ? ", " : "") + quoted_lossy((*paths)[i]);
  return out + "] }";
}

std::string debug_text(const VosselRepositoryStatusRevisionEventData& record) {
  return "VosselRepositoryStatusRevisionEventData { repository: " + state::hex_lower(record.repository) +
         ", branch: " + state::hex_lower(record.branch) + ", branch_name: " + quoted_lossy(record.branch_name.view()) +
         ", revision: " + hex32(record.revision) + ", revision_number: " + std::to_string(record.revision_number) +
         ", revision_staged: " + hex32(record.revision_staged) + ", revision_merged: " + hex32(record.revision_merged) +
         ", revision_merged_parent_branch: " + hex32(record.revision_merged_parent_branch) +
         ", revision_local: " + hex32(record.revision_local) + ", revision_local_number: " + std::to_string(record.revision_local_number) +
         ", revision_remote: " + hex32(record.revision_remote) +
         ", revision_remote_number: " + std::to_string(record.revision_remote_number) +
         ", is_local_ahead: " + std::to_string(record.is_local_ahead) + ", is_remote_ahead: " + std::to_string(record.is_remote_ahead) +
         ", remote_available: " + std::to_string(record.remote_available) +
         ", remote_authorized: " + std::to_string(record.remote_authorized) +
         ", remote_branch_exist: " + std::to_string(record.remote_branch_exist) + " }";
}

// Both flags are tested together first, since either single test would hide a divergence.
std::string_view divergence_word(bool local_ahead, bool remote_ahead) {
  if (local_ahead && remote_ahead) return "divergent";
  if (remote_ahead) return "remote ahead";
  if (local_ahead) return "local ahead";
  return "synchronized";
}

// Decides the cases that need no walk through history; an empty optional tells the caller to
// search. The order of the tests matters, because each one relies on those before it having
// failed. With heads that differ, a readable remote state, head status set, local number 9 and
// remote number 7, the result is {true, false} if the remote is the last sync, and otherwise a
// search.
std::optional<Divergence> divergence_without_search(const DivergenceInputs& in) {
  // Without the remote state there is no remote number to compare, so neither side is called ahead
  // even though the heads may differ.
  if (in.local == in.remote || !in.remote_state) return Divergence{};
  // With no head status the local side is not called ahead. Local 5 and remote 7 give remote
  // ahead; local 7 and remote 5 give neither.
  if (!in.head_status) return Divergence{false, in.remote_number > in.local_number};
  // The heads are known to differ here. A remote whose number is equal or higher cannot be an
  // earlier revision on the local line, so local 5 against remote 7 counts as divergent without a
  // search.
  if (in.local_number <= in.remote_number) return Divergence{true, true};
  if (in.remote == in.last_sync) return Divergence{true, false};
  return std::nullopt;
}

// All or nothing: the first path that cannot be made relative to the root fails the whole
// conversion. Order and duplicates are kept; the duplicates are removed later, when the scan
// targets are reduced.
StatusResult<std::vector<state::PathValue>> convert_status_paths(const std::filesystem::path& working_tree,
                                                                 const std::vector<std::string>& paths) {
  if (working_tree.empty())
    return std::unexpected(
        StatusError::make(error_set::InvalidArguments{"repository context has no working-tree path"}));
  std::vector<state::PathValue> out;
  out.reserve(paths.size());
  const std::string root = working_tree.string();
  for (const std::string& text : paths) {
    auto relative = path::relativize_path_under_root(root, text, path::RootCaseRule::Exact);
    if (!relative) return std::unexpected(StatusError(std::move(relative).error()).context("converting user paths"));
    out.push_back(std::move(*relative));
  }
  return out;
}

asio::awaitable<StatusResult<void>> compute_repository_status(StatusBody body) {
  const repository::Repository& repo = *body.repository;
  const VosselRepositoryStatusArgs& args = body.args;
  // The context may be absent, and then neither restriction applies.
  auto context = storage::try_current_execution_context();
  const bool records_forbidden = context && context->layer_records_off;
  const bool local_only = context && (context->local_only || context->stay_local);

  // 1. Reset.
  if (args.reset) {
    if (body.may_write) {
      // Done before the anchors are loaded, so that the rest of the call sees the repository with
      // no staged anchor.
      auto dropped = co_await repository::store_staged_anchor_call(repo);
      if (!dropped)
        co_return std::unexpected(StatusError(std::move(dropped).error()).context("dropping staged anchor for status reset"));
    } else {
      status_log("Ignoring reset in a read-only status");
    }
  }

  // 2. Current and staged state.
  auto anchors = co_await repository::load_current_anchor_state(repo);
  if (!anchors)
    co_return std::unexpected(StatusError(std::move(anchors).error()).context("deserializing current and staged state"));
  const state::SharedState current = anchors->current;
  const bool staged_anchor = anchors->staged != nullptr;
  // With no staged anchor this is the same object as `current`, not a copy. Marks set through
  // `staged` are then visible through `current` too, which is why the current revision's hash is
  // read here, before the examination.
  const state::SharedState staged = staged_anchor ? anchors->staged : current;
  const state::Hash32 current_revision = state::read_state_reference_hash(*current);
  status_log("Repository status, current signature " + hex32(current_revision) + ", staged signature " +
             hex32(state::read_state_reference_hash(*staged)));

  // 3-4. Layers and their mounts.
  std::vector<LayerStatusEntry> layers;
  // Starts from the repository's own anchor and also becomes true when a layer has a staged state
  // of its own, so staged work in a layer alone is enough to examine staged changes.
  bool staged_present = staged_anchor;
  // A config that does not load leaves the layer list empty, and the status goes on without
  // layers. A layer that is listed but whose state cannot be opened does fail the status.
  auto layer_config = co_await config::load_layer_config(repo.engine_folder / "layer.toml");
  if (layer_config) {
    for (const config::Layer& layer : layer_config->layers) {
      LayerStatusEntry entry;
      entry.config = layer;
      entry.access = state::local_store_access(repo.record->stores.immutable, layer.repository);
      auto opened = co_await state::open_state_header(*entry.access, layer.current);
      if (!opened)
        co_return std::unexpected(StatusError(std::move(opened).error().context("Failed deserializing state"))
                                      .context("deserializing layer state"));
      entry.current = *opened;
      // Both names share one state unless the layer is pinned to something else. A pin equal to
      // the current revision opens nothing and does not count as staged work.
      entry.staged = entry.current;
      if (layer.staged != state::Hash32{} && layer.staged != layer.current) {
        auto staged_layer = co_await state::open_state_header(*entry.access, layer.staged);
        if (!staged_layer)
          co_return std::unexpected(StatusError(std::move(staged_layer).error().context("Failed deserializing state"))
                                        .context("deserializing layer state"));
        entry.staged = *staged_layer;
        staged_present = true;
      }
      layers.push_back(std::move(entry));
    }
  }
  // `mounts` and `mounted` are filled in pairs, so the same index means the same layer in both.
  // Skipped layers are in neither, but stay in `layers`, which the count and the pin step use.
  auto mounts = std::make_shared<std::vector<LayerMount>>();
  std::vector<LayerStatusEntry> mounted;  // the layers the path examination takes part in
  for (const LayerStatusEntry& layer : layers) {
    // A mount of the layer's whole tree starts at its root, which a lookup
    // by path would give as node 0, the id that elsewhere means none.
    auto source = path::parse_repo_relative_path(layer.config.source_path);
    if (source && source->is_root()) {
      mounts->push_back(LayerMount{layer.config.target_path, layer.access, layer.staged, state::ROOT_NODE, std::string()});
      // The entry is copied, but its state pointers are shared. Marks the examination sets through
      // `mounted` therefore reach the entry in `layers` that step 19 saves.
      mounted.push_back(layer);
      continue;
    }
    auto found = co_await state::find_node_by_path(*layer.staged, *layer.access, layer.config.source_path, kNoLinkCrossing);
    // Only a source the layer's state does not hold skips the mount; a state
    // that cannot be read fails the status rather than hide the layer.
    if (!found && !found.error().is<error_set::NodeNotFound>())
      co_return std::unexpected(StatusError(std::move(found).error()).context("looking up a layer mount's source"));
    if (!found || state::is_no_node(found->node)) {
      status_log("Skipping layer mount " + layer.config.target_path + " — source path " + layer.config.source_path +
                     " not found in layer state",
                 "vossel_revision::layer");
      continue;
    }
    mounts->push_back(LayerMount{layer.config.target_path, layer.access, layer.staged, found->node, layer.config.source_path});
    mounted.push_back(layer);
  }

  // 5-6. Branch and local head.
  branch::RepositoryHandle handle = repository::branch_handle_of(repo, body.services.connect);
  // The chain is read whether or not the sync point is asked for: a branch
  // whose metadata cannot be read fails the status instead of passing for
  // one without a name or parent.
  auto chain = co_await resolve_branch_parent_chain(handle, *repo.access, anchors->branch);
  if (!chain) co_return std::unexpected(std::move(chain).error());
  auto loaded_info = co_await repository::read_instance_branch_info(repo, repo.ids.instance);
  if (!loaded_info)
    co_return std::unexpected(StatusError(std::move(loaded_info).error()).context("loading branch info"));
  const repository::InstanceBranchInfo& branch_info = *loaded_info;
  const branch::BranchId branch_id = branch_info.branch;
  const auto parents = branch::read_branch_parent_metadata(*chain);
  // The first entry is taken as the parent. A branch with none gets a zero branch point, and step
  // 8 tests its revision for that.
  const branch::BranchPoint parent = parents.empty() ? branch::BranchPoint{} : parents.front();
  auto head = co_await find::load_branch_head(handle, branch_id);
  const state::Hash32 local_head = head ? *head : state::Hash32{};
  auto local_state = co_await state::open_state_header(*repo.access, local_head);
  // The local side must be readable, as its number goes into the event and the comparison. The
  // remote side below is treated more gently.
  if (!local_state) co_return std::unexpected(StatusError(std::move(local_state).error()).context("deserializing local state"));

  VosselRepositoryStatusRevisionEventData record;
  record.repository = repo.id();
  record.branch = branch_id;
  record.branch_name = storage::EventText::copy(branch_info.branch_name);
  record.revision = current_revision;
  record.revision_number = current->header().revision_number;
  record.revision_staged = staged_present ? state::read_state_reference_hash(*staged) : state::Hash32{};
  // Read from the staged state, where a merge not yet committed is recorded. With no staged anchor
  // this is the current revision's own merge.
  record.revision_merged = merged_revision_of(*staged);
  record.revision_local = local_head;
  record.revision_local_number = (*local_state)->header().revision_number;

  // 7. Remote.
  state::SharedState remote_state;
  if (local_only || !handle.connect) {
    status_log("Remote unavailable for status: " + std::string(local_only ? "the call is local-only" : "No remote configured"));
  } else {
    auto connection = co_await handle.acquire_remote();
    if (!connection) {
      status_log("Remote unavailable for status: " + connection.error().display());
    } else {
      record.remote_available = true;
      auto remote = co_await find::query_remote_branch(**connection, repo.id(), branch_id);
      if (remote) {
        record.remote_authorized = true;
        record.remote_branch_exist = true;
        record.revision_remote = *remote;
        auto opened = co_await state::open_state_header(*repo.access, *remote);
        // If the remote head's state does not open, its hash is still reported, but its number is
        // not filled in and step 10 then calls neither side ahead.
        if (opened) remote_state = *opened;
      } else if (remote.error().is<error_set::BranchNotFound>()) {
        record.remote_authorized = true;
      } else {
        status_log("Remote branch query failed: " + remote.error().display());
      }
    }
  }
  if (remote_state) record.revision_remote_number = remote_state->header().revision_number;

  // 8. Sync point.
  if (args.sync_point) {
    // A branch without a parent has no sync point, and the field keeps its default.
    if (parent.revision != state::Hash32{}) {
      // The search begins at the checked-out revision, not at the branch's latest, so the answer
      // fits the working tree.
      auto found = co_await find_merged_parent_revision(handle, *repo.access, current_revision, parent);
      if (!found) co_return std::unexpected(std::move(found).error());
      record.revision_merged_parent_branch = *found;
    }
  }

  // 9. Last sync and head status.
  auto last_sync_record = co_await branch::load_branch_record(handle, branch::kBranchLastSyncRecord, branch_id);
  const state::Hash32 last_sync = last_sync_record ? *last_sync_record : state::Hash32{};
  auto head_status_record = co_await branch::load_branch_record(handle, branch::kBranchHeadStatusRecord, branch_id);
  // False when the record is zero or does not exist. Any other read failure leaves it true, which
  // sends the comparison on to the stricter tests.
  bool head_status = true;
  if (head_status_record) {
    head_status = *head_status_record != state::Hash32{};
  } else if (head_status_record.error().is<error_set::BranchNotFound>()) {
    head_status = false;
  }

  // 10. Divergence.
  const state::Hash32& L = local_head;
  // A reference into `record`, so it must not be used once the record has been moved into the
  // event.
  const state::Hash32& R = record.revision_remote;
  const std::uint64_t nL = record.revision_local_number, nR = record.revision_remote_number;
  const auto decided =
      divergence_without_search(DivergenceInputs{L, R, remote_state != nullptr, nL, nR, head_status, last_sync});
  if (decided) {
    record.is_local_ahead = decided->local_ahead;
    record.is_remote_ahead = decided->remote_ahead;
  } else {
    find::HistorySearch search;
    search.branch = branch_id;
    search.start = L;
    // Reached when the local number is above the remote's. Numbers bound the walk: with local 10
    // and remote 7, revisions 10, 9 and 8 continue, and 7 either is the remote head or ends the
    // search. Without the Abort the walk would go on below the point where a match is possible.
    search.decide = [&](const state::State& s, std::span<const std::uint8_t>) {
      if (state::read_state_reference_hash(s) == R) return find::HistoryVerdict::Match;
      return s.header().revision_number > nR ? find::HistoryVerdict::Continue : find::HistoryVerdict::Abort;
    };
    auto found = co_await find::search_branch_history(handle, std::move(search));
    if (found) {
      record.is_local_ahead = true;
    } else {
      status_log("Revision " + hex32(R) + " not found on the first-parent history of " + hex32(L) + ": " +
                 found.error().display());
      // Every failed search is taken as divergence, be it an aborted walk or a read error; the log
      // line above holds the difference.
      record.is_local_ahead = record.is_remote_ahead = true;
    }
  }

  // 11. The revision event.
  status_log("Branch is " + std::string(divergence_word(record.is_local_ahead, record.is_remote_ahead)) +
             ", remote LATEST " + hex32(R) + ", local LATEST " + hex32(L) + ", last sync " + hex32(last_sync));
  status_log("Repository status: " + debug_text(record));
  // The record is moved away here, after its last use in the log. The event goes out before any
  // path work, so listeners have the revisions even if the examination fails later.
  storage::emit_engine_event(storage::EngineEvent{kStatusRevisionEvent, std::any(std::move(record))});

  // 12-13. Paths and the count.
  // Paths that repeat or lie inside another would be counted and reported
  // once for each time they are named.
  std::vector<state::PathValue> paths = reduce_scan_targets(body.paths);
  // No paths given means the whole repository, written as one empty path.
  if (paths.empty()) paths.push_back(path::empty_vossel_path_value());
  if (args.count) {
    SizeCountRequest count;
    count.paths = paths;
    count.staged = staged;
    count.access = repo.access;
    // All configured layers are passed, also those whose mount was skipped above.
    count.layers = layers;
    count.filter = repo.filter;
    count.open_link = state::local_store_link_opener(repo.record->stores.immutable);
    auto counted = co_await run_size_count(std::move(count));
    if (!counted) co_return std::unexpected(std::move(counted).error());
  }
  // Comes after the count, so asking for both gives the revision event and the count but no
  // examination. Returning here also leaves out the writes at the end; a reset has already taken
  // effect.
  if (args.revision_only) co_return StatusResult<void>{};

  // 15. Path examination.
  const bool provider_forces_scan = false;  // no provider of this engine forces a full scan
  PathExamination run;
  // Asking for staged changes has no effect when neither the repository nor a layer has any.
  run.flags.staged = args.staged && staged_present;
  run.flags.verify_dirty = args.check_dirty && !provider_forces_scan;
  run.flags.scan_all = args.scan || provider_forces_scan;
  run.flags.scan = args.scan;
  run.paths = paths;
  run.layers = std::move(mounted);
  run.mounts = mounts;
  run.repository = body.repository;
  run.current = current;
  run.staged = staged;
  run.statistics = new_status_statistics();
  run.probe = status_file_probe(repo, !body.may_write);
  run.may_write = body.may_write;
  // A filesystem operation is opened just when the disk will be read. check_dirty without scan
  // needs staged work to verify, so check_dirty alone, with `staged` off, starts none and
  // `run.operation` stays empty.
  const bool needs_files = run.flags.scan_all || (run.flags.staged && run.flags.verify_dirty);
  if (needs_files) {
    auto operation = co_await repo.record->provider->start_filesystem_operation();
    if (!operation) co_return std::unexpected(StatusError(std::move(operation).error()));
    run.operation = *operation;
  }
  // Keeps its own hold on the counters, which the summary reads after the examination.
  const auto statistics = run.statistics;
  auto examined = co_await settle_links_and_compute_deltas(run);
  // The operation is finished even when the examination failed, since returning first would leave
  // it open. If both fail, the examination's error is the one returned.
  if (run.operation) {
    auto finished = co_await working_copy::finish_filesystem_operation(run.operation);
    if (!finished && examined) co_return std::unexpected(StatusError(std::move(finished).error()));
  }
  if (!examined) co_return std::unexpected(std::move(examined).error());

  // 16. Summary.
  if (args.scan || args.check_dirty) {
    const auto summary = read_status_statistics(*statistics);
    status_log("Status summary: " + std::to_string(summary.added) + " added, " + std::to_string(summary.modified) +
               " modified, " + std::to_string(summary.deleted) + " deleted, " + std::to_string(summary.moved) +
               " moved, " + std::to_string(summary.copied) + " copied, " + std::to_string(summary.hash_checks) +
               " hash checks, " + std::to_string(summary.mtime_matches) + " mtime matches");
    storage::emit_engine_event(storage::EngineEvent{kStatusSummaryEvent, std::any(summary)});
  }
  // Reporting is complete at this point. A read-only status stops here, so marks set during the
  // examination stay in memory and are not stored.
  if (!body.may_write) co_return StatusResult<void>{};

  // 17. Link settling.
  bool repinned = false;
  if (!examined->empty()) {
    auto touched = std::move(*examined);
    // Runs before step 18, so that changes made to the staged state here are part of what that
    // step stores.
    auto settled = co_await settle_links(repo.access, staged, touched, 0,
                                         state::local_store_link_opener(repo.record->stores.immutable));
    if (!settled) co_return std::unexpected(std::move(settled).error());
    repinned = *settled;
  }

  // 18. The staged state.
  if ((staged_present || run.flags.scan_all) && staged->dirty()) {
    // Reached for a staged state changed in memory; an unchanged one is not written again. The
    // base is the current revision, also when the staged state began as the current one.
    record_base(*staged, current_revision);
    bool emptied = false;
    // Settling links can take away the last change. The tree is walked for that case alone, and a
    // staged merge is kept even with no marked node, because dropping it would lose the merged
    // revision.
    if (repinned && merged_revision_of(*staged) == state::Hash32{}) {
      emptied = !(co_await tree_holds_change(*staged, *repo.access));
    }
    if (emptied) {
      // When records are off, the old anchor stays and the emptied state is not stored either.
      if (!records_forbidden) {
        auto dropped = co_await repository::store_staged_anchor_call(repo);
        if (!dropped) co_return std::unexpected(StatusError(std::move(dropped).error()).context("deleting staged revision anchor"));
      }
    } else {
      // The state is stored first: its hash is what the anchor records, and a failure in between
      // leaves the earlier anchor in place rather than one naming a state that was not written.
      auto stored = co_await state::store_state(*staged, *repo.access);
      if (!stored) co_return std::unexpected(StatusError(std::move(stored).error()).context("serializing staged revision state"));
      auto anchored = co_await repository::store_staged_anchor(repo, *stored);
      if (!anchored) co_return std::unexpected(StatusError(std::move(anchored).error()).context("serializing staged revision anchor"));
    }
  }

  // 19. Layer pins.
  for (LayerStatusEntry& layer : layers) {
    // Layers the examination did not change keep their pin as it is. This is also the usual path
    // for layers whose mount was skipped.
    if (!layer.staged->dirty()) continue;
    bool non_empty = co_await tree_holds_change(*layer.staged, *layer.access);
    if (!non_empty) {
      // A second test before a pin is given up: no change marks were found, so staged files are
      // counted as well. A count that could not be completed is treated as not empty, because
      // clearing the pin on doubt would lose staged work.
      const auto staged_files = co_await state::count_staged_files(*layer.staged, *layer.access, state::ROOT_NODE);
      non_empty = staged_files.count != 0 || !staged_files.complete;
    }
    if (non_empty) {
      // The base is the layer's own current revision, not the repository's; each layer has its own
      // history.
      record_base(*layer.staged, layer.config.current);
      auto stored = co_await state::store_state(*layer.staged, *layer.access);
      if (!stored) co_return std::unexpected(StatusError(std::move(stored).error()).context("serializing layer staged revision state"));
      // The hash to compare with is the pin read at the start. An equal hash means the config
      // already names this state, so it is not rewritten.
      if (*stored != layer.config.staged && !records_forbidden) {
        auto pinned = co_await save_layer_staged_pin(repo, layer.config, *stored);
        if (!pinned) co_return std::unexpected(StatusError(std::move(pinned).error()).context("storing layer staged revision pin"));
        status_log("Stored staged state " + hex32(*stored) + " for layer at " + layer.config.target_path);
      }
    } else if (layer.config.staged != state::Hash32{} && !records_forbidden) {
      // Zeros clear the entry. An emptied layer that had no pin needs no write and does not come
      // here.
      auto cleared = co_await save_layer_staged_pin(repo, layer.config, state::Hash32{});
      if (!cleared) co_return std::unexpected(StatusError(std::move(cleared).error()).context("clearing layer staged revision pin"));
      status_log("Cleared staged pin for emptied layer at " + layer.config.target_path);
    }
  }
  co_return StatusResult<void>{};
}

namespace {

// Shared by both entry points. The call form is the sole difference between them: it goes to the
// repository call and also decides whether the body may write.
asio::awaitable<repository::CallOutcome> run_status_call(std::filesystem::path repository_path,
                                                         VosselRepositoryStatusArgs args, StatusServices services,
                                                         repository::CallForm form, std::optional<std::string> args_text) {
  // Must be made before `args` is moved into the closure below; afterwards the text would describe
  // a moved-from value. A caller's own text takes precedence.
  const std::string debug = args_text ? std::move(*args_text) : args.debug();
  const bool may_write = form == repository::CallForm::Writing;
  // Named: g++ 12 destroys capturing temporaries of a co_await expression twice.
  repository::CallBody call_body = [args = std::move(args), services = std::move(services),
                                    may_write](repository::SharedRepository repo) -> asio::awaitable<repository::CallOutcome> {
    // This coroutine reads `args`, `services` and `may_write` through the closure, not from its
    // own frame, so the closure has to live until the coroutine has finished. The closure is not
    // mutable, hence the copies into the body.
    StatusBody body;
    body.repository = repo;
    body.args = args;
    body.services = services;
    // A connector given directly wins. The factory is asked in here, and not earlier, because it
    // needs the opened repository.
    if (!body.services.connect && body.services.connector_of) body.services.connect = body.services.connector_of(*repo);
    body.may_write = may_write;
    if (args.paths) {
      // A bad path ends the call before any anchor is loaded or reset. Absent paths and an empty
      // list both leave the body's list empty and so select the whole repository.
      auto converted = convert_status_paths(repo->working_tree, *args.paths);
      if (!converted) co_return repository::outcome_of_error(converted.error());
      body.paths = std::move(*converted);
    }
    auto result = co_await compute_repository_status(std::move(body));
    co_return repository::outcome_of(result);
  };
  auto outcome = co_await repository::run_repository_call("vossel::repository::status", std::move(repository_path),
                                                          form, debug, std::move(call_body));
  co_return outcome;
}

}  // namespace

// The writing form: a reset is carried out, and changed staged states and layer pins are saved at
// the end.
asio::awaitable<repository::CallOutcome> status(std::filesystem::path repository_path, VosselRepositoryStatusArgs args,
                                                StatusServices services, std::optional<std::string> args_text) {
  auto outcome = co_await run_status_call(std::move(repository_path), std::move(args), std::move(services),
                                          repository::CallForm::Writing, std::move(args_text));
  co_return outcome;
}

// The reading form: it emits the same kinds of events, but a reset request is just logged and
// steps 17 to 19 are not reached.
asio::awaitable<repository::CallOutcome> status_read_only(std::filesystem::path repository_path,
                                                          VosselRepositoryStatusArgs args, StatusServices services,
                                                          std::optional<std::string> args_text) {
  auto outcome = co_await run_status_call(std::move(repository_path), std::move(args), std::move(services),
                                          repository::CallForm::Reading, std::move(args_text));
  co_return outcome;
}

}  // namespace vossel::status
