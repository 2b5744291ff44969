#pragma once
// Lookups run inside an engine call: the lookup tests' repository (real
// local store, in-process revision service) with a call context that keeps
// the events, and a mutable store that can be made to answer `SlowDown`.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "call_context.hpp"
#include "find_test_support.hpp"
#include "forwarding_mutable_storage.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/history/branch_latest.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::history::test {

using find::test::Repo;
using find::test::Revision;

// Forwards to the real store; `get` answers `failure` while it is set.
class FailingMutableStore final : public mutable_store::testing::ForwardingMutableStorage {
 public:
  using ForwardingMutableStorage::ForwardingMutableStorage;
  std::optional<storage::StoreError> failure;

  mutable_store::MutableFuture<mutable_store::Value32> get(mutable_store::Partition16 partition,
                                                          mutable_store::Key32 key, std::uint32_t kind) override {
    if (failure) co_return std::unexpected(*failure);
    co_return co_await inner().get(partition, key, kind);
  }
};

inline constexpr LookupSides kBoth{true, true};
inline constexpr LookupSides kRemoteOnly{true, false};
inline constexpr LookupSides kLocalOnly{false, true};

struct Lookup {
  Repo repo;
  state::test::CallContext call;

  explicit Lookup(bool with_remote = true) : repo(with_remote) {}

  template <class T>
  T run(asio::awaitable<T> aw) {
    return call.run(std::move(aw));
  }

  // Claims `name` for the branch `id`, as branch creation does.
  void claim_name(std::string_view name, const BranchId& id) {
    const auto key = branch::derive_branch_name_key(name);
    mutable_store::Value32 value{};
    std::copy(id.begin(), id.end(), value.begin());
    auto stored = find::test::run(
        repo.handle.mutable_store->store(repo.handle.id, key.hash, value, static_cast<std::uint32_t>(key.kind)));
    ASSERT_TRUE(stored.has_value());
  }

  // Puts a failing store in front of the repository's mutable store.
  std::shared_ptr<FailingMutableStore> fail_mutable_reads() {
    auto failing = std::make_shared<FailingMutableStore>(repo.handle.mutable_store);
    repo.handle.mutable_store = failing;
    return failing;
  }

  // The repository reaches no remote: acquiring it fails with `error`.
  void fail_acquire(error_set::TransportError error) {
    repo.handle.connect = [error]()
        -> asio::awaitable<branch::TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
      co_return std::unexpected(error);
    };
  }

  std::vector<RevisionLookupEvent> lookup_events() {
    std::vector<RevisionLookupEvent> out;
    for (const auto& e : call.events())
      if (e.kind == static_cast<std::uint32_t>(kRevisionLookupEvent))
        if (auto p = e.payload_as<RevisionLookupEvent>()) out.push_back(*p);
    return out;
  }
};

inline bool log_has(const std::vector<vossel::testing::LogLine>& lines, std::string_view text) {
  for (const auto& line : lines)
    if (line.message.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace vossel::history::test
