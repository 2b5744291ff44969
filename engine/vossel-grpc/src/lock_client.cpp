#include "vossel/grpc/lock_client.hpp"

#include "admin.grpc.pb.h"
#include "lock.grpc.pb.h"
#include "service_frame.hpp"

namespace vossel::grpc {

namespace {

namespace lockpb = ::kvt::lock;
namespace adminpb = ::kvt::rpc;
constexpr std::string_view kLockTarget = "vossel_transport::grpc::lock_client";
constexpr std::string_view kAdminTarget = "vossel_transport::grpc::admin_client";
using service::bytes_into_hash32;
using service::bytes_into_id16;
using service::wire_bytes;
using wire::entries_of;
using wire::resource_from_wire;

void resource_to_wire(const LockResource& r, lockpb::Resource* out) {
  out->set_branch(wire_bytes(r.branch));
  out->set_hash(wire_bytes(r.hash));
  out->set_description(r.description);
}

template <class Request>
Request resources_request(std::span<const LockResource> resources) {
  Request request;
  for (const auto& r : resources) resource_to_wire(r, request.add_resources());
  return request;
}

class GrpcLockClient final : public LockServiceClient {
 public:
  explicit GrpcLockClient(std::unique_ptr<ClientState> state) : state_(std::move(state)) {}

  asio::awaitable<TransportResult<std::vector<LockEntry>>> lock(std::span<const LockResource> resources,
                                                                std::optional<std::string> owner) override {
    if (owner) {
      auto request = resources_request<lockpb::AdminLockRequest>(resources);
      request.set_owner(*owner);
      auto answer = co_await unary<lockpb::AdminLockRequest, lockpb::AdminLockResponse>(
          request,
          UnaryMethod{"AdminLock"},
          "AdminLock", "Locking resources");
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      co_return entries_of(answer->locks());
    }
    const auto request = resources_request<lockpb::LockRequest>(resources);
    auto answer = co_await unary<lockpb::LockRequest, lockpb::LockResponse>(
        request,
        UnaryMethod{"Lock"},
        "Lock", "Locking resources");
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return entries_of(answer->locks());
  }

  asio::awaitable<TransportResult<std::vector<LockEntry>>> query(std::optional<storage::Id16> branch,
                                                                 std::optional<std::string> first_filter,
                                                                 std::optional<std::string> second_filter) override {
    lockpb::QueryRequest request;
    if (branch) request.set_branch(wire_bytes(*branch));
    if (first_filter) request.set_first_filter(*first_filter);
    if (second_filter) request.set_second_filter(*second_filter);
    auto answer = co_await unary<lockpb::QueryRequest, lockpb::QueryResponse>(
        request,
        UnaryMethod{"Query"},
        "Query", "Querying resources");
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return entries_of(answer->result());
  }

  asio::awaitable<TransportResult<std::vector<LockEntry>>> status(std::span<const LockResource> resources) override {
    const auto request = resources_request<lockpb::StatusRequest>(resources);
    auto answer = co_await unary<lockpb::StatusRequest, lockpb::StatusResponse>(
        request,
        UnaryMethod{"Status"},
        "Status", "Fetching resource lock status");
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return entries_of(answer->locks());
  }

  asio::awaitable<TransportResult<std::vector<LockResource>>> unlock(std::span<const LockResource> resources) override {
    const auto request = resources_request<lockpb::UnlockRequest>(resources);
    auto answer = co_await unary<lockpb::UnlockRequest, lockpb::UnlockResponse>(
        request,
        UnaryMethod{"Unlock"},
        "Unlock", "Releasing resources");
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    std::vector<LockResource> out;
    for (const auto& r : answer->resources()) out.push_back(resource_from_wire(r));
    co_return out;
  }

 private:
  template <class Request, class Response, class Invoke>
  asio::awaitable<TransportResult<Response>> unary(const Request& request, Invoke invoke, std::string_view method,
                                                   std::string attempt_line) {
    co_return co_await call_with_reconnect<lockpb::LockService, Request, Response>(
        *state_, request, std::move(invoke), service::service_call(*state_, method, std::move(attempt_line)));
  }

  std::unique_ptr<ClientState> state_;
};

class GrpcAdminClient final : public AdminServiceClient {
 public:
  explicit GrpcAdminClient(std::unique_ptr<ClientState> state) : state_(std::move(state)) {}

  asio::awaitable<TransportResult<void>> obliterate(storage::Address address) override {
    adminpb::ObliterateRequest request;
    request.mutable_address()->set_hash(wire_bytes(address.hash));
    request.mutable_address()->set_context(wire_bytes(address.tail));
    auto answer = co_await call_with_reconnect<adminpb::AdminService, adminpb::ObliterateRequest,
                                               adminpb::ObliterateResponse>(
        *state_, request,
        UnaryMethod{"Obliterate"},
        service::service_call(*state_, "Obliterate",
                              "Initiating remote obliterate for address " + service::hex_of(address.hash) + "-" +
                                  service::hex_of(address.tail)));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return TransportResult<void>{};
  }

 private:
  std::unique_ptr<ClientState> state_;
};

}  // namespace

asio::awaitable<TransportResult<std::shared_ptr<LockServiceClient>>> connect_lock_client(ServiceClientOptions options) {
  auto state = co_await service::open_client_state(options, options.repository, kLockTarget);
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return std::make_shared<GrpcLockClient>(std::move(*state));
}

asio::awaitable<TransportResult<std::shared_ptr<AdminServiceClient>>> connect_admin_client(ServiceClientOptions options) {
  auto state = co_await service::open_client_state(options, options.repository, kAdminTarget);
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return std::make_shared<GrpcAdminClient>(std::move(*state));
}

}  // namespace vossel::grpc
