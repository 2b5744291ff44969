#pragma once
// Settings that an engine call's execution context may override. Three
// settings ("VOSSEL_GLOBAL_PATH", "VOSSEL_AUTH_PATH", "VOSSEL_AUTH_STORE") can
// be given per call, so that two calls in one process may use different
// global folders and token stores; every other setting comes from the process
// environment. The execution context lives above this library, so the layer
// that owns it registers an accessor once per process; until then every
// lookup reads the environment.

#include <optional>
#include <string>
#include <string_view>

namespace vossel::base {

inline constexpr std::string_view kGlobalPathSetting = "VOSSEL_GLOBAL_PATH";
inline constexpr std::string_view kAuthPathSetting = "VOSSEL_AUTH_PATH";
inline constexpr std::string_view kAuthStoreSetting = "VOSSEL_AUTH_STORE";

// True for the three settings above.
bool is_context_overridable_setting(std::string_view name);

// A setting as the current call's context holds it: no value means the
// context says nothing (fall back to the environment); a value that is itself
// empty means the context unsets the setting.
using ContextSettingOverride = std::optional<std::optional<std::string>>;

// Called with one of the three names; returns the current call's override.
// Must be safe to call from any thread, outside any engine call too.
using ExecutionContextAccessor = ContextSettingOverride (*)(std::string_view name);

// Installs the accessor; the first registration stays, later ones are ignored.
void register_execution_context_accessor(ExecutionContextAccessor accessor);
bool execution_context_accessor_registered();

// The setting's text: the current call's override for the three settings
// (an unset override gives none without reading the environment), else the
// environment's value; none when the variable is not set or not UTF-8.
std::optional<std::string> lookup_execution_context_value(std::string_view name);

// The environment's value alone, with the same rules.
std::optional<std::string> read_environment_setting(std::string_view name);

// The machine server's local socket: the storage socket client takes its
// path, the connections and the sign-in only whether there is one.
inline constexpr std::string_view kUdsSocketSetting = "VOSSEL_UDS_SOCKET";

// A raw value of that setting as it counts: absent and empty are both unset
// (an empty value must not turn the sign-in's TLS off).
std::optional<std::string> uds_socket_setting_value(const char* value);

// VOSSEL_UDS_SOCKET by that rule, read once per process and kept.
const std::optional<std::string>& uds_socket_setting();

}  // namespace vossel::base
