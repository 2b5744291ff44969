/*
 * Runs one request against a Vossel service and turns its outcome into an exit code, and decides
 * whether calls use the service at all. poll_vossel_service_call obtains a socket, sends the
 * request, then passes received events to the execution context until a finished reply or a
 * failure; both endings go through call_relay_finish before the code is returned. The decision
 * lives in a ServiceDecisionCell shared by the awaitable and the synchronous lookup, and the first
 * stored answer stands.
 */
#include "vossel/service_link/service_call.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "blocking_step.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/relay_log.hpp"
#include "vossel/config/global_config.hpp"
#include "vossel/error_set/utf8.hpp"
#include "vossel/interface/process_setup.hpp"
#include "vossel/storage/context_carry.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"  // last

namespace vossel::service_link {

namespace {

// Passes the configured use_automatically to parse_vossel_use_service as the fallback; an unset
// value or an unreadable configuration gives false, and the latter is logged.
bool decide_from_loaded(const config::ConfigResult<config::GlobalConfig>& loaded) {
  bool fallback = false;
  if (loaded)
    fallback = loaded->service.use_automatically.value_or(false);
  else
    interface::log_service_use_automatically(loaded.error().display());
  return interface::parse_vossel_use_service(fallback);
}

// Replaces each malformed sequence with U+FFFD and copies valid ones as they are. The loop
// advances by seq.length in both cases, so it ends only if the decoder reports a length of at
// least one for malformed bytes too.
std::string lossy_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto seq = error_set::decode_utf8_at(bytes, at);
    if (seq.valid)
      out.append(bytes.substr(at, seq.length));
    else
      out += "\xEF\xBF\xBD";
    at += seq.length;
  }
  return out;
}

// Sends the CallFinished event without the filter, logs a failed report and
// waits until the relay has delivered everything.
asio::awaitable<void> call_relay_finish(const storage::ExecutionContext* context, interface::CallRelay& relay,
                                        const ErrorReport* report) {
  if (report) {
    if (report->code != 0 && base::max_log_level() != base::kLogOff) {
      std::vector<base::RelayTraceFrame> frames;
      frames.reserve(report->trace.size());
      for (const auto& frame : report->trace)
        frames.push_back(base::RelayTraceFrame{frame.file, frame.line, frame.column, frame.context});
      base::emit_relay_failure(report->message, frames);
    }
    if (context) storage::post_engine_event(context->event_sender,
                                            storage::EventMessage{to_engine_event(new_call_finished_event(*report)),
                                                                  std::nullopt, nullptr});
  }
  relay.close_sending();
  if (relay.task) {
    auto handle = *relay.task;
    // Waiting on the handle blocks its thread, so it runs as a blocking step. The result is
    // dropped: a wait that cannot be joined does not change the exit code.
    std::move_only_function<bool()> wait = [handle]() {
      handle.wait();
      return true;
    };
    auto drained = co_await detail::run_blocking_in_context<bool>(std::move(wait), nullptr);
    (void)drained;
  }
}

// `work` run with `context` installed for the whole of its run.
template <class T>
asio::awaitable<T> in_context(const std::shared_ptr<storage::ExecutionContext>& context, asio::awaitable<T> work) {
  // This is a plain function, not a coroutine: the scope is alive only while
  // carry_execution_context wraps the work, and is gone before the returned awaitable first runs.
  storage::ExecutionContextScope scope(context);
  return storage::carry_execution_context(std::move(work));
}

}  // namespace

std::optional<bool> ServiceDecisionCell::decided() const {
  std::shared_lock guard(lock_);
  // 2 means undecided; 0 and 1 are the stored answers.
  if (value_ == 2) return std::nullopt;
  return value_ == 1;
}

// Returns the answer that stands, which need not be the argument: after a first store(false), a
// later store(true) leaves 0 in place and returns false.
bool ServiceDecisionCell::store(bool delegate) {
  std::unique_lock guard(lock_);
  if (value_ == 2) value_ = delegate ? 1 : 0;
  return value_ == 1;
}

ServiceDecisionCell& service_decision_cell() {
  static ServiceDecisionCell cell;
  return cell;
}

// No lock is held while the configuration loads, so two callers may both load it; the one that
// stores second gets the first one's answer.
asio::awaitable<bool> poll_vossel_service_decision(ServiceDecisionCell& cell) {
  if (auto known = cell.decided()) co_return *known;
  auto loaded = co_await config::load_global_config();
  const bool answer = decide_from_loaded(loaded);
  co_return cell.store(answer);
}

bool use_service_process_sync(ServiceDecisionCell& cell) {
  if (auto known = cell.decided()) return *known;
  auto loaded = base::main_runtime_handle().block_on(config::load_global_config());
  // Two layers can fail: this one is block_on itself, while decide_from_loaded handles a
  // configuration error inside the result.
  if (!loaded) {
    interface::log_service_use_automatically(loaded.error().message);
    return cell.store(interface::parse_vossel_use_service(false));
  }
  return cell.store(decide_from_loaded(*loaded));
}

std::optional<std::string> current_directory_text() {
  std::error_code code;
  const auto current = std::filesystem::current_path(code);
  if (code) return std::nullopt;
  return lossy_text(current.native());
}

void default_request_working_dir(ServiceRequestRecord& request) {
  if (!request.globals.working_directory.empty()) return;
  if (auto current = current_directory_text()) request.globals.working_directory = std::move(*current);
}

ErrorReport service_error_result(const ServiceCallError& error) {
  ErrorReport report;
  report.code = std::holds_alternative<ServiceUnavailableError>(error) ? kServiceUnavailableCode : -1;
  report.message = display_call_error(error);
  // A frame may have no file or context; a null pointer must not reach std::string, so empty text
  // stands in.
  for (const auto& frame : call_error_trace(error).locations)
    report.trace.push_back(TraceFrame{frame.file ? frame.file : "", frame.line, frame.column,
                                      frame.context ? *frame.context : std::string()});
  return report;
}

storage::EngineEvent to_engine_event(VosselEvent event) {
  const std::uint32_t kind = event.kind;
  return storage::EngineEvent{kind, std::any(std::move(event))};
}

asio::awaitable<std::int32_t> poll_vossel_service_call(ServiceRequestRecord request,
                                                       std::optional<base::UniqueFd> connection,
                                                       std::shared_ptr<storage::ExecutionContext> context,
                                                       interface::CallRelay& relay) {
  // When the receive loop ends exactly one of these is set, so the code after it may dereference
  // failure whenever result is empty.
  std::optional<ServiceCallError> failure;
  std::optional<std::int32_t> result;
  base::UniqueFd socket;

  if (connection) {
    socket = std::move(*connection);
  } else {
    // Its connect and start steps, and the global configuration that names
    // the executable, belong to the caller's context like the rest of the call.
    auto reaching = in_context(context, connect_or_start_service());
    auto reached = co_await std::move(reaching);
    if (reached)
      socket = std::move(*reached);
    else
      failure = add_call_context(std::move(reached.error()), "reaching a Vossel service");
  }

  if (!failure) {
    // The step shares ownership of the request and the socket, so both last while it runs even if
    // this coroutine is dropped.
    auto record = std::make_shared<ServiceRequestRecord>(std::move(request));
    auto held = std::make_shared<base::UniqueFd>(std::move(socket));
    std::move_only_function<std::expected<base::UniqueFd, LinkError>()> send = [record, held]() {
      return send_service_request(*record, std::move(*held));
    };
    auto sent =
        co_await detail::run_blocking_in_context<std::expected<base::UniqueFd, LinkError>>(std::move(send), context);
    // The outer result tells whether the step could be joined, the inner one whether the send
    // worked; on success the socket comes back for receiving.
    if (!sent)
      failure = ServiceCallError(link_error_with_context(error_set::make_message_error(sent.error().message),
                                                         "joining connection task"));
    else if (!*sent)
      failure = ServiceCallError(std::move(sent->error()));
    else
      socket = std::move(**sent);
  }

  while (!failure && !result) {
    // The blocking read gets its own descriptor for the same stream, so closing socket or dropping
    // this coroutine does not close the descriptor under it.
    const int duplicate = ::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
      failure = ServiceCallError(link_error_with_context(error_set::make_errno_error(errno), "cloning connection"));
      break;
    }
    // Owned by the task from here: a task the runtime drops unrun still
    // closes it.
    std::move_only_function<std::expected<std::optional<ReceivedReply>, LinkError>()> receive =
        [reader = base::UniqueFd(duplicate)]() mutable {
          auto read = read_service_message_frame(reader.get());
          reader.reset();
          return read;
        };
    auto joined = co_await detail::run_blocking_in_context<std::expected<std::optional<ReceivedReply>, LinkError>>(
        std::move(receive), context);
    if (!joined) {
      failure = ServiceCallError(link_error_with_context(error_set::make_message_error(joined.error().message),
                                                         "joining receive task"));
      break;
    }
    if (!*joined) {
      failure = ServiceCallError(add_link_context(std::move(joined->error()), "receiving message"));
      break;
    }
    // The stream ended between two frames; without a finished reply that is still a failure.
    if (!**joined) {
      failure = ServiceCallError(link_error("Vossel service closed connection without sending a result"));
      break;
    }
    ReceivedReply received = std::move(***joined);
    if (received.reply.variant == ServiceReply::Variant::Finished) {
      result = static_cast<std::int32_t>(received.reply.result);
      break;
    }
    // The aliasing constructor shares ownership of the receive buffer while pointing at its bytes,
    // so the attachment keeps the whole buffer alive without a copy.
    storage::EventAttachment attachment{
        std::shared_ptr<const std::byte[]>(received.buffer, reinterpret_cast<const std::byte*>(received.buffer->data())),
        received.buffer->size()};
    if (context)
      storage::send_engine_event_if_admitted(*context, to_engine_event(std::move(received.reply.event)),
                                             std::move(attachment));
  }
  socket.reset();

  if (result) {
    co_await call_relay_finish(context.get(), relay, nullptr);
    co_return *result;
  }
  const std::string text = display_call_error(*failure);
  if (context)
    storage::send_engine_event_if_admitted(
        *context, to_engine_event(new_log_event("Failed to send command to Vossel service because: " + text)),
        std::nullopt);
  // The failure is announced twice: as a log event through the context's admission check above,
  // and as the finished event that call_relay_finish posts without it.
  const ErrorReport report = service_error_result(*failure);
  co_await call_relay_finish(context.get(), relay, &report);
  co_return report.code;
}

}  // namespace vossel::service_link
