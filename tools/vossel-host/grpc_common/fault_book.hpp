#pragma once
// Fault knobs of the gRPC services, per method, set by tests over the control
// endpoint, and the record of the metadata each call received.
//
// POST /_control/grpc/fault {"method": "EnvironmentGet", "code": 14,
//      "message": "..", "details_hex": "..", "count": n (-1: always),
//      "delay_ms": n, "drop_after": n (streams: end after n items),
//      "end_ok": true (with "drop_after", storage streams and Subscribe: end
//      with OK, as a server that closes its side without an error),
//      "no_headers": true (Subscribe and Put, with "drop_after" 0: end before any
//      response header, a trailers-only answer),
//      "item_delay_ms": n (streams: wait before answering each item),
//      "answer_hex": ".." (the serialised answer to send in place of the
//      real one, also when empty: GetResolved, its request id set to the
//      request's; MutableLoad, MutableCompareAndSwap, BranchGet, BranchPush,
//      BranchMetadataSet, RepositoryGet, RepositoryCreate,
//      RepositoryMetadataSet, Lock and Status of the lock service,
//      Obliterate),
//      "bad_text": true (with "answer_hex": the answer's first text field,
//      nested ones included, becomes bytes that are not UTF-8, an answer a
//      client cannot decode),
//      "header_hex": ".." (RevisionList: the strategy header's value),
//      "after_apply": true (BranchCreate, BranchPush, BranchMetadataSet,
//      RepositoryCreate, Lock, Unlock: the call is carried out and then
//      answered with "code", as a server whose answer was lost on the way)}
// POST /_control/grpc/reset   forgets every knob
// POST /_control/grpc/require_token {"token": ".."} (empty: none) calls of
//      every service but the environment and the login service without
//      "authorization: Bearer <token>" answer UNAUTHENTICATED "no valid token";
//      {"issued": true}: any token the login service issued is accepted
// A knob with "code" 0 only delays (or drops a stream); with "drop_after"
// its code is the status the stream ends with after that many items. A
// call cut while its delay runs (the host stopping, the client gone) ends
// then, without being carried out, as on a server that went down under it.

#include <google/protobuf/message.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/request_record.hpp"

namespace httplib {
class Server;
}

namespace vossel_host {

struct GrpcFault {
  int code = 0;
  std::string message;
  std::string details;  // raw bytes
  int count = 1;
  int delay_ms = 0;
  int drop_after = -1;
  int item_delay_ms = 0;
  bool end_ok = false;
  bool no_headers = false;
  std::optional<std::string> answer;  // raw bytes of a serialised response
  bool bad_text = false;
  std::string header;  // raw bytes of a response header value
  bool after_apply = false;
};

// Sets the first text field of `message` that is set (depth first) to bytes
// that are not UTF-8; false when it has none.
bool spoil_first_text(google::protobuf::Message& message);

// Fills `response` from the fault's answer: true when there was one.
template <class Response>
bool answer_instead(const std::optional<GrpcFault>& fault, Response* response) {
  if (!fault || !fault->answer || !response->ParseFromString(*fault->answer)) return false;
  if (fault->bad_text) spoil_first_text(*response);
  return true;
}

// The answer of a call that was carried out with `applied`: a fault with
// "after_apply" puts its own status in its place.
grpc::Status answer_after_apply(const std::optional<GrpcFault>& fault, grpc::Status applied);

// Waits out a stream fault's "item_delay_ms" before an item is answered;
// a call cut meanwhile (the host's stop, the client gone) ends the wait, so
// a held item never keeps the host from stopping.
void wait_item_delay(const std::optional<GrpcFault>& fault, const grpc::ServerContextBase& context);

// The status a stream ends with when the fault's "drop_after" is reached:
// OK with "end_ok", else its code (UNAVAILABLE when none) and message
// ("stream dropped" when none).
grpc::Status dropped_stream_status(const GrpcFault& fault);

class FaultBook {
 public:
  explicit FaultBook(RequestRecord& record) : record_(record) {}
  void mount(httplib::Server& server);

  // Records the call's metadata and takes the method's next fault (its delay
  // already waited out). An error status to answer, or OK.
  grpc::Status enter(grpc::ServerContextBase& context, const std::string& service, const std::string& method,
                     std::optional<GrpcFault>* taken = nullptr);

 public:
  // A token the login service handed out.
  void note_issued_token(const std::string& token);

  // The "identity" claim of the call's bearer JWT; empty for a call without
  // one. The signature is not checked here: a token requirement does that.
  static std::string caller_identity(const grpc::ServerContext& context);

  // Records one item of a stream as method "<method>/item" with `detail`.
  void note_item(const std::string& service, const std::string& method, std::string detail);

 private:
  std::optional<GrpcFault> take(const std::string& method);

  RequestRecord& record_;
  std::mutex mutex_;
  std::map<std::string, std::vector<GrpcFault>> faults_;
  std::string required_token_;  // guarded by mutex_; empty: none required
  bool require_issued_ = false;  // guarded by mutex_
  std::set<std::string> issued_;  // guarded by mutex_
};

}  // namespace vossel_host
