#pragma once
// The engine events a repository's immutable store maintenance reports to the
// engine call it was started in.
//
// The reporter keeps that call's execution context alive for as long as the
// maintenance holds the reporter, so a report made after the call has ended
// still goes through the context's filter; the channel drops it once the
// call's consumer has gone (engine_events.hpp). Reporting never fails and
// never waits; any thread may report.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace vossel::storage {
struct ExecutionContext;
}  // namespace vossel::storage

namespace vossel::repository {

// The event kinds of the six reports, in the order of the operations.
inline constexpr std::array<std::uint32_t, 6> kStoreEventKinds = {223, 224, 225, 226, 227, 228};

// The payload of every one of the six kinds: the reported value.
struct StoreEvent {
  std::uint64_t value = 0;
  bool operator==(const StoreEvent&) const = default;
};

class StoreEventReporter {
 public:
  explicit StoreEventReporter(std::shared_ptr<storage::ExecutionContext> context);

  // One operation each: sends kind kStoreEventKinds[i] with `value`,
  // subject to the context's event filter.
  void report_223(std::uint64_t value) const { report(0, value); }
  void report_224(std::uint64_t value) const { report(1, value); }
  void report_225(std::uint64_t value) const { report(2, value); }
  void report_226(std::uint64_t value) const { report(3, value); }
  void report_227(std::uint64_t value) const { report(4, value); }
  void report_228(std::uint64_t value) const { report(5, value); }

  // The operation at `slot` (0 to 5); a slot out of range sends nothing.
  void report(std::size_t slot, std::uint64_t value) const;

  const std::shared_ptr<storage::ExecutionContext>& context() const noexcept { return context_; }

 private:
  std::shared_ptr<storage::ExecutionContext> context_;  // never null
};

// A reporter for the calling task's engine execution context, or none when
// the task runs outside one.
std::optional<StoreEventReporter> make_store_event_reporter();

}  // namespace vossel::repository
