#pragma once
// A gRPC server on a free loopback port that answers with bytes the test
// gives, as no real server would: every method, every call.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace vossel::grpc::testing {

// kEach: every request item is answered with the first answer, and the call
// ends only when the client ends it. kList: the first request item is
// answered with every answer in order, then the call ends with OK.
enum class ScriptMode { kEach, kList };

class ScriptedStream final : public ::grpc::ServerGenericBidiReactor {
 public:
  ScriptedStream(ScriptMode mode, const std::vector<std::string>& answers) : mode_(mode), answers_(answers) {
    StartRead(&in_);
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(::grpc::Status::OK);
      return;
    }
    next_ = 0;
    write_next();
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(::grpc::Status::OK);
    } else if (mode_ == ScriptMode::kEach) {
      StartRead(&in_);
    } else if (next_ < answers_.size()) {
      write_next();
    } else {
      Finish(::grpc::Status::OK);
    }
  }
  void OnDone() override { delete this; }

 private:
  void write_next() {
    ::grpc::Slice slice(answers_.at(next_++));
    out_ = ::grpc::ByteBuffer(&slice, 1);
    StartWrite(&out_);
  }
  ScriptMode mode_;
  std::vector<std::string> answers_;
  std::size_t next_ = 0;
  ::grpc::ByteBuffer in_;
  ::grpc::ByteBuffer out_;
};

class ScriptedService final : public ::grpc::CallbackGenericService {
 public:
  ScriptedService(ScriptMode mode, std::vector<std::string> answers) : mode_(mode), answers_(std::move(answers)) {}
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext*) override {
    ++calls;
    return new ScriptedStream(mode_, answers_);
  }
  std::atomic<int> calls{0};

 private:
  ScriptMode mode_;
  std::vector<std::string> answers_;
};

struct ScriptedServer {
  ScriptedServer(ScriptMode mode, std::vector<std::string> answers) : service(mode, std::move(answers)) {
    ::grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&service);
    server = builder.BuildAndStart();
  }
  ~ScriptedServer() { server->Shutdown(); }
  std::string url() const { return "grpc://127.0.0.1:" + std::to_string(port); }
  ScriptedService service;
  int port = 0;
  std::unique_ptr<::grpc::Server> server;
};

// Field 1, length-delimited, 5 bytes announced and none following: no
// message of any type decodes from it.
inline std::string undecodable_bytes() { return std::string("\x0a\x05", 2); }

}  // namespace vossel::grpc::testing
