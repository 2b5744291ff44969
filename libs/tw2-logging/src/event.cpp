/*
 * Holds the one process-wide collector and hands events to it. log() builds the field list and
 * passes it to emit(), which copies the shared pointer through current() and calls collect() with
 * the mutex already released. That copy keeps the collector alive during the call even when
 * another thread uninstalls it.
 */
#include "tw2/logging/event.hpp"

#include <atomic>
#include <mutex>

namespace tw2::logging {
namespace {

// A mutex guards install/uninstall; emitters read a snapshot of the pointer.
std::mutex g_install_mutex;
std::shared_ptr<Collector> g_collector;  // guarded by g_install_mutex
// Mirrors whether g_collector is set, so emitters skip the mutex while nothing is installed;
// changed only under g_install_mutex.
std::atomic<bool> g_has_collector{false};
std::atomic<bool> g_verbose{false};

std::shared_ptr<Collector> current() {
  if (!g_has_collector.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(g_install_mutex);
  return g_collector;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "info";
}

bool install_collector(std::shared_ptr<Collector> collector) {
  std::lock_guard lock(g_install_mutex);
  if (g_collector) return false;
  g_collector = std::move(collector);
  g_has_collector.store(g_collector != nullptr, std::memory_order_release);
  return true;
}

void uninstall_collector(const Collector* collector) {
  std::lock_guard lock(g_install_mutex);
  if (g_collector.get() != collector) return;
  g_collector.reset();
  g_has_collector.store(false, std::memory_order_release);
}

void emit(const Event& event) {
  if (auto c = current()) c->collect(event);
}

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields) {
  // Avoids building the strings when nobody listens; emit() looks again, as the collector may go
  // in between.
  if (!g_has_collector.load(std::memory_order_acquire)) return;
  std::vector<Field> all;
  all.reserve(fields.size() + 1);
  all.push_back(Field{"message", DebugText{std::string(message)}});
  all.insert(all.end(), fields.begin(), fields.end());
  // The event only borrows `all`, so a collector that keeps fields past collect() must copy them.
  emit(Event{level, target, all});
}

bool verbose_logging() { return g_verbose.load(std::memory_order_relaxed); }
void set_verbose_logging(bool on) { g_verbose.store(on, std::memory_order_relaxed); }

}  // namespace tw2::logging
