/*
 * Settles the requested paths that lie inside linked repositories, in two phases.
 * resolve_link_merge_paths matches each request to its innermost link, opens that repository's
 * staged, current and selected states, and lists the staged-merge files to restore.
 * apply_link_merge_resolutions takes that list, restores the files, stores each linked state, pins
 * its new hash in the parent's staged state, and last stores the parent state and its anchor. The
 * LinkResolution values carry the opened states from one phase to the other, so a path refused in
 * the first phase ends the call before a file is restored.
 */
#include "vossel/merge_resolve/link_resolution.hpp"

#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/commit_errors.hpp"
#include "vossel/error_set/context_steps.hpp"
#include "vossel/link/link_records.hpp"
#include "vossel/path/link_node_path.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/stage/restore_path.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::merge_resolve {

using error_set::StageError;

namespace {

struct LinkRow {
  state::StateLink link;
  std::string mount;
};

void ignore(const LinkResolveRequest& request, const std::string& message) {
  if (request.user_text) emit_invalid_path_ignored(*request.user_text);
  VOSSEL_LOG(base::kLogInfo, stage::kStageLogTarget, message + request.path);
}

// Node paths of the linked staged state, for parsing the link's source path.
class LinkedStatePaths final : public path::NodePathSource {
 public:
  LinkedStatePaths(state::SharedState state, std::shared_ptr<const state::StoreAccess> access)
      : state_(std::move(state)), access_(std::move(access)) {}
  asio::awaitable<state::StateResult<std::string>> node_path(std::uint32_t node) override {
    co_return co_await state::get_state_node_path(*state_, *access_, node);
  }

 private:
  state::SharedState state_;
  std::shared_ptr<const state::StoreAccess> access_;
};

// A lookup in a linked state: a failed lookup counts as no node, except a
// login failure, which the caller must see.
asio::awaitable<ResolveResult<state::NodeId>> find_linked_node(state::State& state, const state::StoreAccess& access,
                                                               const std::string& path) {
  auto found = co_await state::find_node_by_path(state, access, path, {});
  if (found) co_return found->node;
  if (error_set::is_login_failure(found.error())) co_return std::unexpected(StageError(std::move(found).error()));
  co_return state::INVALID_NODE;
}

// Either part may be empty: a link can take the whole linked repository as its source, and a
// request for the mount itself leaves no rest. Adding the slash regardless would give "/a.txt" or
// "lib/".
std::string join(const std::string& base, const std::string& rest) {
  if (base.empty()) return rest;
  if (rest.empty()) return base;
  return base + "/" + rest;
}

// Where the working copy holds `entry` of `link`'s repository.
std::string working_copy_path(const LinkResolution& link, const std::string& entry) {
  // Reverses the mapping from request to linked path: with mount "lib" and source "src/core", the
  // entry "src/core/a.txt" gives "a.txt" and then "lib/a.txt". An entry outside the source is
  // placed whole below the mount.
  auto rest = path_below_mount(entry, link.source);
  return join(link.mount, rest.value_or(entry));
}

// The linked repository's states for the link at `row`.
asio::awaitable<ResolveResult<LinkResolution>> open_link_resolution(const LinkRow& row, const ParentResolve& parent) {
  const state::StoreAccess& access = *parent.staging->access;
  auto record = error_set::add_context<StageError>(
      co_await state::read_state_node(*parent.staged, access, row.link.local_node), "Failed to load the link node");
  if (!record) co_return std::unexpected(std::move(record).error());
  // The link node's address holds two values: bytes 0 to 31 are the hash of the pinned state,
  // bytes 32 to 47 the repository id. open_link needs both.
  state::RepositoryId linked_id{};
  state::Hash32 linked_state{};
  std::copy_n(record->address.begin(), 32, linked_state.begin());
  std::copy_n(record->address.begin() + 32, 16, linked_id.begin());
  if (!parent.staging->open_link)
    co_return std::unexpected(StageError::internal("Failed to deserialize link staged state"));
  auto opened = co_await parent.staging->open_link(linked_id, linked_state);
  if (!opened)
    co_return std::unexpected(StageError(std::move(opened).error()).context("Failed to deserialize link staged state"));

  LinkResolution out;
  out.access = opened->access;
  out.staged = opened->state;
  out.mount = row.mount;
  out.link_node = row.link.local_node;
  out.link_record = *record;
  out.branch = row.link.branch;
  const state::StateHeader header = out.staged->header();
  // The staged state's base is the side called mine, so that choice needs no lookup. The incoming
  // side depends on the kind of merge and is worked out from the linked state's own header, not
  // the parent's.
  state::Hash32 selected = header.base_state;
  if (!selects_mine(parent.side)) {
    auto incoming = co_await incoming_side_state(*out.access, header);
    if (!incoming)
      co_return std::unexpected(
          StageError(std::move(incoming).error()).context("Failed to deserialize link target state"));
    selected = *incoming;
  }
  auto target = co_await state::open_state_header(*out.access, selected);
  if (!target)
    co_return std::unexpected(StageError(std::move(target).error()).context("Failed to deserialize link target state"));
  auto current = co_await state::open_state_header(*out.access, header.base_state);
  if (!current)
    co_return std::unexpected(
        StageError(std::move(current).error()).context("Failed to deserialize link current state"));
  out.target = *target;
  out.current = *current;
  // `record->child` is a node id of the linked repository, so it is turned into a path through the
  // linked staged state; the parent's state would read the same number as one of its own nodes.
  auto source =
      co_await path::resolve_link_node(std::make_shared<LinkedStatePaths>(out.staged, out.access), record->child);
  if (!source)
    co_return std::unexpected(StageError(std::move(source).error()).context("Failed to resolve the link source path"));
  out.source = std::string(path::path_ref_as_str(*source));
  co_return out;
}

// The staged-merge files at `path` of the linked repository.
asio::awaitable<ResolveResult<std::optional<std::vector<std::string>>>> linked_entries(
    const LinkResolution& link, const LinkResolveRequest& request, const std::string& path,
    const ParentResolve& parent) {
  using Entries = std::optional<std::vector<std::string>>;
  constexpr const char* kBlock = "Failed deserializing link state node block";
  // No value means the request was ignored with a message; an empty list means the folder was
  // walked and holds no staged merge. The caller goes on to the next request in both cases.
  auto found = co_await find_linked_node(*link.staged, *link.access, path);
  if (!found) co_return std::unexpected(std::move(found).error());
  if (*found == state::INVALID_NODE) {
    ignore(request, "Ignoring invalid link path, does not exist in link staged state: ");
    co_return Entries{};
  }
  auto node = error_set::add_context<StageError>(co_await state::read_state_node(*link.staged, *link.access, *found),
                                                 kBlock);
  if (!node) co_return std::unexpected(std::move(node).error());
  if (node->is_file()) {
    if ((node->flags & state::node_flags::StagedMerge) != state::node_flags::StagedMerge) {
      ignore(request, "Ignoring invalid path, link node is not a staged merge: ");
      co_return Entries{};
    }
    co_return Entries{std::vector<std::string>{path}};
  }
  // InsideLinkedRepository makes the walk leave out links nested in this repository and refuse a
  // folder whose conflict is unresolved. The parent's context supplies the abort command that such
  // a refusal names.
  MergeWalk walk;
  walk.access = link.access;
  walk.state = link.staged;
  walk.position = WalkPosition::InsideLinkedRepository;
  walk.context = parent.context;
  auto collected = co_await collect_staged_merge_entries(walk, *found, path);
  if (!collected) co_return std::unexpected(std::move(collected).error());
  co_return Entries{std::move(collected->paths)};
}

}  // namespace

// Compares whole components: below mount "lib/core" the path "lib/core/a.txt" gives "a.txt", while
// "lib/core2" has '2' where the slash must be and gives nothing. The mount itself gives an empty
// string, which is a match, so callers test the optional and not the string. An empty mount holds
// every path.
std::optional<std::string> path_below_mount(const std::string& path, const std::string& mount) {
  if (mount.empty()) return path;
  if (path == mount) return std::string();
  if (path.size() > mount.size() && path.starts_with(mount) && path[mount.size()] == '/')
    return path.substr(mount.size() + 1);
  return std::nullopt;
}

void emit_invalid_path_ignored(std::string_view text) {
  storage::emit_engine_event(storage::make_engine_event(storage::EngineEventKind::InvalidPathIgnored,
                                                        storage::InvalidPathIgnoredEvent{storage::EventText::copy(text)}));
}

asio::awaitable<ResolveResult<std::vector<LinkResolution>>> resolve_link_merge_paths(
    std::vector<LinkResolveRequest> links, const ParentResolve& parent) {
  std::vector<LinkResolution> out;
  if (links.empty()) co_return out;
  const state::StoreAccess& access = *parent.staging->access;
  auto records = co_await read_merge_links(*parent.staged, access);
  if (!records) co_return std::unexpected(std::move(records).error());
  std::vector<LinkRow> rows;
  for (const auto& link : *records) {
    auto mount = error_set::add_context<StageError>(
        co_await state::get_state_node_path(*parent.staged, access, link.local_node),
        "Failed to resolve a link mount path");
    if (!mount) co_return std::unexpected(std::move(mount).error());
    rows.push_back(LinkRow{link, std::move(*mount)});
  }

  // An ignored request is passed over, but an error ends the call and drops what was gathered for
  // earlier requests.
  for (const LinkResolveRequest& request : links) {
    const LinkRow* row = nullptr;
    // The deepest mount wins, since one mount path can lie below another: with mounts "lib" and
    // "lib/deps", the request "lib/deps/x.c" belongs to "lib/deps".
    for (const LinkRow& candidate : rows)
      if (path_below_mount(request.path, candidate.mount) && (!row || candidate.mount.size() >= row->mount.size()))
        row = &candidate;
    if (!row) {
      ignore(request, "Ignoring path, does not resolve to any link: ");
      continue;
    }
    // Requests in the same link share one resolution, so its states are opened once and all its
    // restores change the same staged state. The pointer is looked up anew for each request
    // because the push_back below can move the elements of `out`.
    LinkResolution* link = nullptr;
    for (auto& existing : out)
      if (existing.link_node == row->link.local_node) link = &existing;
    if (!link) {
      // The mount conflict is tested before the merged flag: a link whose mount is in conflict
      // fails the call, while one the merge did not reach is merely ignored.
      auto conflict = co_await check_link_mount_conflict(*parent.staged, access, row->mount, row->link.local_node,
                                                         parent.context->abort_command);
      if (!conflict) co_return std::unexpected(std::move(conflict).error());
      if (*conflict) co_return std::unexpected(StageError::internal(**conflict));
      if ((row->link.flags & kLinkMergedFlag) == 0) {
        ignore(request, "Ignoring path, the link holding it is not merged: ");
        continue;
      }
      auto opened = co_await open_link_resolution(*row, parent);
      if (!opened) co_return std::unexpected(std::move(opened).error());
      out.push_back(std::move(*opened));
      link = &out.back();
    }
    auto rest = path_below_mount(request.path, link->mount);
    if (!rest) continue;
    const std::string linked_path = join(link->source, *rest);
    auto entries = co_await linked_entries(*link, request, linked_path, parent);
    if (!entries) co_return std::unexpected(std::move(entries).error());
    if (!*entries) continue;
    for (std::string& entry : **entries) {
      // A folder the user replaced by a link to elsewhere would take the
      // restore out of the working tree.
      if (const std::string disk_path = working_copy_path(*link, entry);
          parent.entry_stays && !parent.entry_stays(disk_path)) {
        emit_invalid_path_ignored(disk_path);
        VOSSEL_LOG(base::kLogInfo, stage::kStageLogTarget, "Ignoring invalid path: " + disk_path);
        continue;
      }
      // The entry is a file in the staged state, yet the selected side may hold a folder or link
      // at the same path. That is refused here, while nothing has been restored. A path the side
      // lacks is kept as an entry and left to the restore.
      auto in_target = co_await find_linked_node(*link->target, *link->access, entry);
      if (!in_target) co_return std::unexpected(std::move(in_target).error());
      if (*in_target != state::ROOT_NODE && *in_target != state::INVALID_NODE) {
        auto target_node = error_set::add_context<StageError>(
            co_await state::read_state_node(*link->target, *link->access, *in_target),
            "Failed to read the link target node");
        if (!target_node) co_return std::unexpected(std::move(target_node).error());
        if (!target_node->is_file())
          co_return std::unexpected(StageError::internal("resolving the folder or link conflict at " + entry +
                                                         " inside a linked repository - abort with `" +
                                                         parent.context->abort_command + "`"));
      }
      link->entries.push_back(std::move(entry));
    }
  }
  co_return out;
}

asio::awaitable<ResolveResult<std::optional<state::Hash32>>> apply_link_merge_resolutions(
    std::vector<LinkResolution> resolutions, std::shared_ptr<working_copy::FilesystemOperation> operation,
    const ParentResolve& parent) {
  using Stored = std::optional<state::Hash32>;
  if (resolutions.empty()) co_return Stored{};
  const state::StoreAccess& access = *parent.staging->access;
  auto tally = std::make_shared<stage::StagingTally>();
  auto touched = std::make_shared<stage::TouchedSet>();
  for (LinkResolution& link : resolutions) {
    if (link.entries.empty()) continue;
    SelectedStateRestore run;
    // A copy of the parent's staging, turned to the linked repository's access, so the shared
    // parent object stays as it is. The fresh reference cache keeps states of the two repositories
    // apart.
    auto linked = std::make_shared<stage::StagingRepository>(*parent.staging);
    linked->access = link.access;
    linked->base = std::make_shared<state::ReferenceStateCache>();
    run.repository = std::move(linked);
    run.operation = operation;
    run.staged = link.staged;
    run.target = link.target;
    run.base = link.current;
    run.tally = tally;
    run.touched = touched;
    run.side = parent.side;
    for (const std::string& entry : link.entries) {
      auto restored = co_await restore_linked_file(run, entry, working_copy_path(link, entry));
      if (!restored) co_return std::unexpected(std::move(restored).error());
    }
    // The restores must have changed the linked state before it is stored, and the pin needs the
    // hash that storing returns.
    auto stored = co_await state::store_state(*link.staged, *link.access);
    if (!stored) co_return std::unexpected(StageError(std::move(stored).error()).context("Failed to serialize link state"));
    // The node and its link-list entry both take the new pin.
    auto pinned = co_await link::repin_link_node(*parent.staged, access, link.link_node,
                                                 link::link_node_repository(link.link_record), *stored, link.branch);
    if (!pinned) co_return std::unexpected(StageError(std::move(pinned).error()).context("Failed to update link pin"));
  }
  // Stored once, after the loop, so this one hash covers the new pins of all links. A failure
  // inside the loop returns before the parent's state and anchor are stored.
  auto stored = co_await state::store_state(*parent.staged, access);
  if (!stored)
    co_return std::unexpected(StageError(std::move(stored).error()).context("Failed to serialize parent staged state"));
  auto context = storage::try_current_execution_context();
  // Having no execution context counts as a real run. The anchor moves last, once the state it
  // names is stored; in a dry run it keeps its value while the hash is still returned.
  if (!(context && context->dry_run)) {
    auto anchored = co_await repository::store_staged_anchor(*parent.repository, *stored);
    if (!anchored)
      co_return std::unexpected(StageError(std::move(anchored).error()).context("Failed to store parent staged anchor"));
  }
  co_return Stored{*stored};
}

}  // namespace vossel::merge_resolve
