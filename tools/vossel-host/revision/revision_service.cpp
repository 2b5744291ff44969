/*
 * Serves the branch and revision calls for one repository, which each call names in its metadata
 * rather than in its request. Every method passes the fault book's `enter` first, then finds its
 * repository and branch inside a catalog `read` or `update` callback. The callback reports failure
 * through a captured `status`, and an `update` callback returns true only when it changed
 * something. Pointers from the find helpers point into the catalog's vectors, so they are used
 * only within the callback that obtained them. Pushes feed the revision lists that RevisionList
 * pages through, and deleted branches stay in the catalog with a flag.
 */
#include "revision/revision_service.hpp"

#include <algorithm>

namespace vossel_host {

namespace {

namespace revpb = vossel::revision::v1;
constexpr const char* kRevisionService = "vossel.revision.v1.RevisionService";
constexpr std::size_t kPage = 50;

// gRPC hands over "-bin" metadata as raw bytes that are not null-terminated, hence the copy by
// pointer and length. A call without the entry gets an id of 16 zero bytes, which is then looked
// up like any other id.
std::string repository_of(const grpc::ServerContext& context) {
  auto it = context.client_metadata().find("vossel-partition-bin");
  if (it == context.client_metadata().end()) return std::string(16, '\0');
  return std::string(it->second.data(), it->second.size());
}

// Gives a pointer into the vector, which adding or erasing a repository can invalidate. Null means
// that the id is unknown.
HostRepository* find_repository(std::vector<HostRepository>& repos, const std::string& id) {
  for (auto& r : repos)
    if (r.id == id) return &r;
  return nullptr;
}
// The same search for `read` callbacks, which see the list as const.
const HostRepository* find_repository(const std::vector<HostRepository>& repos, const std::string& id) {
  for (const auto& r : repos)
    if (r.id == id) return &r;
  return nullptr;
}

// Being a template, this gives a const or a mutable branch pointer to match the repository passed
// in. A null repository is accepted so that the result of `find_repository` can be passed straight
// in; callers doing so answer "no such branch" for an unknown repository too. The last match wins:
// BranchCreate lets the id of a deleted branch be used again and appends the new branch, so the
// newer one is found.
template <class Repo>
auto* find_branch(Repo* repo, const std::string& id) {
  // The decltype operand is never evaluated, so `front()` is not called on a null repository or an
  // empty list.
  decltype(&repo->branches.front()) found = nullptr;
  if (repo == nullptr) return found;
  for (auto& b : repo->branches)
    if (b.id == id) found = &b;
  return found;
}

grpc::Status no_repository() { return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such repository"); }
grpc::Status no_branch() { return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such branch"); }

}  // namespace

// Kept outside the unnamed namespace because the header declares it for other users. The list of
// pushed revisions is not sent, only the latest signature.
void branch_to_wire(const HostBranch& b, revpb::Branch* out) {
  out->set_id(b.id);
  out->set_name(b.name);
  out->set_creator(b.creator);
  out->set_category(b.category);
  out->set_created(b.created);
  out->set_latest(b.latest);
  out->set_deleted(b.deleted);
  out->set_metadata(b.metadata);
  for (const auto& [branch, revision] : b.stack) {
    auto* p = out->add_stack();
    p->set_branch_id(branch);
    p->set_revision_signature(revision);
  }
}

grpc::Status RevisionService::BranchCreate(grpc::ServerContext* context, const revpb::BranchCreateRequest* request,
                                           revpb::BranchCreateResponse* response) {
  std::optional<GrpcFault> fault;
  if (auto s = faults_.enter(*context, kRevisionService, "BranchCreate", &fault); !s.ok()) return s;
  const auto repository = repository_of(*context);
  grpc::Status status = grpc::Status::OK;
  catalog_.update([&](std::vector<HostRepository>& repos) {
    auto* repo = find_repository(repos, repository);
    if (repo == nullptr) {
      status = no_repository();
      return false;
    }
    for (const auto& b : repo->branches)
      if (!b.deleted && (b.name == request->name() || (!request->id().empty() && b.id == request->id()))) {
        status = grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "branch exists");
        return false;
      }
    HostBranch branch;
    branch.id = request->id().size() == 16 ? request->id() : random_id();
    branch.name = request->name();
    branch.creator = request->creator();
    branch.category = request->category();
    branch.created = now_seconds();
    for (const auto& p : request->stack()) branch.stack.emplace_back(p.branch_id(), p.revision_signature());
    // A branch made from a stack starts at the revision its first entry names. That revision is
    // not added to `revisions`, so the branch's first push still gets number 1.
    if (!branch.stack.empty()) branch.latest = branch.stack.front().second;
    // Filled before the move below empties `branch`.
    branch_to_wire(branch, response->mutable_branch());
    repo->branches.push_back(std::move(branch));
    return true;
  });
  return answer_after_apply(fault, status);
}

grpc::Status RevisionService::BranchDelete(grpc::ServerContext* context, const revpb::BranchDeleteRequest* request,
                                           revpb::BranchDeleteResponse* response) {
  if (auto s = faults_.enter(*context, kRevisionService, "BranchDelete"); !s.ok()) return s;
  const auto repository = repository_of(*context);
  grpc::Status status = grpc::Status::OK;
  catalog_.update([&](std::vector<HostRepository>& repos) {
    auto* branch = find_branch(find_repository(repos, repository), request->branch_id());
    if (branch == nullptr || branch->deleted) {
      status = no_branch();
      return false;
    }
    // The branch is flagged rather than erased, so BranchGet by id and BranchList with
    // `include_deleted` can still show it. Setting the flag before filling the answer makes the
    // answer say deleted as well. A second delete finds the flag and answers "no such branch".
    branch->deleted = true;
    branch_to_wire(*branch, response->mutable_branch());
    return true;
  });
  return status;
}

grpc::Status RevisionService::BranchGet(grpc::ServerContext* context, const revpb::BranchGetRequest* request,
                                        revpb::BranchGetResponse* response) {
  std::optional<GrpcFault> fault;
  if (auto s = faults_.enter(*context, kRevisionService, "BranchGet", &fault); !s.ok()) return s;
  if (answer_instead(fault, response)) return grpc::Status::OK;
  const auto repository = repository_of(*context);
  grpc::Status status = no_branch();
  catalog_.read([&](const std::vector<HostRepository>& repos) {
    const auto* repo = find_repository(repos, repository);
    if (repo == nullptr) {
      status = no_repository();
      return;
    }
    for (const auto& b : repo->branches) {
      // An id also finds a deleted branch, which the answer marks as such. A name finds only a
      // live one, since a deleted branch's name may have been given to a new branch.
      const bool match = request->has_id() ? b.id == request->id() : (!b.deleted && b.name == request->name());
      if (match) {
        branch_to_wire(b, response->mutable_branch());
        status = grpc::Status::OK;
      }
    }
  });
  return status;
}

grpc::Status RevisionService::BranchList(grpc::ServerContext* context, const revpb::BranchListRequest* request,
                                         grpc::ServerWriter<revpb::BranchListResponse>* writer) {
  std::optional<GrpcFault> fault;
  if (auto s = faults_.enter(*context, kRevisionService, "BranchList", &fault); !s.ok()) return s;
  const auto repository = repository_of(*context);
  std::vector<HostBranch> branches;
  // Tells an unknown repository, which is an error, from one where no branch passes the filters,
  // which is an empty stream with status OK.
  bool known = false;
  catalog_.read([&](const std::vector<HostRepository>& repos) {
    const auto* repo = find_repository(repos, repository);
    if (repo == nullptr) return;
    known = true;
    for (const auto& b : repo->branches) {
      if (b.deleted && !request->include_deleted()) continue;
      if (request->has_creator() && b.creator != request->creator()) continue;
      branches.push_back(b);
    }
  });
  if (!known) return no_repository();
  int sent = 0;
  for (const auto& b : branches) {
    // Tested before each write, so with `drop_after` 2 and no code, two branches go out and the
    // third is replaced by status 14, UNAVAILABLE. With 0 the stream ends before the first branch;
    // a negative value turns the drop off. A list of only two branches would end normally, because
    // the test is not reached again.
    if (fault && fault->drop_after >= 0 && sent >= fault->drop_after)
      return grpc::Status(static_cast<grpc::StatusCode>(fault->code != 0 ? fault->code : 14), "stream dropped");
    revpb::BranchListResponse message;
    branch_to_wire(b, message.mutable_branch());
    if (!writer->Write(message)) break;
    ++sent;
  }
  return grpc::Status::OK;
}

grpc::Status RevisionService::BranchPush(grpc::ServerContext* context, const revpb::BranchPushRequest* request,
                                         revpb::BranchPushResponse* response) {
  std::optional<GrpcFault> fault;
  if (auto s = faults_.enter(*context, kRevisionService, "BranchPush", &fault); !s.ok()) return s;
  if (answer_instead(fault, response)) return grpc::Status::OK;
  const auto repository = repository_of(*context);
  // Checked before the update, so a signature of the wrong size leaves the branch untouched and is
  // not announced.
  if (request->revision_signature().size() != 32)
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "revision signature of wrong size");
  grpc::Status status = grpc::Status::OK;
  std::uint64_t number = 0;
  catalog_.update([&](std::vector<HostRepository>& repos) {
    auto* branch = find_branch(find_repository(repos, repository), request->branch_id());
    if (branch == nullptr || branch->deleted) {
      status = no_branch();
      return false;
    }
    // Numbers start at 1 and go up by one per push: after number 7 comes 8. RevisionList relies on
    // this when it takes number n to be at index n - 1. Pushing the same signature again adds
    // another entry with its own number.
    number = branch->revisions.empty() ? 1 : branch->revisions.back().number + 1;
    branch->revisions.push_back(HostRevision{number, request->revision_signature()});
    branch->latest = request->revision_signature();
    return true;
  });
  if (!status.ok()) return status;
  response->set_revision_signature(request->revision_signature());
  response->set_revision_number(number);
  response->set_fast_forward_merged(false);
  // Runs after the catalog callback has returned, and only for a push that was recorded. The test
  // is needed because calling an empty `std::function` throws.
  if (on_push_)
    on_push_(repository, request->branch_id(), request->revision_signature(), number, FaultBook::caller_identity(*context));
  // The fault comes into play last, so the push is already recorded and announced even if the
  // caller is told otherwise.
  return answer_after_apply(fault, grpc::Status::OK);
}

grpc::Status RevisionService::RevisionList(grpc::ServerContext* context, const revpb::RevisionListRequest* request,
                                           revpb::RevisionListResponse* response) {
  std::optional<GrpcFault> fault;
  if (auto s = faults_.enter(*context, kRevisionService, "RevisionList", &fault); !s.ok()) return s;
  const auto repository = repository_of(*context);
  grpc::Status status = grpc::Status::OK;
  catalog_.read([&](const std::vector<HostRepository>& repos) {
    const auto* repo = find_repository(repos, repository);
    if (repo == nullptr) {
      status = no_repository();
      return;
    }
    // The branch and the index of the page's first revision.
    const HostBranch* branch = nullptr;
    std::size_t first = 0;
    if (request->has_branch()) {
      branch = find_branch(repo, request->branch().branch());
      if (branch == nullptr) {
        status = no_branch();
        return;
      }
      // With 120 revisions, number 0 gives index 70, so the page holds numbers 71 to 120. Number
      // 101 gives index 100 and a page of 20. Number 500 is held to index 120, one past the end:
      // the page is empty, but its backward signature still names number 120. With 50 revisions or
      // fewer, number 0 starts at index 0, which also avoids an unsigned underflow.
      const auto n = request->branch().revision_number();
      const auto count = branch->revisions.size();
      if (n == 0)
        first = count > kPage ? count - kPage : 0;
      else
        first = static_cast<std::size_t>(std::min<std::uint64_t>(n - 1, count));
    } else {
      // A signature alone does not say which branch it belongs to, so every branch is searched,
      // deleted ones included. When it occurs more than once, the last occurrence in the last such
      // branch is used.
      for (const auto& b : repo->branches)
        for (std::size_t i = 0; i < b.revisions.size(); ++i)
          if (b.revisions[i].signature == request->signature()) {
            branch = &b;
            first = i;
          }
      if (branch == nullptr) {
        status = grpc::Status(grpc::StatusCode::NOT_FOUND, "no such revision");
        return;
      }
    }
    const auto& revisions = branch->revisions;
    // Returns the state so that the backward walk can look into the oldest one; the string is
    // empty when no state reader was given.
    const auto add_item = [&](const HostRevision& revision) -> std::string {
      auto* item = response->add_items();
      item->set_number(revision.number);
      item->set_signature(revision.signature);
      if (read_state_) item->set_state(read_state_(repository, revision.signature));
      return item->state();
    };
    if (!request->has_branch()) {
      // Walkers of a line's history go on from the continuation, so this
      // form runs back from the signature, newest first.
      const std::size_t last = first + 1 > kPage ? first + 1 - kPage : 0;
      std::string oldest_state;
      // The test compares before the decrement, so `i` runs from `first` down to `last` inclusive
      // and stops correctly at 0. With `first` 70, `last` is 21: indexes 70 to 21 make 50 items,
      // forward names index 71 and backward index 20. With `first` 10, `last` is 0 and 11 items go
      // out. After the loop `oldest_state` belongs to the item at `last`.
      for (std::size_t i = first + 1; i-- > last;) oldest_state = add_item(revisions[i]);
      if (first + 1 < revisions.size()) response->set_signature_forward(revisions[first + 1].signature);
      if (last > 0) {
        response->set_signature_backward(revisions[last - 1].signature);
      } else if (oldest_state.size() == 320) {
        // The first pushed revision may sit on one that was never pushed
        // (the branch's start): its parent is where the line goes on.
        const std::string parent = oldest_state.substr(32, 32);
        // A parent of 32 zero bytes leaves the backward signature unset, so the answer names
        // nothing further back.
        if (parent != std::string(32, '\0')) response->set_signature_backward(parent);
      }
      // Leaves only the callback; the strategy header is still added below.
      return;
    }
    const std::size_t end = std::min(revisions.size(), first + kPage);
    for (std::size_t i = first; i < end; ++i) add_item(revisions[i]);
    if (end < revisions.size()) response->set_signature_forward(revisions[end].signature);
    // `first` may equal the size when the requested number lies past the end, and the entry before
    // it still exists then. For a page starting at index 50, this names index 49.
    if (first > 0 && first <= revisions.size()) response->set_signature_backward(revisions[first - 1].signature);
  });
  if (!status.ok()) return status;
  std::string strategy = "host-linear";
  if (fault && !fault->header.empty()) strategy = fault->header;
  // Only a successful listing carries this header, since the error return comes first. A fault's
  // text replaces the default strategy unchanged.
  context->AddInitialMetadata("x-vossel-revision-list-strategy", strategy);
  return grpc::Status::OK;
}

grpc::Status RevisionService::BranchMetadataGet(grpc::ServerContext* context,
                                                const revpb::BranchMetadataGetRequest* request,
                                                revpb::BranchMetadataGetResponse* response) {
  if (auto s = faults_.enter(*context, kRevisionService, "BranchMetadataGet"); !s.ok()) return s;
  const auto repository = repository_of(*context);
  grpc::Status status = no_branch();
  catalog_.read([&](const std::vector<HostRepository>& repos) {
    // An unknown repository gives a null branch here, so it too is answered with "no such branch".
    if (const auto* branch = find_branch(find_repository(repos, repository), request->branch_id())) {
      response->set_metadata(branch->metadata);
      status = grpc::Status::OK;
    }
  });
  return status;
}

grpc::Status RevisionService::BranchMetadataSet(grpc::ServerContext* context,
                                                const revpb::BranchMetadataSetRequest* request,
                                                revpb::BranchMetadataSetResponse* response) {
  std::optional<GrpcFault> fault;
  if (auto s = faults_.enter(*context, kRevisionService, "BranchMetadataSet", &fault); !s.ok()) return s;
  if (answer_instead(fault, response)) return grpc::Status::OK;
  const auto repository = repository_of(*context);
  grpc::Status status = grpc::Status::OK;
  catalog_.update([&](std::vector<HostRepository>& repos) {
    auto* branch = find_branch(find_repository(repos, repository), request->branch_id());
    if (branch == nullptr) {
      status = no_branch();
      return false;
    }
    // Unset metadata reads as zeros, so zeros are what a first writer expects.
    const std::string current = branch->metadata.empty() ? std::string(32, '\0') : branch->metadata;
    // When the expected value is stale, nothing is written and the answer carries the value in
    // force, which the caller can use as the expected value of its next try. The status is OK in
    // both cases.
    const bool swap = current == request->expected_metadata();
    if (swap) branch->metadata = request->new_metadata();
    response->set_metadata(swap ? request->new_metadata() : current);
    return swap;
  });
  return answer_after_apply(fault, status);
}

}  // namespace vossel_host
