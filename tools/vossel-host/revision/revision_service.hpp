#pragma once
// The revision service: branches of the repository named by the call's
// "vossel-partition-bin" metadata, pushes (each makes the pushed revision the
// branch's latest under the next number, and is announced to `on_push`),
// revision listing and branch metadata, all in the catalog.
//
// RevisionList pages hold at most 50 revisions. From a branch and number
// (0: the page that ends at the latest) they run in ascending numbers; from
// a signature they run back from it, newest first. The forward and backward
// signatures name the revisions just past each end; backward is where a
// further listing goes on (past the first pushed revision: the parent its
// state names). The answer carries "x-vossel-revision-list-strategy"
// ("host-linear", or a fault knob's "header_hex"). A BranchList fault with
// "drop_after" n and a "code" ends the stream with that code after n
// branches.

#include <functional>

#include "catalog/catalog.hpp"
#include "grpc_common/fault_book.hpp"
#include "revision.grpc.pb.h"

namespace vossel_host {

// (repository id, branch id, revision signature, revision number, the
// pusher's identity: empty for a call without a token) of a push.
using PushListener = std::function<void(const std::string&, const std::string&, const std::string&, std::uint64_t,
                                        const std::string&)>;
using StateReader = std::function<std::string(const std::string& repository, const std::string& signature)>;

class RevisionService final : public vossel::revision::v1::RevisionService::Service {
 public:
  RevisionService(FaultBook& faults, Catalog& catalog, PushListener on_push, StateReader read_state = {})
      : faults_(faults), catalog_(catalog), on_push_(std::move(on_push)), read_state_(std::move(read_state)) {}

  grpc::Status BranchCreate(grpc::ServerContext*, const vossel::revision::v1::BranchCreateRequest*,
                            vossel::revision::v1::BranchCreateResponse*) override;
  grpc::Status BranchDelete(grpc::ServerContext*, const vossel::revision::v1::BranchDeleteRequest*,
                            vossel::revision::v1::BranchDeleteResponse*) override;
  grpc::Status BranchGet(grpc::ServerContext*, const vossel::revision::v1::BranchGetRequest*,
                         vossel::revision::v1::BranchGetResponse*) override;
  grpc::Status BranchList(grpc::ServerContext*, const vossel::revision::v1::BranchListRequest*,
                          grpc::ServerWriter<vossel::revision::v1::BranchListResponse>*) override;
  grpc::Status BranchPush(grpc::ServerContext*, const vossel::revision::v1::BranchPushRequest*,
                          vossel::revision::v1::BranchPushResponse*) override;
  grpc::Status RevisionList(grpc::ServerContext*, const vossel::revision::v1::RevisionListRequest*,
                            vossel::revision::v1::RevisionListResponse*) override;
  grpc::Status BranchMetadataGet(grpc::ServerContext*, const vossel::revision::v1::BranchMetadataGetRequest*,
                                 vossel::revision::v1::BranchMetadataGetResponse*) override;
  grpc::Status BranchMetadataSet(grpc::ServerContext*, const vossel::revision::v1::BranchMetadataSetRequest*,
                                 vossel::revision::v1::BranchMetadataSetResponse*) override;

 private:
  FaultBook& faults_;
  Catalog& catalog_;
  PushListener on_push_;
  StateReader read_state_;
};

// The wire form of a catalog branch.
void branch_to_wire(const HostBranch& branch, vossel::revision::v1::Branch* out);

}  // namespace vossel_host
