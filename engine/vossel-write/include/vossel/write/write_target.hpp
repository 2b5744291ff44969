#pragma once
// The fragment engine's store target for writes: every fragment the chunker
// and the list builder of vossel-content store goes through store_put_payload,
// with the write's store, partition, session, tracker and statistics.

#include <memory>
#include <mutex>

#include "vossel/content/fragment_store.hpp"
#include "vossel/content/write_budget.hpp"
#include "vossel/write/put_payload.hpp"

namespace vossel::write {

// What every store of one write carries.
struct StoreContext {
  PutTarget target;
  std::shared_ptr<content::WriteMemoryBudget> budget;  // null: the process-wide budget

  content::WriteMemoryBudget& budget_ref() const {
    return budget ? *budget : *content::WriteMemoryBudget::process_budget();
  }
};

// The flags of the fragment lists a write stored: the root is the last list
// stored (a parent list is stored only after all its sublists), and the
// tree's present and evictable flags are those of every list together.
struct ListOutcome {
  bool any = false;
  bool payload_present_all = true;
  bool evictable_all = true;
  FragmentWriteResult root;
};

// Safe to share between the tasks of one write. Lock: `lock_` guards
// `lists_`; it is never held across an await.
class WriteStoreTarget final : public content::FragmentStoreTarget {
 public:
  explicit WriteStoreTarget(StoreContext context) : context_(std::move(context)) {}

  // Puts one fragment through store_put_payload; `keep_local` is the put's
  // local-payload request. A tracked put that cannot reserve memory for its
  // background copy at once runs in the foreground instead, so the bytes
  // held by background puts stay within the write budget.
  asio::awaitable<std::expected<void, storage::StoreError>> put_payload(const storage::Address& address,
                                                                        const storage::Fragment& header,
                                                                        std::span<const std::uint8_t> payload,
                                                                        bool keep_local) override;
  // As put_payload, the put taking over `payload` instead of a copy of it.
  asio::awaitable<std::expected<void, storage::StoreError>> put_payload_bytes(const storage::Address& address,
                                                                              const storage::Fragment& header,
                                                                              io::Bytes payload,
                                                                              bool keep_local) override;

  ListOutcome lists() const;

 private:
  asio::awaitable<std::expected<void, storage::StoreError>> put_owned(const storage::Address& address,
                                                                      const storage::Fragment& header,
                                                                      io::Bytes payload, bool keep_local);

  StoreContext context_;
  mutable std::mutex lock_;
  ListOutcome lists_;
};

}  // namespace vossel::write
