#include "vossel/base/log_sink.hpp"

namespace vossel::base {
namespace {

// The sink slot. Lock-free: an atomic pointer is read with acquire ordering and
// written with release ordering, so readers never wait for one another nor for
// a writer; the sink itself is called after the load, outside any lock.
std::atomic<VosselLogSink> g_sink{nullptr};

}  // namespace

void set_max_log_level(std::uint32_t level) {
  detail::g_max_log_level.store(level > kLogOff ? kLogOff : level, std::memory_order_relaxed);
}

VosselLogSink install_vossel_log_sink(VosselLogSink sink) { return g_sink.exchange(sink, std::memory_order_acq_rel); }

void emit_vossel_log_message(std::uint32_t level, std::string_view target, std::string_view message) {
  const VosselLogSink sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  sink(level, target.data(), target.size(), message.data(), message.size());
}

}  // namespace vossel::base
