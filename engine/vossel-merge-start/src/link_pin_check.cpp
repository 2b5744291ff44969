/*
 * Finds links whose pin changes through a merge and verifies the files behind each such change
 * against the working copy. Links that the prepared change set itself touches, or that the caller
 * has already handled, are excluded first. The remaining pins are compared across the base, source
 * and current states, and the ones that moved and that the filter does not decide are checked
 * inside a single file system operation. All comparison records are returned, including those that
 * needed no check.
 */
#include "vossel/merge_start/link_pin_check.hpp"

#include <algorithm>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/filter/filter_eval.hpp"
#include "vossel/link/link_records.hpp"
#include "vossel/merge_start/link_folder_move.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/state/change_records.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"

namespace vossel::merge_start {

namespace {

constexpr const char* kPinCheckContext = "checking link pins against the working copy";

// Looks at the flags of both sides, so it catches a link that is added, removed or replaced by
// something else. A change from a plain file to a link has the bit on one side, and the combined
// value is still nonzero.
bool pin_check_involves_link(const state::NodeChange& change) {
  return ((change.from.flags | change.to.flags) & state::node_flags::Link) != 0;
}

// Notes both sides because a moved link has two paths. A side without a node has no path to add;
// the same path may be noted twice, which does not matter to the lookup.
void note_link_change_paths(const state::NodeChange& change, std::vector<std::string>& paths) {
  if (state::side_has_node(change.from.mapping)) paths.emplace_back(path::path_ref_as_str(change.from.mapping.path));
  if (state::side_has_node(change.to.mapping)) paths.emplace_back(path::path_ref_as_str(change.to.mapping.path));
}

// A path the filter decides is the view's or the ignore rules' business;
// only an undecided one is verified here.
bool filter_leaves_undecided(const filter::RepositoryFilter* filter, const std::string& link_path) {
  // With no filter nothing is decided in advance, so every moved link gets verified.
  if (filter == nullptr) return true;
  const state::PathValue path = state::PathValue::from_display(link_path);
  // A match in either rule set decides the path, whatever the rule's outcome.
  return !filter::filter_rule_matches_path(filter->ignore, path) && !filter::filter_rule_matches_path(filter->view, path);
}

// A zero id gives an empty pointer and not an error. The base may stay empty that way; the caller
// rejects an empty source.
asio::awaitable<MergeResult<state::SharedState>> open_pin_check_endpoint(const state::StoreAccess& access, const Hash32& id) {
  if (state::is_zero_hash(id)) co_return state::SharedState{};
  auto opened = co_await state::open_state_header(access, id);
  if (!opened) co_return std::unexpected(MergeError(std::move(opened).error()).context("deserializing diff endpoint states"));
  co_return std::move(*opened);
}

// The files the link's folder gets from its new pin, verified against the
// local file system inside `operation`.
asio::awaitable<MergeResult<void>> verify_moved_link(const repository::Repository& repository,
                                                     const state::SharedState& current,
                                                     std::shared_ptr<working_copy::FilesystemOperation> operation,
                                                     const link::LinkPinOutcome& moved) {
  LinkFolderMove move;
  move.path = moved.path;
  move.linked = moved.repository;
  // The old pin is read from the link's node and the new one from the comparison outcome, so the
  // move covers the step from one to the other.
  move.old_pin = link::link_node_pin(moved.node);
  move.old_source = moved.node.child;
  move.new_pin = moved.pin;
  co_return co_await verify_link_folder_move(repository, current, operation, move);
}

}  // namespace

asio::awaitable<MergeResult<std::vector<LinkPinComparisonRecord>>> check_link_pins_against_working_copy(
    const LinkPinCheck& check) {
  using Records = std::vector<LinkPinComparisonRecord>;
  const repository::Repository& repository = *check.repository;
  const state::StoreAccess& access = *repository.access;
  const MergeChangeSet& prepared = *check.prepared;

  std::vector<state::NodeId> excluded = check.handled;
  std::vector<std::string> link_change_paths;
  for (const auto& change : prepared.changes)
    if (pin_check_involves_link(change)) note_link_change_paths(change, link_change_paths);
  // If either side of a conflict pair involves a link, the paths of both are noted, because either
  // may be where the link sits in the current state.
  for (const auto& pair : prepared.conflicts)
    if (pin_check_involves_link(pair.source) || pin_check_involves_link(pair.target)) {
      note_link_change_paths(pair.source, link_change_paths);
      note_link_change_paths(pair.target, link_change_paths);
    }
  // The links are listed and their paths resolved only if the change set touches a link, which
  // spares the lookups in the common case.
  if (!link_change_paths.empty()) {
    auto listed = co_await link::list_links(*check.current, access);
    if (!listed) co_return std::unexpected(MergeError(std::move(listed).error()).context("listing links"));
    for (const auto& entry : *listed) {
      auto path = co_await state::get_state_node_path(*check.current, access, entry.local_node);
      if (!path) co_return std::unexpected(MergeError(std::move(path).error()).context("resolving link node path"));
      // Paths are turned into node ids of the current state here, since exclusion works by node. A
      // noted path with no link in the current state excludes nothing.
      if (std::find(link_change_paths.begin(), link_change_paths.end(), *path) != link_change_paths.end())
        excluded.push_back(entry.local_node);
    }
  }

  LinkPinEndpoints endpoints;
  endpoints.access = repository.access;
  endpoints.merged = check.current;
  auto base = co_await open_pin_check_endpoint(access, prepared.base);
  if (!base) co_return std::unexpected(std::move(base).error());
  endpoints.base = std::move(*base);
  auto source = co_await open_pin_check_endpoint(access, prepared.source);
  if (!source) co_return std::unexpected(std::move(source).error());
  // Unlike the base, the source is required: there is no merged branch to compare with if its id
  // is zero.
  if (!*source) co_return std::unexpected(MergeError::internal("no merge source").context("deserializing diff endpoint states"));
  endpoints.source = std::move(*source);
  endpoints.excluded = std::move(excluded);
  endpoints.open_link = state::local_store_link_opener(repository.record->stores.immutable);
  auto compared = co_await compare_link_pins(endpoints);
  if (!compared) co_return std::unexpected(std::move(compared).error().context("comparing link pins with the merged branch"));
  Records records = std::move(*compared);

  // These pointers refer into records, so records must not be changed or moved until the file
  // system work is done.
  std::vector<const link::LinkPinOutcome*> moved;
  for (const auto& record : records)
    if (record.change && filter_leaves_undecided(repository.filter.get(), record.change->path))
      moved.push_back(&*record.change);
  // Without a moved link to verify, no file system operation is started.
  if (moved.empty()) co_return records;

  const state::SharedState current = check.current;
  // Named: a capturing temporary inside the co_await can be destroyed twice.
  auto body = [&](std::shared_ptr<working_copy::FilesystemOperation> operation) -> asio::awaitable<MergeResult<void>> {
    // Links are verified one after another in record order, and the first failure ends the
    // operation.
    for (const link::LinkPinOutcome* link : moved) {
      auto verified = co_await verify_moved_link(repository, current, operation, *link);
      if (!verified) co_return std::unexpected(std::move(verified).error());
    }
    co_return MergeResult<void>{};
  };
  // body captures local variables by reference; awaiting the operation here keeps them alive for
  // as long as it runs.
  auto worked = co_await working_copy::run_filesystem_operation(repository.record->provider, body);
  if (!worked) co_return std::unexpected(std::move(worked).error().context(kPinCheckContext));
  co_return records;
}

}  // namespace vossel::merge_start
