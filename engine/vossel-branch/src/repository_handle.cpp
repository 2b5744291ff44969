#include "vossel/branch/repository_handle.hpp"

namespace vossel::branch {

asio::awaitable<TransportResult<std::shared_ptr<service_client::RemoteConnection>>> RepositoryHandle::acquire_remote()
    const {
  if (!connect) co_return std::unexpected(error_set::TransportError::make(error_set::NoRemote{}));
  co_return co_await connect();
}

}  // namespace vossel::branch
