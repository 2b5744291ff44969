/*
 * Carries a new branch over into the repositories that the current and staged states link to.
 * Links are grouped by repository, one task per group creates the branch there, and once all tasks
 * have succeeded the link entries are re-pointed to it one after another. If that changes the
 * current state, it is committed on top of the branch point, and a staged state is then moved onto
 * the new revision and stored. The outcome's latest revision is therefore the branch point itself
 * when no current link had to change.
 */
#include "vossel/branch_create/linked_branches.hpp"

#include <asio/this_coro.hpp>
#include <map>

#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_errors.hpp"
#include "vossel/branch_create/link_branch_remote.hpp"
#include "vossel/commit/metadata.hpp"
#include "vossel/commit/weave.hpp"
#include "vossel/link/link_records.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/revision_parents.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::branch {

namespace {

std::string linked_hex(std::span<const std::uint8_t> bytes) { return error_set::to_lower_hex(bytes.data(), bytes.size()); }

// One linked repository with the link entries that name it.
struct LinkedRepository {
  RepositoryId id{};
  std::vector<link::LinkListEntry> current;  // entries of the current state
  std::vector<link::LinkListEntry> staged;   // entries of the staged state
};

struct LinkBranchCreated {
  RepositoryId repository{};
  BranchId branch{};
};

// The branch in the linked repository, at the pinned revision of its first
// link; a taken name is retried once as "{name}-{id}".
asio::awaitable<BranchResult<LinkBranchCreated>> create_link_branch_task(const BranchCreateRequest& request,
                                                                         LinkedRepository linked) {
  // Refers into `linked`, which is a by-value parameter kept in the coroutine frame, so it stays
  // valid across the awaits below. `front()` needs a non-empty list; create_linked_branches drops
  // groups that have none.
  const link::LinkListEntry& link =
      linked.current.empty() ? linked.staged.front() : linked.current.front();
  const std::string failure = "Failed to create branch for link repository " + linked_hex(linked.id);
  BranchCreateRequest inner;
  inner.repository = linked_repository_handle(request.repository, linked.id);
  inner.name = request.name;
  inner.category = request.category;
  inner.creator = request.creator;
  inner.id = request.id;
  inner.created = request.created;
  // The newest point comes first: the pinned revision on the branch it was pinned from, followed
  // by the points that branch itself came from. A link pinned at R on branch B, where B left A at
  // Q, gives (R, B), (Q, A). If B's metadata can't be loaded, the stack is just (R, B).
  inner.stack.push_back(BranchPoint{link.signature, link.branch});
  auto parent = co_await load_branch_metadata(inner.repository, link.branch);
  if (parent) {
    for (const BranchPoint& point : read_branch_parent_metadata(*parent)) inner.stack.push_back(point);
  }
  inner.link_branches = false;
  // The server first: it decides the name the branch gets there, and a
  // failure there leaves no local branch that the server never heard of.
  LinkBranchRemoteRequest remote;
  remote.linked = inner.repository;
  remote.id = request.id;
  remote.name = request.name;
  remote.category = request.category;
  remote.creator = request.creator;
  remote.stack = inner.stack;
  auto on_server = co_await create_link_branch_on_server(remote);
  if (!on_server) co_return std::unexpected(std::move(on_server).error().context(failure));
  // The local claim starts from the name settled with the server, which may already carry the id,
  // so both sides begin with the same one.
  inner.name = on_server->name;
  auto created = co_await create_branch_state(inner);
  // A branch the server knew already may be known here too.
  if (!created && on_server->existed && created.error().is<error_set::BranchAlreadyExists>())
    co_return LinkBranchCreated{linked.id, request.id};
  if (!created && created.error().is<error_set::BranchAlreadyExists>()) {
    VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
               "Link branch with name " + inner.name + " already exists, appending branch ID");
    // Built from the requested name, not from `inner.name`, so a name that already got its suffix
    // from the server doesn't get the id twice.
    inner.name = request.name + "-" + branch_hex(request.id);
    created = co_await create_branch_state(inner);
  }
  if (!created) co_return std::unexpected(std::move(created).error().context(failure));
  co_return LinkBranchCreated{linked.id, request.id};
}

// Re-points `entries` (of `state`) to `branch`; true when one changed.
asio::awaitable<BranchResult<bool>> repoint_links(state::State& state, const state::StoreAccess& access,
                                                  const std::vector<link::LinkListEntry>& entries,
                                                  const RepositoryId& repository, const BranchId& branch) {
  bool changed = false;
  for (const link::LinkListEntry& entry : entries) {
    // Entries already on the branch don't count as a change. If that holds for all of them, the
    // caller sees false and has no reason to commit or store because of them.
    if (entry.branch == branch) continue;
    // The entry keeps its pinned signature and changes only its branch, so the linked content
    // stays at the same revision.
    auto repinned = co_await link::repin_link_node(state, access, entry.local_node, repository, entry.signature, branch);
    if (!repinned)
      co_return std::unexpected(BranchError(std::move(repinned).error())
                                    .context("Failed to update link reference for link repository " +
                                             linked_hex(repository)));
    changed = true;
  }
  co_return changed;
}

// Commits the re-pointed current state as a revision of the new branch on
// top of the branch point; gives its signature.
asio::awaitable<BranchResult<Hash32>> commit_repointed_state(const BranchCreateRequest& request,
                                                             state::State& current) {
  const state::StoreAccess& access = *request.repository.access;
  constexpr std::string_view kNoMetadata = "Failed to deserialize revision metadata";
  const Hash32 metadata_address = current.header().revision_metadata;
  // The new revision takes its message from the old metadata, so a state without any can't be
  // committed here.
  if (metadata_address == Hash32{}) co_return std::unexpected(BranchError::internal(std::string(kNoMetadata)));
  auto old_metadata = co_await state::read_metadata_blob(access, metadata_address);
  if (!old_metadata) co_return std::unexpected(BranchError(std::move(old_metadata).error()).context(kNoMetadata));
  auto message = get_metadata_text_value(*old_metadata, "message");
  if (!message) co_return std::unexpected(BranchError(std::move(message).error()).context(kNoMetadata));

  std::vector<std::uint8_t> metadata;
  commit::CommitMetadataRequest entries;
  entries.branch = request.id;
  entries.message = std::string(*message);
  // The new metadata names the creator of the branch as its identity, whoever made the revision
  // the message comes from.
  entries.identity = request.creator;
  auto added = co_await commit::add_commit_metadata_entries(request.repository, metadata, entries);
  if (!added) co_return std::unexpected(BranchError(std::move(added).error()).context("Failed setting revision metadata"));
  auto written = co_await state::poll_write_metadata(access, metadata);
  if (!written) co_return std::unexpected(BranchError(std::move(written).error()).context("Failed to write revision metadata"));

  const Hash32 branch_point = request.branch_point();
  // The old metadata had to be read before this point, because the header now gets the address of
  // the new blob. Parent and metadata are both set before the history is woven and the state
  // stored, so the signature returned is that of the finished revision.
  current.update_header([&](state::StateHeader& header) {
    header.second_state = Hash32{};
    header.base_state = branch_point;
    header.revision_metadata = *written;
  });
  current.mark_dirty();
  auto woven = co_await commit::weave_branch_history(access, current);
  if (!woven) co_return std::unexpected(BranchError(std::move(woven).error()).context("Failed to weave history"));
  auto stored = co_await state::store_state(current, access);
  if (!stored) co_return std::unexpected(BranchError(std::move(stored).error()).context("Failed to serialize revision state"));
  co_return *stored;
}

}  // namespace

// Gives a handle for the linked repository that otherwise keeps the settings of the outer one.
// Copying the handle copies just the pointer to its access, so a separate StoreAccess is made;
// setting `repository_id` through the shared pointer would redirect the outer repository as well.
RepositoryHandle linked_repository_handle(const RepositoryHandle& repository, const RepositoryId& linked) {
  RepositoryHandle handle = repository;
  handle.id = linked;
  auto access = std::make_shared<state::StoreAccess>(*repository.access);
  access->repository_id = linked;
  handle.access = std::move(access);
  return handle;
}

asio::awaitable<BranchResult<BranchCreateOutcome>> create_linked_branches(const BranchCreateRequest& request,
                                                                          const LinkStates& states) {
  const state::StoreAccess& access = *request.repository.access;
  // Keyed by repository, because several links can name the same one and the branch must be
  // created there once. Two current links and one staged link to X make one group and one task,
  // yet all three entries are re-pointed later.
  std::map<RepositoryId, LinkedRepository> grouped;
  if (states.staged) {
    auto staged = co_await link::list_links(*states.staged, access);
    if (!staged) co_return std::unexpected(BranchError(std::move(staged).error()).context("listing staged links"));
    for (const auto& entry : *staged) {
      auto& group = grouped[entry.link_id];
      // `operator[]` makes an empty group on first sight, so the id is filled in here; setting it
      // again for later entries changes nothing.
      group.id = entry.link_id;
      group.staged.push_back(entry);
    }
  }
  if (states.current) {
    auto current = co_await link::list_links(*states.current, access);
    if (!current) co_return std::unexpected(BranchError(std::move(current).error()).context("listing links"));
    for (const auto& entry : *current) {
      auto& group = grouped[entry.link_id];
      group.id = entry.link_id;
      group.current.push_back(entry);
    }
  }
  // A link without a pinned revision has nothing to branch from.
  std::erase_if(grouped, [](const auto& item) {
    // Must prefer current over staged just as create_link_branch_task does; otherwise the
    // signature tested here would not be the one the task branches from.
    const auto& entries = item.second.current.empty() ? item.second.staged : item.second.current;
    return entries.empty() || entries.front().signature == Hash32{};
  });
  BranchCreateOutcome outcome;
  outcome.latest = request.branch_point();
  if (grouped.empty()) co_return outcome;

  auto executor = co_await asio::this_coro::executor;
  state::TaskGroup<BranchResult<LinkBranchCreated>> tasks(executor);
  // Each task gets its own copy of the group but holds `request` by reference, so `request` has to
  // outlive them all.
  for (const auto& [id, linked] : grouped) tasks.spawn(create_link_branch_task(request, linked));
  std::optional<BranchError> failure;
  std::vector<LinkBranchCreated> created;
  // Runs until the group is empty, even after a failure, so that no task is left using `request`
  // when this function returns. Only the first failure is kept.
  for (;;) {
    auto next = co_await tasks.next();
    if (!next) break;
    if (!next->has_value()) {
      if (!failure) failure = BranchError::internal("Task failed");
      continue;
    }
    // `next` is nested: the outer level says whether a task was left, the middle one whether it
    // ran to its end, and the inner one whether the branch was created.
    if (!**next) {
      if (!failure) failure = std::move(**next).error();
      continue;
    }
    created.push_back(***next);
  }
  // Returning before the loop below means that a failure in one repository leaves the links of
  // both states untouched.
  if (failure) co_return std::unexpected(std::move(*failure));

  // The link list is rewritten entry by entry; one writer at a time keeps
  // two repositories' changes from overwriting each other.
  bool current_changed = false;
  bool staged_changed = false;
  for (const LinkBranchCreated& made : created) {
    const LinkedRepository& linked = grouped.at(made.repository);
    if (states.current) {
      auto changed = co_await repoint_links(*states.current, access, linked.current, made.repository, made.branch);
      if (!changed) co_return std::unexpected(std::move(changed).error());
      // The re-pointing has already been awaited above, so the short-circuit can't skip it for
      // later repositories.
      current_changed = current_changed || *changed;
    }
    if (states.staged) {
      auto changed = co_await repoint_links(*states.staged, access, linked.staged, made.repository, made.branch);
      if (!changed) co_return std::unexpected(std::move(changed).error());
      staged_changed = staged_changed || *changed;
    }
  }

  // Without a changed entry no revision is written, and `outcome.latest` stays at the branch
  // point.
  if (current_changed && states.current) {
    auto committed = co_await commit_repointed_state(request, *states.current);
    if (!committed) co_return std::unexpected(std::move(committed).error());
    outcome.latest = *committed;
  }
  if (states.staged) {
    // If the branch point is A and the commit above gave B, a staged state built on A has to be
    // re-parented to B, or it would still sit on the revision before the re-pointing.
    const bool moved = outcome.latest != request.branch_point();
    if (moved) state::reparent_staged_state(*states.staged, request.branch_point(), outcome.latest);
    // Either reason is enough: a move with unchanged staged links still alters the parent, and
    // changed staged links need storing even when the parent stays.
    if (moved || staged_changed) {
      auto stored = co_await state::store_state(*states.staged, access);
      if (!stored)
        co_return std::unexpected(BranchError(std::move(stored).error()).context("Failed to serialize staged state"));
      outcome.staged_changed = true;
      outcome.staged = *stored;
    }
  }
  co_return outcome;
}

}  // namespace vossel::branch
