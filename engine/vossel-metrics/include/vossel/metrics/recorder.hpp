#pragma once
// The engine's own metrics recorder: a process-wide meter provider gives named
// meters, and a meter creates instruments (floating-point histograms with a
// unit and explicit bucket boundaries, unsigned gauges, unsigned counters).
// Instruments aggregate in memory per attribute set; nothing is exported yet,
// and `MeterProvider::snapshot` reads the values back (tests, diagnostics).
//
// Instrument handles are cheap to copy and safe to record from any thread at
// once. A handle from the no-op meter (or a default-constructed one) records
// nothing.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vossel::metrics {

using AttributeValue = std::variant<std::string, bool, std::int64_t, double>;

struct KeyValue {
  std::string key;
  AttributeValue value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

enum class InstrumentKind { kF64Histogram, kU64Gauge, kU64Counter };

// The aggregate of one attribute set of one instrument.
struct DataPoint {
  std::vector<KeyValue> attributes;  // as recorded, in the recorder's order
  std::uint64_t count = 0;           // recordings (all kinds)
  double sum = 0;                    // histogram: sum of values
  double min = 0;                    // histogram: smallest value
  double max = 0;                    // histogram: largest value
  double last = 0;                   // histogram: most recent value
  std::vector<std::uint64_t> bucket_counts;  // histogram: boundaries.size() + 1 buckets
  std::uint64_t value = 0;           // gauge: last value; counter: running total
};

struct InstrumentSnapshot {
  std::string meter;
  std::string name;
  InstrumentKind kind = InstrumentKind::kU64Counter;
  std::string unit;
  std::vector<double> boundaries;  // histograms only
  std::vector<DataPoint> points;   // one per distinct attribute set, in first-recorded order
};

namespace detail {
struct InstrumentState;  // one instrument's aggregates; guarded by its own mutex
}

// Histogram of doubles. A value v falls into the first bucket whose upper
// boundary b satisfies v <= b, else into the last (overflow) bucket.
class F64Histogram {
 public:
  F64Histogram() = default;
  void record(double value, std::span<const KeyValue> attributes = {}) const;
  // False for the no-op form.
  bool enabled() const { return state_ != nullptr; }

 private:
  friend class Meter;
  explicit F64Histogram(std::shared_ptr<detail::InstrumentState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::InstrumentState> state_;
};

// Gauge of unsigned 64-bit values: keeps the last value per attribute set.
class U64Gauge {
 public:
  U64Gauge() = default;
  void record(std::uint64_t value, std::span<const KeyValue> attributes = {}) const;
  bool enabled() const { return state_ != nullptr; }

 private:
  friend class Meter;
  explicit U64Gauge(std::shared_ptr<detail::InstrumentState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::InstrumentState> state_;
};

// Monotonic counter of unsigned 64-bit values (wraps on overflow).
class U64Counter {
 public:
  U64Counter() = default;
  void add(std::uint64_t value, std::span<const KeyValue> attributes = {}) const;
  bool enabled() const { return state_ != nullptr; }

 private:
  friend class Meter;
  explicit U64Counter(std::shared_ptr<detail::InstrumentState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::InstrumentState> state_;
};

namespace detail {
struct MeterState;  // a meter's instruments by name; guarded by its own mutex
}

// A named meter. Creating an instrument whose name already exists on the
// meter returns a handle to the existing one (its first kind, unit and
// boundaries stand; a request of another kind gets a no-op handle).
class Meter {
 public:
  // The no-op meter: every instrument it creates records nothing.
  Meter() = default;
  static Meter noop() { return Meter(); }

  bool is_noop() const { return state_ == nullptr; }
  // The meter's name; empty for the no-op meter.
  std::string_view name() const;

  // Boundaries must be strictly increasing; otherwise they are sorted and
  // de-duplicated first.
  F64Histogram f64_histogram(std::string_view name, std::string_view unit, std::vector<double> boundaries) const;
  U64Gauge u64_gauge(std::string_view name, std::string_view unit = {}) const;
  U64Counter u64_counter(std::string_view name, std::string_view unit = {}) const;

 private:
  friend class MeterProvider;
  explicit Meter(std::shared_ptr<detail::MeterState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::MeterState> state_;
};

// Owns meters by name. Thread-safe; lock: `mutex_` over `meters_`.
class MeterProvider {
 public:
  MeterProvider() = default;
  MeterProvider(const MeterProvider&) = delete;
  MeterProvider& operator=(const MeterProvider&) = delete;

  // The meter of that name, created on first request.
  Meter meter(std::string_view name);

  // Every instrument of every meter with its current aggregates, meters and
  // instruments in creation order.
  std::vector<InstrumentSnapshot> snapshot() const;

  // One instrument's snapshot, or nothing when no such instrument exists.
  std::optional<InstrumentSnapshot> find(std::string_view meter, std::string_view instrument) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<detail::MeterState>> meters_;
};

// The process-wide provider slot, held behind a reader-writer lock.
// Initially empty: no provider installed, every request gets the no-op meter.

// Installs `provider` (null removes it) and clears a poisoned mark. Returns the previous one.
std::shared_ptr<MeterProvider> set_global_meter_provider(std::shared_ptr<MeterProvider> provider);

// The installed provider, or null.
std::shared_ptr<MeterProvider> global_meter_provider();

// Marks the slot as left inconsistent by an update that failed part-way;
// readers then refuse it until the next `set_global_meter_provider`.
void poison_global_meter_provider();

enum class ProviderLookup { kFound, kAbsent, kPoisoned };

// Asks the installed provider for the meter `name` under the slot's read
// lock. Absent or poisoned slot: the no-op meter, and `*outcome` says which.
Meter global_meter(std::string_view name, ProviderLookup* outcome = nullptr);

}  // namespace vossel::metrics
