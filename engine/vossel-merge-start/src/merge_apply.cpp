// Applying a merge to one repository: the staged state is built from the
// target state, the changes are held against the working copy, realized and
// staged as merged, the conflicts written with their side files, and the
// merge's parents, kind and metadata recorded before the state is stored.

#include <algorithm>
#include <any>
#include <optional>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/link/link_folder_sync.hpp"
#include "vossel/link/link_records.hpp"
#include "vossel/merge_start/link_folder_move.hpp"
#include "vossel/merge_start/link_pin_comparison.hpp"
#include "vossel/realize/realize_link.hpp"
#include "vossel/merge_start/graft.hpp"
#include "vossel/merge_start/merge_apply.hpp"
#include "vossel/path/path_text.hpp"
#include "vossel/merge_start/merge_metadata.hpp"
#include "vossel/merge_start/merge_verify.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/realize/merged_paths.hpp"
#include "vossel/realize/realize_changes.hpp"
#include "vossel/realize/verify_changes.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/file_probe.hpp"
#include "vossel/stage/staging_run.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/state_data/file_change_probe.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/store_handles/metadata_entries.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/write/stored_fragment.hpp"

namespace vossel::merge_start {

namespace {

std::string apply_hex(std::span<const std::uint8_t> bytes) { return error_set::to_lower_hex(bytes.data(), bytes.size()); }

bool call_is_dry_run() {
  const auto context = storage::try_current_execution_context();
  return context && context->dry_run;
}

MergeProgressCounters progress_counters(const state::RealizeProgress& p) {
  // In the order of event 180's record: readers sum the first and third as
  // work done and the second and fourth as work to do.
  const storage::RealizeProgressEvent snapshot = p.snapshot();
  MergeProgressCounters out;
  out.counters = {snapshot.files_realized,  snapshot.files_total,     snapshot.deletions_realized,
                  snapshot.deletions_total, snapshot.merges_resolved, snapshot.merges_conflicted,
                  snapshot.bytes_realized,  snapshot.bytes_total};
  out.flag = snapshot.producer_finished ? 1 : 0;
  return out;
}

asio::awaitable<MergeResult<state::SharedState>> open_merge_state(const state::StoreAccess& access, const Hash32& id,
                                                                  const char* context) {
  auto opened = co_await state::open_state_header(access, id);
  if (!opened) co_return std::unexpected(MergeError(std::move(opened).error()).context(context));
  co_return std::move(*opened);
}

// The entries of the merge's kind, on top of what was inherited.
asio::awaitable<MergeResult<void>> write_merge_metadata(const state::StoreAccess& access, state::State& staged,
                                                        const MergeApplication& application, const Hash32& second) {
  std::vector<std::uint8_t> block;
  const Hash32 inherited = state::read_state_header_digest(staged);
  if (!state::is_zero_hash(inherited)) {
    auto read = co_await state::read_metadata_blob(access, inherited);
    if (!read) co_return std::unexpected(MergeError(std::move(read).error()).context("deserializing metadata"));
    block = std::move(*read);
  }
  const auto& set = application.set;
  auto add = [&block](std::string_view key, std::span<const std::uint8_t> value, store_handles::MetadataValueType type,
                      const char* context) -> MergeResult<void> {
    auto added = store_handles::append_metadata_entry(block, key, value, type);
    if (!added) return std::unexpected(MergeError(std::move(added).error()).context(context));
    return {};
  };
  switch (application.kind) {
    case MergeKind::Merge: {
      auto branch = add("branch", set.target_branch, store_handles::MetadataValueType::Id, "setting metadata branch");
      if (!branch) co_return branch;
      auto by = co_await set_merged_by_metadata(block);
      if (!by) co_return by;
      break;
    }
    case MergeKind::CherryPick: {
      auto from = add("cherry-picked-from", second, store_handles::MetadataValueType::Hash,
                      "setting cherry-picked-from metadata");
      if (!from) co_return from;
      break;
    }
    default: {
      auto from = add("reverted-from", set.base, store_handles::MetadataValueType::Hash, "setting reverted-from metadata");
      if (!from) co_return from;
      break;
    }
  }
  auto digest = co_await state::poll_write_metadata(access, block);
  if (!digest) co_return std::unexpected(MergeError(std::move(digest).error()).context("serializing metadata"));
  staged.update_header([&](state::StateHeader& h) { h.revision_metadata = *digest; });
  staged.mark_dirty();
  co_return MergeResult<void>{};
}

// The pin comparison names a pin conflict with both pins; a link conflict
// it does not see (one side removed the link) gets the general text.
asio::awaitable<MergeResult<void>> refuse_link_conflict(const std::shared_ptr<const state::StoreAccess>& access,
                                                        const change::ConflictPair& pair,
                                                        const state::SharedState& base, const state::SharedState& source,
                                                        const state::SharedState& target) {
  LinkPinEndpoints endpoints;
  endpoints.access = access;
  endpoints.merged = target;
  endpoints.base = base;
  endpoints.source = source;
  auto compared = co_await compare_link_pins(endpoints);
  if (!compared) co_return std::unexpected(std::move(compared).error().context("comparing link pins with the merged branch"));
  const std::string path(naming_path(pair.target));
  co_return std::unexpected(MergeError::internal(
      "Link pin conflict at " + path +
      ": both branches changed the link. Resolving a link pin conflict in place is not supported yet. Set the pin "
      "you want with `vossel link update " + path + " --pin <revision>`, commit, and merge again"));
}

// What the merge hands to the realization of its changes: the verified
// changes with the run that stages them, the verified conflicts with theirs.
struct MergeChangesRealization {
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  const repository::Repository* repository = nullptr;
  const state::ModifiedTimeRepository* times = nullptr;
  // Its `leave_disk_alone` is the realization flag of both passes.
  realize::ChangesRealization changes_run;
  // Sorted; the link nodes among them are in `link_changes`.
  std::shared_ptr<const state::ChangeList> changes;
  // A link showing one folder: what lands in that folder, at its paths.
  std::shared_ptr<const state::ChangeList> in_folder;
  // Realized after the other files, each brought to its new pin.
  std::shared_ptr<state::ChangeList> link_changes = std::make_shared<state::ChangeList>();
  realize::MergeRealization conflicts_run;
  std::shared_ptr<const change::ConflictList> conflicts;
  VerificationPlace place;
};

// Writes the merge into the working copy and the staged state in two passes,
// every change that applies without conflict first, then every conflict;
// a failed pass ends it. For a link showing one folder, yields where each
// conflict pair sits in the working copy (empty: outside the folder).
asio::awaitable<MergeResult<std::vector<std::string>>> realize_merge_changes(MergeChangesRealization input) {
  const auto& repository = *input.repository;
  const auto& operation = input.operation;
  realize::ChangesRealization run = std::move(input.changes_run);
  const bool leave_disk_alone = run.leave_disk_alone;
  const bool shows_a_folder = !input.place.exposed_path.empty();
  const state::PathValue exposed = state::PathValue::from_display(input.place.exposed_path);

  if (input.in_folder) {
    // The folder's files first, staging nothing; then the whole merge is
    // staged at the repository's own paths, the disk left alone: what lies
    // outside the folder stays in the merged state only.
    realize::ChangesRealization folder_files = run;
    folder_files.stage_target = nullptr;
    auto written = co_await realize::realize_changes_to_disk(folder_files, std::move(input.in_folder));
    if (!written)
      co_return std::unexpected(MergeError(std::move(written).error()).context("realizing non-conflict changes"));
    run.leave_disk_alone = true;
    run.modified_times = nullptr;
    run.progress = std::make_shared<state::RealizeProgress>();
  }
  auto realized = co_await realize::realize_changes_to_disk(run, std::move(input.changes));
  if (!realized)
    co_return std::unexpected(MergeError(std::move(realized).error()).context("realizing non-conflict changes"));
  auto& link_changes = input.link_changes;
  if (!link_changes->empty()) {
    // A dry run leaves every folder as it is, a new link's too.
    if (leave_disk_alone)
      std::erase_if(*link_changes, [](const state::NodeChange& c) { return c.action == state::change_action::Add; });
    realize::ChangesRealization folder_run = run;
    folder_run.while_writing = nullptr;
    link::LinkFolderSync folders(run);
    state::RepositoryContext linked_stores(repository.record->stores.immutable, state::RepositoryContext::Connector{});
    const realize::LinkRealization folder_links{&linked_stores, &folders};
    folder_run.links = &folder_links;
    // Verified with the link synchronisation's own check before anything
    // was written.
    folder_run.force = true;
    std::shared_ptr<const state::ChangeList> landing = link_changes;
    auto landed = co_await realize::realize_changes_to_disk(folder_run, std::move(landing));
    if (!landed) co_return std::unexpected(MergeError(std::move(landed).error()).context("realizing link changes"));
  }
  // The records of removed paths are forgotten on disk too; the times of
  // written files are dropped below.
  if (!leave_disk_alone) {
    state::RecordsStore forgotten_only;
    co_await state::store_modified_time_records(*input.times, forgotten_only);
  }
  VOSSEL_LOG(base::kLogInfo, kMergeLogTarget, "Realized non-conflict changes");

  // Run without conflicts too: its log and final progress event close every
  // merge's realization.
  std::vector<std::string> conflict_places;
  auto entries = std::make_shared<realize::MergeEntryList>();
  entries->reserve(input.conflicts->size());
  // A link showing one folder: its conflicts at the folder's paths, those
  // outside it kept apart, staged as open conflicts only.
  auto outside = std::make_shared<realize::MergeEntryList>();
  for (const auto& pair : *input.conflicts) {
    if (!shows_a_folder) {
      entries->push_back(realize::MergeEntry{pair.source, pair.target});
      continue;
    }
    const state::PathValue folder = path::empty_vossel_path_value();
    auto incoming = co_await realize::map_change_through_link(pair.source, exposed, folder);
    std::optional<state::NodeChange> local;
    if (incoming) local = co_await realize::map_change_through_link(pair.target, exposed, folder);
    if (!incoming || !local || naming_path(*incoming).empty() || naming_path(*local).empty()) {
      VOSSEL_LOG(base::kLogInfo, kMergeLogTarget,
                 "Conflict at " + std::string(naming_path(pair.source)) + " is outside what the link at " +
                     input.place.link_path + " exposes, not realized");
      outside->push_back(realize::MergeEntry{pair.source, pair.target});
      conflict_places.emplace_back();
      continue;
    }
    conflict_places.push_back(input.place.link_path + "/" + std::string(naming_path(*incoming)));
    entries->push_back(realize::MergeEntry{std::move(*incoming), std::move(*local)});
  }
  realize::MergeRealization merged = std::move(input.conflicts_run);
  realize::MergeRealization left_out = merged;
  if (shows_a_folder) merged.stage_below = exposed;
  auto written = co_await realize::realize_merged_paths(std::move(merged), entries);
  if (!written) co_return std::unexpected(MergeError(std::move(written).error()).context("realizing conflict changes"));
  if (!outside->empty()) {
    left_out.stage_only = true;
    left_out.leave_disk_alone = true;
    left_out.progress = std::make_shared<state::RealizeProgress>();
    auto staged_apart = co_await realize::realize_merged_paths(std::move(left_out), outside);
    if (!staged_apart)
      co_return std::unexpected(MergeError(std::move(staged_apart).error()).context("realizing conflict changes"));
  }
  VOSSEL_LOG(base::kLogInfo, kMergeLogTarget, "Realized conflict changes");

  // The times of the files the passes wrote are not kept: a merged file is
  // compared by content until the next scan records it.
  (void)operation->modified_time_records.take_short();
  (void)operation->modified_time_records.take_combined();
  (void)operation->modified_time_records.take_full();
  (void)operation->modified_time_records.take_bucket_file();
  co_return conflict_places;
}

}  // namespace

asio::awaitable<std::optional<state::NodeChange>> change_in_link_folder(const state::NodeChange& change,
                                                                        const state::PathValue& exposed) {
  const state::PathValue folder = path::empty_vossel_path_value();
  auto mapped = co_await realize::map_change_through_link(change, exposed, folder);
  if (!mapped && change.action == state::change_action::Move) {
    state::NodeChange gone = change;
    gone.action = state::change_action::Delete;
    gone.to = state::NodeChangeState{};
    mapped = co_await realize::map_change_through_link(gone, exposed, folder);
  } else if (mapped && mapped->action == state::change_action::Move && mapped->from.mapping.path.is_root()) {
    mapped->action = state::change_action::Add;
    mapped->from = state::NodeChangeState{};
    mapped->from.mapping.path = mapped->to.mapping.path;
  }
  if (!mapped || naming_path(*mapped).empty()) co_return std::nullopt;
  co_return mapped;
}

asio::awaitable<MergeResult<void>> check_incoming_link_sources(const state::ChangeList& changes,
                                                               const state::LinkOpener& open_link) {
  std::vector<std::pair<state::RepositoryId, std::string>> seen;
  for (const auto& change : changes) {
    if (change.action == state::change_action::Delete) continue;
    const auto node_id = change.to.mapping.node;
    if (node_id == 0 || node_id == state::INVALID_NODE || !change.to.mapping.state) continue;
    auto node = co_await state::read_change_state_node(change.to);
    if (!node) co_return std::unexpected(MergeError(std::move(node).error()));
    if ((node->flags & state::node_flags::Link) == 0) continue;
    const state::RepositoryId repository = link::link_node_repository(*node);
    auto exposed = co_await link::resolve_link_source_path(open_link, *node);
    if (!exposed) co_return std::unexpected(MergeError(std::move(exposed).error()));
    for (const auto& [other_repository, other_path] : seen) {
      if (other_repository != repository || other_path == *exposed) continue;
      if (!path::vossel_paths_overlap(*exposed, other_path)) continue;
      auto shown = [](const std::string& p) { return p.empty() ? std::string("/") : p; };
      co_return std::unexpected(MergeError::internal("incoming source path " + shown(*exposed) +
                                                     " overlaps incoming source path " + shown(other_path) +
                                                     " in the same repository"));
    }
    seen.emplace_back(repository, std::move(*exposed));
  }
  co_return MergeResult<void>{};
}

asio::awaitable<MergeResult<MergeOutcome>> stage_merge_result(const MergeApplication& application) {
  // A kind outside the three is a caller's fault, never a revert.
  if (application.kind == MergeKind::None || static_cast<std::uint8_t>(application.kind) > 3)
    co_return std::unexpected(MergeError::internal("Invalid merge type"));
  const repository::Repository& repository = *application.repository;
  const auto& access = *repository.access;
  const MergeChangeSet& set = application.set;

  auto source = co_await open_merge_state(access, set.source, "deserializing diff source state");
  if (!source) co_return std::unexpected(std::move(source).error());
  auto target = co_await open_merge_state(access, set.target, "deserializing diff target state");
  if (!target) co_return std::unexpected(std::move(target).error());
  auto base = co_await open_merge_state(access, set.base, "deserializing diff base state");
  if (!base) co_return std::unexpected(std::move(base).error());
  auto staged_opened = co_await open_merge_state(access, set.target, "deserializing target state for staging");
  if (!staged_opened) co_return std::unexpected(std::move(staged_opened).error());
  state::SharedState staged = std::move(*staged_opened);

  // A link both sides moved has no merged pin to realize: refused before
  // anything is written, with the pins and how to settle it.
  const auto lands_a_link = [](const state::NodeChange& change) {
    return change.action != state::change_action::Delete && (change.to.flags & state::node_flags::Link) != 0;
  };
  if (!call_is_dry_run())
    for (const auto& pair : set.conflicts)
      if (lands_a_link(pair.source) || lands_a_link(pair.target)) {
        auto settled = co_await refuse_link_conflict(repository.access, pair, *base, *source, *target);
        co_return std::unexpected(std::move(settled).error());
      }
  // A link the merge adds, re-pins or re-mounts gets its folder from the new
  // pin, as a link synchronisation would; held against the working copy
  // with the other changes, before anything is written.
  const auto merged_apart = [&application](const state::NodeChange& change) {
    const auto& apart = application.links_merged_apart;
    return std::find(apart.begin(), apart.end(), naming_path(change)) != apart.end();
  };
  std::vector<std::pair<std::size_t, LinkFolderMove>> link_moves;
  for (std::size_t i = 0; i < set.changes.size(); ++i) {
    if (merged_apart(set.changes[i])) continue;
    auto move = co_await link_folder_move_of(set.changes[i]);
    if (!move) co_return std::unexpected(std::move(move).error());
    if (!*move) continue;
    if ((*move)->old_pin != (*move)->new_pin && !application.verify_only)
      VOSSEL_LOG(base::kLogInfo, link::kLinkLogTarget,
                 "Link " + (*move)->path + " pin " + state::hex_lower((*move)->old_pin) + " -> " +
                     state::hex_lower((*move)->new_pin) + " from merged branch");
    if ((*move)->new_source && *(*move)->new_source != (*move)->old_source && !application.verify_only &&
        base::log_enabled(base::kLogInfo)) {
      // The mount's path is read for the log line only; a failure to read it
      // is the realization's to report.
      auto node = co_await state::read_change_state_node(set.changes[i].to);
      if (node) {
        const state::LinkOpener mount_opener = state::local_store_link_opener(repository.record->stores.immutable);
        auto exposed = co_await link::resolve_link_source_path(mount_opener, *node);
        if (exposed)
          VOSSEL_LOG(base::kLogInfo, link::kLinkLogTarget,
                     "Link " + (*move)->path + " exposes " + (exposed->empty() ? std::string("/") : *exposed) +
                         " from the merged branch");
      }
    }
    link_moves.emplace_back(i, std::move(**move));
  }
  // A link showing one folder of its repository: its working copy holds
  // that folder's files only, at the folder's paths.
  const VerificationPlace& place = application.place;
  const bool shows_a_folder = !place.exposed_path.empty();
  const state::PathValue exposed = state::PathValue::from_display(place.exposed_path);
  if (shows_a_folder)
    for (const auto& change : set.changes)
      if (((change.from.flags | change.to.flags) & state::node_flags::Link) != 0)
        co_return std::unexpected(MergeError::make(error_set::NotSupported{
            "merging inside the linked repository at " + place.link_path + ", whose link exposes only " +
            place.exposed_path + ": the merge changes the link at " + std::string(naming_path(change))}));
  // The folder's files are held against its own nodes: a same-named node at
  // the linked repository's root is not what the working copy shows there.
  // A folder the state lacks leaves nothing to hold them against but the
  // changes' own sides.
  state::NodeId shown_folder = state::ROOT_NODE;
  if (shows_a_folder) {
    auto folder = co_await state::find_node_by_path(**target, access, place.exposed_path, state::LinkOpener{});
    if (folder)
      shown_folder = folder->node;
    else if (folder.error().is<error_set::NodeNotFound>())
      shown_folder = state::INVALID_NODE;
    else
      co_return std::unexpected(MergeError(std::move(folder).error()).context("resolving the path the link exposes"));
  }

  auto progress = std::make_shared<state::RealizeProgress>();
  const bool dry_run = call_is_dry_run();
  // Only a dry run leaves the disk alone: a linked repository merged across
  // links is merged in its own folder, so its files are written as well.
  const bool leave_disk_alone = dry_run;
  const Hash32 first = application.source_first ? set.source : set.target;
  const Hash32 second = application.source_first ? set.target : set.source;

  // Verified in place: the check writes its flags into these lists.
  auto change_list = std::make_shared<state::ChangeList>(set.changes);
  auto conflict_list = std::make_shared<change::ConflictList>(set.conflicts);
  std::shared_ptr<const state::ChangeList> changes = change_list;
  std::shared_ptr<const change::ConflictList> conflicts = conflict_list;
  stage::StagingTally tally;
  stage::TouchedSet touched;
  const state::LinkOpener open_link = state::local_store_link_opener(repository.record->stores.immutable);
  const stage::RestoreTarget stage_target{*staged, access, repository.filter.get(), open_link, tally, &touched};
  const working_copy::ModifiedTimeKeyForm key_form{repository.ids.repository};

  // The merge's parents, kind and metadata on the staged state, which is
  // then stored; its anchor is set only once every file is written.
  auto finish_staged_state = [&]() -> asio::awaitable<MergeResult<Hash32>> {
    staged->update_header([](state::StateHeader& h) { h.revision_number = 0; });
    merge::set_base_state_id(*staged, first);
    if (application.kind == MergeKind::Merge) {
      merge::set_merge_source_id(*staged, second);
    } else {
      merge::set_merge_source_id(*staged, Hash32{});
    }
    auto inherited = co_await inherit_revision_metadata(access, *changes, **source, *staged,
                                                       InheritSelection::from_request(application.inherit_metadata));
    if (!inherited) co_return std::unexpected(std::move(inherited).error());
    auto metadata = co_await write_merge_metadata(access, *staged, application, second);
    if (!metadata) co_return std::unexpected(std::move(metadata).error());
    if (application.kind == MergeKind::CherryPick) merge::mark_cherry_pick(*staged);
    if (application.kind == MergeKind::Revert) merge::mark_revert(*staged);
    staged->mark_dirty();
    auto stored = co_await state::store_state(*staged, access);
    if (!stored) co_return std::unexpected(MergeError(std::move(stored).error()).context("serializing staged state"));
    co_return *stored;
  };
  // Set when the realization's last pass finished the staged state while
  // its files were still being written and flushed.
  std::optional<MergeResult<Hash32>> finished;
  // Per conflict pair, where the working copy holds it; set only for a link
  // showing one folder, whose conflicts outside that folder have no place.
  std::vector<std::string> conflict_places;
  auto finish_while_writing = [&]() -> asio::awaitable<void> { finished = co_await finish_staged_state(); };

  // Named: a capturing temporary inside the co_await can be destroyed twice.
  auto work = [&](std::shared_ptr<working_copy::FilesystemOperation> operation) -> asio::awaitable<MergeResult<void>> {
        // Local edits under an incoming change, or under a conflict's local
        // side, refuse the merge before anything is written; changes already
        // on disk drop out.
        auto probe = std::make_shared<state_data::FileProbe>();
        write::StoredContentSource content;
        content.store = repository.record->stores.immutable;
        content.partition = repository.ids.repository;
        probe->compare = state_data::stored_content_comparer(content, repository.working_tree);
        auto context = std::make_shared<realize::LocalEditContext>();
        context->operation = operation;
        context->probe = std::move(probe);
        context->key_form = key_form;
        auto side = std::make_shared<const state::ChangeRepository>(state::ChangeRepository{repository.access});
        context->current = state::NodeMapping{side, *target, state::PathValue::from_display(""), shown_folder};
        context->open_link = open_link;
        const ChangeVerifier verifier = local_edit_verifier(std::move(context));
        auto decided = co_await verify_merge_changes(*change_list, *conflict_list, application.place, verifier,
                                                     application.kind);
        if (!decided) co_return std::unexpected(std::move(decided).error());
        auto results = std::make_shared<std::vector<realize::LocalEditResult>>(change_list->size());
        for (std::size_t i = 0; i < change_list->size(); ++i)
          (*results)[i] = realize::LocalEditResult{decided->changes[i].value_or(realize::LocalEditDecision::Realize),
                                                   (*change_list)[i].flags};
        for (const auto& [index, move] : link_moves) {
          if ((*results)[index].decision != realize::LocalEditDecision::Realize) continue;
          auto held = co_await verify_link_folder_move(repository, *target, operation, move);
          if (!held) co_return std::unexpected(std::move(held).error().context("checking link folders against the working copy"));
        }
        if (application.verify_only) co_return MergeResult<void>{};
        // For a link showing one folder: what lands in it, realized apart
        // from the staging of the whole merge.
        std::shared_ptr<const state::ChangeList> in_folder;
        std::shared_ptr<const state::ChangeList> checked = change_list;
        std::shared_ptr<const std::vector<realize::LocalEditResult>> decisions = results;
        if (shows_a_folder) {
          auto landing = std::make_shared<state::ChangeList>();
          auto landing_results = std::make_shared<std::vector<realize::LocalEditResult>>();
          for (std::size_t i = 0; i < change_list->size(); ++i) {
            auto landed = co_await change_in_link_folder((*change_list)[i], exposed);
            if (!landed) continue;
            landing->push_back(std::move(*landed));
            landing_results->push_back((*results)[i]);
          }
          auto kept_landing = std::make_shared<state::ChangeList>(realize::keep_changes_to_realize(*landing, *landing_results));
          state::sort_change_records(*kept_landing);
          in_folder = std::move(kept_landing);
          checked = std::move(landing);
          decisions = std::move(landing_results);
        }
        if (!leave_disk_alone) {
          auto modes = co_await realize::apply_mode_only_changes(checked, std::move(decisions), operation);
          if (!modes)
            co_return std::unexpected(MergeError(std::move(modes).error()).context("verifying filesystem for change"));
        }
        auto kept = std::make_shared<state::ChangeList>(realize::keep_changes_to_realize(*change_list, *results));
        state::sort_change_records(*kept);
        std::shared_ptr<const state::ChangeList> verified = std::move(kept);

        auto grafted = co_await graft_out_of_view_subtrees(access, *staged, set.grafts);
        if (!grafted) co_return std::unexpected(std::move(grafted).error());
        auto links = co_await check_incoming_link_sources(*verified, open_link);
        if (!links) co_return std::unexpected(std::move(links).error().context("checking incoming link source paths"));

        // Link nodes go last, each with its folder, once the other files are in place.
        auto link_changes = std::make_shared<state::ChangeList>();
        if (!link_moves.empty() || !application.links_merged_apart.empty()) {
          auto others = std::make_shared<state::ChangeList>();
          for (const auto& change : *verified) {
            if (!lands_a_link(change))
              others->push_back(change);
            else if (!merged_apart(change))
              link_changes->push_back(change);
          }
          verified = std::move(others);
        }

        const state::ModifiedTimeRepository times = repository::modified_time_repository_of(repository);
        realize::ChangesRealization run;
        run.operation = operation;
        run.modified_times = &times;
        run.store.store = repository.record->stores.immutable;
        run.store.partition = repository.ids.repository;
        // Content a synced working copy never read is the server's to give.
        run.store.peer = repository.access ? repository.access->connection : nullptr;
        run.store.settings.use_peer = run.store.peer != nullptr;
        run.key_form = key_form;
        run.filter = repository.filter.get();
        run.stage_target = &stage_target;
        run.stage_as_merge = true;
        run.leave_disk_alone = leave_disk_alone;
        run.progress = progress;
        // Only when this pass is the last one to stage anything.
        if (conflicts->empty() && link_changes->empty() && !shows_a_folder &&
            std::none_of(verified->begin(), verified->end(), lands_a_link))
          run.while_writing = finish_while_writing;

        realize::MergeRealization merged;
        merged.operation = operation;
        merged.key_form = key_form;
        merged.filter = repository.filter.get();
        merged.stage_target = &stage_target;
        merged.write_access = repository.may_write();
        merged.merge_kind = static_cast<std::uint8_t>(application.kind);
        merged.leave_disk_alone = leave_disk_alone;
        merged.progress = progress;

        MergeChangesRealization realization;
        realization.operation = operation;
        realization.repository = &repository;
        realization.times = &times;
        realization.changes_run = std::move(run);
        realization.changes = std::move(verified);
        realization.in_folder = std::move(in_folder);
        realization.link_changes = std::move(link_changes);
        realization.conflicts_run = std::move(merged);
        realization.conflicts = conflicts;
        realization.place = place;
        // Named: g++ 12 destroys a temporary argument of a co_await twice.
        auto realizing = realize_merge_changes(std::move(realization));
        auto realized = co_await std::move(realizing);
        if (!realized) co_return std::unexpected(std::move(realized).error());
        conflict_places = std::move(*realized);
        co_return MergeResult<void>{};
      };
  auto worked = co_await working_copy::run_filesystem_operation(repository.record->provider, work);
  if (!worked) co_return std::unexpected(std::move(worked).error());
  if (application.verify_only) co_return MergeOutcome{};

  // The realization's own record: readers of kind 180 (progress texts, the
  // sync's update count) know no other.
  storage::emit_engine_event(storage::EngineEvent{kMergeWorkingCopyEvent, std::any(progress->snapshot())});

  if (!finished) finished = co_await finish_staged_state();
  auto stored = std::move(*finished);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  if (!dry_run && application.anchor_staged) {
    auto anchored = co_await repository::store_staged_anchor(repository, *stored);
    if (!anchored) co_return std::unexpected(MergeError(std::move(anchored).error()).context("storing staged anchor"));
  }
  MergeOutcome outcome;
  outcome.staged = std::move(staged);
  outcome.staged_id = *stored;
  outcome.changes = std::move(changes);
  outcome.conflicts = std::move(conflicts);
  outcome.progress = std::move(progress);
  outcome.conflict_places = std::move(conflict_places);
  outcome.conflicts_remain = merge::has_merge_conflicts(*outcome.staged);
  co_return outcome;
}

asio::awaitable<MergeResult<MergeOutcome>> apply_merge_to_repository(MergeApplication application) {
  const MergeChangeSet& set = application.set;
  VOSSEL_LOG(base::kLogWarn, kMergeLogTarget,
             "Starting merge of branch " + apply_hex(set.source_branch) + " revision " + apply_hex(set.source_revision));
  storage::emit_engine_event(storage::EngineEvent{
      kMergeStartedEvent, std::any(MergeStartedEventData{set.source_branch, set.source_revision,
                                                         set.source_revision_number})});
  application.source_first = set.source_branch == set.target_branch;
  auto outcome = co_await stage_merge_result(application);
  if (!outcome) co_return std::unexpected(std::move(outcome).error());

  MergeStagedEventData staged_event{progress_counters(*outcome->progress), outcome->staged_id,
                                    static_cast<std::uint8_t>(outcome->conflicts_remain ? 1 : 0)};
  storage::emit_engine_event(storage::EngineEvent{kMergeStagedEvent, std::any(staged_event)});
  if (outcome->conflicts_remain) {
    const auto& access = *application.repository->access;
    for (std::size_t i = 0; i < outcome->conflicts->size(); ++i) {
      const auto& pair = (*outcome->conflicts)[i];
      const std::string path(naming_path(pair.source));
      bool unresolved = true;
      auto found = co_await state::find_node_by_path(*outcome->staged, access, path, state::LinkOpener{});
      if (found) {
        auto node = co_await state::read_state_node(*outcome->staged, access, found->node);
        if (node) {
          const std::uint16_t flags = node->flags;
          unresolved = (flags & state::node_flags::StagedMergeConflict) == state::node_flags::StagedMergeConflict &&
                       (flags & state::node_flags::StagedMergeResolved) != state::node_flags::StagedMergeResolved;
        }
      }
      // A linked repository's conflicts are named where the working copy holds them.
      std::string shown = application.place.link_path.empty() ? path : application.place.link_path + "/" + path;
      // One the working copy does not hold is not named.
      if (i < outcome->conflict_places.size()) shown = outcome->conflict_places[i];
      if (unresolved && !shown.empty())
        storage::emit_engine_event(storage::EngineEvent{kMergeConflictEvent, std::any(MergeConflictEventData{shown})});
    }
  }
  co_return std::move(*outcome);
}

asio::awaitable<MergeResult<void>> verify_merge_against_working_copy(MergeApplication application) {
  application.verify_only = true;
  application.source_first = application.set.source_branch == application.set.target_branch;
  auto checked = co_await stage_merge_result(application);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  co_return MergeResult<void>{};
}

}  // namespace vossel::merge_start
