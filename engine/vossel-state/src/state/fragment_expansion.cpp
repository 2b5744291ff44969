#include "vossel/state/fragment_expansion.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/state/task_group.hpp"

namespace vossel::state {

void FragmentCollectionCounters::Triple::start() {
  const auto now = running.fetch_add(1, std::memory_order_relaxed) + 1;
  started.fetch_add(1, std::memory_order_relaxed);
  auto seen = most_running.load(std::memory_order_relaxed);
  while (seen < now && !most_running.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void FragmentCollectionCounters::Triple::end() { running.fetch_sub(1, std::memory_order_relaxed); }

void sort_unique_addresses(std::vector<FragmentAddress>& addresses) {
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
}

asio::awaitable<session::TransportResult<std::array<std::byte, 16>>> query_remote_fragment_metadata(
    const StoreAccess& access, const FragmentAddress& address) {
  if (!access.connection)
    co_return std::unexpected(access.connection_error ? *access.connection_error
                                                      : error_set::TransportError::make(error_set::NoRemote{}));
  auto transport = co_await access.connection->acquire_session_transport();
  if (!transport) co_return std::unexpected(error_set::TransportError(std::move(transport).error()));
  auto* metadata = dynamic_cast<RemoteFragmentMetadata*>(transport->transport.get());
  if (!metadata)
    co_return std::unexpected(error_set::TransportError::make(error_set::NotSupported{"fragment metadata"}));
  co_return co_await metadata->get_metadata(address);
}

namespace {

asio::awaitable<StateResult<std::vector<FragmentAddress>>> expand(const StoreAccess& access,
                                                                  std::vector<FragmentAddress> addresses,
                                                                  FragmentCollectionMode mode,
                                                                  FragmentCollectionCounters& counters, int depth);

asio::awaitable<StateResult<std::vector<FragmentAddress>>> resolve(const StoreAccess& access,
                                                                   FragmentCollectionCounters& counters,
                                                                   FragmentAddress address,
                                                                   FragmentCollectionMode mode, int depth) {
  std::vector<FragmentAddress> out;
  bool keep_self = true;
  bool follow = false;

  counters.resolution.start();
  auto local = co_await access.store->read_metadata(access.repository_id, address);
  counters.resolution.end();
  if (!local) co_return std::unexpected(StateErrorSet(std::move(local).error()));

  if (local->level != storage::MatchLevel::MatchNone) {
    const std::uint32_t flags = local->header.flags;
    keep_self = !(mode != FragmentCollectionMode::KeepAll && local->level == storage::MatchLevel::MatchFull &&
                  (flags & kIndexFlagRemotePresent) != 0);
    follow = (flags & kIndexFlagFragmentList) != 0;
  } else if (mode == FragmentCollectionMode::AskRemote) {
    counters.resolution.start();
    auto remote = co_await query_remote_fragment_metadata(access, address);
    counters.resolution.end();
    if (remote) {
      // Only the low byte of the little-endian flags word matters here.
      follow = (std::to_integer<std::uint32_t>((*remote)[0]) & storage::kFragmentFlagFragmented) != 0;
    } else if (!remote.error().is<error_set::AddressNotFound>() && !remote.error().is<error_set::NoRemote>()) {
      // The remote could not be asked: whether the address is a fragment
      // list stays unknown, so it cannot be collected with its fragments.
      co_return std::unexpected(StateErrorSet(std::move(remote).error()));
    }
  }

  if (follow) {
    if (depth >= kMaxFragmentListDepth)
      co_return std::unexpected(internal_error("fragment lists nested deeper than " +
                                               std::to_string(kMaxFragmentListDepth) + " at " +
                                               storage::address_text(address)));
    counters.resolution.start();
    auto payload = co_await read::load_fragment(access.read_context(), address);
    counters.resolution.end();
    if (!payload) co_return std::unexpected(StateErrorSet(std::move(payload).error()).context("loading fragment"));
    const auto& bytes = payload->payload;
    std::vector<FragmentAddress> children;
    children.reserve(bytes.size() / kFragmentEntrySize);
    for (std::size_t at = 0; at + kFragmentEntrySize <= bytes.size(); at += kFragmentEntrySize) {
      FragmentAddress child{{}, address.tail};
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 32, child.hash.begin());
      children.push_back(child);
    }
    auto nested = co_await expand(access, std::move(children), mode, counters, depth + 1);
    if (!nested) co_return std::unexpected(std::move(nested).error());
    out = std::move(*nested);
  }
  if (keep_self) out.push_back(address);
  co_return out;
}


asio::awaitable<StateResult<std::vector<FragmentAddress>>> expand(const StoreAccess& access,
                                                                  std::vector<FragmentAddress> addresses,
                                                                  FragmentCollectionMode mode,
                                                                  FragmentCollectionCounters& counters, int depth) {
  std::vector<FragmentAddress> out;
  out.reserve(addresses.size());
  std::optional<StateErrorSet> first_error;
  TaskGroup<StateResult<std::vector<FragmentAddress>>> tasks(co_await asio::this_coro::executor);
  auto take = [&](std::optional<StateResult<std::vector<FragmentAddress>>> outcome) {
    if (!outcome) {
      if (!first_error) first_error = task_failure();
    } else if (!*outcome) {
      if (!first_error) first_error = std::move(*outcome).error();
    } else {
      out.insert(out.end(), (*outcome)->begin(), (*outcome)->end());
    }
  };
  for (const auto& address : addresses) {
    if (first_error) break;
    if (storage::is_zero_hash(address.hash)) continue;
    tasks.spawn(resolve(access, counters, address, mode, depth));
    while (tasks.outstanding() >= kMaxExpansionTasks) take(*co_await tasks.next());
  }
  while (auto outcome = co_await tasks.next()) take(std::move(*outcome));
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return out;
}

}  // namespace

asio::awaitable<StateResult<std::vector<FragmentAddress>>> expand_fragment_addresses(
    const StoreAccess& access, std::vector<FragmentAddress> addresses, FragmentCollectionMode mode,
    FragmentCollectionCounters& counters) {
  return expand(access, std::move(addresses), mode, counters, 0);
}

asio::awaitable<StateResult<std::vector<FragmentAddress>>> resolve_fragment_address(
    const StoreAccess& access, FragmentCollectionCounters& counters, const FragmentAddress& address,
    FragmentCollectionMode mode) {
  return resolve(access, counters, address, mode, 0);
}

}  // namespace vossel::state
