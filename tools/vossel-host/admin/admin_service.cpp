/*
 * Removes a payload through the storage service and then announces the removal through the publish
 * callback. The fault book is asked first and can refuse the call or supply a canned answer, and
 * in both cases nothing is removed. The event goes out only after storage has reported success, so
 * a failed removal ends as INTERNAL and is not announced.
 */
#include "admin/admin_service.hpp"

#include <algorithm>

namespace vossel_host {

grpc::Status AdminService::Obliterate(grpc::ServerContext* context, const kvt::rpc::ObliterateRequest* request,
                                      kvt::rpc::ObliterateResponse* response) {
  std::optional<GrpcFault> fault;
  if (auto s = faults_.enter(*context, "kvt.rpc.AdminService", "Obliterate", &fault); !s.ok()) return s;
  if (answer_instead(fault, response)) return grpc::Status::OK;
  vossel::storage::Id16 partition{};
  // Both forms of the id keep their zero bytes unless the metadata value is exactly 16 bytes long.
  std::string repository(16, '\0');
  if (auto it = context->client_metadata().find("vossel-partition-bin");
      it != context->client_metadata().end() && it->second.size() == 16) {
    repository.assign(it->second.data(), 16);
    std::copy_n(it->second.data(), 16, partition.begin());
  }
  vossel::storage::Address address;
  // copy_n checks no bounds, so both lengths are settled before the copies.
  if (request->address().hash().size() != 32 || request->address().context().size() != 16)
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "address of wrong size");
  std::copy_n(request->address().hash().begin(), 32, address.hash.begin());
  std::copy_n(request->address().context().begin(), 16, address.tail.begin());
  if (auto failed = storage_.obliterate(partition, address)) return grpc::Status(grpc::StatusCode::INTERNAL, *failed);
  if (publish_) {
    vossel::notification::Event event;
    event.set_repository(repository);
    *event.mutable_obliterate()->mutable_address() = request->address();
    event.mutable_obliterate()->set_repository(repository);
    publish_(std::move(event));
  }
  return grpc::Status::OK;
}

}  // namespace vossel_host
