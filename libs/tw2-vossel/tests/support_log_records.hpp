/*
 * Captures log events so that tests can check them. A scope object installs a collector, which
 * turns each event into a record that owns its data and appends it under a mutex. Tests read a
 * copy of the records or wait until a condition on them holds.
 */
#pragma once
// Every log event of a test as (level, target, fields), from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tw2/logging/event.hpp"

namespace tw2::vossel::support_test {

namespace lg = tw2::logging;

struct SupportLogRecord {
  lg::Level level = lg::Level::Info;
  std::string target;
  std::map<std::string, lg::FieldValue> fields;

  // Numbers come back in decimal, so an integer 70 reads as "70". A field of a type not handled
  // here gives "<other>", which keeps it apart from a missing one.
  std::string text(const std::string& name) const {
    auto it = fields.find(name);
    if (it == fields.end()) return "<absent>";
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    if (const auto* d = std::get_if<lg::DebugText>(&it->second)) return d->text;
    if (const auto* u = std::get_if<std::uint64_t>(&it->second)) return std::to_string(*u);
    if (const auto* i = std::get_if<std::int64_t>(&it->second)) return std::to_string(*i);
    return "<other>";
  }
};

class SupportLogCollector final : public lg::Collector {
 public:
  void collect(const lg::Event& event) override {
    SupportLogRecord record{event.level, std::string(event.target), {}};
    // If an event repeats a field name, the last value stays.
    for (const auto& field : event.fields) record.fields[field.name] = field.value;
    {
      std::lock_guard lock(mutex_);
      records_.push_back(std::move(record));
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    changed_.notify_all();
  }
  // Waits until `done` holds for the records, at most `limit`.
  bool wait_until(const std::function<bool(const std::vector<SupportLogRecord>&)>& done,
                  std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The condition runs with the mutex held, so it must use the vector it is given; calling
    // records() from it would deadlock. The result is false if the condition still fails when the
    // limit is reached.
    return changed_.wait_for(lock, limit, [&] { return done(records_); });
  }
  std::vector<SupportLogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SupportLogRecord> records_;
};

// Installs a collector for its lifetime.
class SupportLogScope {
 public:
  // When the installation fails, records() still works but stays empty, so a test should check
  // installed() first.
  SupportLogScope() { installed_ = lg::install_collector(collector_); }
  ~SupportLogScope() { lg::uninstall_collector(collector_.get()); }
  bool installed() const { return installed_; }
  std::vector<SupportLogRecord> records() { return collector_->records(); }
  bool wait_until(const std::function<bool(const std::vector<SupportLogRecord>&)>& done,
                  std::chrono::milliseconds limit) {
    return collector_->wait_until(done, limit);
  }

 private:
  std::shared_ptr<SupportLogCollector> collector_ = std::make_shared<SupportLogCollector>();
  bool installed_ = false;
};

}  // namespace tw2::vossel::support_test
