/*
 * Keeps two per-thread stacks, one of log operations and one of statistics scopes: each scope
 * object saves the current top, takes its place and puts it back when destroyed. Scopes must
 * therefore end on the thread that began them, in reverse order. A timing scope picks up the
 * innermost statistics node when opened, and closing it adds its times to that node and to each
 * ancestor.
 */
#include "tw2/logging/log_context.hpp"

namespace tw2::logging {
namespace {

thread_local const LogOperationScope* t_operation = nullptr;
thread_local std::string t_operation_id;  // id of t_operation, copied for readers
thread_local std::shared_ptr<const StatsScope::Node> t_stats;

std::uint64_t micros(std::chrono::steady_clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // A negative count would wrap to a huge unsigned total, so it becomes 0.
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

}  // namespace

LogOperationScope::LogOperationScope(std::string id) : id_(std::move(id)), outer_(t_operation) {
  t_operation = this;
  t_operation_id = id_;
}

LogOperationScope::~LogOperationScope() {
  t_operation = outer_;
  t_operation_id = outer_ != nullptr ? outer_->id_ : std::string();
}

std::optional<std::string> current_log_parent_id() {
  if (t_operation == nullptr) return std::nullopt;
  return t_operation_id;
}

StatsScope::StatsScope()
    : node_(std::make_shared<const Node>(Node{std::make_shared<StatsTotals>(), t_stats})), outer_(t_stats) {
  t_stats = node_;
}

StatsScope::~StatsScope() { t_stats = outer_; }

TimingScope open_timing_scope() { return TimingScope{std::chrono::steady_clock::now(), std::nullopt, t_stats}; }

void mark_timing_scope(TimingScope& scope) {
  if (!scope.mark) scope.mark = std::chrono::steady_clock::now();
}

void close_timing_scope(TimingScope& scope) {
  if (!scope.stats) return;
  const auto now = std::chrono::steady_clock::now();
  // With start 0, mark 300 and now 1000 µs, wait is 300 and busy 700; without a mark, busy is the
  // whole 1000 and wait 0.
  const auto mark = scope.mark.value_or(scope.start);
  const std::uint64_t busy = micros(now - mark);
  const std::uint64_t wait = scope.mark ? micros(*scope.mark - scope.start) : 0;
  for (const StatsScope::Node* n = scope.stats.get(); n != nullptr; n = n->parent.get()) {
    n->totals->runs.fetch_add(1, std::memory_order_relaxed);
    n->totals->busy_us.fetch_add(busy, std::memory_order_relaxed);
    n->totals->wait_us.fetch_add(wait, std::memory_order_relaxed);
  }
  // Makes a second close return early instead of counting the run twice.
  scope.stats.reset();
}

}  // namespace tw2::logging
