#pragma once
// What every engine entry point relies on before its first call: the
// once-per-process set-up, the per-call execution context it is built with,
// the service-mode switch and the path settings a context may override.
// The runtimes themselves are the engine base's (vossel/base/runtime.hpp:
// main_runtime_handle, net_runtime_handle, current_or_main_runtime_handle).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/storage/execution_context.hpp"

namespace vossel::interface {

inline constexpr std::uint64_t kWantedOpenFileLimit = 131'072;
inline constexpr std::string_view kUseServiceVariable = "VOSSEL_USE_SERVICE";
inline constexpr std::string_view kServiceProcessLogTarget = "vossel::remote::service_process";

// The soft open-file limit the set-up asks for, given the current soft and
// hard limits: min(131,072, hard) when the soft limit is below 131,072, else
// none (nothing changes).
std::optional<std::uint64_t> raised_open_file_limit(std::uint64_t soft, std::uint64_t hard);

// Runs once per process; a caller arriving while another runs it waits. Raises
// the soft open-file limit (failures ignored), initialises the TLS libraries
// (OpenSSL for gRPC and HTTP, GnuTLS for QUIC; a library already set up stays
// as it is) and registers the accessor through which
// base::lookup_execution_context_value reaches the current context's
// overrides (global_path_override, auth_path_override, auth_store_override).
void ensure_engine_process_setup();

// A new execution context for one call; runs the process set-up first.
std::shared_ptr<storage::ExecutionContext> make_execution_context();

// Whether engine calls go to the service process: `fallback` when
// "VOSSEL_USE_SERVICE" is unset or only white space; false for "0", "no",
// "off" and "false" (ASCII case ignored, surrounding white space trimmed);
// true for anything else, a value that is not UTF-8 included.
bool parse_vossel_use_service(bool fallback);
// The same rule on a given value (none: unset).
bool parse_use_service_value(std::optional<std::string_view> value, bool fallback);

// Warns (target "vossel::remote::service_process") "Could not read
// [service] use_automatically from the global config: {error}".
void log_service_use_automatically(std::string_view error);

}  // namespace vossel::interface
