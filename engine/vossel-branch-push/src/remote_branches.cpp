/*
 * Deletes and lists branches on the server, and assembles the info event for one branch from local
 * data, server data or both. The delete and list calls acquire the remote, connect its revision
 * service and make one request. choose_branch_info_source first settles which sides know the
 * branch, then picks one metadata block for the descriptive fields, while the heads are reported
 * from each side separately. Results of listing and info leave as events, not as return values.
 */
#include "vossel/branch_push/remote_branches.hpp"

#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_errors.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/branch/branch_remote.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/error_set/context_messages_branch.hpp"
#include "vossel/error_set/context_steps.hpp"

namespace vossel::branch_push {
namespace {

// Writes at debug level, so these lines need debug logging to be seen.
void info_log(const std::string& text) { VOSSEL_LOG(base::kLogDebug, kInfoLogTarget, text); }

struct InfoRecord {
  std::uint8_t flag = 0;
  BranchId id{};
  Hash32 head{};
  Hash32 metadata{};
};

}  // namespace

asio::awaitable<BranchResult<void>> delete_remote_branch(const RepositoryHandle& repository, const BranchId& branch) {
  // Reached directly: the shared helper frames its own failures, and this
  // step carries exactly one frame whichever half of the way failed.
  auto connection = co_await repository.acquire_remote();
  if (!connection)
    co_return std::unexpected(
        BranchError(std::move(connection).error()).context("Failed to connect to remote revision service"));
  auto client = co_await (*connection)->connect_revision_service(repository.id);
  if (!client)
    co_return std::unexpected(BranchError(std::move(client).error()).context("Failed to connect to remote revision service"));
  auto deleted = co_await (*client)->branch_delete(branch);
  if (deleted) co_return BranchResult<void>{};
  // The server's answer stays the history of the missing branch.
  if (deleted.error().is<error_set::NotFound>())
    co_return error_set::with_replacing_context<BranchError>(
        std::move(deleted), error_set::context::revision_branch::branch_missing_on_remote,
        [&] { return error_set::BranchNotFound{branch::branch_hex(branch)}; });
  co_return std::unexpected(BranchError(std::move(deleted).error()).context("Failed to delete branch on remote"));
}

asio::awaitable<BranchResult<void>> list_remote_branches(const RepositoryHandle& repository,
                                                         bool fail_on_connection_error) {
  auto connection = co_await repository.acquire_remote();
  if (!connection) {
    // With the flag off, a remote that cannot be acquired counts as success and no list event is
    // emitted. The flag covers this step alone: a failed service connection or listing is returned
    // either way.
    if (!fail_on_connection_error) co_return BranchResult<void>{};
    co_return std::unexpected(BranchError(std::move(connection).error()).context("Failed to connect to remote"));
  }
  auto client = co_await (*connection)->connect_revision_service(repository.id);
  if (!client)
    co_return std::unexpected(BranchError(std::move(client).error()).context("Failed to connect to remote revision service"));
  auto listed = co_await (*client)->branch_list();
  if (!listed) co_return std::unexpected(BranchError(std::move(listed).error()).context("Failed to list branches on remote"));
  // Emitted after the listing has succeeded, so a failed request leaves no start event without its
  // end. The end event carries the number of entries sent between the two.
  emit_push_event(branch::kBranchListStartEvent, std::any(branch::BranchListStartEvent{true}));
  for (const auto& remote : *listed) {
    branch::BranchListEntry entry;
    entry.remote = true;
    entry.id = remote.id;
    entry.name = remote.name;
    entry.category = remote.category;
    entry.head = remote.latest;
    for (const auto& item : remote.stack) entry.stack.push_back({item.branch, item.revision});
    entry.creator = remote.creator;
    entry.created = remote.created;
    emit_push_event(branch::kBranchListEntryEvent, std::any(std::move(entry)));
  }
  emit_push_event(branch::kBranchListEndEvent, std::any(branch::BranchListPassEvent{true, listed->size()}));
  co_return BranchResult<void>{};
}

asio::awaitable<BranchResult<void>> list_branches(const RepositoryHandle& repository, const BranchId& current,
                                                  bool archived) {
  // A remote read ignores current and archived, which reach the local listing only, and insists on
  // a connection.
  if (PushSwitches::current().remote_reads) co_return co_await list_remote_branches(repository, true);
  co_return co_await branch::list_local_branches(repository, current, archived);
}

// repository, current and deliver are references used after suspension points, so the caller must
// keep them alive until the awaitable completes; name is the coroutine's own copy. An empty
// current is an error if name is empty too, and an empty deliver sends the event to the engine.
asio::awaitable<BranchResult<void>> choose_branch_info_source(
    const RepositoryHandle& repository, std::string name,
    const std::function<asio::awaitable<BranchResult<BranchId>>()>& current,
    const std::function<void(BranchInfoEvent)>& deliver) {
  const PushSwitches switches = PushSwitches::current();
  if (name.empty()) {
    if (!current)
      co_return std::unexpected(
          make_branch_error_from_text("no current anchor").context("Failed to deserialize current revision anchor"));
    auto anchor = co_await current();
    if (!anchor)
      co_return std::unexpected(std::move(anchor).error().context("Failed to deserialize current revision anchor"));
    // The anchor's id is put into hex so that a call without a name goes through the same lookup
    // as a named one.
    name = branch::branch_hex(*anchor);
  }
  auto lookup = co_await branch::load_branch_head_and_metadata(repository, name);
  if (!lookup) co_return std::unexpected(std::move(lookup).error().context("Nothing known about branch"));

  std::optional<InfoRecord> local;
  std::optional<InfoRecord> server;
  // An answer the lookup took from the server (a remote-only call asks it
  // first) describes the server's side even when the branch is also here.
  const bool exists_locally = !lookup->remote && co_await branch::branch_metadata_exists(repository, lookup->id);
  if (exists_locally) {
    local = InfoRecord{static_cast<std::uint8_t>(lookup->name_stale ? 1 : 0), lookup->id, lookup->latest,
                       lookup->metadata};
    // Asking the server is optional once the branch exists here. A failed connection or query is
    // dropped and the info is built from the local record alone.
    if (!switches.skip_info_query) {
      auto connection = co_await repository.acquire_remote();
      if (connection) {
        auto remote = co_await branch::get_remote_branch_info(repository, lookup->id);
        if (remote)
          server = InfoRecord{static_cast<std::uint8_t>(remote->deleted ? 1 : 0), remote->id, remote->latest,
                              remote->metadata};
      }
    }
  } else if (lookup->remote) {
    server = InfoRecord{static_cast<std::uint8_t>(lookup->remote->deleted ? 1 : 0), lookup->remote->id,
                        lookup->remote->latest, lookup->remote->metadata};
  } else if (lookup->found) {
    local = InfoRecord{static_cast<std::uint8_t>(lookup->name_stale ? 1 : 0), lookup->id, lookup->latest,
                       lookup->metadata};
  }
  if (!local && !server) co_return std::unexpected(BranchError::make(error_set::NotFound{}));

  std::optional<branch::MetadataBlock> chosen;
  if (local && server) {
    auto local_block = co_await branch::load_branch_metadata_blob(repository, local->metadata);
    auto server_block = co_await branch::load_branch_metadata_blob(repository, server->metadata);
    // Checked before the local block, so a server block that does not load ends the call even if
    // the local one did. A local block that does not load is replaced by the server's.
    if (!server_block) co_return std::unexpected(std::move(server_block).error().context("Failed to load branch metadata"));
    if (!local_block) {
      info_log("Using remote branch metadata for info");
      chosen = std::move(*server_block);
    } else if (branch::read_branch_created_time(*local_block) >= branch::read_branch_created_time(*server_block)) {
      info_log("Using local branch metadata for info");
      chosen = std::move(*local_block);
    } else {
      info_log("Using remote branch metadata for info");
      chosen = std::move(*server_block);
    }
  } else {
    // Exactly one side is set in this branch, because the case of neither has already returned, so
    // the dereference is valid.
    const InfoRecord& only = local ? *local : *server;
    info_log(local ? "Using local branch metadata for info" : "Using remote branch metadata for info");
    auto block = co_await branch::load_branch_metadata_blob(repository, only.metadata);
    if (!block) co_return std::unexpected(std::move(block).error().context("Failed to load branch metadata"));
    chosen = std::move(*block);
  }

  const BranchId id = local ? local->id : server->id;
  BranchInfoEvent event;
  event.branch = id;
  const auto parents = branch::read_branch_parent_metadata(*chosen);
  for (const auto& point : parents) {
    // Each stack item packs a branch point into 48 bytes: the revision in bytes 0 to 31, then the
    // 16-byte branch id from offset 32.
    std::array<std::uint8_t, 48> item{};
    std::copy(point.revision.begin(), point.revision.end(), item.begin());
    std::copy(point.branch.begin(), point.branch.end(), item.begin() + 32);
    event.stack.push_back(item);
  }
  if (!parents.empty()) {
    event.first_parent_branch = parents.front().branch;
    event.first_branch_point = parents.front().revision;
  }
  if (auto creator = branch::read_branch_creator(*chosen)) event.creator = storage::EventText::copy(*creator);
  auto read_name = branch::read_branch_name(*chosen);
  // A missing or empty name is replaced by the branch id in hex. The temporary string behind that
  // view lives until the end of the full expression, so the copy has to be made within this
  // statement.
  event.name = storage::EventText::copy(read_name && !read_name->empty() ? *read_name
                                                                         : std::string_view(branch::branch_hex(id)));
  if (auto category = branch::read_branch_category(*chosen)) event.category = storage::EventText::copy(*category);
  event.created = branch::read_branch_created_time(*chosen);
  // Heads come from the records and not from the chosen block, so both are reported whichever
  // metadata won. A side without a record shows as zero.
  event.local_head = local ? local->head : Hash32{};
  event.remote_head = server ? server->head : Hash32{};
  // The meaning depends on the side: a stale name for a local record, a deleted branch for a
  // server one. The local flag wins when both exist, so a deletion on the server does not show
  // here.
  event.flag = local ? local->flag : server->flag;
  if (deliver) deliver(std::move(event));
  else emit_push_event(kBranchInfoEvent, std::any(std::move(event)));
  co_return BranchResult<void>{};
}

}  // namespace vossel::branch_push
