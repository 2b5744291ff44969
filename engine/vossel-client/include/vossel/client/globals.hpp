#pragma once
// The per-call settings every public engine operation takes, built by the
// caller for each call and owned by it. The 28 fields keep the order the
// service process reads them in; texts are empty when absent (absent and
// empty are treated alike wherever a text is read). Plain data.

#include <cstdint>
#include <optional>
#include <string>

namespace vossel::client {

enum class VosselAuthMode : std::uint32_t { Auto = 0, Grpc = 1, Oidc = 2 };

struct VosselGlobals {
  // The root folder of the working copy the call addresses; made absolute
  // against `working_directory` (else the process's current directory).
  std::string path{};
  std::string working_directory{};
  std::string call_id{};   // empty: the engine makes one
  std::string identity{};  // the identity the caller acts as; empty: none
  std::uint8_t force = 0;
  // 1: the repository has no usable remote; the call stays local.
  std::uint8_t offline = 0;
  std::uint8_t local = 0;   // 1: no server contact
  std::uint8_t remote = 0;  // 1: work against the remote side
  std::uint8_t dry_run = 0;
  std::uint32_t storage_connection_count = 0;
  std::uint32_t setting_11 = 0;
  std::uint8_t setting_12 = 0;
  std::uint8_t setting_13 = 0;
  std::uint8_t setting_14 = 0;
  std::uint64_t file_parallel_count_limit = 0;
  std::uint64_t setting_16 = 0;
  std::uint64_t compress_task_limit = 0;
  // Store retention: keep the call's stores open this many seconds after it
  // (10 when 0) for a following call.
  std::uint8_t setting_18 = 0;
  std::uint64_t setting_19 = 0;
  std::uint8_t setting_20 = 0;
  std::uint8_t setting_21 = 0;
  // Credential texts for the server connection; never logged.
  std::string supplied_credential_1{};
  std::string supplied_credential_2{};
  std::uint32_t setting_24 = 0;
  std::uint64_t setting_25 = 0;
  VosselAuthMode auth_mode = VosselAuthMode::Auto;
  std::uint8_t skip_verify = 0;
  std::uint8_t setting_28 = 0;

  // "VosselGlobals { path: \"..\", ... }" with every field by name; the two
  // credential texts print as "[REDACTED]" when set.
  std::string debug() const;
};

// A globals record for `path` with every other field zero or empty.
VosselGlobals globals_for(std::string path, std::string identity = {});

// The global override of the calling thread: the values that calls started
// from this thread use for "VOSSEL_GLOBAL_PATH", "VOSSEL_AUTH_PATH" and
// "VOSSEL_AUTH_STORE" in place of the process environment (a text left
// absent keeps the environment's). Read when a call starts, not later; none
// (the default): every call reads the environment.
struct VosselGlobalOverride {
  std::optional<std::string> global_path{};
  std::optional<std::string> auth_path{};
  std::optional<std::string> auth_store{};
};
void set_thread_global_override(std::optional<VosselGlobalOverride> values);
std::optional<VosselGlobalOverride> thread_global_override();

}  // namespace vossel::client
