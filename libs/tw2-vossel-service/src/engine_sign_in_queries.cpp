#include "tw2/vossel_service/engine_sign_in_queries.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "tw2/vossel/read_server_probe.hpp"
#include "vossel/client/auth.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {
namespace {

// The token store is read by blocking calls. Never destroyed: a read may be
// under way at exit, and joining it would hold the process.
asio::thread_pool& sign_in_query_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(2);
  return *pool;
}

asio::awaitable<std::optional<std::string>> blocking_stored_sign_in(std::string address) {
  co_return ::vossel::client::auth::current_identity_for_remote(::vossel::client::VosselGlobals{}, address, 0);
}

}  // namespace

// A probe of a stalled or gone server waits out the engine's reconnects
// (minutes): awaited, not run on a pool thread, so it never holds up the
// probes of other servers.
asio::awaitable<std::expected<bool, std::string>> engine_server_sign_in_probe(std::string address) {
  auto answer = co_await vossel::probe_server_environment_async(std::move(address));
  co_return answer;
}

asio::awaitable<std::optional<std::string>> EngineSignInQueries::stored_sign_in(std::string address) {
  auto work = blocking_stored_sign_in(std::move(address));
  auto pooled = asio::co_spawn(sign_in_query_pool(), std::move(work), asio::use_awaitable);
  auto answer = co_await std::move(pooled);
  co_return answer;
}

asio::awaitable<std::expected<bool, std::string>> EngineSignInQueries::probe_server_sign_in(std::string address) {
  auto answer = co_await engine_server_sign_in_probe(std::move(address));
  co_return answer;
}

}  // namespace tw2::vossel_service
