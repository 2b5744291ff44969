#pragma once
// The repository service, on the catalog. Creating a repository with a
// default branch name also creates that branch (its id the request's, or a
// new one). A get of an unknown repository answers without a repository; a
// list answers one message per repository whose name contains the filter.
// Metadata is swapped only when the expected value is the current one (unset
// reads as zeros); the answer is the value held afterwards.

#include "catalog/catalog.hpp"
#include "grpc_common/fault_book.hpp"
#include "repository.grpc.pb.h"

namespace vossel_host {

class RepositoryService final : public vossel::repository::v1::RepositoryService::Service {
 public:
  RepositoryService(FaultBook& faults, Catalog& catalog) : faults_(faults), catalog_(catalog) {}

  grpc::Status RepositoryGet(grpc::ServerContext*, const vossel::repository::v1::RepositoryGetRequest*,
                             vossel::repository::v1::RepositoryGetResponse*) override;
  grpc::Status RepositoryList(grpc::ServerContext*, const vossel::repository::v1::RepositoryListRequest*,
                              grpc::ServerWriter<vossel::repository::v1::RepositoryListResponse>*) override;
  grpc::Status RepositoryCreate(grpc::ServerContext*, const vossel::repository::v1::RepositoryCreateRequest*,
                                vossel::repository::v1::RepositoryCreateResponse*) override;
  grpc::Status RepositoryDelete(grpc::ServerContext*, const vossel::repository::v1::RepositoryDeleteRequest*,
                                vossel::repository::v1::RepositoryDeleteResponse*) override;
  grpc::Status RepositoryMetadataGet(grpc::ServerContext*, const vossel::repository::v1::RepositoryMetadataGetRequest*,
                                     vossel::repository::v1::RepositoryMetadataGetResponse*) override;
  grpc::Status RepositoryMetadataSet(grpc::ServerContext*, const vossel::repository::v1::RepositoryMetadataSetRequest*,
                                     vossel::repository::v1::RepositoryMetadataSetResponse*) override;

 private:
  FaultBook& faults_;
  Catalog& catalog_;
};

}  // namespace vossel_host
