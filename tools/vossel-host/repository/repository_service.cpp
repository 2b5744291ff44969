/*
 * Serves the repository calls from the list of repositories held by the shared catalog. Each
 * method first passes through the fault book's `enter` and returns at once when that gives an
 * error; some then let a fault supply the answer before the catalog is touched. Lookups run inside
 * a `catalog_.read` callback and changes inside `catalog_.update`, whose callback returns true
 * only when it altered the list. A callback cannot return a gRPC status itself, so where a call
 * can fail in the catalog it sets a captured `status` that the method returns afterwards.
 */
#include "repository/repository_service.hpp"

namespace vossel_host {

namespace {

namespace repopb = vossel::repository::v1;
constexpr const char* kRepositoryService = "vossel.repository.v1.RepositoryService";

// Branches are not part of the wire form; only the default branch's id and name go out.
void repository_to_wire(const HostRepository& r, repopb::Repository* out) {
  out->set_id(r.id);
  out->set_name(r.name);
  out->set_description(r.description);
  out->set_default_branch_id(r.default_branch_id);
  out->set_default_branch_name(r.default_branch_name);
  out->set_creator(r.creator);
  out->set_created(r.created);
  out->set_metadata(r.metadata);
}

grpc::Status no_such_repository() { return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such repository"); }

}  // namespace

// The presence of an id, not its content, chooses the lookup: with an id set the name is ignored,
// even when that id matches nothing. No match still answers OK, so a caller has to test whether
// the response holds a repository.
grpc::Status RepositoryService::RepositoryGet(grpc::ServerContext* context, const repopb::RepositoryGetRequest* request,
                                              repopb::RepositoryGetResponse* response) {
  std::optional<GrpcFault> fault;
  if (auto s = faults_.enter(*context, kRepositoryService, "RepositoryGet", &fault); !s.ok()) return s;
  if (answer_instead(fault, response)) return grpc::Status::OK;
  catalog_.read([&](const std::vector<HostRepository>& repos) {
    for (const auto& r : repos)
      if (request->has_id() ? r.id == request->id() : r.name == request->name())
        repository_to_wire(r, response->mutable_repository());
  });
  return grpc::Status::OK;
}

grpc::Status RepositoryService::RepositoryList(grpc::ServerContext* context,
                                               const repopb::RepositoryListRequest* request,
                                               grpc::ServerWriter<repopb::RepositoryListResponse>* writer) {
  if (auto s = faults_.enter(*context, kRepositoryService, "RepositoryList"); !s.ok()) return s;
  // Matches are copied out first, so that no stream write runs inside the catalog callback. A
  // filter that is set but empty matches every name, because an empty string is found at position
  // 0.
  std::vector<HostRepository> listed;
  catalog_.read([&](const std::vector<HostRepository>& repos) {
    for (const auto& r : repos)
      if (!request->has_filter() || r.name.find(request->filter()) != std::string::npos) listed.push_back(r);
  });
  for (const auto& r : listed) {
    repopb::RepositoryListResponse message;
    repository_to_wire(r, message.mutable_repository());
    // A false Write means the stream is closed, so the remaining messages could not arrive either.
    if (!writer->Write(message)) break;
  }
  return grpc::Status::OK;
}

grpc::Status RepositoryService::RepositoryCreate(grpc::ServerContext* context,
                                                 const repopb::RepositoryCreateRequest* request,
                                                 repopb::RepositoryCreateResponse* response) {
  std::optional<GrpcFault> fault;
  if (auto s = faults_.enter(*context, kRepositoryService, "RepositoryCreate", &fault); !s.ok()) return s;
  if (answer_instead(fault, response)) return grpc::Status::OK;
  if (request->name().empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "a repository needs a name");
  grpc::Status status = grpc::Status::OK;
  catalog_.update([&](std::vector<HostRepository>& repos) {
    // The name and the id must both be new. An empty id asks for a generated one and is therefore
    // left out of the comparison.
    for (const auto& r : repos)
      if (r.name == request->name() || (!request->id().empty() && r.id == request->id())) {
        status = grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "repository exists");
        return false;
      }
    HostRepository repo;
    // Only a 16-byte id is taken over; any other length gets a random id instead of an error. The
    // default branch's id below follows the same rule.
    repo.id = request->id().size() == 16 ? request->id() : random_id();
    repo.name = request->name();
    repo.description = request->description();
    repo.default_branch_name = request->default_branch_name();
    repo.creator = request->creator();
    repo.created = now_seconds();
    if (!repo.default_branch_name.empty()) {
      HostBranch branch;
      branch.id = request->default_branch_id().size() == 16 ? request->default_branch_id() : random_id();
      branch.name = repo.default_branch_name;
      branch.creator = repo.creator;
      branch.created = repo.created;
      // The id is copied before the branch is moved into the list, since `branch` must not be read
      // after the move.
      repo.default_branch_id = branch.id;
      repo.branches.push_back(std::move(branch));
    }
    // The answer is filled while `repo` still owns its strings; the next line moves them away.
    repository_to_wire(repo, response->mutable_repository());
    repos.push_back(std::move(repo));
    return true;
  });
  // The fault is handed over only here, after the update, so a repository that was created stays
  // in the catalog whatever the caller is told.
  return answer_after_apply(fault, status);
}

grpc::Status RepositoryService::RepositoryDelete(grpc::ServerContext* context,
                                                 const repopb::RepositoryDeleteRequest* request,
                                                 repopb::RepositoryDeleteResponse* response) {
  if (auto s = faults_.enter(*context, kRepositoryService, "RepositoryDelete"); !s.ok()) return s;
  grpc::Status status = no_such_repository();
  catalog_.update([&](std::vector<HostRepository>& repos) {
    for (auto it = repos.begin(); it != repos.end(); ++it)
      if (it->id == request->repository_id()) {
        // The answer describes the deleted repository, so it is copied before the erase destroys
        // the element. The erase also invalidates `it`, which is why the callback returns without
        // continuing the loop.
        repository_to_wire(*it, response->mutable_repository());
        repos.erase(it);
        status = grpc::Status::OK;
        return true;
      }
    return false;
  });
  return status;
}

grpc::Status RepositoryService::RepositoryMetadataGet(grpc::ServerContext* context,
                                                      const repopb::RepositoryMetadataGetRequest* request,
                                                      repopb::RepositoryMetadataGetResponse* response) {
  if (auto s = faults_.enter(*context, kRepositoryService, "RepositoryMetadataGet"); !s.ok()) return s;
  grpc::Status status = no_such_repository();
  catalog_.read([&](const std::vector<HostRepository>& repos) {
    for (const auto& r : repos)
      if (r.id == request->repository_id()) {
        response->set_metadata(r.metadata);
        status = grpc::Status::OK;
      }
  });
  return status;
}

grpc::Status RepositoryService::RepositoryMetadataSet(grpc::ServerContext* context,
                                                      const repopb::RepositoryMetadataSetRequest* request,
                                                      repopb::RepositoryMetadataSetResponse* response) {
  std::optional<GrpcFault> fault;
  if (auto s = faults_.enter(*context, kRepositoryService, "RepositoryMetadataSet", &fault); !s.ok()) return s;
  if (answer_instead(fault, response)) return grpc::Status::OK;
  grpc::Status status = no_such_repository();
  catalog_.update([&](std::vector<HostRepository>& repos) {
    for (auto& r : repos)
      if (r.id == request->repository_id()) {
        status = grpc::Status::OK;
        const std::string current = r.metadata.empty() ? std::string(32, '\0') : r.metadata;
        // Compare and swap. With unset metadata, a writer expecting 32 zero bytes stores its value
        // A and gets A back. A second writer still expecting zeros changes nothing and also gets
        // A. Both calls answer OK, so a writer learns that it lost by comparing the answer with
        // what it sent.
        const bool swap = current == request->expected_metadata();
        if (swap) r.metadata = request->new_metadata();
        response->set_metadata(swap ? request->new_metadata() : current);
        return swap;
      }
    return false;
  });
  return status;
}

}  // namespace vossel_host
