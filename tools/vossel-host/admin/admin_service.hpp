#pragma once
// The administration service: Obliterate removes a payload from the stores
// of the repository named by the call's "vossel-partition-bin" metadata and
// announces it to the notification service.

#include <functional>

#include "admin.grpc.pb.h"
#include "grpc_common/fault_book.hpp"
#include "notification.pb.h"
#include "storage/storage_service.hpp"

namespace vossel_host {

class AdminService final : public kvt::rpc::AdminService::Service {
 public:
  using Publish = std::function<void(vossel::notification::Event)>;
  AdminService(FaultBook& faults, StorageService& storage, Publish publish)
      : faults_(faults), storage_(storage), publish_(std::move(publish)) {}

  grpc::Status Obliterate(grpc::ServerContext* context, const kvt::rpc::ObliterateRequest* request,
                          kvt::rpc::ObliterateResponse* response) override;

 private:
  FaultBook& faults_;
  StorageService& storage_;
  Publish publish_;
};

}  // namespace vossel_host
