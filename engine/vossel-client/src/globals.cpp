/*
 * Renders the per-call settings as one line of debug text and builds a settings value from a path
 * and an identity. Both credentials go through secret() instead of text(), so a further credential
 * field belongs on that route too.
 */
#include "vossel/client/globals.hpp"

#include "debug_text.hpp"

namespace vossel::client {

// The order of the calls is the order of the fields in the text. auth_mode is cast to its 32-bit
// number, so the text carries the value and not a name.
std::string VosselGlobals::debug() const {
  return detail::RecordText("VosselGlobals")
      .text("path", path)
      .text("working_directory", working_directory)
      .text("call_id", call_id)
      .text("identity", identity)
      .number("force", force)
      .number("offline", offline)
      .number("local", local)
      .number("remote", remote)
      .number("dry_run", dry_run)
      .number("storage_connection_count", storage_connection_count)
      .number("setting_11", setting_11)
      .number("setting_12", setting_12)
      .number("setting_13", setting_13)
      .number("setting_14", setting_14)
      .number("file_parallel_count_limit", file_parallel_count_limit)
      .number("setting_16", setting_16)
      .number("compress_task_limit", compress_task_limit)
      .number("setting_18", setting_18)
      .number("setting_19", setting_19)
      .number("setting_20", setting_20)
      .number("setting_21", setting_21)
      .secret("supplied_credential_1", supplied_credential_1)
      .secret("supplied_credential_2", supplied_credential_2)
      .number("setting_24", setting_24)
      .number("setting_25", setting_25)
      .number("auth_mode", static_cast<std::uint32_t>(auth_mode))
      .number("skip_verify", skip_verify)
      .number("setting_28", setting_28)
      .done();
}

VosselGlobals globals_for(std::string path, std::string identity) {
  // Everything but the two moved strings keeps the default that VosselGlobals gives it.
  VosselGlobals globals;
  globals.path = std::move(path);
  globals.identity = std::move(identity);
  return globals;
}

}  // namespace vossel::client
