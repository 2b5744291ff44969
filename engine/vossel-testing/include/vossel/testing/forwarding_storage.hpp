/*
 * Passes each call to the same-named method of one wrapped store and returns that store's answer
 * unchanged, keeping no state beyond the shared pointer to it. A derived class steps into the path
 * by overriding a method, doing its own work, then calling the version here or `inner_` itself to
 * carry on. Calls the wrapped store makes on itself stay inside it and don't come back through an
 * override.
 */
#pragma once
// A store that hands every operation to another store. Test doubles derive
// from it and override only the operations they count or fail. Only for
// test binaries that link the store library.

#include <memory>
#include <utility>

#include "vossel/store/immutable_storage.hpp"

namespace vossel::testing {

// A virtual method of the base that has a body and isn't overridden here would run on this object
// instead of reaching `inner_`, so a new operation there needs a forwarder here.
class ForwardingStorage : public store::ImmutableStorage {
 public:
  template <class T>
  using F = store::StoreFuture<T>;

  // `inner` must not be null: the forwarders dereference it unchecked. Ownership is shared, so a
  // test may keep its own pointer and look at the real store behind the double.
  explicit ForwardingStorage(std::shared_ptr<store::ImmutableStorage> inner) : inner_(std::move(inner)) {}

  store::TypeIdentity type_identity() const override { return inner_->type_identity(); }
  F<std::optional<store_lock::StoreLockGuard>> hold_lock() override { return inner_->hold_lock(); }
  std::optional<store_lock::StoreLockGuard> join_held_lock() override { return inner_->join_held_lock(); }
  store_lock::StoreLockHandleRef store_lock() const override { return inner_->store_lock(); }
  F<std::optional<store_lock::StoreLockGuard>> lock_and_reload() override { return inner_->lock_and_reload(); }
  bool full_match_required() const override { return inner_->full_match_required(); }
  storage::MatchLevel hit_level() const override { return inner_->hit_level(); }
  storage::MatchLevel partition_level() const override { return inner_->partition_level(); }
  F<store::StoredFragment> get_fragment(storage::Partition p, storage::Address a) override {
    return inner_->get_fragment(p, a);
  }
  // The span owns nothing and is handed on as it is, so the wrapped store gets the caller's own
  // buffer, which has to outlive the read.
  F<store::ReadIntoResult> read_payload_into(storage::Partition p, storage::Address a,
                                             std::span<std::uint8_t> b) override {
    return inner_->read_payload_into(p, a, b);
  }
  // Not a coroutine: it returns the inner awaitable without awaiting it. An override that needs
  // the result must `co_await` it.
  asio::awaitable<bool> wait_buckets_idle(std::uint64_t s, std::uint32_t n) override {
    return inner_->wait_buckets_idle(s, n);
  }
  F<std::vector<store::ResolvedAddress>> resolve_addresses(storage::Partition p,
                                                           std::vector<storage::Address> a) override {
    return inner_->resolve_addresses(p, std::move(a));
  }
  F<store::MetadataResult> read_metadata(storage::Partition p, storage::Address a) override {
    return inner_->read_metadata(p, a);
  }
  // `payload` is moved on, so an override that counts its bytes must do so before delegating. An
  // absent payload stays `nullopt`, distinct from an empty vector.
  F<void> put_fragment(storage::Partition p, storage::Address a, storage::Fragment h,
                       std::optional<std::vector<std::uint8_t>> payload, bool force) override {
    return inner_->put_fragment(p, a, h, std::move(payload), force);
  }
  bool puts_may_slow_down() const override { return inner_->puts_may_slow_down(); }
  F<void> obliterate(storage::Partition p, storage::Address a, store::ObliterateOptions o) override {
    return inner_->obliterate(p, a, o);
  }
  F<std::uint64_t> evict_oldest(std::uint64_t capacity, bool commit_now,
                                std::shared_ptr<store::EvictionProgress> progress) override {
    return inner_->evict_oldest(capacity, commit_now, std::move(progress));
  }
  F<std::optional<std::uint64_t>> compact_packfiles(std::uint64_t t, std::optional<std::uint64_t> r, bool w,
                            std::shared_ptr<store::CompactionProgress> p) override {
    return inner_->compact_packfiles(t, r, w, std::move(p));
  }
  F<std::optional<std::uint64_t>> load_compaction_resume_point() override {
    return inner_->load_compaction_resume_point();
  }
  F<void> load_index() override { return inner_->load_index(); }
  F<void> quiesce_compaction(bool k) override { return inner_->quiesce_compaction(k); }
  F<void> flush_store(std::uint8_t a, std::uint8_t b) override { return inner_->flush_store(a, b); }
  F<void> prepare_for_changes() override { return inner_->prepare_for_changes(); }
  asio::awaitable<std::optional<std::uint64_t>> count_entries() override { return inner_->count_entries(); }
  F<void> verify_and_heal(bool heal) override { return inner_->verify_and_heal(heal); }
  F<store::VerifyOutcome> verify_fragment(storage::Partition p, storage::Address a) override {
    return inner_->verify_fragment(p, a);
  }
  F<void> notify(storage::Partition p, storage::Address a) override { return inner_->notify(p, a); }
  F<void> copy_entry(storage::Partition sp, storage::Address s, storage::Partition tp, storage::Id16 tt,
                     bool e) override {
    return inner_->copy_entry(sp, s, tp, tt, e);
  }

 protected:
  // Protected so that a double can reach the wrapped store directly, past its own overrides.
  std::shared_ptr<store::ImmutableStorage> inner_;
};

}  // namespace vossel::testing
