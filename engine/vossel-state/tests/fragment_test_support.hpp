#pragma once
// Content for the fragment collection tests: stored contents (a fragment
// list once above one window), a store access that reaches the fake remote,
// and marking local entries as held by the remote.

#include <random>

#include "state_test_support.hpp"
#include "vossel/content/fragment_engine.hpp"
#include "vossel/content/store_target.hpp"
#include "vossel/state/node.hpp"
#include "vossel/state/fragment_expansion.hpp"

namespace vossel::state::test {

inline std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// Stores `bytes` under `tail` in chunks of one window; gives the root address.
inline FragmentAddress store_content(const std::shared_ptr<store::ImmutableStorage>& store,
                                     std::vector<std::uint8_t> bytes, storage::Id16 tail = {}) {
  return vossel::testing::run_await(
      [](std::shared_ptr<store::ImmutableStorage> s, std::vector<std::uint8_t> b,
         storage::Id16 t) -> asio::awaitable<FragmentAddress> {
        content::FragmentStoreRequest request;
        request.length = b.size();
        request.content = std::make_shared<const io::Bytes>(std::move(b));
        request.fixed_chunk_size = kStateFragmentWindow;
        request.options.target = std::make_shared<content::ImmutableStoreTarget>(s, kRepository);
        request.options.tail = t;
        auto written = co_await content::store_fragment_tree(std::move(request));
        if (!written) {
          ADD_FAILURE() << written.error().display();
          co_return FragmentAddress{};
        }
        co_return written->address;
      }(store, std::move(bytes), tail));
}

// The local entry of `address` now says the remote holds it.
inline void mark_remote_present(const std::shared_ptr<store::ImmutableStorage>& store, const FragmentAddress& address) {
  vossel::testing::run_await([](std::shared_ptr<store::ImmutableStorage> s, FragmentAddress a) -> asio::awaitable<void> {
    auto found = co_await s->read_metadata(kRepository, a);
    if (!found || found->level != storage::MatchLevel::MatchFull) {
      ADD_FAILURE() << "no entry to mark";
      co_return;
    }
    storage::Fragment header = found->header;
    header.flags = (header.flags & 0xFF) | storage::kFlagEvictable;
    auto put = co_await s->put_fragment(kRepository, a, header, std::nullopt, false);
    if (!put) ADD_FAILURE() << put.error().display();
  }(store, address));
}

// A store access over `local` whose remote is `remote`.
inline std::shared_ptr<const StoreAccess> remote_store_access(std::shared_ptr<store::ImmutableStorage> local,
                                                              std::shared_ptr<FakeRemote> remote) {
  auto access = std::make_shared<StoreAccess>();
  access->store = std::move(local);
  access->repository_id = kRepository;
  access->connection = std::move(remote);
  access->read_options = make_store_read_options({});
  return access;
}

// The 48-byte form a node keeps.
inline NodeAddress node_address_of(const FragmentAddress& address) {
  NodeAddress out{};
  std::copy(address.hash.begin(), address.hash.end(), out.begin());
  std::copy(address.tail.begin(), address.tail.end(), out.begin() + 32);
  return out;
}

inline storage::Id16 identity(std::uint8_t n) {
  storage::Id16 id{};
  id[0] = 0x1d;
  id[15] = n;
  return id;
}

}  // namespace vossel::state::test
