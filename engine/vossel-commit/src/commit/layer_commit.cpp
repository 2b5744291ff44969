// Both routes that commit layers: the loop after the repository's own
// revision and the commit of one named layer.

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch/branch_records.hpp"
#include "vossel/commit/commit_log.hpp"
#include "vossel/commit/layer_commit.hpp"
#include "vossel/commit/link_commit_working.hpp"
#include "vossel/commit/link_nodes.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/path/rebase.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/revision_parents.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/store_handles/metadata_entries.hpp"
#include "vossel/store_handles/metadata_values.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

namespace {

std::string layer_hex(const state::Hash32& id) { return error_set::to_lower_hex(id.data(), id.size()); }

struct LayerSwitches {
  bool force = false;
  bool dry_run = false;
};

LayerSwitches layer_switches() {
  LayerSwitches out;
  if (auto context = storage::try_current_execution_context()) {
    out.force = context->filter_bypass;
    out.dry_run = context->dry_run;
  }
  return out;
}

// A layer opened for its commit: its repository's stores and branch records,
// its current state and the state that holds its staged changes.
struct OpenedLayer {
  branch::RepositoryHandle handle;
  state::SharedState current;
  state::SharedState staged;
  branch::BranchId branch{};
  // The layer's folder in the working copy, which its commit reads; its
  // records are stored once the layer's revision is recorded.
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  // The file system's time before the layer's files were read: a record of
  // a time not before it is not trusted.
  std::optional<std::uint64_t> read_from;
};

// The "branch" entry of `s`'s metadata; none when it cannot be read.
asio::awaitable<std::optional<branch::BranchId>> metadata_branch(const state::StoreAccess& access,
                                                                const state::State& s) {
  const state::Hash32 digest = state::read_state_header_digest(s);
  if (state::is_zero_hash(digest)) co_return std::nullopt;
  auto blob = co_await state::read_metadata_blob(access, digest);
  if (!blob) co_return std::nullopt;
  auto id = store_handles::read_metadata_id16(*blob, "branch");
  if (!id) co_return std::nullopt;
  co_return *id;
}

asio::awaitable<CommitOutcome<OpenedLayer>> open_layer(const repository::Repository& repository,
                                                       const config::Layer& layer) {
  OpenedLayer out;
  out.handle = branch_handle_of(repository);
  out.handle.id = layer.repository;
  out.handle.access = state::local_store_access(repository.record->stores.immutable, layer.repository);
  const state::StoreAccess& access = *out.handle.access;
  auto current = co_await state::open_state_header(access, layer.current);
  if (!current) co_return std::unexpected(CommitError(std::move(current).error()).context("Failed to deserialize layer state"));
  const state::Hash32 staged_id = state::is_zero_hash(layer.staged) ? layer.current : layer.staged;
  auto staged = co_await state::open_state_header(access, staged_id);
  if (!staged) co_return std::unexpected(CommitError(std::move(staged).error()).context("Failed to deserialize layer state"));
  out.current = std::move(*current);
  out.staged = std::move(*staged);
  // A staged state keeps no metadata once it is based on its revision.
  auto branch = co_await metadata_branch(access, *out.staged);
  if (!branch) branch = co_await metadata_branch(access, *out.current);
  out.branch = branch.value_or(branch::BranchId{});
  co_return out;
}

// The target path, normalised: it must name a folder below the working
// copy's root. Only this form is joined to the root: as written in the file,
// a leading '/' would name a folder outside the working copy.
CommitOutcome<std::string> check_layer_target(const config::Layer& layer) {
  auto parsed = path::parse_repo_relative_path(layer.target_path);
  if (!parsed) return std::unexpected(CommitError(std::move(parsed).error()).context(kInvalidLayerTargetPath));
  std::string target(path::path_ref_as_str(*parsed));
  if (target.empty()) return std::unexpected(CommitError::internal(kInvalidSubpath));
  return target;
}

// The folder of the layer's staged state that the working copy shows at the
// target path: the node at the source path (the root without one). The
// commit's walk starts there, so the staged folders above it get their
// delta entries in `above`. A staged node beside the way down has no place
// in the working copy and refuses the commit.
asio::awaitable<CommitOutcome<state::NodeId>> locate_layer_source(const config::Layer& layer, state::State& staged,
                                                                 const state::StoreAccess& access,
                                                                 DeltaBuffer& above) {
  auto source = path::parse_repo_relative_path(layer.source_path);
  if (!source) co_return std::unexpected(CommitError(std::move(source).error()).context(kInvalidLayerSourcePath));
  const std::string_view text = path::path_ref_as_str(*source);
  if (text.empty()) co_return state::ROOT_NODE;
  const state::LinkOpener no_links;  // the source folder lies in the layer's own tree
  auto found = co_await state::find_node_by_path(staged, access, text, no_links);
  if (!found) co_return std::unexpected(CommitError(std::move(found).error()).context(kLayerSourceNotFound));
  if (state::is_no_node(found->node) || found->node == state::ROOT_NODE)
    co_return std::unexpected(CommitError::make(error_set::NodeNotFound{}).context(kLayerSourceNotFound));

  // The way from the root down to the source folder, by the parent links.
  // Links are not crossed, so the source folder lies one level down per
  // component; a longer chain is damaged.
  const std::size_t depth_of_source = static_cast<std::size_t>(std::ranges::count(text, '/')) + 1;
  std::vector<state::NodeId> way{found->node};
  while (way.back() != state::ROOT_NODE) {
    if (way.size() > depth_of_source)
      co_return std::unexpected(CommitError::internal("The parent chain of the layer source does not reach the root"));
    auto node = co_await state::read_state_node(staged, access, way.back());
    if (!node) co_return std::unexpected(CommitError(std::move(node).error()).context(kFailedDeserializingBlock));
    way.push_back(node->parent);
  }
  std::reverse(way.begin(), way.end());

  state::PathValue folder = path::empty_vossel_path_value();
  for (std::size_t depth = 0; depth + 1 < way.size(); ++depth) {
    const state::NodeId id = way[depth];
    auto node = co_await state::read_state_node(staged, access, id);
    if (!node) co_return std::unexpected(CommitError(std::move(node).error()).context(kFailedDeserializingBlock));
    if ((node->flags & state::node_flags::Staged) != 0) append_delta_entry(above, id, node->flags);
    auto children = co_await state::open_named_child_walk(staged, access, id);
    if (!children) co_return std::unexpected(CommitError(std::move(children).error()).context(kFailedDeserializingBlock));
    state::PathValue next_folder = folder;
    for (;;) {
      auto child = co_await state::next_child_with_name(*children);
      if (!child) co_return std::unexpected(CommitError(std::move(child).error()).context(kFailedDeserializingBlock));
      if (!*child) break;
      const state::PathValue path = path::new_shared_path_pair(path::vossel_path_join_child(folder, (*child)->name));
      if ((*child)->id == way[depth + 1]) {
        next_folder = path;
        continue;
      }
      if (((*child)->node.flags & state::node_flags::Staged) == 0) continue;
      auto placed = layer_working_path(layer, path);
      if (!placed) co_return std::unexpected(std::move(placed).error());
      co_return std::unexpected(CommitError::internal("Staged layer path " + std::string(path::path_ref_as_str(path)) +
                                                      " has no place in the working copy"));
    }
    folder = std::move(next_folder);
  }
  co_return found->node;
}

// Creates the layer's revision from its staged state.
asio::awaitable<CommitOutcome<CreatedRevision>> create_layer_revision(repository::SharedRepository repository,
                                                                      const config::Layer& layer,
                                                                      OpenedLayer& opened,
                                                                      std::vector<std::uint8_t> metadata,
                                                                      std::optional<CommitPacing> pacing,
                                                                      const CommitSteps& steps) {
  auto target = check_layer_target(layer);
  if (!target) co_return std::unexpected(std::move(target).error());
  state::State& staged = *opened.staged;
  // Staging stores a layer's state as it opened it, on the revision's parent.
  if (!state::is_zero_hash(layer.current) && staged.header().base_state != layer.current &&
      !state::read_state_other_parent(staged))
    state::move_state_onto_revision(staged, layer.current);
  const std::shared_ptr<const state::StoreAccess> access = opened.handle.access;
  const auto above = std::make_shared<DeltaBuffer>();
  auto source = co_await locate_layer_source(layer, staged, *access, *above);
  if (!source) co_return std::unexpected(std::move(source).error());
  const std::filesystem::path folder = repository->working_tree / *target;
  auto filter = nested_repository_filter(folder);
  if (!filter) co_return std::unexpected(std::move(filter).error());
  opened.operation = working_copy::FilesystemOperation::native(folder.string(), layer_switches().dry_run);

  RevisionInput input;
  input.repository = repository;
  input.access = access;
  input.current = opened.current;
  input.current_id = layer.current;
  input.staged = opened.staged;
  input.metadata = std::move(metadata);
  input.link_messages = std::make_shared<const CommitMessageTable>();
  input.reference = state::read_state_reference_hash(staged);
  input.branch = opened.branch;
  input.root = *source;
  input.pacing = pacing;
  input.operation = opened.operation;
  input.filter = std::move(*filter);
  input.records = nested_records_placement(*repository, *target);
  // The folders above the source folder join the delta block the walk wrote.
  const CommitTreePipeline pipeline = [&steps, above, access](const CommitTreeInput& tree) -> asio::awaitable<CommitOutcome<void>> {
    if (auto done = co_await steps.pipeline(tree); !done) co_return done;
    if (above->entry_count() == 0) co_return CommitOutcome<void>{};
    co_return co_await merge_link_delta_entries(*access, *tree.staged, *above);
  };
  opened.read_from = co_await clock_before_reading(*repository);
  co_return co_await create_commit_revision(input, pipeline);
}

// Records the layer's new revision: branch latest, then the configuration.
asio::awaitable<CommitOutcome<void>> record_layer_revision(const repository::Repository& repository,
                                                           const config::Layer& layer, const OpenedLayer& opened,
                                                           const CreatedRevision& created) {
  if (!layer_switches().dry_run) {
    auto head = co_await branch::load_branch_record(opened.handle, branch::kBranchHeadRecord, opened.branch);
    const state::Hash32 expected = head ? *head : state::Hash32{};
    auto latest = co_await branch::store_branch_latest(opened.handle, opened.branch, expected, created.id);
    if (!latest) co_return std::unexpected(CommitError(std::move(latest).error()).context("Failed to store layer branch latest"));
    auto saved = co_await save_layer_config(repository, layer.repository, layer.target_path, created.id, state::Hash32{});
    if (!saved) co_return std::unexpected(std::move(saved).error().context("Failed to store layer configuration"));
  }
  if (opened.operation) co_await store_nested_records(repository, *opened.operation, opened.read_from);
  emit_revision_committed(layer.repository, opened.branch, created);
  co_return CommitOutcome<void>{};
}

}  // namespace

CommitOutcome<state::PathValue> layer_working_path(const config::Layer& layer, const state::PathValue& layer_path) {
  auto target = path::parse_repo_relative_path(layer.target_path);
  if (!target) return std::unexpected(CommitError(std::move(target).error()).context(kInvalidLayerTargetPath));
  auto source = path::parse_repo_relative_path(layer.source_path);
  if (!source) return std::unexpected(CommitError(std::move(source).error()).context(kInvalidLayerSourcePath));
  auto rebased = path::rebase_path_below_prefix(*source, *target, layer_path);
  if (!rebased) {
    std::string message = kOutsideLayerSource;
    // Filled from the end: a path may itself hold "{}".
    message.replace(message.rfind("{}"), 2, layer.source_path);
    message.replace(message.find("{}"), 2, path::path_ref_as_str(layer_path));
    return std::unexpected(CommitError::internal(message));
  }
  return rebased->second;
}

asio::awaitable<CommitOutcome<void>> commit_staged_layers(repository::SharedRepository repository,
                                                          const std::vector<config::Layer>& layers,
                                                          const std::vector<std::uint8_t>& metadata,
                                                          std::shared_ptr<const CommitMessageTable> layer_messages,
                                                          std::optional<CommitPacing> pacing,
                                                          const CommitSteps& steps) {
  const LayerSwitches call = layer_switches();
  for (const config::Layer& layer : layers) {
    if (!layer_has_staged_changes(layer, call.force)) continue;
    auto opened = co_await open_layer(*repository, layer);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    VOSSEL_LOG(base::kLogInfo, kCommitLogTarget,
               "Committing layer revision, current revision " + layer_hex(layer.current) + ", staged revision " +
                   layer_hex(layer.staged));

    std::vector<std::uint8_t> layer_metadata = metadata;
    // The block names the repository's branch; the layer's revision records
    // its own, which its next commit reads back.
    if (opened->branch != branch::BranchId{}) {
      auto replaced = store_handles::replace_metadata_entry(layer_metadata, "branch", opened->branch,
                                                            store_handles::MetadataValueType::Id);
      if (!replaced)
        co_return std::unexpected(CommitError(std::move(replaced).error()).context("Failed to set layer commit message"));
      layer_metadata = std::move(*replaced);
    }
    if (layer_messages) {
      if (auto it = layer_messages->find(layer.target_path); it != layer_messages->end()) {
        // Replaced, not appended: readers take a key's first entry.
        const std::string& text = it->second;
        auto replaced = store_handles::replace_metadata_entry(
            layer_metadata, "message", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
            store_handles::MetadataValueType::Text);
        if (!replaced)
          co_return std::unexpected(CommitError(std::move(replaced).error()).context("Failed to set layer commit message"));
        layer_metadata = std::move(*replaced);
      }
    }

    auto created = co_await create_layer_revision(repository, layer, *opened, std::move(layer_metadata), pacing, steps);
    if (!created && created.error().is<error_set::NothingStaged>()) {
      std::string line = kLayerNothingToCommit;
      line.replace(line.find("{}"), 2, layer.target_path);
      VOSSEL_LOG(base::kLogError, kCommitLogTarget, line);
      if (!call.dry_run) {
        auto cleared = co_await save_layer_config(*repository, layer.repository, layer.target_path, layer.current,
                                                  state::Hash32{});
        if (!cleared) co_return std::unexpected(std::move(cleared).error().context("Failed to clear layer staged state"));
      }
      continue;
    }
    if (!created) co_return std::unexpected(std::move(created).error());
    auto recorded = co_await record_layer_revision(*repository, layer, *opened, *created);
    if (!recorded) co_return std::unexpected(std::move(recorded).error());
  }
  co_return CommitOutcome<void>{};
}

asio::awaitable<CommitOutcome<state::Hash32>> commit_layer(repository::SharedRepository repository,
                                                           const CommitRequest& request, const std::string& message,
                                                           std::optional<CommitPacing> pacing,
                                                           const CommitSteps& steps) {
  const LayerSwitches call = layer_switches();
  const std::string& path = request.layer.value_or(std::string());
  auto loaded = co_await config::load_engine_layer_config(repository->engine_folder);
  if (!loaded) co_return std::unexpected(CommitError(std::move(loaded).error()).context("Failed to load layer configuration"));
  const config::Layer* found = nullptr;
  for (const auto& layer : loaded->layers)
    if (layer.target_path == path) {
      found = &layer;  // the first, as the configuration save takes
      break;
    }
  if (!found) co_return std::unexpected(CommitError::make(error_set::NotALayer{path}));
  const config::Layer layer = *found;

  auto opened = co_await open_layer(*repository, layer);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  if (!layer_has_staged_changes(layer, call.force)) co_return std::unexpected(CommitError::make(error_set::NothingStaged{}));

  auto anchor = co_await repository::load_current_anchor_state(*repository);
  if (!anchor) co_return std::unexpected(CommitError(std::move(anchor).error()).context("Failed to deserialize current revision anchor"));

  // Another instance may have committed the layer since it was staged here.
  auto head = co_await branch::load_branch_record(opened->handle, branch::kBranchHeadRecord, opened->branch);
  const state::Hash32 layer_head = head ? *head : state::Hash32{};
  if (!call.force && !state::is_zero_hash(layer_head) && layer_head != layer.current)
    co_return std::unexpected(CommitError::make(error_set::BranchAdvanced{}));

  CommitRequest chosen = request;
  chosen.message = message;
  auto metadata = co_await build_commit_metadata(opened->handle, opened->branch, *opened->staged, chosen);
  if (!metadata) co_return std::unexpected(std::move(metadata).error());

  auto created = co_await create_layer_revision(repository, layer, *opened, std::move(*metadata), pacing, steps);
  if (!created) co_return std::unexpected(std::move(created).error());
  auto recorded = co_await record_layer_revision(*repository, layer, *opened, *created);
  if (!recorded) co_return std::unexpected(std::move(recorded).error());
  co_return created->id;
}

}  // namespace vossel::commit
