/*
 * Registers a branch on the server side of one linked repository and reports the name and latest
 * revision it has there. A call first looks the branch up by id, then settles on a free name, and
 * only then sends the create, so nothing is written until all the checks have run. Several early
 * exits are successes that leave `created` unset: a request that must not connect, a repository
 * with no remote, a branch the server already has, and a dry run.
 */
#include "vossel/branch_create/link_branch_remote.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_errors.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::branch {

namespace link_branch_remote {
namespace {

constexpr const char* kLinkLogTarget = "vossel_revision::link";

std::string id_hex(std::span<const std::uint8_t> bytes) { return error_set::to_lower_hex(bytes.data(), bytes.size()); }

bool call_is_dry_run() {
  const auto context = storage::try_current_execution_context();
  return context && context->dry_run;
}

// Taken as the name of another branch: an id-like text, a local claim, or
// the server's branch of that name.
asio::awaitable<bool> name_taken(const LinkBranchRemoteRequest& request,
                                 service_client::RevisionServiceClient& service) {
  // An all-zero id is let through, so a name that parses to it goes on to the two lookups below.
  if (auto as_id = parse_branch_id_text(request.name); as_id && *as_id != BranchId{}) co_return true;
  auto local = co_await lookup_branch_name_optional(request.linked, request.name);
  // A claim by the request's own id is no conflict, so a repeated call keeps its plain name. A
  // failed lookup counts as free, here and for the server below.
  if (local && *local && **local != request.id) co_return true;
  auto remote = co_await service.branch_get(service_client::BranchGetRequest::for_name(request.name));
  co_return remote && !remote->deleted && remote->id != request.id;
}

}  // namespace
}  // namespace link_branch_remote

using namespace link_branch_remote;

asio::awaitable<BranchResult<LinkBranchRemoteOutcome>> create_link_branch_on_server(
    const LinkBranchRemoteRequest& request) {
  LinkBranchRemoteOutcome outcome;
  outcome.name = request.name;
  if (!request.stack.empty()) outcome.signature = request.stack.front().revision;
  VOSSEL_LOG(base::kLogDebug, kLinkLogTarget,
             "Creating link branch " + request.name + " for link id " + id_hex(request.linked.id) + " at revision " +
                 id_hex(outcome.signature));
  if (!request.linked.connect) co_return outcome;
  auto connection = co_await request.linked.acquire_remote();
  if (!connection) {
    // Having no remote is a normal state for a linked repository; other connection errors fail the
    // call.
    if (connection.error().is<error_set::NoRemote>()) co_return outcome;
    co_return std::unexpected(with_branch_context(std::move(connection).error(), "Not connected"));
  }
  auto service = co_await (*connection)->connect_revision_service(request.linked.id);
  if (!service) co_return std::unexpected(with_branch_context(std::move(service).error(), "Not connected"));

  // Looked up by id before any name check: the name the branch already holds on the server must
  // not lead to a suffixed second one.
  auto known = co_await (*service)->branch_get(service_client::BranchGetRequest::for_branch(request.id));
  if (known && !known->deleted) {
    outcome.existed = true;
    outcome.signature = known->latest;
    co_return outcome;
  }
  if (co_await name_taken(request, **service)) {
    VOSSEL_LOG(base::kLogDebug, kLinkLogTarget,
               "Link branch with name " + request.name + " already exists, appending branch ID");
    // With name "dev" and an id of 01 23 ... ef this gives "dev-0123...ef".
    outcome.name = request.name + "-" + id_hex(request.id);
  }
  // Placed after the name check, so a dry run still reports the name a real call would send.
  if (call_is_dry_run()) co_return outcome;

  service_client::BranchCreateRequest create;
  create.id = request.id;
  create.name = outcome.name;
  create.category = request.category;
  create.creator = request.creator;
  for (const BranchPoint& point : request.stack) create.stack.push_back({point.revision, point.branch});
  auto created = co_await (*service)->branch_create(std::move(create));
  if (!created)
    co_return std::unexpected(with_branch_context(std::move(created).error(), "Failed to create branch in linked repository"));
  outcome.created = true;
  outcome.signature = created->latest;
  co_return outcome;
}

}  // namespace vossel::branch
