/*
 * Looks up settings by name. For the few overridable names a registered accessor is asked first,
 * and the process environment answers when it gives no value or none is registered. The accessor
 * sits in an atomic, so registration and lookup may happen on different threads.
 */
#include "vossel/base/context_settings.hpp"

#include <atomic>
#include <cstdlib>

#include "vossel/error_set/utf8.hpp"

namespace vossel::base {
namespace {

std::atomic<ExecutionContextAccessor> g_context_accessor{nullptr};

bool is_utf8_text(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto sequence = error_set::decode_utf8_at(text, at);
    if (!sequence.valid) return false;
    at += sequence.length;
  }
  return true;
}

}  // namespace

bool is_context_overridable_setting(std::string_view name) {
  return name == kGlobalPathSetting || name == kAuthPathSetting || name == kAuthStoreSetting;
}

// The first non-null accessor stays for good; later registrations are silently ignored.
void register_execution_context_accessor(ExecutionContextAccessor accessor) {
  ExecutionContextAccessor expected = nullptr;
  g_context_accessor.compare_exchange_strong(expected, accessor, std::memory_order_acq_rel);
}

bool execution_context_accessor_registered() { return g_context_accessor.load(std::memory_order_acquire) != nullptr; }

std::optional<std::string> read_environment_setting(std::string_view name) {
  // getenv needs a terminating NUL, which a string_view does not promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // Text that is not valid UTF-8 counts as unset, while an empty value is returned as an empty
  // string.
  if (!is_utf8_text(text)) return std::nullopt;
  return text;
}

std::optional<std::string> uds_socket_setting_value(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The environment is read once, on the first call; later changes to the variable are not seen.
const std::optional<std::string>& uds_socket_setting() {
  static const std::optional<std::string> setting = uds_socket_setting_value(std::getenv(kUdsSocketSetting.data()));
  return setting;
}

std::optional<std::string> lookup_execution_context_value(std::string_view name) {
  const ExecutionContextAccessor accessor = g_context_accessor.load(std::memory_order_acquire);
  if (accessor != nullptr && is_context_overridable_setting(name)) {
    ContextSettingOverride given = accessor(name);
    if (given.has_value()) return std::move(*given);
  }
  return read_environment_setting(name);
}

}  // namespace vossel::base
