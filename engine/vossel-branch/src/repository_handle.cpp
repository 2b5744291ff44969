/*
 * Opens a repository's remote connection on demand and derives handles for other repository ids
 * over the same stores.
 */
#include "vossel/branch/repository_handle.hpp"
#include "vossel/branch/same_store_handle.hpp"

namespace vossel::branch {

asio::awaitable<TransportResult<std::shared_ptr<service_client::RemoteConnection>>> RepositoryHandle::acquire_remote()
    const {
  if (!connect) co_return std::unexpected(error_set::TransportError::make(error_set::NoRemote{}));
  co_return co_await connect();
}

SharedRepository handle_in_same_stores(const RepositoryHandle& main, const RepositoryId& id) {
  // Copied, not shared: setting the new id on main's own access would change the repository main
  // works on.
  auto access = std::make_shared<state::StoreAccess>(*main.access);
  access->repository_id = id;
  auto handle = std::make_shared<RepositoryHandle>();
  handle->id = id;
  handle->access = std::move(access);
  handle->mutable_store = main.mutable_store;
  handle->connect = main.connect;
  handle->writable = main.writable;
  return handle;
}

}  // namespace vossel::branch
