#include "vossel/link/link_folder_sync.hpp"

#include "vossel/link/link_records.hpp"
#include "vossel/link/link_sync.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::link {
namespace {

using error_set::RealizeError;

asio::awaitable<realize::RealizeResult<void>> sync_link_folder(const realize::ChangesRealization& shape,
                                                               const LinkStatePair& pair,
                                                               const std::shared_ptr<working_copy::FilesystemOperation>& operation,
                                                               const state::PathValue& path) {
  LinkWorkingCopy working_copy;
  working_copy.realization = shape;
  working_copy.realization.operation = operation;
  working_copy.realization.stage_target = nullptr;
  working_copy.realization.links = nullptr;
  working_copy.realization.filter = nullptr;
  working_copy.realization.store.partition = pair.linked->repository_id;
  working_copy.realization.store.peer = pair.linked->connection;
  working_copy.realization.store.settings.use_peer = pair.linked->connection != nullptr;
  if (!working_copy.realization.progress) working_copy.realization.progress = std::make_shared<state::RealizeProgress>();
  co_return co_await sync_link_working_copy(pair, path, working_copy, /*skip_verification=*/true);
}

}  // namespace

LinkFolderSync::LinkFolderSync(realize::ChangesRealization realization) : realization_(std::move(realization)) {}

asio::awaitable<realize::RealizeResult<void>> LinkFolderSync::materialize_linked_state(const realize::LinkSync& request) {
  LinkStatePair pair;
  pair.known_node = request.link.child;
  pair.linked = request.access;
  pair.new_state = link_node_pin(request.link);
  co_return co_await sync_link_folder(realization_, pair, request.operation, request.path);
}

asio::awaitable<realize::RealizeResult<void>> LinkFolderSync::realize_link_update(const realize::LinkUpdate& request) {
  LinkStatePair pair;
  pair.known_node = request.new_link.child;
  pair.linked = request.access;
  pair.old_state = link_node_pin(request.old_link);
  pair.new_state = link_node_pin(request.new_link);
  pair.old_source = request.old_link.child;
  co_return co_await sync_link_folder(realization_, pair, request.operation, request.path);
}

}  // namespace vossel::link
