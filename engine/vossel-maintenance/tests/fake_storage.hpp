#pragma once
// An ImmutableStorage that only records the maintenance calls it receives and
// answers compaction steps from a script; a step with a sink reports
// begin(threshold), advance(7), finish(7). A step that succeeds also saves
// its point for the resume-point slot, as a store on disk does, unless the
// journal says the store keeps none. Thread-safe: `Journal::mutex`
// guards the journal and the script.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vossel/storage/execution_context.hpp"
#include "vossel/store/immutable_storage.hpp"

namespace vossel::maintenance::testing {

struct StepScript {
  std::optional<std::uint64_t> point;  // where the next step starts; none: pass over
  bool fail = false;
};

// Outlives the store, so tests can read it after the store is gone.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::deque<StepScript> steps;          // consumed one per compaction step; empty: pass over
  std::optional<std::uint64_t> saved;    // what the resume-point slot answers
  bool saves_points = true;              // false: as a store in memory, or one whose file writes fail
  std::size_t evictions_in_context = 0;  // evictions that ran inside an execution context

  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::size_t count_prefix(const std::string& prefix) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

class FakeStorage final : public store::ImmutableStorage {
 public:
  explicit FakeStorage(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  store::TypeIdentity type_identity() const override { return {}; }
  store::StoreFuture<std::optional<store_lock::StoreLockGuard>> hold_lock() override { co_return std::nullopt; }
  std::optional<store_lock::StoreLockGuard> join_held_lock() override { return std::nullopt; }
  store_lock::StoreLockHandleRef store_lock() const override { return nullptr; }
  store::StoreFuture<std::optional<store_lock::StoreLockGuard>> lock_and_reload() override { co_return std::nullopt; }
  bool full_match_required() const override { return false; }
  storage::MatchLevel hit_level() const override { return storage::MatchLevel::MatchHash; }
  storage::MatchLevel partition_level() const override { return storage::MatchLevel::MatchHash; }
  store::StoreFuture<store::StoredFragment> get_fragment(storage::Partition, storage::Address) override {
    co_return unsupported();
  }
  store::StoreFuture<store::ReadIntoResult> read_payload_into(storage::Partition, storage::Address,
                                                              std::span<std::uint8_t>) override {
    co_return unsupported();
  }
  asio::awaitable<bool> wait_buckets_idle(std::uint64_t, std::uint32_t) override { co_return true; }
  store::StoreFuture<std::vector<store::ResolvedAddress>> resolve_addresses(storage::Partition,
                                                                            std::vector<storage::Address>) override {
    co_return unsupported();
  }
  store::StoreFuture<store::MetadataResult> read_metadata(storage::Partition, storage::Address) override {
    co_return unsupported();
  }
  store::StoreFuture<void> put_fragment(storage::Partition, storage::Address, storage::Fragment,
                                        std::optional<std::vector<std::uint8_t>>, bool) override {
    co_return unsupported();
  }
  store::StoreFuture<void> obliterate(storage::Partition, storage::Address, store::ObliterateOptions) override {
    co_return unsupported();
  }
  // A pass evicts 2; with a sink it reports begin(capacity), advance(2), finish(2).
  store::StoreFuture<std::uint64_t> evict_oldest(std::uint64_t capacity, bool commit_now,
                                                 std::shared_ptr<store::EvictionProgress> progress) override {
    record("evict " + std::to_string(capacity) + " " + std::to_string(commit_now ? 1 : 0) +
           (progress ? " progress" : ""));
    if (progress) {
      progress->begin(capacity);
      progress->advance(2);
      progress->finish(2);
    }
    if (storage::try_current_execution_context()) {
      std::lock_guard lock(journal_->mutex);
      ++journal_->evictions_in_context;
    }
    co_return std::uint64_t{2};
  }
  store::StoreFuture<std::optional<std::uint64_t>> compact_packfiles(
      std::uint64_t threshold, std::optional<std::uint64_t> resume_point, bool write_buckets,
      std::shared_ptr<store::CompactionProgress> progress) override {
    StepScript step;
    {
      std::lock_guard lock(journal_->mutex);
      journal_->calls.push_back("compact " + std::to_string(threshold) + " " +
                                (resume_point ? std::to_string(*resume_point) : std::string("none")) + " " +
                                (write_buckets ? "1" : "0") + (progress ? " progress" : ""));
      if (!journal_->steps.empty()) {
        step = journal_->steps.front();
        journal_->steps.pop_front();
      }
      if (!step.fail && journal_->saves_points) journal_->saved = step.point;
    }
    if (progress) {
      progress->begin(threshold);
      progress->advance(7);
      progress->finish(7);
    }
    if (step.fail) co_return std::unexpected(storage::StoreError::internal("packfile unreadable"));
    co_return step.point;
  }
  store::StoreFuture<std::optional<std::uint64_t>> load_compaction_resume_point() override {
    std::lock_guard lock(journal_->mutex);
    journal_->calls.push_back("resume");
    co_return journal_->saved;
  }
  store::StoreFuture<void> load_index() override { co_return unsupported(); }
  store::StoreFuture<void> quiesce_compaction(bool) override { co_return unsupported(); }
  store::StoreFuture<void> flush_store(std::uint8_t, std::uint8_t) override { co_return unsupported(); }
  asio::awaitable<std::optional<std::uint64_t>> count_entries() override { co_return std::nullopt; }
  store::StoreFuture<void> verify_and_heal(bool) override { co_return unsupported(); }
  store::StoreFuture<store::VerifyOutcome> verify_fragment(storage::Partition, storage::Address) override {
    co_return unsupported();
  }
  store::StoreFuture<void> notify(storage::Partition, storage::Address) override {
    co_return std::expected<void, storage::StoreError>();
  }
  store::StoreFuture<void> copy_entry(storage::Partition, storage::Address, storage::Partition, storage::Id16,
                                      bool) override {
    co_return unsupported();
  }

 private:
  static std::unexpected<storage::StoreError> unsupported() {
    return std::unexpected(storage::StoreError::make(error_set::NotSupported{"fake store"}));
  }
  void record(std::string call) {
    std::lock_guard lock(journal_->mutex);
    journal_->calls.push_back(std::move(call));
  }

  std::shared_ptr<Journal> journal_;
};

}  // namespace vossel::maintenance::testing
