#include "exchange_logging.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/grpc/transport_error.hpp"

namespace vossel::grpc {

namespace {

namespace gx = ::grpc::experimental;
constexpr std::string_view kExchangeTarget = "vossel_transport::grpc";

// A header value as a quoted text: binary values ("-bin" keys) hold any
// byte, and the log gets none but printable ASCII, the rest as \xNN.
std::string quoted(std::string_view value) {
  static const char* digits = "0123456789abcdef";
  std::string out = "\"";
  for (const unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out + "\"";
}

template <class Map>
std::string headers_text(const Map& headers) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : headers) {
    const std::string k(key.data(), key.size());
    out += (first ? "\"" : ", \"") + k + "\": ";
    // A bearer token never reaches the log.
    out += k == "authorization" ? std::string("Sensitive") : quoted(std::string_view(value.data(), value.size()));
    first = false;
  }
  return out + "}";
}

class ExchangeLogger final : public gx::Interceptor {
 public:
  explicit ExchangeLogger(gx::ClientRpcInfo* info) : method_(info->method() ? info->method() : "") {}

  void Intercept(gx::InterceptorBatchMethods* methods) override {
    const bool enabled = base::log_enabled(base::kLogInfo);
    if (methods->QueryInterceptionHookPoint(gx::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      if (enabled)
        base::emit_vossel_log_message(base::kLogInfo, kExchangeTarget,
                                      "gRPC request: Request { method: POST, uri: " + method_ +
                                          ", version: HTTP/2.0, headers: " +
                                          headers_text(*methods->GetSendInitialMetadata()) + " }");
      // The time taken is the exchange's own, not the line's.
      started_ = std::chrono::steady_clock::now();
    }
    if (methods->QueryInterceptionHookPoint(gx::InterceptionHookPoints::POST_RECV_INITIAL_METADATA) &&
        !logged_.load(std::memory_order_acquire)) {
      auto* head = methods->GetRecvInitialMetadata();
      // gRPC keeps its own headers out of the head, so a head that arrived
      // can look empty, and so does the head of a trailers-only answer or of
      // a call that failed before one came. The first message tells them
      // apart; without one the status tells the outcome.
      if (head != nullptr && !head->empty()) {
        if (!logged_.exchange(true, std::memory_order_acq_rel) && enabled)
          base::emit_vossel_log_message(base::kLogInfo, kExchangeTarget,
                                        "gRPC response: Response { status: 200, version: HTTP/2.0, headers: " +
                                            headers_text(*head) + " } (" + std::to_string(elapsed_ms()) + " ms)");
      } else if (head != nullptr) {
        empty_head_ms_.store(static_cast<std::int64_t>(elapsed_ms()), std::memory_order_release);
      }
    }
    // Every item of a stream passes here: once the line is out, one load.
    if (methods->QueryInterceptionHookPoint(gx::InterceptionHookPoints::POST_RECV_MESSAGE) &&
        !logged_.load(std::memory_order_acquire)) {
      const std::int64_t head_ms = empty_head_ms_.load(std::memory_order_acquire);
      if (head_ms >= 0 && methods->GetRecvMessage() != nullptr && !logged_.exchange(true, std::memory_order_acq_rel) &&
          enabled)
        base::emit_vossel_log_message(base::kLogInfo, kExchangeTarget,
                                      "gRPC response: Response { status: 200, version: HTTP/2.0, headers: {} } (" +
                                          std::to_string(head_ms) + " ms)");
    }
    if (methods->QueryInterceptionHookPoint(gx::InterceptionHookPoints::POST_RECV_STATUS) &&
        !logged_.exchange(true, std::memory_order_acq_rel)) {
      const ::grpc::Status* status = methods->GetRecvStatus();
      if (enabled && status != nullptr) {
        const std::string ms = std::to_string(elapsed_ms());
        if (status->ok())
          base::emit_vossel_log_message(base::kLogInfo, kExchangeTarget,
                                        "gRPC response: Response { status: 200, version: HTTP/2.0 } (" + ms + " ms)");
        else
          base::emit_vossel_log_message(
              base::kLogInfo, kExchangeTarget,
              "gRPC failure: " +
                  display_remote_status(RemoteStatus{static_cast<int>(status->error_code()), status->error_message(), ""}) +
                  " (" + ms + " ms)");
      }
    }
    methods->Proceed();
  }

 private:
  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
  }

  std::string method_;
  std::chrono::steady_clock::time_point started_{};
  // The batches of one call can complete on different threads.
  std::atomic<bool> logged_{false};
  std::atomic<std::int64_t> empty_head_ms_{-1};  // -1: no empty head seen
};

class ExchangeLoggerFactory final : public gx::ClientInterceptorFactoryInterface {
 public:
  gx::Interceptor* CreateClientInterceptor(gx::ClientRpcInfo* info) override { return new ExchangeLogger(info); }
};

}  // namespace

std::vector<std::unique_ptr<gx::ClientInterceptorFactoryInterface>> exchange_logging_interceptors() {
  std::vector<std::unique_ptr<gx::ClientInterceptorFactoryInterface>> out;
  out.push_back(std::make_unique<ExchangeLoggerFactory>());
  return out;
}

}  // namespace vossel::grpc
