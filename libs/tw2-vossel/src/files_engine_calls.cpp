#include "tw2/vossel/files_engine_calls.hpp"

#include <future>
#include <optional>
#include <utility>

namespace tw2::vossel::files_engine {

namespace vc = ::vossel::client;

vc::VosselCall resolved_call(std::int32_t status, std::string message, const vc::VosselEventCallback& callback) {
  vc::VosselCallResult result;
  result.status = status;
  if (status != 0) result.message = std::move(message);
  if (callback) callback(vc::VosselEvent{vc::kCompletionEventKind, std::move(result)});
  std::promise<std::int32_t> resolved;
  resolved.set_value(status);
  return vc::VosselCall(resolved.get_future().share());
}

const FileEngineCalls& client_file_calls() {
  static const FileEngineCalls calls{
      [](vc::VosselGlobals globals, VosselFileResetArgs args, vc::VosselEventCallback cb) {
        return vc::file::reset(std::move(globals), std::move(args), std::move(cb));
      },
      [](vc::VosselGlobals globals, VosselFileUnstageArgs args, vc::VosselEventCallback cb) {
        return vc::file::unstage(std::move(globals), std::move(args), std::move(cb));
      },
      [](vc::VosselGlobals globals, VosselFileInfoArgs args, vc::VosselEventCallback cb) {
        return vc::file::info(std::move(globals), std::move(args), std::move(cb));
      },
  };
  return calls;
}

}  // namespace tw2::vossel::files_engine
