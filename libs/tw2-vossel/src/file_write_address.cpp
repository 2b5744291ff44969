#include "tw2/vossel/file_write_address.hpp"

#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/read_file_head.hpp"
#include "tw2/vossel/shared.hpp"
#include "vossel/client/file.hpp"

namespace tw2::vossel {

namespace vc = ::vossel::client;

std::expected<void, vcs::VcsError> backend_file_write_address(const std::filesystem::path& repository_root,
                                                              const std::string& identity, const std::string& address,
                                                              const std::filesystem::path& output,
                                                              const LogScope& log_scope) {
  if (!parse_content_address(address))
    return std::unexpected(vcs::VcsError::internal("not a content address: " + address));
  vc::VosselGlobals globals =
      build_interface_string_args(repository_root, identity, call_must_run_local_only(repository_root));
  vc::file::VosselFileWriteArgs args;
  args.address = address;
  args.output = output.string();
  auto events = run_backend_engine_call("file-write-address", log_scope, EngineCallEffect::Writes,
                                        [&globals, &args](vc::VosselEventCallback cb) {
                                          return vc::file::write(globals, args, std::move(cb));
                                        });
  if (!events) return std::unexpected(std::move(events.error()));
  return {};
}

}  // namespace tw2::vossel
