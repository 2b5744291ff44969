/*
 * Supplies the table of file calls for reset, unstage and info, each of which answers at once with
 * a "not supported" status. The answer takes the same form as a real call's: a completion event
 * for the callback and a call object that carries the status.
 */
#include "tw2/vossel/files_engine_calls.hpp"

#include <future>
#include <optional>
#include <utility>

namespace tw2::vossel::files_engine {

namespace {

namespace vc = ::vossel::client;

vc::VosselCall unsupported_file_call(const char* operation, const vc::VosselEventCallback& callback) {
  return resolved_call(vc::kStatusNotSupported, std::string("Operation not supported: ") + operation +
                                                    " is not offered by this build's client interface",
                       callback);
}

}  // namespace

// Builds a call that is already finished. The callback runs on the caller's thread before this
// returns, and a message passed with status 0 is dropped.
vc::VosselCall resolved_call(std::int32_t status, std::string message, const vc::VosselEventCallback& callback) {
  vc::VosselCallResult result;
  result.status = status;
  if (status != 0) result.message = std::move(message);
  if (callback) callback(vc::VosselEvent{vc::kCompletionEventKind, std::move(result)});
  // The value is set before the future is shared, so waiting on it returns at once; the shared
  // state outlives this local promise.
  std::promise<std::int32_t> resolved;
  resolved.set_value(status);
  return vc::VosselCall(resolved.get_future().share());
}

const FileEngineCalls& client_file_calls() {
  // Built once on first use and shared by all callers, so the returned reference stays valid until
  // the program ends.
  static const FileEngineCalls calls{
      [](vc::VosselGlobals, VosselFileResetArgs, vc::VosselEventCallback cb) {
        return unsupported_file_call("vossel::file::reset", cb);
      },
      [](vc::VosselGlobals, VosselFileUnstageArgs, vc::VosselEventCallback cb) {
        return unsupported_file_call("vossel::file::unstage", cb);
      },
      [](vc::VosselGlobals, VosselFileInfoArgs, vc::VosselEventCallback cb) {
        return unsupported_file_call("vossel::file::info", cb);
      },
  };
  return calls;
}

}  // namespace tw2::vossel::files_engine
