/*
 * Lets tests steer the gRPC services: control endpoints queue faults by method name and set token
 * rules, and a service method calls enter() before its own work. enter() records the call, checks
 * its token, takes the next fault and either returns a failing status or lets the method go on.
 * Faults that act later, on a stream or after the work is done, are handed to the method, which
 * applies them with the free functions at the end. One mutex guards the queues and token rules,
 * while the request record has its own.
 */
#include "grpc_common/fault_book.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace vossel_host {

namespace {

// An odd last digit is dropped: "abc" gives the single byte 0xab. A pair that stoi cannot read
// throws.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(std::string_view raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Takes the URL-safe and the plain alphabet and stops at the first other character, padding
// included. Each character adds 6 bits and a byte leaves once 8 are there: "QUI" is 16, 20, 8,
// which gives 65 and 66, "AB", with 2 bits left over and dropped.
std::string from_b64url(std::string_view text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else break;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

// Reads the "identity" claim from the middle part of a three-part bearer token. A missing header,
// another scheme, a malformed token or a claim that is not text gives an empty string.
std::string FaultBook::caller_identity(const grpc::ServerContext& context) {
  auto it = context.client_metadata().find("authorization");
  if (it == context.client_metadata().end()) return {};
  const std::string_view value(it->second.data(), it->second.size());
  if (!value.starts_with("Bearer ")) return {};
  const std::string_view token = value.substr(7);
  const auto first = token.find('.');
  // A missing first dot carries npos through, so one test below covers both dots. In "a.b.c" the
  // dots are at 1 and 3, and the middle part is "b".
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) return {};
  const auto claims = nlohmann::json::parse(from_b64url(token.substr(first + 1, second - first - 1)), nullptr, false);
  if (!claims.is_object() || !claims.contains("identity") || !claims["identity"].is_string()) return {};
  return claims["identity"].get<std::string>();
}

void FaultBook::mount(httplib::Server& server) {
  server.Post("/_control/grpc/fault", [this](const httplib::Request& req, httplib::Response& res) {
    const auto f = nlohmann::json::parse(req.body, nullptr, false);
    if (f.is_discarded() || !f.contains("method")) {
      res.status = 400;
      return;
    }
    GrpcFault fault;
    fault.code = f.value("code", 0);
    fault.message = f.value("message", std::string());
    fault.details = from_hex(f.value("details_hex", std::string()));
    fault.count = f.value("count", 1);
    fault.delay_ms = f.value("delay_ms", 0);
    fault.drop_after = f.value("drop_after", -1);
    fault.item_delay_ms = f.value("item_delay_ms", 0);
    fault.end_ok = f.value("end_ok", false);
    fault.no_headers = f.value("no_headers", false);
    // Set only when the key was sent, unlike details and header, which fall back to empty bytes.
    if (f.contains("answer_hex")) fault.answer = from_hex(f.value("answer_hex", std::string()));
    fault.bad_text = f.value("bad_text", false);
    fault.header = from_hex(f.value("header_hex", std::string()));
    fault.after_apply = f.value("after_apply", false);
    std::lock_guard lock(mutex_);
    // Faults for one method queue up in the order posted. The key is the bare method name, so
    // services sharing a method name share the queue.
    faults_[f.at("method").get<std::string>()].push_back(fault);
    res.status = 204;
  });
  server.Post("/_control/grpc/reset", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // Issued tokens are not cleared, so sign-ins made before a reset still count if a token is
    // required again.
    faults_.clear();
    required_token_.clear();
    require_issued_ = false;
    res.status = 204;
  });
  server.Post("/_control/grpc/require_token", [this](const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(mutex_);
    // Each request sets both rules: leaving out "token" lifts the required token, and leaving out
    // "issued" turns that rule off.
    required_token_ = body.value("token", std::string());
    require_issued_ = body.value("issued", false);
    res.status = 204;
  });
}

// Returns a copy of the first fault and uses up one of its counts. With count 2 the first call
// leaves 1 and the second removes the entry, which lets the next one forward. A count of 0 or less
// is not used up and stays at the front until a reset.
std::optional<GrpcFault> FaultBook::take(const std::string& method) {
  std::lock_guard lock(mutex_);
  auto it = faults_.find(method);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  GrpcFault fault = it->second.front();
  if (fault.count > 0 && --it->second.front().count == 0) it->second.erase(it->second.begin());
  return fault;
}

// The order matters: the call is recorded before the token check, so refused calls show in the
// record, and the fault is taken after it, so a refused call uses none up. An OK result may still
// come with a fault in `taken`, which the caller must then apply.
grpc::Status FaultBook::enter(grpc::ServerContextBase& context, const std::string& service, const std::string& method,
                              std::optional<GrpcFault>* taken) {
  ReceivedRequest received;
  received.service = service;
  received.method = method;
  received.path = "/" + service + "/" + method;
  received.peer = context.peer();
  for (const auto& [key, value] : context.client_metadata()) {
    const std::string k(key.data(), key.size());
    const std::string_view v(value.data(), value.size());
    if (k == "authorization") received.authorization = std::string(v);
    // Metadata keys ending in "-bin" carry raw bytes, which would make the JSON dump of the record
    // throw if they are not UTF-8.
    const bool binary = k.size() > 4 && k.ends_with("-bin");
    received.form.emplace_back(k, binary ? to_hex(v) : std::string(v));
  }
  // Copied out because the record is moved away on the next line.
  const std::string authorization = received.authorization;
  record_.add(std::move(received));
  {
    // The scope ends before take(), which locks mutex_ itself, and before any delay, so that a
    // waiting call does not hold up the others.
    std::lock_guard lock(mutex_);
    // These two services are open without a token, so a client can reach them before it has one.
    const bool exempt = service == "vossel.environment.v1.EnvironmentService" || service == "morrane_kvt.KvtAuthApi";
    const bool bearer = authorization.starts_with("Bearer ");
    const std::string token = bearer ? authorization.substr(7) : std::string();
    // What the login service issued (a sign-in's or an exchange's token) is
    // as good as the required token.
    bool refused = !required_token_.empty() && token != required_token_ && !issued_.contains(token);
    // This rule replaces the verdict above: the required token alone no longer passes, only an
    // issued one.
    if (require_issued_) refused = !bearer || !issued_.contains(token);
    if (!exempt && refused) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no valid token");
  }
  auto fault = take(method);
  // Handed over before the delay and the status are worked out, so the caller has the fault
  // whatever is returned.
  if (taken != nullptr) *taken = fault;
  if (!fault) return grpc::Status::OK;
  if (fault->delay_ms > 0) {
    // A call cut while it waits (the host's stop, the client gone) ends
    // without being carried out.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault->delay_ms);
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      if (context.IsCancelled()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "call cut while delayed");
      // Short naps keep a cancelled call from waiting out the whole delay; the last nap is cut to
      // what is left, so 25 ms takes about 10, 10 and 5.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10), until - now));
    }
  }
  // A stream knob with "drop_after" ends the stream with its code later, an
  // "after_apply" knob the call once it was carried out.
  if (fault->code == 0 || fault->drop_after >= 0 || fault->after_apply) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(fault->code), fault->message, fault->details);
}

void FaultBook::note_issued_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  issued_.insert(token);
}

// Puts bytes that are not valid UTF-8 into the first text field that is set, going depth first
// into set submessages. Returns false, with the message unchanged, when there is none.
bool spoil_first_text(google::protobuf::Message& message) {
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    // Repeated fields are passed over, and unset ones too, so that MutableMessage() below does not
    // add a submessage that was absent.
    if (field->is_repeated() || !reflection->HasField(message, field)) continue;
    if (field->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
      reflection->SetString(&message, field, std::string("\xff\xfe"));
      return true;
    }
    if (field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE &&
        spoil_first_text(*reflection->MutableMessage(&message, field)))
      return true;
  }
  return false;
}

// Call this once the work is done: the caller sees the fault's code although the change was made.
// Without an "after_apply" fault, or with code 0, the real status passes through.
grpc::Status answer_after_apply(const std::optional<GrpcFault>& fault, grpc::Status applied) {
  if (!fault || !fault->after_apply || fault->code == 0) return applied;
  return grpc::Status(static_cast<grpc::StatusCode>(fault->code), fault->message, fault->details);
}

// Waits in naps of at most 10 ms and returns early on cancellation without reporting it, so the
// caller has to check for that itself.
void wait_item_delay(const std::optional<GrpcFault>& fault, const grpc::ServerContextBase& context) {
  if (!fault || fault->item_delay_ms <= 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault->item_delay_ms);
  for (auto now = std::chrono::steady_clock::now(); now < until && !context.IsCancelled();
       now = std::chrono::steady_clock::now())
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10), until - now));
}

// end_ok wins over a code, giving a stream that ends early yet looks complete. Otherwise code 0
// becomes UNAVAILABLE, so the drop still reads as a failure.
grpc::Status dropped_stream_status(const GrpcFault& fault) {
  if (fault.end_ok) return grpc::Status::OK;
  const auto code = fault.code != 0 ? static_cast<grpc::StatusCode>(fault.code) : grpc::StatusCode::UNAVAILABLE;
  return grpc::Status(code, fault.message.empty() ? "stream dropped" : fault.message);
}

void FaultBook::note_item(const std::string& service, const std::string& method, std::string detail) {
  ReceivedRequest received;
  received.service = service;
  // The suffix tells items apart from the call that enter() recorded; the path stays that of the
  // call.
  received.method = method + "/item";
  received.path = "/" + service + "/" + method;
  received.form.emplace_back("item", std::move(detail));
  record_.add(std::move(received));
}

}  // namespace vossel_host
