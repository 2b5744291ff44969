/*
 * Turns branch and revision operations into calls of the revision service over one ClientState,
 * and turns the answers back into the client's own types. Single-answer methods fill a protobuf
 * request and go through call_with_reconnect, directly or by way of unary; the two branch listings
 * share list_branches_stream, whose reader gathers a server stream into one CollectedBranches.
 * Calls take their metadata and channel from the state by reference, so the client has to outlive
 * its running calls. connect_revision_client opens the state first and builds the client only when
 * that succeeded.
 */
#include "vossel/grpc/revision_client.hpp"

#include "revision.grpc.pb.h"
#include "service_frame.hpp"
#include "vossel/error_set/debug_form.hpp"

namespace vossel::grpc {

namespace {

namespace revpb = ::vossel::revision::v1;
constexpr std::string_view kRevisionTarget = "vossel_transport::grpc::revision_client";
using service::bytes_into_hash32;
using service::bytes_into_id16;
using service::hex_of;
using service::wire_bytes;
using wire::remote_branch_from_message;

// Branches of one listing send; `over_limit` once a branch past the limit arrived.
struct CollectedBranches {
  std::vector<RemoteBranch> branches;
  // Once this is set, `branches` has been emptied, so a cut listing cannot be taken for a complete
  // one.
  bool over_limit = false;
};

void log_revision_info(const std::string& line) {
  if (base::log_enabled(base::kLogInfo)) base::emit_vossel_log_message(base::kLogInfo, kRevisionTarget, line);
}

// Passes a value on only when its bytes are tabs or printable ASCII (0x20 to 0x7e); one other byte
// turns the whole value into "unknown". "linear walk" stays as it is, "linear\nwalk" does not, and
// an empty value stays empty. Used for a header the server sends, which could otherwise break up a
// log line.
std::string printable_or_unknown(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return "unknown";
  return std::string(value);
}

class GrpcRevisionClient final : public RevisionServiceClient {
 public:
  explicit GrpcRevisionClient(std::unique_ptr<ClientState> state) : state_(std::move(state)) {}


  // Creates the branch and survives a lost answer. Say the first send ends UNAVAILABLE and the
  // repeat ends ALREADY_EXISTS: the watch sets met_existing, the branch is looked up by id, and a
  // match is returned as if the create had answered. ALREADY_EXISTS on the first send leaves
  // met_existing false and is returned as the error.
  asio::awaitable<TransportResult<RemoteBranch>> branch_create(storage::Id16 id, std::string name, std::string category,
                                                               std::string creator,
                                                               std::vector<BranchPoint> stack) override {
    revpb::BranchCreateRequest request;
    request.set_id(wire_bytes(id));
    request.set_name(name);
    request.set_creator(creator);
    request.set_category(category);
    // The points go out in the order of `stack`.
    for (const auto& p : stack) {
      auto* point = request.add_stack();
      point->set_branch_id(wire_bytes(p.branch));
      point->set_revision_signature(wire_bytes(p.revision));
    }
    service::ResentCreate resent;
    // The closing false marks the create as not idempotent: a second send can meet the branch that
    // the first one made.
    auto options = service::service_call(
        *state_, "BranchCreate",
        "Creating remote branch " + name + " (" + hex_of(id) + ") with stack " + debug_text(stack), false);
    // `resent` is declared outside the options because the hook writes to it by reference and it
    // is read after the call, when the options have been moved away.
    service::watch_resent_create(options, resent);
    auto answer = co_await call_with_reconnect<revpb::RevisionService, revpb::BranchCreateRequest,
                                               revpb::BranchCreateResponse>(*state_, request,
                                                                            UnaryMethod{"BranchCreate"},
                                                                            std::move(options));
    if (!answer && resent.met_existing) {
      // Our id under our name is the branch the lost answer would have named.
      auto own = co_await branch_get(id, std::nullopt);
      // The id alone does not prove much here, since branch_get fills in the asked id when the
      // answer has none; the name has to match too, and a deleted branch does not count. If the
      // lookup fails or does not match, the create's own error is returned below.
      if (own && own->id == id && own->name == name && !own->deleted) {
        log_revision_info("Remote branch " + name + " (" + hex_of(id) + ") was made by an earlier send");
        co_return std::move(*own);
      }
    }
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Protobuf hands out a default message for an absent field, so without this test a missing
    // branch would be read as one with empty fields.
    if (!answer->has_branch()) co_return std::unexpected(other_error("BranchCreate response missing branch"));
    co_return remote_branch_from_message(answer->branch());
  }

  asio::awaitable<TransportResult<void>> branch_delete(storage::Id16 id) override {
    revpb::BranchDeleteRequest request;
    request.set_branch_id(wire_bytes(id));
    auto answer = co_await unary<revpb::BranchDeleteRequest, revpb::BranchDeleteResponse>(
        request,
        UnaryMethod{"BranchDelete"},
        "BranchDelete", "Deleting remote branch " + hex_of(id));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return TransportResult<void>{};
  }

  // Looks a branch up by id or by name. The id wins when both are given, and the name is then used
  // for the log text alone; with neither, an empty name is sent.
  asio::awaitable<TransportResult<RemoteBranch>> branch_get(std::optional<storage::Id16> id,
                                                            std::optional<std::string> name) override {
    revpb::BranchGetRequest request;
    if (id)
      request.set_id(wire_bytes(*id));
    else
      request.set_name(name.value_or(""));
    // Serves twice, as the attempt line and as the start of the completion line, so the two can be
    // matched in a log. Asked by name "main" it reads: id[None] / name[Some(main)].
    const std::string query =
        "Query branch: id[" + service::optional_text(id, [](const auto& v) { return hex_of(v); }) + "] / name[" +
        service::optional_text(name, [](const auto& v) { return v; }) + "] in repository " + hex_of(state_->repository);
    auto answer = co_await unary<revpb::BranchGetRequest, revpb::BranchGetResponse>(
        request,
        UnaryMethod{"BranchGet"},
        "BranchGet", query);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!answer->has_branch()) co_return std::unexpected(other_error("BranchGet response missing branch"));
    auto branch = remote_branch_from_message(answer->branch());
    // A zero id in the answer is replaced by the one asked for. A lookup by name has nothing to
    // put there and returns the id as it came.
    if (id && branch.id == storage::Id16{}) branch.id = *id;
    log_revision_info(query + " complete: ID " + hex_of(branch.id) + " latest " + hex_of(branch.latest) + " metadata " +
             hex_of(branch.metadata));
    co_return branch;
  }

  // Sent as not idempotent (the last argument of unary), unlike the other calls that go through
  // unary with its default of true.
  asio::awaitable<TransportResult<BranchPushOutcome>> branch_push(storage::Id16 branch, storage::Hash32 revision,
                                                                  bool context_flag, bool fast_forward_merge) override {
    revpb::BranchPushRequest request;
    request.set_branch_id(wire_bytes(branch));
    request.set_revision_signature(wire_bytes(revision));
    request.set_context_flag(context_flag);
    request.set_fast_forward_merge(fast_forward_merge);
    auto answer = co_await unary<revpb::BranchPushRequest, revpb::BranchPushResponse>(
        request,
        UnaryMethod{"BranchPush"},
        "BranchPush", "Pushing branch: " + hex_of(branch) + " at " + hex_of(revision), false);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    BranchPushOutcome out;
    // `message` has presence in the protocol: left unset, it leaves out.message at its default,
    // which differs from a message sent empty.
    if (answer->has_message()) out.message = answer->message();
    out.revision_signature = bytes_into_hash32(answer->revision_signature());
    out.revision_number = answer->revision_number();
    out.fast_forward_merged = answer->fast_forward_merged();
    // Passed on as sent: the push code reads a revision number of 0 as a
    // refused push (the latest moved on) and another signature as the
    // server's renumbering; checked here, neither would reach the user.
    co_return out;
  }

  // Lists without a limit, so over_limit cannot be set and is not looked at.
  asio::awaitable<TransportResult<std::vector<RemoteBranch>>> branch_list(std::optional<std::string> creator,
                                                                          bool include_deleted) override {
    auto listed = co_await list_branches_stream(std::nullopt, std::move(creator), include_deleted);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    co_return std::move(listed->branches);
  }

  // Tells three results apart: an error, an empty optional when there are more than `limit`
  // branches, and the full list. With a limit of 2, two branches come back as a list and three as
  // the empty optional. Deleted branches are left out and creators are not filtered.
  asio::awaitable<TransportResult<std::optional<std::vector<RemoteBranch>>>> branch_list_limited(
      std::uint64_t limit) override {
    auto listed = co_await list_branches_stream(limit, std::nullopt, false);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    if (listed->over_limit) co_return std::optional<std::vector<RemoteBranch>>();
    co_return std::optional<std::vector<RemoteBranch>>(std::move(listed->branches));
  }

  // Fetches one page, starting either from a revision number on a branch or from a revision
  // signature.
  asio::awaitable<TransportResult<RevisionListPage>> revision_list(RevisionListStart start) override {
    revpb::RevisionListRequest request;
    if (const auto* from = std::get_if<RevisionListFromBranch>(&start)) {
      auto* ref = request.mutable_branch();
      ref->set_branch(wire_bytes(from->branch));
      ref->set_revision_number(from->revision_number);
    } else {
      // std::get throws when the variant holds something else, so a further kind of start needs
      // its own case above.
      request.set_signature(wire_bytes(std::get<storage::Hash32>(start)));
    }
    auto options = service::service_call(*state_, "RevisionList", "");
    // The attempt line is empty and the call quiet; what this method logs itself is the strategy
    // header below.
    options.attempt_line = "";
    options.quiet = true;
    auto answer = co_await call_with_reconnect<revpb::RevisionService, revpb::RevisionListRequest,
                                               revpb::RevisionListResponse>(
        *state_, request,
        UnaryMethod{"RevisionList",
                    [](const ::grpc::ClientContext& c) {
                      // This hook runs on the call's own context, because the header travels in
                      // the server's initial metadata and is not part of the response message.
                      const auto& headers = c.GetServerInitialMetadata();
                      if (auto it = headers.find("x-vossel-revision-list-strategy"); it != headers.end())
                        log_revision_info("Revision list strategy: " +
                                          printable_or_unknown(std::string_view(it->second.data(), it->second.size())));
                    }},
        std::move(options));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    RevisionListPage page;
    page.items.reserve(static_cast<std::size_t>(answer->items_size()));
    // Walks the mutable list so that the state of an item can be moved into the page instead of
    // copied; the answer is not used for its items afterwards.
    for (auto& item : *answer->mutable_items())
      page.items.push_back(RevisionListEntry{item.number(), bytes_into_hash32(item.signature()),
                                             bytes_into_hash32(item.metadata()), std::move(*item.mutable_state())});
    page.signature_forward = bytes_into_hash32(answer->signature_forward());
    page.signature_backward = bytes_into_hash32(answer->signature_backward());
    co_return page;
  }

  asio::awaitable<TransportResult<storage::Hash32>> branch_metadata_get(storage::Id16 id) override {
    revpb::BranchMetadataGetRequest request;
    request.set_branch_id(wire_bytes(id));
    auto answer = co_await unary<revpb::BranchMetadataGetRequest, revpb::BranchMetadataGetResponse>(
        request,
        UnaryMethod{"BranchMetadataGet"},
        "BranchMetadataGet", "Getting branch metadata for " + hex_of(id));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return bytes_into_hash32(answer->metadata());
  }

  // Asks the server to replace `expected` by `new_metadata`. A lost race is not an error: the
  // outcome carries the metadata the server answered with, and `applied` tells whether that is the
  // new value.
  asio::awaitable<TransportResult<BranchMetadataSetOutcome>> branch_metadata_set(storage::Id16 id,
                                                                                storage::Hash32 expected,
                                                                                storage::Hash32 new_metadata) override {
    revpb::BranchMetadataSetRequest request;
    request.set_branch_id(wire_bytes(id));
    request.set_expected_metadata(wire_bytes(expected));
    request.set_new_metadata(wire_bytes(new_metadata));
    auto answer = co_await unary<revpb::BranchMetadataSetRequest, revpb::BranchMetadataSetResponse>(
        request,
        UnaryMethod{"BranchMetadataSet"},
        "BranchMetadataSet", "Setting branch metadata for " + hex_of(id));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // An empty answer tells nothing was stored; zeros in its place would
    // read as applied when the new metadata was zeros too.
    BranchMetadataSetOutcome out;
    out.metadata = bytes_into_hash32(answer->metadata());
    // If the new value is B and the answer is B, the change counts as applied; an answer of C does
    // not, and C is handed back in out.metadata. The size test comes first because a short answer
    // must not pass by way of its converted value.
    out.applied = answer->metadata().size() >= 32 && out.metadata == new_metadata;
    co_return out;
  }

 private:
  // Shared path of the single-answer calls. service_call keeps a reference to *state_ in the
  // options it builds, which holds because the client owns the state.
  template <class Request, class Response, class Invoke>
  asio::awaitable<TransportResult<Response>> unary(const Request& request, Invoke invoke, std::string_view method,
                                                   std::string attempt_line, bool idempotent = true) {
    co_return co_await call_with_reconnect<revpb::RevisionService, Request, Response>(
        *state_, request, std::move(invoke), service::service_call(*state_, method, std::move(attempt_line), idempotent));
  }

  // Runs one BranchList stream and collects its branches. Without a limit it reads to the end;
  // with one it stops at the first branch beyond it.
  asio::awaitable<TransportResult<CollectedBranches>> list_branches_stream(std::optional<std::uint64_t> limit,
                                                                           std::optional<std::string> creator,
                                                                           bool include_deleted) {
    revpb::BranchListRequest request;
    if (creator) request.set_creator(*creator);
    request.set_include_deleted(include_deleted);
    // The creator is quoted here, as free text from the caller, and absent filters show as None.
    const std::string line =
        "List branches: creator[" +
        service::optional_text(creator, [](const auto& v) { return error_set::quote_debug_text(v); }) +
        "] / include_deleted[" + (include_deleted ? "true" : "false") + "]";
    co_return co_await call_with_reconnect<revpb::RevisionService, revpb::BranchListRequest, CollectedBranches>(
        *state_, request,
        // The attempt holds the state's lock: its channel stays.
        [limit, state = state_.get()](auto*, ::grpc::ClientContext* c, const revpb::BranchListRequest* req,
                                      CollectedBranches* out, auto done) {
          // The reader is not owned here: it deletes itself in OnDone, after which `done` gets the
          // final status.
          auto* reader = new service::StreamReader<revpb::BranchListRequest, revpb::BranchListResponse>(
              c,
              [out, limit](const revpb::BranchListResponse& message) {
                // A message without a branch is passed over and does not count towards the limit.
                if (!message.has_branch()) return true;
                // Tested before the branch is added, so exactly `limit` branches are still a full
                // list. With a limit of 2 the third branch finds size 2 and stops the read; with a
                // limit of 0 the first one does.
                if (limit && out->branches.size() == *limit) {
                  out->over_limit = true;
                  out->branches.clear();
                  // Returning false makes the reader cancel the call and report OK, so the cut
                  // listing arrives as a success with over_limit set.
                  return false;
                }
                out->branches.push_back(remote_branch_from_message(message.branch()));
                return true;
              },
              std::move(done));
          // The last use of `reader`: once the call has started it may finish, and delete the
          // reader, on another thread.
          reader->begin(state->handle->channel, "/vossel.revision.v1.RevisionService/BranchList", *req);
        },
        service::service_call(*state_, "BranchList", line));
  }

  // Held by pointer, which gives the state a fixed address for the references that call options
  // and the listing lambda keep.
  std::unique_ptr<ClientState> state_;
};

}  // namespace

std::string debug_text(const BranchPoint& point) {
  return "BranchPoint { branch: " + hex_of(point.branch) + ", revision: " + hex_of(point.revision) + " }";
}

// Joins the points with ", " inside brackets; an empty stack gives "[]".
std::string debug_text(const std::vector<BranchPoint>& stack) {
  std::string out = "[";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_text(stack[i]);
  }
  return out + "]";
}

asio::awaitable<TransportResult<std::shared_ptr<RevisionServiceClient>>> connect_revision_client(
    ServiceClientOptions options) {
  // `options` is this coroutine's own copy, so the references passed on stay valid while the state
  // is opened. Its own repository is passed as well, so authorization_for stays with the general
  // sign-in callbacks.
  auto state = co_await service::open_client_state(options, options.repository, kRevisionTarget);
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return std::make_shared<GrpcRevisionClient>(std::move(*state));
}

}  // namespace vossel::grpc
