#include "vossel/commit/commit_operation.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_records.hpp"
#include "vossel/commit/commit_log.hpp"
#include "vossel/commit/layer_commit.hpp"
#include "vossel/commit/link_commit.hpp"
#include "vossel/commit/metadata.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/diff/filter_adapter.hpp"
#include "vossel/error_set/debug_form.hpp"
#include "vossel/link/link_lookup.hpp"
#include "vossel/merge/merge_services.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/file_probe.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/revision_parents.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/storage/store_statistics_scope.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

namespace {

std::string commit_hex(std::span<const std::uint8_t> bytes) {
  return error_set::to_lower_hex(bytes.data(), bytes.size());
}

struct CallSwitches {
  bool force = false;
  bool dry_run = false;
  std::uint32_t event_level = 0;
  std::uint32_t event_interval_ms = 0;
};

CallSwitches call_switches() {
  CallSwitches out;
  if (auto context = storage::try_current_execution_context()) {
    out.force = context->filter_bypass;
    out.dry_run = context->dry_run;
    out.event_level = context->event_level;
    out.event_interval_ms = context->event_interval_ms;
  }
  return out;
}

std::string layer_status_text(const config::Layer& layer) {
  // Quoted and escaped: a path holding a line break would split the log line.
  return "Layer { target_path: " + error_set::quote_debug_text(layer.target_path) +
         ", source_path: " + error_set::quote_debug_text(layer.source_path) +
         ", repository: " + commit_hex(layer.repository) + ", current: " + commit_hex(layer.current) +
         ", staged: " + commit_hex(layer.staged) + " }";
}

CommitError refusal(std::string_view action) {
  return CommitError::make(error_set::InvalidArguments{whole_revision_refusal(action)});
}

CommitError not_available(std::string_view what) {
  return CommitError::make(error_set::NotSupported{std::string(what) + " is not available in this engine yet"});
}

// Every link-message path must name a link of the current revision; paths
// are looked up through the links they cross, so a nested link can be named.
asio::awaitable<CommitOutcome<void>> validate_link_message_paths(const repository::Repository& repository,
                                                                 const CommitMessageTable& messages) {
  auto anchor = co_await repository::load_current_anchor_state(repository);
  if (!anchor) co_return std::unexpected(CommitError(std::move(anchor).error()).context("Failed to deserialize current and staged state"));
  std::vector<std::string> paths;
  paths.reserve(messages.size());
  for (const auto& [path, message] : messages) paths.push_back(path);
  const state::LinkOpener open_link = state::local_store_link_opener(repository.record->stores.immutable);
  auto resolved = co_await link::resolve_link_message_paths(open_link, anchor->current, repository.access, paths);
  if (!resolved) co_return std::unexpected(CommitError(std::move(resolved).error()).context("validating link message paths"));
  co_return CommitOutcome<void>{};
}

asio::awaitable<void> remark_or_log(const CommitSteps& steps, const DirtyRemark& remark, std::string_view what) {
  // No co_await inside a conditional expression: g++ 12 miscompiles it.
  CommitOutcome<void> marked = std::unexpected(not_available("Marking dirty changes on a new staged state"));
  if (steps.remark_dirty) marked = co_await steps.remark_dirty(remark);
  if (!marked)
    VOSSEL_LOG(base::kLogError, kCommitLogTarget,
               "Committed revision " + commit_hex(remark.revision) + ", but marking " + std::string(what) +
                   " failed, so they stay unmarked until `vossel status --scan` finds them: " +
                   marked.error().display());
}

// The merge carry: cleared when there is one, and applied when it belongs
// to the revision the commit leaves the branch at (`revision`, with
// `header`; the current one when only layers were committed).
asio::awaitable<void> carry_merge_dirty_tracking(const repository::Repository& repository,
                                                 std::shared_ptr<working_copy::FilesystemOperation> operation,
                                                 const state::Hash32& revision, const state::StateHeader& header,
                                                 const CommitSteps& steps) {
  // Never fails: an unreadable carry is no carry.
  auto carry = co_await merge::load_merge_carry(repository);
  if (!carry) co_return;
  if (auto cleared = co_await merge::clear_merge_carry(repository); !cleared)
    VOSSEL_LOG(base::kLogError, kCommitLogTarget,
               "Committed revision " + commit_hex(revision) + ", but " + cleared.error().display());
  const merge::MergeCarry& c = *carry;
  const state::Hash32& parent = header.base_state;
  const state::Hash32& other = header.second_state;
  if (c.first_parent != parent || c.second_parent != other) {
    VOSSEL_LOG(base::kLogInfo, "vossel_revision::merge_carry",
               "Merge dirty-tracking carry parents " + commit_hex(c.first_parent) + " / " +
                   commit_hex(c.second_parent) + " do not match commit parents " + commit_hex(parent) + " / " +
                   commit_hex(other) + " — discarding");
    co_return;
  }
  DirtyRemark remark;
  remark.repository = &repository;
  remark.operation = operation;
  remark.revision = revision;
  remark.carried_paths = c.dirty_paths;
  co_await remark_or_log(steps, remark, "the merge's dirty changes");
}

}  // namespace

asio::awaitable<CommitOutcome<std::vector<std::uint8_t>>> build_commit_metadata(
    const repository::Repository& repository, const branch::BranchId& branch, const state::State& staged,
    const CommitRequest& request) {
  co_return co_await build_commit_metadata(branch_handle_of(repository), branch, staged, request);
}

asio::awaitable<CommitOutcome<std::vector<std::uint8_t>>> build_commit_metadata(
    const branch::RepositoryHandle& handle, const branch::BranchId& branch, const state::State& staged,
    const CommitRequest& request) {
  std::vector<std::uint8_t> block;
  const state::Hash32 digest = state::read_state_header_digest(staged);
  if (!state::is_zero_hash(digest)) {
    // Checked whole: entries appended after a damaged one would be stored
    // in a blob that no reader accepts.
    auto read = co_await state::read_metadata_blob(*handle.access, digest);
    if (!read) co_return std::unexpected(CommitError(std::move(read).error()).context("Failed to deserialize metadata"));
    block = std::move(*read);
  } else {
    block.reserve(64 * 1024);
  }
  CommitMetadataRequest entries;
  entries.branch = branch;
  entries.message = request.message;
  entries.identity = request.identity;
  if (!request.metadata_keys.empty() || !request.metadata_values.empty() || !request.metadata_formats.empty()) {
    entries.extra_keys = request.metadata_keys;
    entries.extra_values = request.metadata_values;
    entries.extra_formats = request.metadata_formats;
  }
  auto added = co_await add_commit_metadata_entries(handle, block, entries);
  if (!added) co_return std::unexpected(std::move(added).error());
  co_return block;
}

asio::awaitable<CommitOutcome<state::Hash32>> commit_staged_revision(
    repository::SharedRepository shared, const CommitRequest& request, std::optional<CommitPacing> pacing,
    std::shared_ptr<working_copy::FilesystemOperation> operation, const CommitSteps& steps) {
  const repository::Repository& repository = *shared;
  const state::StoreAccess& access = *repository.access;
  const CallSwitches call = call_switches();

  // 1-2. Layers; an unreadable configuration counts as none.
  std::vector<config::Layer> layers;
  if (auto loaded = co_await config::load_engine_layer_config(repository.engine_folder))
    layers = std::move(loaded->layers);
  bool layers_staged = false;
  for (const auto& layer : layers) {
    VOSSEL_LOG(base::kLogInfo, kCommitLogTarget, "Layer status: " + layer_status_text(layer));
    layers_staged = layers_staged || layer_has_staged_changes(layer, call.force);
  }
  // Told about every layer first, so a refusal leaves the whole picture.
  if (repository.provider().holds_whole_revisions()) {
    for (const auto& layer : layers)
      if (!state::is_zero_hash(layer.staged) && (call.force || layer.staged != layer.current))
        co_return std::unexpected(refusal(kCommitLayer));
  }
  if (layers_staged && !steps.commit_layers) co_return std::unexpected(not_available("Committing layers"));

  // 3-4. Anchors. Only the ids are read here: the refusals come before any
  // state is opened, and an unreadable state is named by its revision then.
  auto anchor = co_await repository::load_current_anchor_id(repository);
  if (!anchor) co_return std::unexpected(CommitError(std::move(anchor).error()).context("Failed to deserialize current revision anchor"));
  auto anchor_branch = co_await repository::load_instance_anchor_branch(repository, repository.ids.instance);
  if (!anchor_branch)
    co_return std::unexpected(CommitError(std::move(anchor_branch).error()).context("Failed to deserialize current revision anchor"));
  const state::Hash32 current_id = anchor->anchor;
  const branch::BranchId branch_id = anchor_branch->value_or(branch::BranchId{});

  auto staged_anchor = co_await repository::load_staged_anchor(repository);
  const bool nothing_staged = !staged_anchor || !*staged_anchor || **staged_anchor == current_id;
  if (nothing_staged && !call.force && !layers_staged)
    co_return std::unexpected(CommitError::make(error_set::NothingStaged{}));
  const state::Hash32 staged_id = staged_anchor && *staged_anchor ? **staged_anchor : current_id;
  VOSSEL_LOG(base::kLogInfo, kCommitLogTarget, "Commit staged revision: " + commit_hex(staged_id));

  // 5. Another instance may have moved the branch since this copy synced.
  const branch::RepositoryHandle handle = branch_handle_of(repository);
  state::Hash32 head{};
  if (auto loaded = co_await branch::load_branch_record(handle, branch::kBranchHeadRecord, branch_id)) head = *loaded;
  if (!call.force && !state::is_zero_hash(head) && head != current_id) {
    // Who moved the branch is not known here (another instance, or this one
    // synchronised back to an older revision); the kind's text stays fixed and
    // where both stand goes into a frame.
    auto advanced = CommitError::make(error_set::BranchAdvanced{});
    auto at_head = co_await state::open_state_header(access, head);
    auto at_current = co_await state::open_state_header(access, current_id);
    if (at_head && at_current) {
      advanced = std::move(advanced).context(
          "working copy at revision " + std::to_string((*at_current)->header().revision_number) +
          ", branch latest revision " + std::to_string((*at_head)->header().revision_number));
    }
    co_return std::unexpected(std::move(advanced));
  }

  // 6. The staged state is its own object: the commit changes it in place.
  auto staged = co_await state::open_state_header(access, staged_id);
  if (!staged)
    co_return std::unexpected(CommitError(std::move(staged).error()).context("Failed to deserialize revision state " + commit_hex(staged_id)));
  auto current = co_await state::open_state_header(access, current_id);
  if (!current)
    co_return std::unexpected(CommitError(std::move(current).error()).context("Failed to deserialize revision state " + commit_hex(current_id)));

  // 7-8.
  auto metadata = co_await build_commit_metadata(repository, branch_id, **staged, request);
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  // The layers' revisions start from the same block.
  std::vector<std::uint8_t> layer_metadata;
  if (layers_staged) layer_metadata = *metadata;
  auto link_messages = std::make_shared<const CommitMessageTable>(request.link_messages);
  auto layer_messages = std::make_shared<const CommitMessageTable>(request.layer_messages);

  // 9-10. What is marked but not staged survives the commit as marks.
  const state::Hash32 reference = state::read_state_reference_hash(**staged);
  state::CommitDirtySet dirty;
  {
    state::PathPair path = path::new_vossel_path_buf(256);
    // Ignored paths stay unmarked, and what changed inside links is kept too.
    state::DirtyWalkContext walk;
    walk.filter = diff::make_state_filter(repository.filter);
    walk.open_link = state::local_store_link_opener(repository.record->stores.immutable);
    state::DirtyWalkOptions options{.skip_staged = true, .filter_bypass = call.force};
    auto collected = co_await state::collect_commit_dirty_nodes(**staged, access, walk, path, dirty, state::ROOT_NODE, options);
    if (!collected)
      co_return std::unexpected(CommitError(std::move(collected).error()).context("Failed collecting dirty paths from staged state"));
  }
  VOSSEL_LOG(base::kLogInfo, kCommitLogTarget,
             "Collected " + std::to_string(dirty.paths.size()) + " dirty paths and " +
                 std::to_string(dirty.nodes.size()) + " dirty marks");
  auto moves = co_await separate_unstaged_changes(**staged, access, reference);
  if (!moves) co_return std::unexpected(std::move(moves).error());

  // 11-14.
  state::Hash32 new_id = current_id;
  std::optional<CreatedRevision> created;
  std::optional<std::uint64_t> read_from;
  if (staged_id != current_id) {
    VOSSEL_LOG(base::kLogInfo, kCommitLogTarget,
               "Committing revision, current revision " + commit_hex(current_id) + ", staged revision " +
                   commit_hex(staged_id));
    // Staged link nodes commit their linked repositories during the walk;
    // their delta entries join the block the pipeline stored.
    auto link_delta = std::make_shared<DeltaBuffer>();
    RevisionInput input;
    input.repository = shared;
    input.current = *current;
    input.current_id = current_id;
    input.staged = *staged;
    input.link_nodes = top_link_node_committer(shared, *staged, *metadata, link_messages, link_delta, operation);
    input.metadata = std::move(*metadata);
    input.link_messages = link_messages;
    input.reference = reference;
    input.branch = branch_id;
    input.pacing = pacing;
    input.operation = operation;
    const CommitTreePipeline pipeline = [&steps, link_delta](const CommitTreeInput& tree) -> asio::awaitable<CommitOutcome<void>> {
      if (auto done = co_await steps.pipeline(tree); !done) co_return done;
      co_return co_await merge_link_delta_entries(*tree.stores(), *tree.staged, *link_delta);
    };
    // The clock before the files are read: a file saved again within the
    // tick of the time read for it keeps that time, so only a time before
    // this one vouches for the bytes the revision holds.
    if (!call.dry_run && operation)
      read_from = co_await state::probe_file_system_time(repository::modified_time_repository_of(repository));
    auto made = co_await create_commit_revision(input, pipeline);
    if (!made) {
      if (!(layers_staged && made.error().is<error_set::NothingStaged>())) co_return std::unexpected(std::move(made).error());
    } else {
      created = std::move(*made);
      new_id = created->id;
      BranchLatestInput latest{shared, *current, current_id, &*created, head, branch_id};
      auto stored = co_await store_commit_as_branch_latest(latest);
      if (!stored) co_return std::unexpected(std::move(stored).error());
    }
  }

  // 14. The times of the files read for it let the next scan trust them.
  if (!call.dry_run && created && operation)
    co_await repository::store_operation_modified_times(*operation, repository::modified_time_repository_of(repository),
                                                        read_from);

  // 15-16. After this point the revision stands whatever happens.
  if (!call.dry_run && created) {
    if (!dirty.paths.empty() || !dirty.nodes.empty() || !moves->empty()) {
      DirtyRemark remark;
      remark.repository = &repository;
      remark.operation = operation;
      remark.revision = new_id;
      remark.paths = std::move(dirty.paths);
      remark.marks = std::move(dirty.nodes);
      remark.moves = std::move(*moves);
      co_await remark_or_log(steps, remark, "its dirty changes again");
    }
  }
  // A commit of layers alone still ends a finished merge's carry.
  if (!call.dry_run) {
    const state::StateHeader header = created ? created->header : (*current)->header();
    co_await carry_merge_dirty_tracking(repository, operation, new_id, header, steps);
  }

  // 17.
  if (layers_staged) {
    auto committed = co_await steps.commit_layers(shared, layers, layer_metadata, layer_messages, pacing, steps);
    if (!committed) co_return std::unexpected(std::move(committed).error());
  }
  co_return new_id;
}

asio::awaitable<CommitOutcome<state::Hash32>> commit_links_and_messages(
    repository::SharedRepository repository, const CommitRequest& request,
    std::shared_ptr<working_copy::FilesystemOperation> operation, const CommitSteps& steps) {
  // The commit reports its statistics itself, and only when progress was
  // asked for; its bracket's scope would send the same span a second time.
  if (operation && operation->statistics) operation->statistics->discard();
  if (repository->provider().holds_whole_revisions()) {
    if (request.link) co_return std::unexpected(refusal(kCommitLinkAlone));
    if (request.layer) co_return std::unexpected(refusal(kCommitLayer));
  }
  const CallSwitches call = call_switches();
  const std::optional<CommitPacing> pacing = commit_pacing_for(call.event_level, call.event_interval_ms);

  if (!request.link_messages.empty()) {
    auto valid = co_await validate_link_message_paths(*repository, request.link_messages);
    if (!valid) co_return std::unexpected(std::move(valid).error());
  }

  CommitOutcome<state::Hash32> result = std::unexpected(not_available("This commit route"));
  if (request.link) {
    if (steps.commit_through_links)
      result = co_await steps.commit_through_links(repository, request, pacing, steps);
    else
      result = std::unexpected(not_available("Committing through a link"));
  } else if (request.layer) {
    auto it = request.layer_messages.find(*request.layer);
    const std::string& message = it != request.layer_messages.end() ? it->second : request.message;
    if (steps.commit_layer)
      result = co_await steps.commit_layer(repository, request, message, pacing, steps);
    else
      result = std::unexpected(not_available("Committing a layer"));
  } else {
    result = co_await commit_staged_revision(std::move(repository), request, pacing, std::move(operation), steps);
  }
  // Reported whatever the outcome: a failed commit may have written content.
  emit_call_statistics_event(pacing);
  co_return result;
}

void emit_call_statistics_event(const std::optional<CommitPacing>& pacing) {
  if (!pacing) return;
  storage::report_store_statistics_delta(pacing->baseline);
}

asio::awaitable<CommitOutcome<state::Hash32>> run_commit_in_filesystem_operation(
    repository::SharedRepository repository, const CommitRequest& request, const CommitSteps& steps) {
  auto provider = repository->record->provider;
  co_return co_await working_copy::run_filesystem_operation(
      provider,
      [&](std::shared_ptr<working_copy::FilesystemOperation> operation) -> asio::awaitable<CommitOutcome<state::Hash32>> {
        co_return co_await commit_links_and_messages(repository, request, std::move(operation), steps);
      });
}

asio::awaitable<CommitOutcome<state::Hash32>> auto_commit_merge(repository::SharedRepository repository,
                                                               std::string message,
                                                               CommitMessageTable link_messages,
                                                               std::string identity, const CommitSteps& steps) {
  CommitRequest request;
  request.message = std::move(message);
  request.link_messages = std::move(link_messages);
  request.identity = std::move(identity);
  co_return co_await run_commit_in_filesystem_operation(std::move(repository), request, steps);
}

}  // namespace vossel::commit
