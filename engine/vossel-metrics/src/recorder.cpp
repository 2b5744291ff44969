/*
 * Keeps metric aggregates in memory: a provider holds meters, a meter holds instruments, and an
 * instrument holds one point per attribute set. Handles share ownership of the instrument state,
 * so recording takes just that instrument's mutex and still works after the provider is gone.
 * Creation and lookup are linear searches by name under the owner's lock. The process-wide slot at
 * the end decides which provider serves new meter requests.
 */
#include "vossel/metrics/recorder.hpp"

#include <algorithm>
#include <shared_mutex>

namespace vossel::metrics {

namespace detail {

// Lock: `mutex` over `points`; the other fields are fixed at creation.
struct InstrumentState {
  std::string meter;
  std::string name;
  InstrumentKind kind = InstrumentKind::kU64Counter;
  std::string unit;
  std::vector<double> boundaries;

  mutable std::mutex mutex;
  std::vector<DataPoint> points;

  // The point of `attributes`, created on first use. Caller holds `mutex`.
  DataPoint& point_for(std::span<const KeyValue> attributes) {
    // The comparison is by position, so the same pairs in another order make a second point. The
    // search is linear, and its cost grows with the number of distinct attribute sets.
    for (auto& p : points) {
      if (std::ranges::equal(p.attributes, attributes)) return p;
    }
    // The reference is valid until the next new point, which may move the vector's elements, so
    // callers finish with it before they release the mutex.
    DataPoint& p = points.emplace_back();
    p.attributes.assign(attributes.begin(), attributes.end());
    // The extra bucket takes values above the last boundary; with no boundaries it is the only
    // one.
    if (kind == InstrumentKind::kF64Histogram) p.bucket_counts.assign(boundaries.size() + 1, 0);
    return p;
  }

  InstrumentSnapshot snapshot() const {
    InstrumentSnapshot s;
    s.meter = meter;
    s.name = name;
    s.kind = kind;
    s.unit = unit;
    s.boundaries = boundaries;
    // One hold of the lock covers the whole copy, so the count, sum and buckets of a point agree
    // with each other.
    std::lock_guard lock(mutex);
    s.points = points;
    return s;
  }
};

// Lock: `mutex` over `instruments`; `name` is fixed.
struct MeterState {
  std::string name;
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<InstrumentState>> instruments;
};

}  // namespace detail

void F64Histogram::record(double value, std::span<const KeyValue> attributes) const {
  if (!state_) return;
  const auto& b = state_->boundaries;
  // Finds the first boundary not below the value: with {10, 30, 50}, 30 gives index 1 and 50.1
  // gives index 3, the overflow bucket. Boundaries do not change after creation, so this needs no
  // lock.
  const std::size_t bucket = static_cast<std::size_t>(std::lower_bound(b.begin(), b.end(), value) - b.begin());
  std::lock_guard lock(state_->mutex);
  DataPoint& p = state_->point_for(attributes);
  // The first value seeds both extremes; otherwise the initial 0 would stay as the minimum of
  // all-positive values. The count must therefore be raised after this test.
  if (p.count == 0) {
    p.min = value;
    p.max = value;
  } else {
    p.min = std::min(p.min, value);
    p.max = std::max(p.max, value);
  }
  ++p.count;
  p.sum += value;
  p.last = value;
  ++p.bucket_counts[bucket];
}

void U64Gauge::record(std::uint64_t value, std::span<const KeyValue> attributes) const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  DataPoint& p = state_->point_for(attributes);
  ++p.count;
  p.value = value;
}

void U64Counter::add(std::uint64_t value, std::span<const KeyValue> attributes) const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  DataPoint& p = state_->point_for(attributes);
  ++p.count;
  p.value += value;
}

namespace {

// Search and insertion share one hold of the lock, so threads that ask for a new name at the same
// time get the same state. A name taken by another kind yields null, which the callers wrap into a
// no-op handle.
std::shared_ptr<detail::InstrumentState> find_or_create(detail::MeterState& meter, std::string_view name,
                                                        InstrumentKind kind, std::string_view unit,
                                                        std::vector<double> boundaries) {
  std::lock_guard lock(meter.mutex);
  for (const auto& i : meter.instruments) {
    if (i->name == name) return i->kind == kind ? i : nullptr;
  }
  auto state = std::make_shared<detail::InstrumentState>();
  state->meter = meter.name;
  state->name = std::string(name);
  state->kind = kind;
  state->unit = std::string(unit);
  // Sorting must come first because unique drops only adjacent repeats: {5, 1, 5, 3} becomes {1,
  // 3, 5}. The binary search in F64Histogram::record relies on this order.
  std::ranges::sort(boundaries);
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
  state->boundaries = std::move(boundaries);
  meter.instruments.push_back(state);
  return state;
}

}  // namespace

// The view points into the shared state, so it must not outlive the last owner of that state.
std::string_view Meter::name() const { return state_ ? std::string_view(state_->name) : std::string_view(); }

F64Histogram Meter::f64_histogram(std::string_view name, std::string_view unit, std::vector<double> boundaries) const {
  if (!state_) return F64Histogram();
  return F64Histogram(find_or_create(*state_, name, InstrumentKind::kF64Histogram, unit, std::move(boundaries)));
}

U64Gauge Meter::u64_gauge(std::string_view name, std::string_view unit) const {
  if (!state_) return U64Gauge();
  return U64Gauge(find_or_create(*state_, name, InstrumentKind::kU64Gauge, unit, {}));
}

U64Counter Meter::u64_counter(std::string_view name, std::string_view unit) const {
  if (!state_) return U64Counter();
  return U64Counter(find_or_create(*state_, name, InstrumentKind::kU64Counter, unit, {}));
}

Meter MeterProvider::meter(std::string_view name) {
  std::lock_guard lock(mutex_);
  for (const auto& m : meters_) {
    if (m->name == name) return Meter(m);
  }
  auto state = std::make_shared<detail::MeterState>();
  state->name = std::string(name);
  meters_.push_back(state);
  return Meter(std::move(state));
}

// Each pointer list is copied under its own lock, which is released before the next level is
// locked. Recording can go on meanwhile, so values of different instruments may come from slightly
// different moments.
std::vector<InstrumentSnapshot> MeterProvider::snapshot() const {
  std::vector<std::shared_ptr<detail::MeterState>> meters;
  {
    std::lock_guard lock(mutex_);
    meters = meters_;
  }
  std::vector<InstrumentSnapshot> out;
  for (const auto& m : meters) {
    std::vector<std::shared_ptr<detail::InstrumentState>> instruments;
    {
      std::lock_guard lock(m->mutex);
      instruments = m->instruments;
    }
    for (const auto& i : instruments) out.push_back(i->snapshot());
  }
  return out;
}

// Expects the instrument's name exactly as it was given at creation. Names are unique within each
// list, so scanning on after a match changes nothing.
std::optional<InstrumentSnapshot> MeterProvider::find(std::string_view meter, std::string_view instrument) const {
  std::shared_ptr<detail::MeterState> m;
  {
    std::lock_guard lock(mutex_);
    for (const auto& candidate : meters_) {
      if (candidate->name == meter) m = candidate;
    }
  }
  if (!m) return std::nullopt;
  std::shared_ptr<detail::InstrumentState> found;
  {
    std::lock_guard lock(m->mutex);
    for (const auto& i : m->instruments) {
      if (i->name == instrument) found = i;
    }
  }
  if (!found) return std::nullopt;
  return found->snapshot();
}

namespace {

// The process-wide slot. Lock: `mutex` (reader-writer) over both fields.
struct GlobalSlot {
  std::shared_mutex mutex;
  std::shared_ptr<MeterProvider> provider;
  bool poisoned = false;
};

// The local static is built on first use, with thread-safe initialisation, so it is ready even for
// callers that run during static initialisation.
GlobalSlot& global_slot() {
  static GlobalSlot slot;
  return slot;
}

}  // namespace

std::shared_ptr<MeterProvider> set_global_meter_provider(std::shared_ptr<MeterProvider> provider) {
  GlobalSlot& slot = global_slot();
  std::unique_lock lock(slot.mutex);
  slot.poisoned = false;
  // After the swap the parameter holds the old provider. It moves out to the caller, so its
  // destruction cannot happen here under the slot lock.
  std::swap(slot.provider, provider);
  return provider;
}

std::shared_ptr<MeterProvider> global_meter_provider() {
  GlobalSlot& slot = global_slot();
  std::shared_lock lock(slot.mutex);
  // A poisoned slot reads as null although it keeps its pointer, which the next
  // set_global_meter_provider still returns as the previous one.
  return slot.poisoned ? nullptr : slot.provider;
}

void poison_global_meter_provider() {
  GlobalSlot& slot = global_slot();
  std::unique_lock lock(slot.mutex);
  slot.poisoned = true;
}

Meter global_meter(std::string_view name, ProviderLookup* outcome) {
  GlobalSlot& slot = global_slot();
  std::shared_lock lock(slot.mutex);
  ProviderLookup result = ProviderLookup::kFound;
  Meter meter;
  // Poison is tested first, so a slot that is both poisoned and empty reports kPoisoned.
  if (slot.poisoned) {
    result = ProviderLookup::kPoisoned;
  } else if (!slot.provider) {
    result = ProviderLookup::kAbsent;
  } else {
    // The provider's own mutex is taken inside the slot's read lock. Provider code must not call
    // back into the slot, or the two locks could be taken in opposite orders.
    meter = slot.provider->meter(name);
  }
  if (outcome) *outcome = result;
  return meter;
}

}  // namespace vossel::metrics
