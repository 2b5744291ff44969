// The lock, unlock and list operations: the working copy's paths as lock
// resources of its current branch, sent to the lock service of its remote.

#include <asio/awaitable.hpp>
#include <blake3.h>

#include <map>
#include <set>

#include "client_frame.hpp"
#include "debug_text.hpp"
#include "remote_wiring.hpp"
#include "request_auth.hpp"
#include "vossel/client/lock.hpp"
#include "vossel/error_set/dyn_error.hpp"
#include "vossel/grpc/lock_client.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/repository/repository_errors.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::client::lock {
namespace {

namespace fs = std::filesystem;
using detail::Outcome;
using RepoOutcome = vossel::repository::CallOutcome;
using vossel::repository::RepositoryError;
using vossel::repository::SharedRepository;
using Resources = std::vector<grpc::LockResource>;

constexpr std::string_view kLockSpan = "vossel::lock::lock";
constexpr std::string_view kUnlockSpan = "vossel::lock::unlock";
constexpr std::string_view kListSpan = "vossel::lock::list";
constexpr const char* kOffline = "locks not available when offline";
// Used by lock_body and unlock_body when the server names a lock without a usable path hash.
constexpr const char* kNotUnderstood = "the server sent an answer this version does not understand";

// For failures that have only a message: the text is wrapped as an internal error, so the caller
// gets the same kind of outcome as from a repository error.
RepoOutcome failure(std::string text) {
  return vossel::repository::outcome_of_error(
      RepositoryError::make(error_set::Internal{error_set::make_message_error(std::move(text))}));
}

RepoOutcome transport_failure(grpc::TransportError error) {
  return vossel::repository::outcome_of_error(RepositoryError(std::move(error)));
}

// A reason to refuse `path`, none when it is a plain relative path.
std::optional<std::string> path_refusal(const std::string& path) {
  // This test has to come first, because front() on an empty string is undefined.
  if (path.empty()) return "empty path";
  if (path.front() == '/') return "absolute path " + path;
  // Only '/' separates parts here, so a backslash is refused rather than hashed as part of a name.
  // A zero byte is searched for explicitly, since std::string can hold one in its middle.
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return "invalid path " + path;
  std::size_t start = 0;
  // The bound is <= so that a trailing slash is caught: for "a/" the first part is "a", then start
  // is 2, equal to the size, and the empty part found there refuses the path. "a//b" fails in the
  // same way at its middle part.
  while (start <= path.size()) {
    // Without a further slash find gives npos, and min turns that into the end of the path.
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part(path.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return "invalid path " + path;
    start = end + 1;
  }
  return std::nullopt;
}

// The hash covers the exact bytes of the path, without a terminating zero and without any folding
// of case, so "Dir/a" and "dir/a" are different lock resources. Changing what is hashed would stop
// new requests from matching locks already taken.
storage::Hash32 path_hash(const std::string& path) {
  storage::Hash32 out{};
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, path.data(), path.size());
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

// The kind tells the receiver what the std::any holds; the kinds sent through here carry a
// VosselLockEvent.
void emit(std::uint32_t kind, VosselLockEvent event) {
  storage::emit_engine_event(VosselEvent{kind, std::any(std::move(event))});
}

VosselLockEvent event_of(const grpc::LockEntry& entry) {
  return VosselLockEvent{entry.resource.description, entry.owner, entry.locked_at_ms};
}

// The key that matches a resource the server answers with one that was sent.
std::pair<storage::Id16, storage::Hash32> key_of(const grpc::LockResource& r) { return {r.branch, r.hash}; }

// A resource the server answers without a path hash (none sent, or one of
// another length) matches no path: no path hashes to zeros.
bool names_no_path(const grpc::LockResource& r) { return r.hash == storage::Hash32{}; }

// The connected lock client of the repository's remote and its current branch.
struct LockTarget {
  // The bodies below use the client through a reference across several awaits, so the LockTarget
  // has to stay alive in their coroutine frame until they finish.
  std::shared_ptr<grpc::LockServiceClient> client;
  storage::Id16 branch{};
};

// Shared first step of the three bodies. It settles in turn whether a remote may be used, which
// branch is current, where the lock service is and whether it answers; the first failure is
// returned as a finished outcome that the body passes on unchanged.
asio::awaitable<std::expected<LockTarget, RepoOutcome>> connect_target(const SharedRepository& repository, bool local) {
  const auto& remote = repository->config.remote_url;
  // A missing remote, an empty one and one that is not reachable by this client give the same
  // message as an offline call. The order matters: the remote is dereferenced only after it is
  // known to be set.
  if (local || !remote || remote->empty() || !detail::reachable_remote(*remote))
    co_return std::unexpected(failure(kOffline));
  // The anchor is loaded before any network step, so a working copy whose branch cannot be read
  // fails without contacting the server.
  auto anchor = co_await vossel::repository::poll_load_current_anchor(*repository);
  if (!anchor) co_return std::unexpected(vossel::repository::outcome_of_error(anchor.error()));
  const storage::Id16 id = repository->id();
  auto finding = detail::service_address(*remote, detail::RemoteService::Lock);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(transport_failure(std::move(found).error()));
  const std::string address = std::move(*found);
  grpc::ServiceClientOptions options = detail::service_options(address, id, "lock");
  // The token comes from the remote's own authentication settings.
  detail::take_remote_tokens(options, detail::transport_address(*remote));
  // The options are moved away here, so the tokens and any other setting have to be in place
  // before this line.
  auto connecting = grpc::connect_lock_client(std::move(options));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(transport_failure(std::move(connected).error()));
  co_return LockTarget{std::move(*connected), anchor->branch};
}

// Turns paths into lock resources in the order given. One refused path fails the whole list, and
// since the bodies call this before their first lock request, no part of such a list is ever
// locked or released.
std::expected<Resources, RepoOutcome> resources_of(const std::vector<std::string>& paths, const storage::Id16& branch) {
  Resources out;
  std::set<std::string> seen;
  for (const auto& path : paths) {
    if (auto refused = path_refusal(path))
      return std::unexpected(
          vossel::repository::outcome_of_error(RepositoryError::make(error_set::InvalidPath{*refused})));
    // A repeated path is dropped at its second appearance: "a", "b", "a" gives two resources, "a"
    // and "b". Without this a held path would be reported twice by held_failure.
    if (seen.insert(path).second) out.push_back(grpc::LockResource{path, branch, path_hash(path)});
  }
  return out;
}

// Fails with the holders of `held` (their current locks as the server has
// them; one released meanwhile is named with an unknown owner).
asio::awaitable<RepoOutcome> held_failure(grpc::LockServiceClient& client, const Resources& held) {
  auto asking = client.status(held);
  auto status = co_await std::move(asking);
  if (!status) co_return transport_failure(std::move(status).error());
  std::map<std::pair<storage::Id16, storage::Hash32>, const grpc::LockEntry*> by_key;
  // The map points into the entries of status, which stays unchanged in this frame until the
  // function ends. If the server names a resource twice, emplace keeps the first entry.
  for (const auto& entry : *status) by_key.emplace(key_of(entry.resource), &entry);
  std::string text;
  // Goes over the asked resources and not over the answer, so each held path gets an event and a
  // place in the message even when its lock is gone by now. Such a path has an empty owner and the
  // time 0, and the message says "someone else".
  for (const auto& r : held) {
    auto found = by_key.find(key_of(r));
    VosselLockEvent event{r.description, found == by_key.end() ? std::string() : found->second->owner,
                          found == by_key.end() ? 0 : found->second->locked_at_ms};
    if (!text.empty()) text += "; ";
    text += event.path + " is locked by " + (event.owner.empty() ? std::string("someone else") : event.owner);
    // The text is built before this line because the event is moved away here.
    emit(kLockHeldEventKind, std::move(event));
  }
  co_return RepoOutcome{kStatusLockHeld, std::move(text), {}};
}

// Locks all the paths or keeps none of the newly taken ones. It asks for the status first, then
// requests the locks, sorts the answer into found, taken and held, and gives back the taken ones
// if any path is held by another.
asio::awaitable<RepoOutcome> lock_body(SharedRepository repository, VosselLockArgs args, bool local) {
  auto target = co_await connect_target(repository, local);
  if (!target) co_return std::move(target).error();
  auto resources = resources_of(args.paths, target->branch);
  if (!resources) co_return std::move(resources).error();
  // An empty list succeeds, but only after the connection was made, so offline it still fails.
  if (resources->empty()) co_return RepoOutcome{};
  grpc::LockServiceClient& client = *target->client;
  // What was held before tells the locks this call takes from those it finds.
  // A lock counts as found only when its holder is the one seen before: a
  // path another person let go meanwhile is taken by this call.
  auto before_asking = client.status(*resources);
  auto before = co_await std::move(before_asking);
  if (!before) co_return transport_failure(std::move(before).error());
  // Keeps the owner and not just the key, because the comparison further down has to notice a lock
  // that changed hands between the two requests.
  std::map<std::pair<storage::Id16, storage::Hash32>, std::string> held_before;
  for (const auto& entry : *before) held_before.emplace(key_of(entry.resource), entry.owner);
  auto locking = client.lock(*resources, std::nullopt);
  auto locked = co_await std::move(locking);
  if (!locked) co_return transport_failure(std::move(locked).error());
  // mine holds every resource the server granted; found is the part of it that the same owner
  // already had before this call.
  std::set<std::pair<storage::Id16, storage::Hash32>> mine, found;
  for (const auto& entry : *locked) {
    // A lock granted on no path may be one of those asked for: it is not
    // another's hold on them.
    if (names_no_path(entry.resource)) co_return failure(kNotUnderstood);
    mine.insert(key_of(entry.resource));
    const auto seen = held_before.find(key_of(entry.resource));
    // Say ann asks for a and b and already holds a. The status shows a with ann, the grant names
    // both with ann, so a is found and b is not. Had bob held b in the status and let go since,
    // the owners differ and b still counts as taken.
    if (seen != held_before.end() && seen->second == entry.owner)
      found.insert(key_of(entry.resource));
  }
  Resources held, taken;
  for (const auto& r : *resources) {
    // A resource missing from the grant is held by another. Of the granted ones only those not
    // found before go into taken, so that undoing this call leaves the caller's earlier locks in
    // place.
    if (!mine.contains(key_of(r))) held.push_back(r);
    else if (!found.contains(key_of(r))) taken.push_back(r);
  }
  if (!held.empty()) {
    // The release comes before the holders are looked up, so a failing status request cannot leave
    // the new locks behind. If the release itself fails, that error is returned and the holders
    // are not named.
    if (!taken.empty()) {
      auto releasing = client.unlock(taken);
      auto released = co_await std::move(releasing);
      if (!released) co_return transport_failure(std::move(released).error());
    }
    co_return co_await held_failure(client, held);
  }
  // Reached only when nothing was held, so no lock entry is announced for a call that gives its
  // locks back. Locks found from before are announced as well.
  for (const auto& entry : *locked) emit(kLockEntryEventKind, event_of(entry));
  co_return RepoOutcome{};
}

// Releases what the server lets go and then explains the remainder. A path that was not released
// is an error only if the status still shows a lock on it; a path that was never locked counts as
// success.
asio::awaitable<RepoOutcome> unlock_body(SharedRepository repository, VosselUnlockArgs args, bool local) {
  auto target = co_await connect_target(repository, local);
  if (!target) co_return std::move(target).error();
  auto resources = resources_of(args.paths, target->branch);
  if (!resources) co_return std::move(resources).error();
  if (resources->empty()) co_return RepoOutcome{};
  grpc::LockServiceClient& client = *target->client;
  auto releasing = client.unlock(*resources);
  auto released = co_await std::move(releasing);
  if (!released) co_return transport_failure(std::move(released).error());
  std::set<std::pair<storage::Id16, storage::Hash32>> gone;
  for (const auto& r : *released) {
    gone.insert(key_of(r));
    // Announced as soon as the release is answered, so these events stand even if the call later
    // fails over another path. The server's answer gives no owner or time here, hence the empty
    // fields.
    emit(kLockReleasedEventKind, VosselLockEvent{r.description, {}, 0});
  }
  // With a, b and c asked for and only a released, rest is b and c. If the status then shows a
  // lock on c alone, b was simply free and held ends up as c.
  Resources rest;
  for (const auto& r : *resources)
    if (!gone.contains(key_of(r))) rest.push_back(r);
  if (rest.empty()) co_return RepoOutcome{};
  // What is still locked after the release is another owner's.
  auto asking = client.status(rest);
  auto status = co_await std::move(asking);
  if (!status) co_return transport_failure(std::move(status).error());
  if (status->empty()) co_return RepoOutcome{};
  std::set<std::pair<storage::Id16, storage::Hash32>> still;
  for (const auto& entry : *status) {
    // A lock on no path tells neither who holds the paths nor that they are free.
    if (names_no_path(entry.resource)) co_return failure(kNotUnderstood);
    still.insert(key_of(entry.resource));
  }
  Resources held;
  // Walks rest again instead of taking the status entries, so a lock on a path that was not asked
  // for cannot fail the call.
  for (const auto& r : rest)
    if (still.contains(key_of(r))) held.push_back(r);
  if (held.empty()) co_return RepoOutcome{};  // the locks named are on other paths
  co_return co_await held_failure(client, held);
}

// Lists the locks of the current branch only. Each entry goes out as an event, and the returned
// outcome carries no list.
asio::awaitable<RepoOutcome> list_body(SharedRepository repository, bool local) {
  auto target = co_await connect_target(repository, local);
  if (!target) co_return std::move(target).error();
  auto querying = target->client->query(target->branch, std::nullopt, std::nullopt);
  auto entries = co_await std::move(querying);
  if (!entries) co_return transport_failure(std::move(entries).error());
  for (const auto& entry : *entries) emit(kLockEntryEventKind, event_of(entry));
  co_return RepoOutcome{};
}

// Joins two frames: the client's call frame supplies the absolute path, and the repository call
// turns that into the SharedRepository that inner works on. The debug text is copied into both the
// plan and the body, as each of them needs it.
VosselCall start_lock_call(std::string_view span, std::any args, std::string debug, VosselGlobals globals,
                           std::optional<VosselEventCallback> callback,
                           std::function<asio::awaitable<RepoOutcome>(SharedRepository)> inner) {
  // In process: the service process has no route for these calls.
  detail::CallPlan plan{span, 0, detail::Road::Repository, false, false, std::move(args), debug};
  detail::CallBody body = [span, debug, inner = std::move(inner)](fs::path absolute) -> asio::awaitable<Outcome> {
    // The lambda is not mutable, so its inner is const here; the repository call gets a copy it
    // can own.
    vossel::repository::CallBody frame_body = inner;
    auto outcome = co_await vossel::repository::run_repository_call(
        span, std::move(absolute), vossel::repository::CallForm::Reading, debug, std::move(frame_body));
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

// For two paths the text reads like VosselLockArgs { paths: ["a", "b"] }; an empty list leaves the
// brackets empty.
std::string paths_debug(std::string_view name, const std::vector<std::string>& paths) {
  std::string out(name);
  out += " { paths: [";
  // Quoted with escapes: a quote or line break in a path stays inside it.
  for (std::size_t i = 0; i < paths.size(); ++i) out += (i ? ", " : "") + detail::quoted_lossy(paths[i]);
  return out + "] }";
}

// Either flag keeps the call off the network, which for locks means that connect_target refuses
// it.
bool is_local(const VosselGlobals& globals) { return globals.local != 0 || globals.offline != 0; }

}  // namespace

std::string VosselLockArgs::debug() const { return paths_debug("VosselLockArgs", paths); }
std::string VosselUnlockArgs::debug() const { return paths_debug("VosselUnlockArgs", paths); }
std::string VosselLockListArgs::debug() const { return "VosselLockListArgs"; }

VosselCall lock(VosselGlobals globals, VosselLockArgs args, std::optional<VosselEventCallback> callback) {
  // Read before globals is moved into the call below.
  const bool local = is_local(globals);
  std::string debug = args.debug();
  // This lambda is no coroutine itself. It passes copies by value to lock_body, whose frame then
  // owns them, so the running body does not depend on the lambda's captures.
  std::function<asio::awaitable<RepoOutcome>(SharedRepository)> inner = [args, local](SharedRepository repository) {
    return lock_body(std::move(repository), args, local);
  };
  return start_lock_call(kLockSpan, std::any(args), std::move(debug), std::move(globals), std::move(callback),
                         std::move(inner));
}

VosselCall unlock(VosselGlobals globals, VosselUnlockArgs args, std::optional<VosselEventCallback> callback) {
  const bool local = is_local(globals);
  std::string debug = args.debug();
  std::function<asio::awaitable<RepoOutcome>(SharedRepository)> inner = [args, local](SharedRepository repository) {
    return unlock_body(std::move(repository), args, local);
  };
  return start_lock_call(kUnlockSpan, std::any(args), std::move(debug), std::move(globals), std::move(callback),
                         std::move(inner));
}

VosselCall list(VosselGlobals globals, VosselLockListArgs args, std::optional<VosselEventCallback> callback) {
  const bool local = is_local(globals);
  std::function<asio::awaitable<RepoOutcome>(SharedRepository)> inner = [local](SharedRepository repository) {
    return list_body(std::move(repository), local);
  };
  // args is copied and not moved, because args.debug() stands in the same argument list and the
  // order of evaluation is not fixed.
  return start_lock_call(kListSpan, std::any(args), args.debug(), std::move(globals), std::move(callback),
                         std::move(inner));
}

}  // namespace vossel::client::lock
