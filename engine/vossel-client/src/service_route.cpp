/*
 * Hands a client call to the Vossel service instead of running it in process. service_request_of
 * finds the table row for the service number, casts the type-erased record back to its client type
 * and copies it, with the globals, into the link's own types. route_over_service_link then blocks
 * on the main runtime while hand_over sends the request and relays events to the caller's
 * callback. The service's completion is held back and delivered last. An empty status means that
 * the service did not take the call, and in that case the callback has received nothing.
 */
#include "service_route.hpp"

#include <algorithm>
#include <any>
#include <array>
#include <memory>
#include <source_location>
#include <utility>

#include "client_frame.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/notification.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/client/storage.hpp"
#include "vossel/interface/call_relay.hpp"
#include "vossel/interface/process_setup.hpp"
#include "vossel/service_link/event_catalogue.hpp"
#include "vossel/service_link/service_call.hpp"
#include "vossel/service_link/service_socket.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"  // last

namespace vossel::client::detail {
namespace {

namespace sl = ::vossel::service_link;

// --- Argument records: the client's record into the link's -----------------
// One `fill` per pair; the link's record names the service number it
// answers to (`kCallPosition`), so a pair cannot sit under a wrong number.

// The sign-in and the identity lookup carry a bare remote address and a bare
// flag byte, not records of their own.
void fill(sl::VosselAuthLoginArgs& to, const std::string& remote) { to.remote = remote; }
void fill(sl::VosselAuthCheckArgs& to, const std::uint8_t& flag) { to.flag = flag; }
// The client's and the link's records are separate types, so they are copied field by field. A
// field added to both but forgotten in its `fill` still compiles and reaches the service with its
// default value.
void fill(sl::VosselBranchCreateArgs& to, const branch::VosselBranchCreateArgs& from) {
  to.branch = from.branch;
  to.category = from.category;
  to.id = from.id;
}
void fill(sl::VosselBranchInfoArgs& to, const branch::VosselBranchInfoArgs& from) {
  to.branch = from.branch;
  to.link = from.link;
}
void fill(sl::VosselBranchArchiveArgs& to, const branch::VosselBranchArchiveArgs& from) {
  to.branch = from.branch;
  to.layer = from.layer;
  to.include_layers = from.include_layers;
  to.link = from.link;
  to.include_links = from.include_links;
}
void fill(sl::VosselBranchListArgs& to, const branch::VosselBranchListArgs& from) { to.archived = from.archived; }
void fill(sl::VosselBranchMergeAbortArgs& to, const branch::VosselBranchMergeAbortArgs& from) {
  to.link = from.link;
  to.ignore_links = from.ignore_links;
}
// link_paths and link_messages belong together by position. Both are copied whole and in order,
// and their lengths are not compared here.
void fill(sl::VosselBranchMergeStartArgs& to, const branch::VosselBranchMergeStartArgs& from) {
  to.branch = from.branch;
  to.message = from.message;
  to.no_commit = from.no_commit;
  to.link = from.link;
  to.ignore_links = from.ignore_links;
  to.inherit_metadata = from.inherit_metadata;
  to.link_paths = from.link_paths;
  to.link_messages = from.link_messages;
}
void fill(sl::VosselBranchSwitchArgs& to, const branch::VosselBranchSwitchArgs& from) {
  to.branch = from.branch;
  to.revision = from.revision;
  to.reset = from.reset;
  to.bare = from.bare;
}
void fill(sl::VosselBranchResetArgs& to, const branch::VosselBranchResetArgs& from) {
  to.revision = from.revision;
  to.branch = from.branch;
}
void fill(sl::VosselBranchPushArgs& to, const branch::VosselBranchPushArgs& from) {
  to.branch = from.branch;
  to.fast_forward_merge = from.fast_forward_merge;
}

// The records that are a list of paths, whatever operation they serve.
template <std::uint8_t Position, class From>
void fill(sl::VosselPathsArgs<Position>& to, const From& from) {
  // Needs nothing from the client's record but a member named `paths`, so one body serves each
  // operation of this shape. Position is part of the link type and tells the operations apart.
  to.paths = from.paths;
}
// There is nothing to copy, so both parameters stay unnamed. The link type alone says which
// operation is meant.
template <std::uint8_t Position, class From>
void fill(sl::VosselNoArgs<Position>&, const From&) {}

void fill(sl::VosselFileInfoArgs& to, const file::VosselFileInfoArgs& from) {
  to.paths = from.paths;
  to.revision = from.revision;
  to.local = from.local;
  to.filtered = from.filtered;
}
void fill(sl::VosselFileHistoryArgs& to, const file::VosselFileHistoryArgs& from) {
  to.path = from.path;
  to.revision = from.revision;
  to.branch = from.branch;
  to.length = from.length;
  to.depth = from.depth;
}
void fill(sl::VosselFileResetArgs& to, const file::VosselFileResetArgs& from) {
  to.paths = from.paths;
  to.revision = from.revision;
  to.purge = from.purge;
}
void fill(sl::VosselFileStageArgs& to, const file::VosselFileStageArgs& from) {
  to.paths = from.paths;
  to.case_change = from.case_change;
  to.scan = from.scan;
}
void fill(sl::VosselFileStageMoveArgs& to, const file::VosselFileStageMoveArgs& from) {
  to.from_path = from.from_path;
  to.to_path = from.to_path;
}
void fill(sl::VosselFileWriteArgs& to, const file::VosselFileWriteArgs& from) {
  to.address = from.address;
  to.path = from.path;
  to.revision = from.revision;
  to.output = from.output;
}

// Carries the number over unchanged, so both enums must give each mode the same number. The
// compiler does not notice when a value is added or renumbered on one side alone.
sl::VosselVfs link_vfs(repository::VosselVfs vfs) {
  return static_cast<sl::VosselVfs>(static_cast<std::uint32_t>(vfs));
}
// Depends on equal numbering in both enums, just as link_vfs does.
sl::VosselUseSharedStore link_shared_store(repository::VosselUseSharedStore use) {
  return static_cast<sl::VosselUseSharedStore>(static_cast<std::uint32_t>(use));
}

void fill(sl::VosselRepositoryCloneArgs& to, const repository::VosselRepositoryCloneArgs& from) {
  to.repository_url = from.repository_url;
  to.revision = from.revision;
  to.view = from.view;
  to.bare = from.bare;
  to.direct_file_write = from.direct_file_write;
  // The two enum fields of this record go through the helpers because a scoped enum does not
  // convert to another by plain assignment. The create record below needs the same.
  to.vfs = link_vfs(from.vfs);
  to.layer = from.layer;
  to.layer_metadata = from.layer_metadata;
  to.prefetch = from.prefetch;
  to.use_shared_store = link_shared_store(from.use_shared_store);
  to.shared_store_path = from.shared_store_path;
  to.no_tracking = from.no_tracking;
  to.root_files = from.root_files;
  to.dependency_tags = from.dependency_tags;
  to.dependency_recursive = from.dependency_recursive;
  to.dependency_depth_limit = from.dependency_depth_limit;
}
void fill(sl::VosselRepositoryDumpArgs& to, const repository::VosselRepositoryDumpArgs& from) {
  to.revision = from.revision;
  to.path = from.path;
  to.max_depth = from.max_depth;
}
void fill(sl::VosselRepositoryCreateArgs& to, const repository::VosselRepositoryCreateArgs& from) {
  to.repository_url = from.repository_url;
  to.description = from.description;
  to.id = from.id;
  to.vfs = link_vfs(from.vfs);
  to.use_shared_store = link_shared_store(from.use_shared_store);
  to.shared_store_path = from.shared_store_path;
}
void fill(sl::VosselRepositoryStatusArgs& to, const repository::VosselRepositoryStatusArgs& from) {
  to.staged = from.staged;
  to.scan = from.scan;
  to.check_dirty = from.check_dirty;
  to.reset = from.reset;
  to.sync_point = from.sync_point;
  to.revision_only = from.revision_only;
  to.count = from.count;
  to.paths = from.paths;
}

// Texts are sent as the caller gave them. The UTF-8 conversion that revision::commit does sits in
// its in-process body and is not applied on this path.
void fill(sl::VosselRevisionCommitArgs& to, const revision::VosselRevisionCommitArgs& from) {
  to.message = from.message;
  to.link = from.link;
  to.link_paths = from.link_paths;
  to.link_messages = from.link_messages;
  to.layer = from.layer;
  to.layer_paths = from.layer_paths;
  to.layer_messages = from.layer_messages;
}
void fill(sl::VosselRevisionInfoArgs& to, const revision::VosselRevisionInfoArgs& from) {
  to.revision = from.revision;
  to.delta = from.delta;
  to.metadata = from.metadata;
}
// An empty revision_target is sent as it is. The current anchor is not looked up on this side,
// since the route does not open the repository.
void fill(sl::VosselRevisionDiffArgs& to, const revision::VosselRevisionDiffArgs& from) {
  to.revision_source = from.revision_source;
  to.revision_target = from.revision_target;
  to.paths = from.paths;
}
// An absent text travels as an empty one: the service reads both alike.
void fill(sl::VosselRevisionHistoryArgs& to, const revision::VosselRevisionHistoryArgs& from) {
  to.revision = from.revision.value_or(std::string());
  to.branch = from.branch.value_or(std::string());
  to.date = from.date;
  to.length = from.length;
  to.only_branch = from.only_branch;
}
// An absent revision and an empty one become the same here, which agrees with the in-process sync:
// it takes an empty text as no revision.
void fill(sl::VosselRevisionSyncArgs& to, const revision::VosselRevisionSyncArgs& from) {
  to.revision = from.revision.value_or(std::string());
  to.forward_changes = from.forward_changes;
  to.reset = from.reset;
  to.root_files = from.root_files;
  to.dependency_tags = from.dependency_tags;
  to.dependency_recursive = from.dependency_recursive;
  to.dependency_depth_limit = from.dependency_depth_limit;
  // A relative view is not made absolute here. The working directory it has to be read against
  // travels in the same request, through link_globals.
  to.view = from.view;
}

void fill(sl::VosselStorageOpenArgs& to, const storage::VosselStorageOpenArgs& from) {
  to.repository_path = from.repository_path;
  to.in_memory = from.in_memory;
  // Copied whether or not the caller supplied a remote configuration. has_remote_config is what
  // tells a given configuration from a default one, so both fields have to travel.
  to.remote_config.remote_url = from.remote_config.remote_url;
  to.has_remote_config = from.has_remote_config;
  to.skip_verify = from.skip_verify;
  to.cache_target_bytes = from.cache_target_bytes;
  to.cache_target_fragments = from.cache_target_fragments;
}
// The handle is sent as its number. Nothing on this side checks that it belongs to an open store.
void fill(sl::VosselStorageCloseArgs& to, const storage::VosselStorageCloseArgs& from) {
  to.handle.handle_id = from.handle.handle_id;
}
void fill(sl::VosselStorageFlushArgs& to, const storage::VosselStorageFlushArgs& from) {
  to.handle.handle_id = from.handle.handle_id;
}
// The client names an item's content by hash and context within the
// repository's partition; the link carries the partition as the item's
// repository and the hash with its context as the fragment address.
void fill(sl::VosselStorageGetFileArgs& to, const storage::VosselStorageGetFileArgs& from) {
  to.handle.handle_id = from.handle.handle_id;
  // The number of items is known, so the list is allocated once. The items keep the caller's
  // order.
  to.items.reserve(from.items.size());
  for (const auto& item : from.items) {
    sl::VosselStorageGetFileItem wire;
    wire.id = item.id;
    // The names cross over here, so these lines must not be matched by name. An item with
    // partition P, context C and hash H is sent as repository P with the address made of hash H
    // and partition C.
    wire.repository = item.partition;
    wire.address.hash = item.hash;
    wire.address.partition = item.context;
    wire.path = item.path;
    wire.offset = item.offset;
    wire.length = item.length;
    // Another pair with different names: the client's `option` is the link's `flags`.
    wire.flags = item.option;
    to.items.push_back(std::move(wire));
  }
}

// --- The table --------------------------------------------------------------

struct Conversion {
  // The search key of service_request_of, which takes the first row that matches. A second row
  // with the same number would not be reached.
  std::uint32_t service_number;
  const char* client_record;  // for the failure text of a mismatched record
  // A plain function pointer with the types hidden behind std::any, so rows for different record
  // pairs fit into one constexpr array. An empty result means that the std::any held some other
  // type.
  std::optional<sl::VosselCall> (*convert)(const std::any& arguments);
};

// The one conversion path for all rows: cast, default-construct the link's record, let overload
// resolution pick the `fill` for the pair, and wrap the result as a call.
template <class To, class From>
std::optional<sl::VosselCall> convert_record(const std::any& arguments) {
  // The pointer form of any_cast gives null on a mismatch, where the reference form would throw.
  // The stored type must be exactly From: a std::any holding a const char* does not match a row
  // that expects std::string.
  const From* from = std::any_cast<From>(&arguments);
  if (from == nullptr) return std::nullopt;
  To to;
  fill(to, *from);
  return sl::VosselCall::of(to);
}

// The service number comes from the link's record, not from an argument, so a row cannot name a
// number that differs from its type. Taking the address instantiates convert_record, so a pair
// without a fitting `fill` fails to compile.
template <class To, class From>
constexpr Conversion conversion(const char* client_record) {
  return Conversion{To::kCallPosition, client_record, &convert_record<To, From>};
}

// Every operation the link has a record for.
constexpr std::array kConversions{
    conversion<sl::VosselAuthLoginArgs, std::string>("remote address"),
    conversion<sl::VosselAuthCheckArgs, std::uint8_t>("flag byte"),
    conversion<sl::VosselBranchCreateArgs, branch::VosselBranchCreateArgs>("VosselBranchCreateArgs"),
    conversion<sl::VosselBranchInfoArgs, branch::VosselBranchInfoArgs>("VosselBranchInfoArgs"),
    conversion<sl::VosselBranchArchiveArgs, branch::VosselBranchArchiveArgs>("VosselBranchArchiveArgs"),
    conversion<sl::VosselBranchListArgs, branch::VosselBranchListArgs>("VosselBranchListArgs"),
    conversion<sl::VosselBranchMergeAbortArgs, branch::VosselBranchMergeAbortArgs>("VosselBranchMergeAbortArgs"),
    conversion<sl::VosselBranchMergeUnresolveArgs, branch::VosselBranchMergeUnresolveArgs>(
        "VosselBranchMergeUnresolveArgs"),
    conversion<sl::VosselBranchMergeResolveArgs, branch::VosselBranchMergeResolveArgs>("VosselBranchMergeResolveArgs"),
    conversion<sl::VosselBranchMergeResolveMineArgs, branch::VosselBranchMergeResolveMineArgs>(
        "VosselBranchMergeResolveMineArgs"),
    conversion<sl::VosselBranchMergeResolveTheirsArgs, branch::VosselBranchMergeResolveTheirsArgs>(
        "VosselBranchMergeResolveTheirsArgs"),
    conversion<sl::VosselBranchMergeStartArgs, branch::VosselBranchMergeStartArgs>("VosselBranchMergeStartArgs"),
    conversion<sl::VosselBranchSwitchArgs, branch::VosselBranchSwitchArgs>("VosselBranchSwitchArgs"),
    conversion<sl::VosselBranchResetArgs, branch::VosselBranchResetArgs>("VosselBranchResetArgs"),
    conversion<sl::VosselBranchPushArgs, branch::VosselBranchPushArgs>("VosselBranchPushArgs"),
    conversion<sl::VosselFileInfoArgs, file::VosselFileInfoArgs>("VosselFileInfoArgs"),
    conversion<sl::VosselFileHashArgs, file::VosselFileHashArgs>("VosselFileHashArgs"),
    conversion<sl::VosselFileHistoryArgs, file::VosselFileHistoryArgs>("VosselFileHistoryArgs"),
    conversion<sl::VosselFileResetArgs, file::VosselFileResetArgs>("VosselFileResetArgs"),
    conversion<sl::VosselFileStageArgs, file::VosselFileStageArgs>("VosselFileStageArgs"),
    conversion<sl::VosselFileStageMoveArgs, file::VosselFileStageMoveArgs>("VosselFileStageMoveArgs"),
    conversion<sl::VosselFileUnstageArgs, file::VosselFileUnstageArgs>("VosselFileUnstageArgs"),
    conversion<sl::VosselFileWriteArgs, file::VosselFileWriteArgs>("VosselFileWriteArgs"),
    conversion<sl::VosselRepositoryCloneArgs, repository::VosselRepositoryCloneArgs>("VosselRepositoryCloneArgs"),
    conversion<sl::VosselRepositoryDumpArgs, repository::VosselRepositoryDumpArgs>("VosselRepositoryDumpArgs"),
    conversion<sl::VosselRepositoryCreateArgs, repository::VosselRepositoryCreateArgs>("VosselRepositoryCreateArgs"),
    conversion<sl::VosselRepositoryStatusArgs, repository::VosselRepositoryStatusArgs>("VosselRepositoryStatusArgs"),
    conversion<sl::VosselRevisionCommitArgs, revision::VosselRevisionCommitArgs>("VosselRevisionCommitArgs"),
    conversion<sl::VosselRevisionInfoArgs, revision::VosselRevisionInfoArgs>("VosselRevisionInfoArgs"),
    conversion<sl::VosselRevisionDiffArgs, revision::VosselRevisionDiffArgs>("VosselRevisionDiffArgs"),
    conversion<sl::VosselRevisionHistoryArgs, revision::VosselRevisionHistoryArgs>("VosselRevisionHistoryArgs"),
    conversion<sl::VosselRevisionCherryPickAbortArgs, revision::VosselRevisionCherryPickAbortArgs>(
        "VosselRevisionCherryPickAbortArgs"),
    conversion<sl::VosselRevisionCherryPickUnresolveArgs, revision::VosselRevisionCherryPickUnresolveArgs>(
        "VosselRevisionCherryPickUnresolveArgs"),
    conversion<sl::VosselRevisionCherryPickResolveArgs, revision::VosselRevisionCherryPickResolveArgs>(
        "VosselRevisionCherryPickResolveArgs"),
    conversion<sl::VosselRevisionCherryPickResolveMineArgs, revision::VosselRevisionCherryPickResolveMineArgs>(
        "VosselRevisionCherryPickResolveMineArgs"),
    conversion<sl::VosselRevisionCherryPickResolveTheirsArgs, revision::VosselRevisionCherryPickResolveTheirsArgs>(
        "VosselRevisionCherryPickResolveTheirsArgs"),
    conversion<sl::VosselRevisionRevertAbortArgs, revision::VosselRevisionRevertAbortArgs>(
        "VosselRevisionRevertAbortArgs"),
    conversion<sl::VosselRevisionRevertUnresolveArgs, revision::VosselRevisionRevertUnresolveArgs>(
        "VosselRevisionRevertUnresolveArgs"),
    conversion<sl::VosselRevisionRevertResolveArgs, revision::VosselRevisionRevertResolveArgs>(
        "VosselRevisionRevertResolveArgs"),
    conversion<sl::VosselRevisionRevertResolveMineArgs, revision::VosselRevisionRevertResolveMineArgs>(
        "VosselRevisionRevertResolveMineArgs"),
    conversion<sl::VosselRevisionRevertResolveTheirsArgs, revision::VosselRevisionRevertResolveTheirsArgs>(
        "VosselRevisionRevertResolveTheirsArgs"),
    conversion<sl::VosselRevisionSyncArgs, revision::VosselRevisionSyncArgs>("VosselRevisionSyncArgs"),
    conversion<sl::VosselNotificationSubscribeArgs, notification::VosselNotificationSubscribeArgs>(
        "VosselNotificationSubscribeArgs"),
    conversion<sl::VosselNotificationUnsubscribeArgs, notification::VosselNotificationUnsubscribeArgs>(
        "VosselNotificationUnsubscribeArgs"),
    conversion<sl::VosselStorageOpenArgs, storage::VosselStorageOpenArgs>("VosselStorageOpenArgs"),
    conversion<sl::VosselStorageCloseArgs, storage::VosselStorageCloseArgs>("VosselStorageCloseArgs"),
    conversion<sl::VosselStorageFlushArgs, storage::VosselStorageFlushArgs>("VosselStorageFlushArgs"),
    conversion<sl::VosselStorageGetFileArgs, storage::VosselStorageGetFileArgs>("VosselStorageGetFileArgs"),
};

// Copies the globals one by one for the same reason as the argument records: the types are
// unrelated. A setting missing from this list would reach the service at its default, without an
// error.
sl::VosselGlobals link_globals(const VosselGlobals& from) {
  sl::VosselGlobals to;
  to.path = from.path;
  to.working_directory = from.working_directory;
  to.call_id = from.call_id;
  to.identity = from.identity;
  to.force = from.force;
  to.offline = from.offline;
  to.local = from.local;
  to.remote = from.remote;
  to.dry_run = from.dry_run;
  to.storage_connection_count = from.storage_connection_count;
  to.setting_11 = from.setting_11;
  to.setting_12 = from.setting_12;
  to.setting_13 = from.setting_13;
  to.setting_14 = from.setting_14;
  to.file_parallel_count_limit = from.file_parallel_count_limit;
  to.setting_16 = from.setting_16;
  to.compress_task_limit = from.compress_task_limit;
  to.setting_18 = from.setting_18;
  to.setting_19 = from.setting_19;
  to.setting_20 = from.setting_20;
  to.setting_21 = from.setting_21;
  to.supplied_credential_1 = from.supplied_credential_1;
  to.supplied_credential_2 = from.supplied_credential_2;
  to.setting_24 = from.setting_24;
  to.setting_25 = from.setting_25;
  // Goes over by number, so the two auth mode enums have to be numbered alike, as with link_vfs.
  to.auth_mode = static_cast<sl::VosselAuthMode>(static_cast<std::uint32_t>(from.auth_mode));
  to.skip_verify = from.skip_verify;
  to.setting_28 = from.setting_28;
  return to;
}

// --- The hand-over ----------------------------------------------------------

// The service's own completion (the link's call-finished record) as the
// caller's record.
VosselCallResult completion_of_wire(const sl::VosselEvent& event) {
  VosselCallResult result;
  // The report is read from the field at index 1, so at least two fields are needed. A shorter
  // record gives a default result instead of reading past the end.
  if (event.fields.size() < 2) return result;
  const sl::ErrorReport report = sl::ErrorReport::from_wire(event.fields[1]);
  result.status = report.code;
  // A success ends here, without a message or trace, even if the report carries some.
  if (report.code == 0) return result;
  result.message = report.message;
  for (const auto& frame : report.trace)
    result.trace.push_back(VosselTraceFrame{frame.file, frame.line, frame.column, frame.context});
  return result;
}

// Tells the route how the attempt ended. A set status means that the call ran and its completion
// was delivered. An empty one means that it was not taken: failure_text then holds the reason, or
// is empty if no running service was found.
struct HandOver {
  std::optional<std::int32_t> status;
  std::string failure_text;
};

// What the caller's callback has not seen yet when the relay is done: the
// service's completion, held back so that the caller's completion comes last
// and exactly once. Written by the relay task only, read after it finished.
struct HeldCompletion {
  // Stays empty when the relay has seen no completion record that it could read.
  std::optional<VosselCallResult> result;
};

// A coroutine that takes its parameters by value, so the request and the callback live in its
// frame across the awaits. Before the request is sent it may give up without touching the
// callback; once it has been sent, the function ends with a completion.
asio::awaitable<HandOver> hand_over(sl::ServiceRequestRecord request, bool forced, VosselEventCallback callback) {
  // Stays empty for a call that is not forced. poll_vossel_service_call then gets no ready
  // connection.
  std::optional<base::UniqueFd> connection;
  if (forced) {
    // Only a running service may take a FUSE-served call: none is started.
    auto attempt = co_await sl::try_connect_service();
    // Two different results lie inside each other: the outer one fails when the attempt went
    // wrong, and the inner one is empty when there is no service to connect to. The first returns
    // a text, the second an empty HandOver.
    if (!attempt) co_return HandOver{std::nullopt, attempt.error().display()};
    if (!*attempt) co_return HandOver{};
    // The first star opens the expected, the second the optional. The descriptor has a single
    // owner and therefore has to be moved out.
    connection = std::move(**attempt);
  }

  // Shared because the relay's callback and this coroutine both need it: the callback is moved
  // into the relay task, and the result is read here after the call has returned.
  auto held = std::make_shared<HeldCompletion>();
  using ::vossel::storage::EngineEvent;
  using ::vossel::storage::EventAnswer;
  // Stands between the service and the caller. It captures copies, since it is moved into the
  // relay. Events other than the completion are passed on as they arrive, in the relay's order.
  interface::VosselEventCallback relayed = [callback, held](const EngineEvent& event) -> EventAnswer {
    if (event.kind == kCompletionEventKind) {
      if (const auto* wire = event.payload_as<sl::VosselEvent>()) {
        // Keeps the translated record and answers 0 without calling the caller's callback. If it
        // were passed on at once, events relayed after it would follow the completion.
        held->result = completion_of_wire(*wire);
        return 0;
      }
    }
    callback(event);
    return 0;
  };
  auto context = interface::make_execution_context();
  interface::CallRelay relay = interface::spawn_relay_task(std::move(relayed));
  // The relay has to exist and be attached to the context before the call is awaited, because
  // events may arrive while the request is still running.
  interface::attach_relay(*context, relay);
  const std::int32_t status =
      co_await sl::poll_vossel_service_call(std::move(request), std::move(connection), context, relay);

  // The relay has delivered everything: the caller's completion follows it.
  VosselCallResult completion = held->result.value_or(VosselCallResult{});
  // The status returned by the call wins over the one in the held record, so the completion and
  // the value returned to the caller agree. If nothing was held, a failure is delivered with its
  // status and no further text.
  completion.status = status;
  // A held record could still carry a message from a report with another status. Clearing it keeps
  // a success from looking like a failure: with a held status of 5 and a returned 0, the caller
  // sees 0 and no message.
  if (status == 0) {
    completion.message.reset();
    completion.trace.clear();
  }
  // Sent after the await above, which makes it the last event of the call. The payload is the
  // client's own result type and not the link's record.
  callback(VosselEvent{kCompletionEventKind, std::any(std::move(completion))});
  co_return HandOver{status, {}};
}

// A call the route refuses before anything is sent: its completion alone.
asio::awaitable<void> complete_refused(Outcome outcome, VosselEventCallback callback) {
  callback(VosselEvent{kCompletionEventKind, std::any(std::move(outcome))});
  // Makes the function a coroutine although it awaits nothing, so that block_on can run it and the
  // callback is called on the same road as for a call that was sent.
  co_return;
}

}  // namespace

// Converts without sending anything or calling back, so a refusal leaves no trace outside the
// returned text. Two things can be refused: a number without a row, and a record of the wrong
// type.
std::expected<sl::ServiceRequestRecord, std::string> service_request_of(const ServiceCall& call) {
  const auto* found = std::find_if(kConversions.begin(), kConversions.end(), [&](const Conversion& entry) {
    return entry.service_number == call.service_number;
  });
  // The shared start of both refusals. A commit with a wrong record gives
  // "vossel::revision::commit cannot be handed to the Vossel service: its argument record is not a
  // VosselRevisionCommitArgs".
  const std::string refused = call.span_name + " cannot be handed to the Vossel service: ";
  // Must stay ahead of the use of `found` below, as the end of the table is no row and cannot be
  // dereferenced.
  if (found == kConversions.end())
    return std::unexpected(refused + "the service link has no request record for service number " +
                           std::to_string(call.service_number));
  auto converted = found->convert(call.arguments);
  if (!converted) return std::unexpected(refused + "its argument record is not a " + found->client_record);
  sl::ServiceRequestRecord request{link_globals(call.globals), std::move(*converted)};
  // Works on the finished request, which holds its own copy of the globals, so the caller's
  // globals are not changed.
  sl::default_request_working_dir(request);
  return request;
}

// Blocks the calling thread until the call is over and the callback has had its completion, or
// until it is known that the service does not take the call. In that last case the return value is
// empty, and failure_text tells whether there was an error or simply no service.
std::optional<std::int32_t> route_over_service_link(const ServiceCall& call, const VosselEventCallback& callback,
                                                    std::string& failure_text) {
  const base::RuntimeHandle runtime = base::main_runtime_handle();
  auto request = service_request_of(call);
  if (!request) {
    // Not run anywhere: in process it could act on a working copy that the
    // service serves, or contradict the process's choice of the service.
    Outcome refused = not_supported(std::move(request.error()));
    // Read before `refused` is moved into the completion on the next line.
    const std::int32_t status = refused.status;
    (void)runtime.block_on(complete_refused(std::move(refused), callback));
    // A set status, so the caller takes the call as finished. An empty one would say that the
    // service did not take it, and failure_text is left as it was.
    return status;
  }
  auto ran = runtime.block_on(hand_over(std::move(*request), call.forced, callback));
  // This is a failure of block_on itself, not of the call: a call that the service answered with
  // an error arrives here as a value with its status set. The caller still gets a completion,
  // built by hand below.
  if (!ran) {
    Outcome lost;
    lost.status = -1;
    lost.message = "handing " + call.span_name + " to the Vossel service: " + ran.error().message;
    const auto here = std::source_location::current();
    // No service report exists for this case, so the trace gets one frame that points to this
    // function, with an empty context.
    lost.trace.push_back(VosselTraceFrame{here.file_name(), here.line(), here.column(), std::string()});
    (void)runtime.block_on(complete_refused(lost, callback));
    // The completion above was given a copy, so the status can still be read from `lost`.
    return lost.status;
  }
  // Written on this road alone. It is an empty text after a call that ran and also when no service
  // was running, so it has to be read together with the returned status.
  failure_text = std::move(ran->failure_text);
  return ran->status;
}

}  // namespace vossel::client::detail
