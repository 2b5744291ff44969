#pragma once
// The storage side of a server, in process: serves the fragments that one
// partition of a real store holds (the server's copy of a repository) by
// address, with their metadata; withholds chosen hashes and fails the next
// calls with a chosen error on demand; counts calls. Create it with
// std::make_shared (the session hands itself out as its transport).

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "vossel/state/testing/read_only_remote.hpp"
#include "vossel/store/immutable_storage.hpp"

namespace vossel::state::testing {

class FragmentServer final : public ReadOnlyRemote {
 public:
  FragmentServer(std::shared_ptr<store::ImmutableStorage> store, storage::Partition partition)
      : store_(std::move(store)), partition_(partition) {}

  std::atomic<long> gets{0};

  void withhold(const storage::Hash32& hash) {
    std::lock_guard lock(mutex_);
    withheld_.insert(hash);
  }
  // The next `count` calls fail with `error`; a negative count: every call until cleared.
  void fail_next(error_set::TransportError error, int count) {
    std::lock_guard lock(mutex_);
    failure_.emplace(std::move(error));
    failures_left_ = count;
  }
  void clear_failures() {
    std::lock_guard lock(mutex_);
    failure_.reset();
    failures_left_ = 0;
  }

  asio::awaitable<session::TransportResult<session::RemoteFragment>> get(std::uint32_t,
                                                                        storage::Address address) override {
    ++gets;
    if (auto failure = take_failure()) co_return std::unexpected(std::move(*failure));
    if (is_withheld(address.hash)) co_return std::unexpected(missing(address));
    auto got = co_await store_->get_fragment(partition_, address);
    if (!got) co_return std::unexpected(missing(address));
    co_return session::RemoteFragment{got->header, std::move(got->payload)};
  }

  asio::awaitable<session::TransportResult<std::array<std::byte, 16>>> get_metadata(storage::Address address) override {
    if (auto failure = take_failure()) co_return std::unexpected(std::move(*failure));
    if (is_withheld(address.hash)) co_return std::unexpected(missing(address));
    auto got = co_await store_->read_metadata(partition_, address);
    if (!got || got->level == storage::MatchLevel::MatchNone) co_return std::unexpected(missing(address));
    co_return storage::encode_fragment_header(got->header);
  }

 private:
  static error_set::TransportError missing(const storage::Address& address) {
    return error_set::TransportError::make(error_set::AddressNotFound{{address.hash, address.tail}});
  }
  bool is_withheld(const storage::Hash32& hash) {
    std::lock_guard lock(mutex_);
    return withheld_.contains(hash);
  }
  std::optional<error_set::TransportError> take_failure() {
    std::lock_guard lock(mutex_);
    if (!failure_ || failures_left_ == 0) return std::nullopt;
    if (failures_left_ > 0) --failures_left_;
    return *failure_;
  }

  std::shared_ptr<store::ImmutableStorage> store_;
  storage::Partition partition_;
  std::mutex mutex_;
  std::set<storage::Hash32> withheld_;
  std::optional<error_set::TransportError> failure_;
  int failures_left_ = 0;
};

}  // namespace vossel::state::testing
