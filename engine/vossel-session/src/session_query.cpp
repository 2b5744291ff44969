#include "vossel/session/session_query.hpp"

#include "vossel/session/query_batch.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::session {

asio::awaitable<SessionResult<std::vector<std::uint8_t>>> session_query(StorageSession& session,
                                                                        std::span<const storage::Address> addresses) {
  auto resolved = co_await session.acquire_session_transport();
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  // The transport reference lives in this frame, declared before the query's
  // future: whether the query ends or this frame is dropped while it waits,
  // the future goes first and the reference after it, exactly once.
  const std::shared_ptr<StorageTransport> transport = std::move(resolved->transport);
  auto answer = co_await transport->query(resolved->session_value, addresses);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return std::move(*answer);
}

asio::awaitable<SessionResult<bool>> query_remote_item(StorageSession& session, const storage::Hash32& hash) {
  const storage::Address address{hash, {}};
  auto answer = co_await session_query(session, std::span(&address, 1));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  if (auto sized = check_query_reply(1, answer->size()); !sized) co_return std::unexpected(std::move(sized).error());
  co_return (*answer)[0] == 0;
}

}  // namespace vossel::session
