/*
 * Syncs the folder of a link by running the link working-copy sync on a copy of the parent's
 * realization that is redirected to the linked repository. Both public entry points just fill a
 * state pair and hand it to `sync_folder`. The shared `chain_` lists the linked repositories now
 * being synced, which is what bounds nesting and stops cycles.
 */
#include "vossel/link/link_folder_sync.hpp"

#include <algorithm>

#include "vossel/link/link_records.hpp"
#include "vossel/link/nested_links.hpp"
#include "vossel/state/path_lookup.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::link {

LinkFolderSync::LinkFolderSync(realize::ChangesRealization realization)
    : realization_(std::move(realization)),
      nested_stores_(realization_.store.store, state::RepositoryContext::Connector{}) {}

asio::awaitable<realize::RealizeResult<void>> LinkFolderSync::sync_folder(
    const LinkStatePair& pair, const std::shared_ptr<working_copy::FilesystemOperation>& operation,
    const state::PathValue& path) {
  const state::RepositoryId linked = pair.linked->repository_id;
  // The depth test runs first, so a link that is both too deep and cyclic reports the depth error.
  if (chain_.size() >= static_cast<std::size_t>(state::kMaxLinkDepth))
    co_return std::unexpected(error_set::realize_error_message(kLinkNestingTooDeep));
  // The parent's own repository is never pushed on `chain_` and needs its own comparison. With A
  // and B in the chain, a link to A, B or the parent is refused.
  if (linked == realization_.store.partition || std::find(chain_.begin(), chain_.end(), linked) != chain_.end())
    co_return std::unexpected(error_set::realize_error_message(kCyclicLinkNesting));

  LinkWorkingCopy working_copy;
  // This is a copy, so the resets below leave `realization_` as it is for the next link.
  working_copy.realization = realization_;
  working_copy.realization.operation = operation;
  working_copy.realization.stage_target = nullptr;
  working_copy.realization.while_writing = nullptr;
  working_copy.realization.links = &nested_links_;
  working_copy.realization.filter = nullptr;
  working_copy.realization.store.partition = linked;
  working_copy.realization.store.peer = pair.linked->connection;
  working_copy.realization.store.settings.use_peer = pair.linked->connection != nullptr;
  if (!working_copy.realization.progress) working_copy.realization.progress = std::make_shared<state::RealizeProgress>();
  chain_.push_back(linked);
  auto synced = co_await sync_link_working_copy(pair, path, working_copy, /*skip_verification=*/true);
  // The pop comes before the result is returned, whether the sync succeeded or failed; otherwise a
  // later link to the same repository would be refused as cyclic.
  chain_.pop_back();
  co_return synced;
}

asio::awaitable<realize::RealizeResult<void>> LinkFolderSync::materialize_linked_state(const realize::LinkSync& request) {
  // The old state and old source keep their defaults, since there is no earlier pin to compare
  // with.
  LinkStatePair pair;
  pair.known_node = request.link.child;
  pair.linked = request.access;
  pair.new_state = link_node_pin(request.link);
  co_return co_await sync_folder(pair, request.operation, request.path);
}

asio::awaitable<realize::RealizeResult<void>> LinkFolderSync::realize_link_update(const realize::LinkUpdate& request) {
  LinkStatePair pair;
  pair.known_node = request.new_link.child;
  pair.linked = request.access;
  pair.old_state = link_node_pin(request.old_link);
  pair.new_state = link_node_pin(request.new_link);
  pair.old_source = request.old_link.child;
  co_return co_await sync_folder(pair, request.operation, request.path);
}

}  // namespace vossel::link
