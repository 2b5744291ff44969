/*
 * Carries the progress of store maintenance into store events. A hook builds a sink from the
 * execution context current when the hook runs; its eviction and compaction objects each keep
 * their own copy of the reporter and turn begin, advance and finish into consecutive slots.
 */
#include "vossel/repository/store_progress_events.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "vossel/maintenance/store_maintenance.hpp"
#include "vossel/repository/store_event_reporter.hpp"

namespace vossel::repository {

namespace {

// The reporter's operations from `first` on, as one pass's three calls.
template <class Interface>
class ReportedProgress final : public Interface {
 public:
  ReportedProgress(StoreEventReporter reporter, std::size_t first) : reporter_(std::move(reporter)), first_(first) {}
  void begin(std::uint64_t value) override { reporter_.report(first_, value); }
  void advance(std::uint64_t value) override { reporter_.report(first_ + 1, value); }
  void finish(std::uint64_t value) override { reporter_.report(first_ + 2, value); }

 private:
  StoreEventReporter reporter_;
  std::size_t first_;
};

// Each pass takes three slots, 0 to 2 and 3 to 5, so these starts must agree with the order of
// kStoreEventKinds.
constexpr std::size_t kFirstEvictionReport = 0;
constexpr std::size_t kFirstCompactionReport = 3;

}  // namespace

maintenance::ProgressSink store_event_progress(const StoreEventReporter& reporter) {
  return maintenance::ProgressSink{
      std::make_shared<ReportedProgress<store::EvictionProgress>>(reporter, kFirstEvictionReport),
      std::make_shared<ReportedProgress<store::CompactionProgress>>(reporter, kFirstCompactionReport)};
}

void use_store_events_for_maintenance_progress() {
  static std::once_flag once;
  // Repeated or concurrent calls install the hook once.
  std::call_once(once, [] {
    maintenance::set_maintenance_progress_hook([]() -> maintenance::ProgressSink {
      auto reporter = make_store_event_reporter();
      // Outside an execution context the sink stays empty.
      if (!reporter) return {};
      return store_event_progress(*reporter);
    });
  });
}

}  // namespace vossel::repository
