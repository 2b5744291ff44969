#include "vossel/realize/local_edits.hpp"

#include <cstring>
#include <string>

#include "local_edits_scan.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state_data/state_snapshot.hpp"

namespace vossel::realize {

namespace local_edits {

void log_info(const std::string& line) { VOSSEL_LOG(base::kLogInfo, kLogTarget, line); }
void log_warning(const std::string& line) { VOSSEL_LOG(base::kLogWarn, kLogTarget, line); }
void log_refusal(const std::string& line) { base::emit_vossel_log_message(kRefusalLevel, kLogTarget, line); }

bool side_has_node(const state::NodeChangeState& side) {
  return side.mapping.state && side.mapping.repository && side.mapping.repository->access &&
         !state::is_no_node(side.mapping.node);
}

asio::awaitable<std::optional<state::NodeId>> find_node_under_mapping(const state::NodeMapping& mapping,
                                                                      const state::PathValue& path) {
  if (!mapping.state || !mapping.repository || !mapping.repository->access || mapping.node == state::INVALID_NODE)
    co_return std::nullopt;
  const std::string_view text = path::path_ref_as_str(path);
  const std::string_view mount = path::path_ref_as_str(mapping.path);
  std::string_view rest = text;
  if (!mount.empty()) {
    if (!text.starts_with(mount)) co_return std::nullopt;
    rest = text.substr(mount.size());
    if (!rest.empty()) {
      if (rest.front() != '/') co_return std::nullopt;
      rest.remove_prefix(1);
    }
  }
  auto walked = co_await state::walk_path_components(*mapping.state, *mapping.repository->access, mapping.node,
                                                     rest, false);
  if (!walked || walked->kind != state::PathWalkOutcome::Kind::Found) co_return std::nullopt;
  co_return walked->node;
}

asio::awaitable<RealizeResult<FileComparison>> compare_local_file_to_node(const LocalEditContext& context,
                                                                         const state::PathValue& path,
                                                                         const state::Node& node,
                                                                         std::optional<std::uint64_t> local_size) {
  if (local_size && *local_size != node.size) co_return FileComparison::Different;
  auto compared = co_await context.probe->compare(node, path);
  if (!compared) co_return std::unexpected(RealizeError(std::move(compared).error()));
  switch (*compared) {
    case state_data::ContentComparison::Equal:
      co_return FileComparison::Equal;
    case state_data::ContentComparison::Unsettled:
      co_return FileComparison::Unreadable;
    case state_data::ContentComparison::Different:
    case state_data::ContentComparison::Skipped:
      break;
  }
  // A comparison that did not look cannot vouch for the file: taken as
  // different, so the file is refused rather than written over.
  co_return FileComparison::Different;
}

asio::awaitable<RealizeResult<state_data::SnapshotHandles>> refresh_current_snapshot(const state::NodeMapping& current,
                                                                                     state::NodeId node,
                                                                                     const state::Hash32& state_id) {
  const auto& access = current.repository->access;
  const state_data::StateSnapshot snapshot{node, access->repository_id, state_id};
  state::RepositoryContext reopen(access->store, {});
  // Named: g++ 12 destroys temporaries of a co_await expression twice.
  state_data::SnapshotHandles held{access, current.state};
  auto refreshing = state_data::refresh_state_snapshot(snapshot, std::move(held), reopen);
  auto refreshed = co_await std::move(refreshing);
  co_return error_set::add_context_with<RealizeError>(std::move(refreshed), [&] {
    return "Failed to deserialize state " + error_set::to_lower_hex(state_id.data(), state_id.size());
  });
}

RealizeError unreadable_for_comparison(const state::PathValue& path, std::source_location loc) {
  return error_set::realize_error_message(
      "Failed to read " + std::string(path::path_ref_as_str(path)) + " to compare it against the incoming revision",
      loc);
}

namespace {

using working_copy::PathKind;
namespace action = state::change_action;
namespace cflags = state::change_flags;

std::string text_of(const state::PathValue& path) { return std::string(path::path_ref_as_str(path)); }

bool same_hash(const state::NodeAddress& a, const state::NodeAddress& b) {
  return std::memcmp(a.data(), b.data(), 32) == 0;
}

bool zero_hash(const state::NodeAddress& a) {
  for (std::size_t i = 0; i < 32; ++i)
    if (a[i] != 0) return false;
  return true;
}

bool local_executable(const working_copy::PathMetadata& observed, std::uint16_t fallback_mode) {
  switch (observed.executable) {
    case working_copy::Executable::Yes: return true;
    case working_copy::Executable::No: return false;
    case working_copy::Executable::Undetermined: break;
  }
  return (fallback_mode & 1) != 0;
}

RealizeError refusal(std::source_location loc = std::source_location::current()) {
  return RealizeError::make(error_set::LocalModifications{}, loc);
}

asio::awaitable<RealizeResult<working_copy::PathMetadata>> ask_provider(const LocalEditContext& context,
                                                                    const state::PathValue& path) {
  co_return error_set::add_context<RealizeError>(working_copy::provider_path_metadata_now(*context.operation, path),
                                                 "Failed during internal filesystem operation");
}

// Queues the record that lets the next scan trust the file without reading
// it. Only a time before the probe time is trusted: a later edit within the
// same clock tick would keep the time and hide.
asio::awaitable<void> record_modified_time(const LocalEditContext& context, const state::PathValue& path,
                                           const LocalPathCheck& check) {
  const std::uint64_t time = check.observed.kind == PathKind::File ? check.observed.modified_ms : 0;
  auto limit = co_await context.probe->probe_time->get(context.probe->records);
  if (!limit || time >= *limit || context.operation->dry_run) co_return;
  working_copy::queue_modified_time_record(context.operation->modified_time_records, context.key_form, path, time);
}

LocalEditDecision executable_bit_rule(const state::NodeChange& change, const LocalPathCheck& check) {
  const bool wanted = (change.to.mode & 1) != 0;
  const bool local = check.observed.kind == PathKind::File && local_executable(check.observed, change.to.mode);
  if (local == wanted || (change.flags & cflags::LocalMode) != 0) return LocalEditDecision::LeaveLocal;
  return LocalEditDecision::ModeOnly;
}

asio::awaitable<LocalEditDecision> content_already_there(const LocalEditContext& context,
                                                         const state::NodeChange& change,
                                                         const state::PathValue& target,
                                                         const LocalPathCheck& check) {
  co_await record_modified_time(context, target, check);
  co_return executable_bit_rule(change, check);
}

RealizeError refuse_changed_file(const state::PathValue& target, const state::Node& incoming,
                                 const LocalPathCheck& check,
                                 std::source_location loc = std::source_location::current()) {
  log_refusal("File has local changes: " + text_of(target) + " (incoming size " + std::to_string(incoming.size) +
              " bytes, file system size " + std::to_string(check.observed.size) + " bytes)");
  return refusal(loc);
}

// A local file that differs from what the change brings in may still be
// exactly what the change starts from (the local state was only stale):
// then nothing of the user's is lost. Anything else is refused.
asio::awaitable<RealizeResult<LocalEditDecision>> settle_differing_file(const LocalEditContext& context,
                                                                        const state::NodeChange& change,
                                                                        const state::PathValue& target,
                                                                        const LocalPathCheck& check,
                                                                        const state::Node& incoming) {
  if (context.keep_local_edits) {
    log_warning("Keeping modified file as locally modified: " + text_of(target));
    co_return LocalEditDecision::LeaveLocal;
  }
  if (!side_has_node(change.from)) co_return std::unexpected(refuse_changed_file(target, incoming, check));
  auto from = error_set::add_context<RealizeError>(co_await state::read_change_state_node(change.from),
                                                   "Failed loading the node the change starts from");
  if (!from) co_return std::unexpected(std::move(from).error());
  const bool held_is_from = check.held_node && check.modified != LocalModification::Unknown &&
                            check.held_node->address == from->address;
  const bool incoming_is_from = incoming.is_file() && from->address == incoming.address;
  if (!from->is_file() || held_is_from || incoming_is_from)
    co_return std::unexpected(refuse_changed_file(target, incoming, check));
  auto compared = error_set::add_context<RealizeError>(
      co_await compare_local_file_to_node(context, target, *from, check.observed.size),
      "Failed to compare the file to the node the change starts from");
  if (!compared) co_return std::unexpected(std::move(compared).error());
  if (*compared == FileComparison::Equal) co_return LocalEditDecision::Realize;
  co_return std::unexpected(refuse_changed_file(target, incoming, check));
}

// Step for a file that a move carries away from its source path: a locally
// modified source is only given up when it already is the incoming content.
asio::awaitable<RealizeResult<bool>> move_source_may_go(const LocalEditContext& context,
                                                        const state::NodeChange& change,
                                                        const state::PathValue& source) {
  auto check = co_await check_path_modification(context, source, change);
  if (!check) co_return std::unexpected(std::move(check).error());
  if (!check->held_node_is_current || check->modified != LocalModification::Modified) co_return true;
  auto incoming = error_set::add_context<RealizeError>(co_await state::read_change_state_node(change.to),
                                                       "Failed loading the node the change brings in");
  if (!incoming) co_return std::unexpected(std::move(incoming).error());
  std::optional<std::uint64_t> hint;
  if (check->observed.kind == PathKind::File) hint = check->observed.size;
  auto compared = error_set::add_context<RealizeError>(
      co_await compare_local_file_to_node(context, source, *incoming, hint),
      "Failed to compare the file to the incoming node");
  if (!compared) co_return std::unexpected(std::move(compared).error());
  if (*compared == FileComparison::Unreadable) co_return std::unexpected(unreadable_for_comparison(source));
  if (*compared == FileComparison::Equal) co_return true;
  if (context.keep_local_edits && !context.refuse_modified_move_sources) {
    log_warning("Keeping the locally modified file a move carries away: " + text_of(source));
    co_return false;
  }
  log_refusal("File has local changes: " + text_of(source) + ", which the incoming revision moves to " +
              text_of(change.to.mapping.path));
  co_return std::unexpected(refusal());
}

void note_local_mode(state::NodeChange& change, const LocalPathCheck& check,
                     const std::optional<working_copy::PathMetadata>& moved_from) {
  bool differs = check.mode_differs && check.modified != LocalModification::Unknown;
  if (moved_from && moved_from->kind == PathKind::File)
    differs = local_executable(*moved_from, change.from.mode) != ((change.from.mode & 1) != 0);
  if (differs) change.flags |= cflags::LocalMode;
}

asio::awaitable<RealizeResult<LocalEditDecision>> unchanged_local_file(const LocalEditContext& context,
                                                                       state::NodeChange& change,
                                                                       const state::PathValue& target,
                                                                       const LocalPathCheck& check) {
  const bool keep = change.action == action::Keep;
  if (keep && check.held_node && same_hash(change.from.address, change.to.address) &&
      same_hash(check.held_node->address, change.from.address))
    change.flags |= cflags::HoldsContent;
  if (keep && check.held_node_is_current && check.held_node && !zero_hash(check.held_node->address)) {
    std::optional<state::NodeAddress> incoming;
    if (!zero_hash(change.to.address)) {
      incoming = change.to.address;
    } else {
      auto node = co_await state::read_change_state_node(change.to);
      if (node) incoming = node->address;
    }
    if (incoming && *incoming == check.held_node->address)
      co_return co_await content_already_there(context, change, target, check);
  }
  context.tally->unchanged_files.fetch_add(1, std::memory_order_relaxed);
  co_return LocalEditDecision::Realize;
}

asio::awaitable<RealizeResult<LocalEditDecision>> deleted_path_with_local_state(const LocalEditContext& context,
                                                                                const state::NodeChange& change,
                                                                                const state::PathValue& target,
                                                                                const LocalPathCheck& check) {
  if (change.from.flags & state::node_flags::Link) {
    log_info("Link is for delete, skipping filesystem verification");
    co_return LocalEditDecision::Realize;
  }
  if (check.observed.kind == PathKind::File) {
    if (context.keep_local_edits) {
      log_warning("Keeping deleted file as locally modified: " + text_of(target));
      co_return LocalEditDecision::LeaveLocal;
    }
    log_refusal("Deleted file is currently modified in file system: " + text_of(target));
    co_return std::unexpected(refusal());
  }
  if (context.keep_local_edits) {
    log_warning("Keeping modified/deleted file as a local directory: " + text_of(target));
    co_return LocalEditDecision::LeaveLocal;
  }
  // A deleted folder is removed only once empty, so what it holds untracked
  // stays; a deleted file whose path is now a folder has nothing tracked
  // there, and every entry is the user's.
  const bool deletes_folder = (change.from.flags & (state::node_flags::File | state::node_flags::Link)) == 0;
  co_return co_await scan_local_folder(context, change, target, !deletes_folder);
}

asio::awaitable<RealizeResult<LocalEditDecision>> changed_path_with_local_state(const LocalEditContext& context,
                                                                                const state::NodeChange& change,
                                                                                const state::PathValue& target,
                                                                                const LocalPathCheck& check) {
  auto incoming = error_set::add_context<RealizeError>(co_await state::read_change_state_node(change.to),
                                                       "Failed loading node");
  if (!incoming) co_return std::unexpected(std::move(incoming).error());
  if (check.observed.kind == PathKind::Directory) {
    if (!incoming->is_file()) co_return LocalEditDecision::Realize;
    if (context.keep_local_edits) {
      log_warning("Keeping modified/deleted file as a local directory: " + text_of(target));
      co_return LocalEditDecision::LeaveLocal;
    }
    // The folder must make room for the file: everything in it goes.
    co_return co_await scan_local_folder(context, change, target, true);
  }
  if (!incoming->is_file()) {
    if (context.keep_local_edits) {
      log_warning("Keeping created directory as a locally modified file: " + text_of(target));
      co_return LocalEditDecision::LeaveLocal;
    }
    co_return co_await settle_differing_file(context, change, target, check, *incoming);
  }
  const bool checked = check.modified != LocalModification::Unknown && check.held_node;
  if (!(checked && check.held_node->address == incoming->address)) {
    auto compared = error_set::add_context<RealizeError>(
        co_await compare_local_file_to_node(context, target, *incoming, check.observed.size),
        "Failed to compare the file to the incoming node");
    if (!compared) co_return std::unexpected(std::move(compared).error());
    if (*compared == FileComparison::Unreadable) co_return std::unexpected(unreadable_for_comparison(target));
    if (*compared == FileComparison::Equal) co_return co_await content_already_there(context, change, target, check);
  }
  co_return co_await settle_differing_file(context, change, target, check, *incoming);
}

}  // namespace
}  // namespace local_edits

std::optional<state::PathValue> change_source_path_if_moved(const state::NodeChange& change) {
  if (!local_edits::side_has_node(change.from)) return std::nullopt;
  const std::string_view from = path::path_ref_as_str(change.from.mapping.path);
  if (from.empty() || from == path::path_ref_as_str(change.content_side().mapping.path)) return std::nullopt;
  return change.from.mapping.path;
}

asio::awaitable<RealizeResult<LocalPathCheck>> check_path_modification(const LocalEditContext& context,
                                                                       const state::PathValue& path,
                                                                       const state::NodeChange& change) {
  using namespace local_edits;
  LocalPathCheck out;
  auto observed = co_await ask_provider(context, path);
  if (!observed) co_return std::unexpected(std::move(observed).error());
  out.observed = *observed;
  if (out.observed.kind == PathKind::Absent) co_return out;
  // The clock is read before any content of the file is: a save right after
  // a read, within the tick of the time just observed, keeps that time, and
  // only a probe time taken before the read is sure to be later than it.
  if (out.observed.kind == PathKind::File && !context.operation->dry_run)
    co_await context.probe->probe_time->get(context.probe->records);

  const state::NodeMapping& current = context.current;
  const state::NodeMapping& from = change.from.mapping;
  const bool starts_from_current = current.state && from.state &&
                                   state_data::current_state_id(*current.state) ==
                                       state_data::current_state_id(*from.state);
  if (starts_from_current) {
    out.held_node_is_current = true;
  }
  std::optional<state::NodeId> found;
  state::Hash32 looked_up_in{};
  if (!starts_from_current && current.state) {
    looked_up_in = state_data::current_state_id(*current.state);
    found = co_await find_node_under_mapping(current, path);
  }
  if (found) {
    auto snapshot = co_await refresh_current_snapshot(current, *found, looked_up_in);
    if (!snapshot) co_return std::unexpected(std::move(snapshot).error());
    auto held = error_set::add_context<RealizeError>(
        co_await state::read_state_node(*snapshot->state, *snapshot->access, *found),
        "Failed loading the node the current revision holds");
    if (!held) co_return std::unexpected(std::move(held).error());
    out.held_node = *held;
    out.held_node_is_current = true;
  }
  if (!out.held_node) {
    if (!side_has_node(change.from)) {
      out.held_node_is_current = false;
      co_return out;
    }
    auto held = error_set::add_context<RealizeError>(co_await state::read_change_state_node(change.from),
                                                     "Failed to find node");
    if (!held) co_return std::unexpected(std::move(held).error());
    out.held_node = *held;
  }

  if (out.observed.kind != PathKind::File || !out.held_node->is_file()) co_return out;
  state_data::FileProbeRequest request;
  request.disk_time = out.observed.modified_ms;
  request.disk_size = out.observed.size;
  request.node = *out.held_node;
  request.path = path;
  request.same_as_reference = !context.check_without_record_refresh && out.held_node_is_current;
  auto probed = error_set::add_context<RealizeError>(
      co_await state_data::probe_path_and_refresh_store_records(*context.probe, request),
      "Failed to check file modification");
  if (!probed) co_return std::unexpected(std::move(probed).error());
  out.modified = state_data::probe_outcome_unchanged(*probed) ? LocalModification::Unchanged
                                                                : LocalModification::Modified;
  out.mode_differs = local_executable(out.observed, out.held_node->mode) != ((out.held_node->mode & 1) != 0);
  co_return out;
}

asio::awaitable<RealizeResult<LocalEditDecision>> realize_change_preserving_local_edits(
    state::NodeChange& change, const LocalEditContext& context) {
  using namespace local_edits;
  if (const auto source = change_source_path_if_moved(change);
      source && (change.from.flags & state::node_flags::File) != 0) {
    auto may_go = co_await move_source_may_go(context, change, *source);
    if (!may_go) co_return std::unexpected(std::move(may_go).error());
    if (!*may_go) co_return LocalEditDecision::LeaveLocal;
  }

  const state::PathValue target = change.content_side().mapping.path;
  auto check = co_await check_path_modification(context, target, change);
  if (!check) co_return std::unexpected(std::move(check).error());

  std::optional<working_copy::PathMetadata> moved_from;
  if (change.action == action::Move && !change.from.mapping.path.is_root()) {
    auto asked = co_await ask_provider(context, change.from.mapping.path);
    if (!asked) co_return std::unexpected(std::move(asked).error());
    moved_from = *asked;
  }
  note_local_mode(change, *check, moved_from);

  if (check->observed.kind == PathKind::Absent) {
    if (change.action == action::Add || change.action == action::Delete) co_return LocalEditDecision::Realize;
    if (!context.keep_local_edits) co_return LocalEditDecision::Realize;
    log_warning("Keeping modified file as locally deleted: " + text_of(target));
    co_return LocalEditDecision::LeaveLocal;
  }
  if (check->modified == LocalModification::Unchanged)
    co_return co_await unchanged_local_file(context, change, target, *check);
  if (check->modified == LocalModification::Modified)
    context.tally->modified_files.fetch_add(1, std::memory_order_relaxed);
  if (change.action == action::Delete) co_return co_await deleted_path_with_local_state(context, change, target, *check);
  co_return co_await changed_path_with_local_state(context, change, target, *check);
}

}  // namespace vossel::realize
