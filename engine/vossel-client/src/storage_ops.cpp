/*
 * Runs the storage calls on stores kept open between calls and named by a numeric handle: open,
 * flush, close and reading content items into files. Each public call passes its coroutine to
 * `start_storage_call`, which packs it with a plan and hands both to the client's common call
 * start. A successful open fills an `OpenStore` record, registers it and sends its handle as an
 * event. Flush and get_file borrow that record through a counted use, while close takes it out of
 * the registry and waits for the uses to end. A get_file runs one task per item, gathers their
 * answers over a channel and returns one outcome. At shutdown the records still registered are
 * closed together and waited for.
 */
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fstream>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "client_frame.hpp"
#include "debug_text.hpp"
#include "storage_read.hpp"
#include "storage_registry.hpp"
#include "vossel/base/decimal_text.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"
#include "client_shutdown.hpp"
#include "remote_wiring.hpp"
#include "vossel/base/shutdown_hooks.hpp"
#include "vossel/base/version_text.hpp"
#include "vossel/client/storage.hpp"
#include "vossel/defrag/file_read.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/pack/payload_buffers.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/repository/global_folders.hpp"
#include "vossel/repository/instance_files.hpp"
#include "vossel/repository/repository_errors.hpp"
#include "vossel/storage/channel.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/store_file_helpers.hpp"
#include "vossel/store/open_store.hpp"
#include "vossel/store/task_join.hpp"
#include "vossel/write/permit_pool.hpp"
#include "vossel/write/write_content.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::client::storage {
namespace {

namespace fs = std::filesystem;
using detail::CallPlan;
using detail::Outcome;
using detail::ReadMode;
using detail::RecordText;
using error_set::StorageError;

constexpr std::string_view kOpenSpan = "vossel::storage::open::open";
constexpr std::string_view kFlushSpan = "vossel::storage::flush::flush";
constexpr std::string_view kCloseSpan = "vossel::storage::close::close";
constexpr std::string_view kGetFileSpan = "vossel::storage::get_file::get_file";
constexpr const char* kUtilTarget = "vossel::util";
// Stands in for the byte target when a call sets only the fragment target. 1,073,741,824 bytes is
// 1 GiB.
constexpr std::uint64_t kDefaultCacheBytes = 1'073'741'824;
// Has two uses in `cache_targets`: the fragment target when a call sets only the byte target, and
// the bound below which a given target is warned about.
constexpr std::uint64_t kFragmentFloor = 1'048'576;
constexpr std::uint64_t kDefaultRetentionSeconds = 10;
constexpr const char* kTempMarker = ".vosseltmp";
constexpr std::string_view kOpeningImmutable = "opening immutable store";
constexpr std::string_view kOpeningMutable = "opening the mutable store and claiming both";
constexpr std::string_view kWritingEmptyFile = "writing the empty file for a zero-hash item";

// Sends an argument error through the same conversion as a store failure, so a refused call and a
// failed one reach the caller in the same form.
Outcome refusal(std::string reason) {
  return detail::result_of(
      vossel::repository::outcome_of_error(StorageError::make(error_set::InvalidArguments{std::move(reason)})));
}

template <class Error>
Outcome failure(const Error& error) {
  return detail::result_of(vossel::repository::outcome_of_error(error));
}

// The level is tested first, so no message is put together while info logging is off. The caller
// has built `args` by then in either case.
void log_executing(std::string_view span, const std::string& args) {
  if (!base::log_enabled(base::kLogInfo)) return;
  base::emit_vossel_log_message(base::kLogInfo, kUtilTarget, base::executing_command_log_text(span));
  base::emit_vossel_log_message(base::kLogInfo, kUtilTarget, "Command arguments: " + args);
}

void log_finished(std::string_view span, std::chrono::steady_clock::time_point start) {
  if (!base::log_enabled(base::kLogInfo)) return;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  base::emit_vossel_log_message(base::kLogInfo, kUtilTarget,
                                "Finished command: " + std::string(span) + " (" + base::fixed_decimal_text(seconds, 2) + "s)");
}

// Shared by flush and close, so both read the same two settings. The values are given by position
// and must stay in the order of the fields of `FlushOptions`.
detail::FlushOptions flush_options(const VosselGlobals& globals) {
  return detail::FlushOptions{globals.setting_20, globals.setting_21};
}

// The immutable store's cache targets; none (no limits) when both are 0 or
// the call asks for none. The store's evictor keeps the fragments near the
// entry capacity (never below its floor of 1,048,576), its size-driven
// maintenance keeps the bytes near the size.
store::StoreLimits cache_targets(const VosselStorageOpenArgs& args, bool no_cache_targets) {
  // Returning the empty limits here is the one way to get none: from here on both limits are set,
  // even if the call gave only one.
  if (no_cache_targets || (args.cache_target_bytes == 0 && args.cache_target_fragments == 0)) return {};
  store::StoreLimits targets;
  // With `cache_target_bytes` 0 and `cache_target_fragments` 2,000,000, the size becomes
  // 1,073,741,824 and the capacity 2,000,000. With 5,000,000 bytes and 0 fragments, they become
  // 5,000,000 and 1,048,576.
  targets.max_size = args.cache_target_bytes ? args.cache_target_bytes : kDefaultCacheBytes;
  targets.max_capacity = args.cache_target_fragments ? args.cache_target_fragments : kFragmentFloor;
  // A low target is reported but not raised: 500,000 leaves here as 500,000, and the floor takes
  // effect in the evictor. The default equals the floor, so it does not warn.
  if (*targets.max_capacity < kFragmentFloor)
    VOSSEL_LOG(base::kLogWarn, "vossel::storage::open",
               "cache_target_fragments=" + std::to_string(*targets.max_capacity) +
                   " is below the evictor's internal floor of " + std::to_string(kFragmentFloor) +
                   "; the effective fragment cap will be the floor");
  return targets;
}

// Called on every successful open before the record is registered, so no handle is given out
// without the drain having been installed.
void install_shutdown_close() { detail::install_client_shutdown_drain(); }

// Yields a record with its stores and, for a repository on disk, the lock holds in `claims`. The
// remote, the bound flags and `skip_verify` are left for `run_open` to fill in. On failure the
// partly filled record goes away with the coroutine, along with the holds it has taken.
asio::awaitable<std::expected<std::shared_ptr<detail::OpenStore>, Outcome>> open_stores(
    const VosselStorageOpenArgs& args, const VosselGlobals& globals, store::StoreLimits targets) {
  using Result = std::expected<std::shared_ptr<detail::OpenStore>, Outcome>;
  auto store = std::make_shared<detail::OpenStore>();
  const bool has_path = !args.repository_path.empty();
  // Equal truth values are the two contradictions: no path with `in_memory` 0 (false and false),
  // and a path with `in_memory` 1 (true and true). Past this check, `has_path` alone decides the
  // branch.
  if (has_path == (args.in_memory != 0))
    co_return std::unexpected(refusal(
        "`repository_path` non-empty requires `in_memory == 0`; `repository_path` empty requires `in_memory == 1`"));
  if (!has_path) {
    auto immutable = co_await store::create_repository_immutable_store(std::nullopt, targets,
                                                                       store::kDefaultTuning, store::StoreFlags{});
    if (!immutable)
      co_return std::unexpected(failure(std::move(immutable).error().context("creating in-memory immutable store")));
    mutable_store::MutableStoreOptions options;
    // Copied, not moved: the record built below needs the same storage. The immutable store has to
    // exist first because the mutable store is opened on top of it.
    options.immutable = immutable->storage;
    auto opened = co_await mutable_store::open_local_mutable_store(std::move(options));
    if (!opened)
      co_return std::unexpected(failure(std::move(opened).error().context("creating in-memory mutable store")));
    // `claims` stays empty on this branch, which is how `run_close` later knows that the store is
    // not on disk.
    store->stores = store_handles::RepositoryStores{std::move(immutable->storage), std::move(opened->store)};
    co_return Result(std::move(store));
  }
  const fs::path path = detail::absolute_call_path(args.repository_path, globals.working_directory);
  const fs::path folder = vossel::repository::find_repository_folder(path);
  // With an error code passed, `is_directory` does not throw: a missing folder and one that cannot
  // be examined both give false and end in the refusal.
  std::error_code error;
  if (!fs::is_directory(folder, error))
    co_return std::unexpected(
        refusal("no vossel repository at " + path.string() + " (missing " + folder.string() + ")"));
  auto config = co_await vossel::repository::load_repository_config_in(folder);
  if (!config) co_return std::unexpected(failure(std::move(config).error().context("loading repository config")));
  auto shared = co_await vossel::repository::shared_store_for_repository(*config, config::CallSettings{});
  if (!shared) co_return std::unexpected(failure(std::move(shared).error().context(kOpeningImmutable)));
  // When the lookup yields a shared store, both stores are opened at its root and not in the
  // repository's own folder. The configuration is still the one read from the repository.
  const fs::path root = *shared ? **shared : folder;
  auto opened = co_await store_handles::open_claimed_repository_stores(
      root, targets, store_handles::StoreOpeningContexts{kOpeningImmutable, kOpeningMutable});
  if (!opened) co_return std::unexpected(failure(std::move(opened).error()));
  store->stores = opened->stores;
  // The holds are taken while `opening_claims` still exists. Dropping those first would leave a
  // moment with no claim on the stores, in which another process could take them.
  auto immutable_hold = co_await store->stores.immutable->hold_lock();
  if (!immutable_hold)
    co_return std::unexpected(failure(std::move(immutable_hold).error().context(kOpeningMutable)));
  // A store may succeed and still have no lock to give. Then nothing is added, so `claims` holds
  // between zero and two entries.
  if (*immutable_hold) store->claims.push_back(std::move(**immutable_hold));
  auto mutable_hold = co_await store->stores.mutable_store->hold_lock();
  if (!mutable_hold)
    co_return std::unexpected(failure(std::move(mutable_hold).error().context(kOpeningMutable)));
  if (*mutable_hold) store->claims.push_back(std::move(**mutable_hold));
  // The stores' own holds are taken: the opening's claims may go now.
  while (!opened->opening_claims.empty()) opened->opening_claims.pop_back();
  co_return Result(std::move(store));
}

// Keeps the operation's use of its open store until the call's completion
// event has been relayed: a close started meanwhile waits until then.
std::shared_ptr<detail::OpenStore> keep_until_relayed(detail::CompletionHolds& holds, detail::StoreUse use) {
  // The shared pointer must be read before `use` is moved into the holds on the next line.
  std::shared_ptr<detail::OpenStore> store = use.shared();
  holds.keep(std::make_shared<detail::StoreUse>(std::move(use)));
  return store;
}

// Checks the flags, opens the stores, completes the record and only then registers it. It leaves
// the completion holds unused, as there is no earlier record whose use would have to be kept.
asio::awaitable<Outcome> run_open(VosselStorageOpenArgs args, VosselGlobals globals,
                                  std::shared_ptr<detail::CompletionHolds>) {
  log_executing(kOpenSpan, args.debug());
  const auto start = std::chrono::steady_clock::now();
  // These flag checks come before `open_stores`, so a call with contradictory flags is refused
  // without touching a store or taking a lock.
  if (globals.local != 0 && globals.remote != 0)
    co_return refusal(
        "open with `globals.local=1` and `globals.remote=1` is not allowed; the bound state cannot be both "
        "local-only and remote-only");
  if (globals.remote != 0 && args.has_remote_config == 0)
    co_return refusal("`globals.remote=1` requires `has_remote_config != 0`");
  const store::StoreLimits targets = cache_targets(args, globals.setting_12 != 0);
  auto opened = co_await open_stores(args, globals, targets);
  if (!opened) co_return std::move(opened).error();
  auto store = std::move(*opened);
  // Without a remote configuration `remote` stays null, and reads through this handle get no
  // session, whatever flags the later call sets.
  if (args.has_remote_config != 0) {
    if (args.remote_config.remote_url.empty())
      co_return refusal("`remote_config.remote_url` must be non-empty when `has_remote_config != 0`");
    // Connects on demand, one session per partition read.
    store->remote = std::make_shared<detail::HandleRemote>();
    // The address and identity are fixed at the open. Sessions made for later calls use these and
    // not the identity in those calls' own globals.
    store->remote->url = args.remote_config.remote_url;
    store->remote->identity = globals.identity;
  }
  // Kept for the life of the handle. `read_mode` joins them with the flags of each read, so a
  // later call can add a restriction but not lift one set here.
  store->bound = detail::BoundFlags{globals.offline != 0, globals.local != 0, globals.remote != 0};
  store->skip_verify = args.skip_verify != 0 || globals.skip_verify != 0;
  install_shutdown_close();
  // Registration comes after every field is set, because another call can acquire the record as
  // soon as it is in the registry. The local pointer is given away here and must not be used
  // afterwards.
  const std::uint64_t handle = detail::register_store(std::move(store));
  // This event is the caller's way to learn the handle, since the outcome returned below does not
  // carry it. It is sent before the coroutine returns.
  vossel::storage::emit_engine_event(VosselEvent{kStorageHandleEventKind, std::any(VosselStorageHandleEvent{handle})});
  log_finished(kOpenSpan, start);
  co_return Outcome{};
}

// The mutable store is flushed only if the immutable store's flush succeeded, so there is at most
// one error to report and its context tells which store it came from.
asio::awaitable<Outcome> run_flush(VosselStorageFlushArgs args, VosselGlobals globals,
                                   std::shared_ptr<detail::CompletionHolds> holds) {
  // An unknown handle and a closed one look the same here: both give an empty use and the one
  // refusal.
  detail::StoreUse use = detail::acquire_store(args.handle.handle_id);
  if (!use) co_return refusal("storage handle is unknown or has been closed");
  const std::shared_ptr<detail::OpenStore> store = keep_until_relayed(*holds, std::move(use));
  log_executing(kFlushSpan, args.debug());
  const auto start = std::chrono::steady_clock::now();
  const detail::FlushOptions options = flush_options(globals);
  Outcome outcome;
  // A failed flush still logs its end: its start has been logged.
  auto immutable = co_await store->stores.immutable->flush_store(options.durable, options.in_place);
  if (!immutable) {
    outcome = failure(std::move(immutable).error().context("immutable store flush"));
  } else {
    auto mutable_flushed = co_await store->stores.mutable_store->flush(options.durable != 0, options.in_place != 0);
    if (!mutable_flushed) outcome = failure(std::move(mutable_flushed).error().context("mutable store flush"));
  }
  log_finished(kFlushSpan, start);
  co_return outcome;
}

// The order matters: take the record so that no new call can acquire it, wait until running uses
// have ended, start the keep-alive, then start the close. It keeps no counted use of its own,
// since it would then be waiting for itself. A second close of the same handle finds nothing to
// take and is refused.
asio::awaitable<Outcome> run_close(VosselStorageCloseArgs args, VosselGlobals globals,
                                   std::shared_ptr<detail::CompletionHolds>) {
  log_executing(kCloseSpan, args.debug());
  const auto start = std::chrono::steady_clock::now();
  auto store = detail::take_store(args.handle.handle_id);
  if (!store) co_return refusal("storage handle is unknown or already closed");
  co_await detail::quiet_open_store(store);
  // Held locks mark a store on disk. An in-memory store has none and gets no keep-alive, whatever
  // the settings say.
  const bool on_disk = !store->claims.empty();
  if (on_disk && (globals.setting_18 != 0 || mutable_store::store_retain_setting())) {
    // A `setting_19` of 30 keeps the stores for 30 seconds, and 0 means the default of 10, not
    // zero seconds.
    const std::uint64_t seconds = globals.setting_19 != 0 ? globals.setting_19 : kDefaultRetentionSeconds;
    // The call frame's keep-alive, taken while the handle's claims still hold
    // the locks, and once the handle is quiet: its seconds count from the
    // handle's last use, not from the close's start.
    vossel::repository::start_store_keep_alive(store->stores, std::chrono::seconds(seconds));
  }
  // The final close is started and not awaited, so this call can succeed before it has ended, and
  // its result is not part of the outcome.
  detail::start_final_close(std::move(store), flush_options(globals));
  log_finished(kCloseSpan, start);
  co_return Outcome{};
}

// Joins the call's flags with those bound at open. A handle opened with `local` and a call with
// `remote=1` is refused, as is one call with both `offline` and `remote`. With no flag set
// anywhere both fields are false, and a read may use local content as well as the peer.
std::expected<ReadMode, Outcome> read_mode(const VosselGlobals& call, const detail::BoundFlags& bound) {
  if (call.local != 0 && call.remote != 0)
    return std::unexpected(refusal(
        "per-call `globals.local=1` with `globals.remote=1` is not allowed; the call cannot be both local-only and "
        "remote-only"));
  const bool local_only = call.local != 0 || call.offline != 0 || bound.offline || bound.local;
  const bool remote = bound.remote || call.remote != 0;
  if (local_only && remote)
    return std::unexpected(refusal(
        "combined bound + per-call flags require both local-only and remote-only behavior; tighten the per-call "
        "flags so they do not contradict the handle's bound state"));
  return ReadMode{local_only, !local_only && remote};
}

// Ranks statuses to pick the one failure that speaks for a whole get_file call; the higher rank
// wins. A status not listed ranks 3, above 31 and the group at 1. From items failing with 80, 31
// and 118, the call reports 118 in whatever order they arrive.
int failure_priority(std::int32_t status) {
  switch (status) {
    case 118:
    case 3: return 4;
    case 31: return 2;
    case 80:
    case 81:
    case 111:
    case 79: return 1;
    default: return 3;
  }
}

// An empty range counts as all zero too, as the loop finds nothing to object to.
bool all_zero(const auto& bytes) {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

// One session per partition for all items of a call. Each connects only when
// a read first needs the server, so content held locally is served without
// it, and a failed opening fails the reads that needed it in its own kind
// (for the rest of the call). A session it opens is kept on the handle for
// the handle's later calls.
// Lock: `lock` guards `sessions`, never held across an await.
struct CallSessions {
  std::mutex lock;
  // Holds on-demand wrappers, not the connections themselves. A call of 100 items in 2 partitions
  // ends up with 2 entries, found by a linear search.
  std::vector<std::pair<vossel::storage::Id16, std::shared_ptr<session::StorageSession>>> sessions;
};

// Finds or opens the handle's session for a partition. The lock is released while connecting, so
// two calls may open one at the same time. A failed opening is not stored, so a later call tries
// again.
asio::awaitable<grpc::TransportResult<std::shared_ptr<session::StorageSession>>> handle_session(
    std::shared_ptr<detail::HandleRemote> remote, vossel::storage::Id16 partition) {
  {
    std::lock_guard guard(remote->lock);
    if (auto found = remote->sessions.find(partition); found != remote->sessions.end()) co_return found->second;
  }
  auto opening = detail::open_remote_storage_session_as(remote->url, partition, remote->identity);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  std::lock_guard guard(remote->lock);
  // If another call stored a session meanwhile, `try_emplace` leaves that one in place. Both
  // callers then return the stored session, and the surplus one is dropped.
  auto [slot, added] = remote->sessions.try_emplace(partition, *opened);
  co_return slot->second;
}

// Search and insertion happen under one lock, so items of the same partition starting together get
// the same session. The lambda owns a copy of `remote`, which keeps it alive until a read first
// asks for the connection.
std::shared_ptr<session::StorageSession> call_session(CallSessions& call,
                                                      const std::shared_ptr<detail::HandleRemote>& remote,
                                                      const vossel::storage::Id16& partition) {
  std::lock_guard guard(call.lock);
  for (const auto& [id, session] : call.sessions)
    if (id == partition) return session;
  auto session = detail::on_demand_storage_session(
      remote->url, [remote, partition] { return handle_session(remote, partition); });
  call.sessions.emplace_back(partition, session);
  return session;
}

using ItemResult = std::expected<void, StorageError>;

// Unlike `refusal`, this stays a `StorageError`, because `run_get_file` still has to rank it and
// add context to it.
StorageError item_refusal(std::string reason) {
  return StorageError::make(error_set::InvalidArguments{std::move(reason)});
}

// Writes one item to its path. Bad items are refused first, a zero hash is answered with an empty
// file, and other items load the root fragment, work out the byte range from its size and then
// write the content.
asio::awaitable<ItemResult> run_item(std::shared_ptr<detail::OpenStore> store, VosselStorageGetFileItem item,
                                     ReadMode mode, std::shared_ptr<CallSessions> sessions) {
  if (all_zero(item.partition)) co_return std::unexpected(item_refusal("item names the default partition"));
  if (item.path.empty()) co_return std::unexpected(item_refusal("item has an empty path"));
  // This branch reads no store, takes no permit and ignores `offset` and `length`.
  if (all_zero(item.hash)) {
    // The stream would open the name cut short at the NUL and truncate that
    // other file; content writes refuse such a name in the I/O layer.
    if (item.path.find('\0') != std::string::npos)
      co_return std::unexpected(StorageError::internal("path contains a NUL byte").context(kWritingEmptyFile));
    // As for content: the folders above the file are made first.
    auto folder = co_await vossel::storage::ensure_parent_directory(fs::path(item.path));
    if (!folder) co_return std::unexpected(std::move(folder).error().context(kWritingEmptyFile));
    // Opening with `trunc` does the work: it creates the file or empties an existing one.
    std::ofstream empty(item.path, std::ios::binary | std::ios::trunc);
    if (!empty)
      co_return std::unexpected(StorageError::internal("cannot create " + item.path).context(kWritingEmptyFile));
    co_return ItemResult{};
  }
  // The permit is held until the coroutine ends, so it covers both the loading and the writing. A
  // get_file starts all its tasks at once, and this is what limits how many of them work at a
  // time.
  auto permit = co_await write::detail::file_limit().acquire();
  if (!permit.held())
    co_return std::unexpected(StorageError::internal(write::kFileLimitPermitFailed).context("permit failed"));
  std::shared_ptr<session::StorageSession> peer;
  // The peer stays null for a local-only read and for a handle opened without a remote. Otherwise
  // getting it does not connect yet.
  if (!mode.local_only && store->remote) peer = call_session(*sessions, store->remote, item.partition);
  read::ReadContext context = detail::item_read_context(*store, item, mode, std::move(peer));
  const vossel::storage::Address address{item.hash, item.context};
  // The root is needed before the request can be built: its header gives the content size that
  // bounds the range. Header and payload are then passed on with the request.
  auto root = co_await read::load_fragment(context, address);
  if (!root) co_return std::unexpected(std::move(root).error());
  const std::uint64_t size = root->header.size_content;
  defrag::FileReadRequest request;
  request.address = address;
  request.header = root->header;
  request.payload = pack::share_payload_buffer(std::move(root->payload));
  request.context = std::move(context);
  // Offset and length both 0 mean the whole content, and no range is set.
  if (item.offset != 0 || item.length != 0) {
    std::uint64_t end = size;
    // For 100 bytes of content, offset 40 and length 30 give 40 to 70, offset 90 and length 30 are
    // cut to 90 to 100, and length 0 runs to the end. If the sum would overflow 64 bits, the
    // addition is skipped and the end stays at the content size.
    if (item.length != 0 && item.offset <= std::numeric_limits<std::uint64_t>::max() - item.length)
      end = std::min(size, item.offset + item.length);
    // The start is capped as well, so it cannot pass the end: offset 150 in 100 bytes gives the
    // empty range 100 to 100.
    request.range = defrag::ContentRange{std::min(item.offset, size), end};
  }
  request.destination = item.path;
  request.temp_suffix = kTempMarker;
  request.flush = true;
  auto written = co_await defrag::read_content_to_file(std::move(request));
  if (!written) co_return std::unexpected(std::move(written).error());
  // Reached once the write has succeeded. Offset 150 in 100 bytes is reported as an error here,
  // while an offset equal to the size passes with an empty range.
  if (size < item.offset) co_return std::unexpected(vossel::storage::invalid_item_offset_error(item.offset, size));
  co_return ItemResult{};
}

// The item's failure travels on as the error itself: the call adds its count
// frame to it, which an `Internal` failure's message then leads with.
struct ItemDone {
  std::uint64_t id = 0;
  std::optional<StorageError> failure;
};

// Sends the item's event before its answer goes into the channel, so once `run_get_file` has an
// item's answer, that item's event has been sent. The task owns its sender, and the sender's end
// tells the receiver that no answer will follow.
asio::awaitable<void> item_task(std::shared_ptr<detail::OpenStore> store, VosselStorageGetFileItem item, ReadMode mode,
                                std::shared_ptr<CallSessions> sessions, vossel::storage::ChannelSender<ItemDone> done) {
  auto result = co_await run_item(store, item, mode, std::move(sessions));
  VosselStorageItemEvent event;
  event.id = item.id;
  if (result) {
    event.hash = item.hash;
    event.context = item.context;
  } else {
    // The event takes its outcome from the error by reference. The error itself is moved out only
    // below, so the event has to be built first.
    event.result = failure(result.error());
  }
  vossel::storage::emit_engine_event(VosselEvent{kStorageItemEventKind, std::any(std::move(event))});
  ItemDone finished{item.id, result ? std::nullopt : std::optional<StorageError>(std::move(result).error())};
  auto sent = co_await done.send(std::move(finished));
  (void)sent;
}

asio::awaitable<Outcome> run_get_file(VosselStorageGetFileArgs args, VosselGlobals globals,
                                      std::shared_ptr<detail::CompletionHolds> holds) {
  detail::StoreUse use = detail::acquire_store(args.handle.handle_id);
  if (!use) co_return refusal("storage handle is unknown or has been closed");
  // The item tasks share the record; the kept use counts it as in use past
  // their answers, until the completion event has been relayed.
  const std::shared_ptr<detail::OpenStore> store = keep_until_relayed(*holds, std::move(use));
  log_executing(kGetFileSpan, args.debug());
  const auto start = std::chrono::steady_clock::now();
  // With no items the call succeeds before its flags are looked at, so even contradictory ones are
  // not refused here.
  if (args.items.empty()) {
    log_finished(kGetFileSpan, start);
    co_return Outcome{};
  }
  auto mode = read_mode(globals, store->bound);
  if (!mode) {
    log_finished(kGetFileSpan, start);
    co_return std::move(mode).error();
  }
  auto [sender, receiver] = vossel::storage::make_unbounded_channel<ItemDone>();
  const auto executor = co_await asio::this_coro::executor;
  // Captured here and given to each task's executor, so that events emitted inside the tasks run
  // in this call's context.
  auto context = vossel::storage::try_current_execution_context();
  auto sessions = std::make_shared<CallSessions>();
  // Each task receives its own copies of the item and the sender, and shares the store record and
  // the session table.
  for (const auto& item : args.items)
    asio::co_spawn(vossel::storage::ExecutionContextExecutor(executor, context),
                   item_task(store, item, *mode, sessions, sender), asio::detached);
  // The loop below ends when no sender is left. Without this reset the coroutine's own sender
  // would keep the channel open, and the loop would wait forever after the last answer.
  sender.reset();
  std::size_t collected = 0, failed = 0;
  std::optional<StorageError> kept;
  const auto keep = [&](StorageError error) {
    ++failed;
    // With equal ranks the later arrival replaces the earlier one. Answers come in the order in
    // which tasks end, not in item order.
    if (!kept || failure_priority(error.code()) >= failure_priority(kept->code())) kept = std::move(error);
  };
  for (;;) {
    // Named, not in the loop's condition: g++ 12 can destroy such a value twice.
    auto done = co_await receiver.receive();
    if (!done) break;
    ++collected;
    if (done->failure) keep(std::move(*done->failure));
  }
  // Items whose tasks ended without an answer.
  for (; collected < args.items.size(); ++collected)
    keep(StorageError::internal("item task ended without a result").context("joining item task"));
  log_finished(kGetFileSpan, start);
  if (failed == 0) co_return Outcome{};
  // `kept` holds a value here, since every counted failure goes through `keep`. With 2 of 5 items
  // failed, the added context reads "2/5 get_file items failed".
  co_return failure(std::move(*kept).context(std::to_string(failed) + "/" + std::to_string(args.items.size()) +
                                             " get_file items failed"));
}

// The common path of the four calls. `run` is a plain function pointer, so it carries no state:
// all it needs comes through its arguments and the holds, which the body shares with the call
// start.
template <class Args>
VosselCall start_storage_call(std::string_view span, std::uint32_t service, Args args, VosselGlobals globals,
                              std::optional<VosselEventCallback> callback,
                              asio::awaitable<Outcome> (*run)(Args, VosselGlobals,
                                                              std::shared_ptr<detail::CompletionHolds>)) {
  auto holds = std::make_shared<detail::CompletionHolds>();
  // Built before `args` is moved into the body below, since the plan takes a copy of the record
  // and its debug text.
  CallPlan plan{span, service, detail::Road::RepositoryLess, true, false, std::any(args), args.debug()};
  plan.reads_path = false;
  // The storage calls read no repository path: delegation looks at none.
  VosselGlobals routed = globals;
  // Only the routed copy loses its path. The body captures the caller's globals as they were
  // given.
  routed.path.clear();
  // The path parameter is ignored. The captures live in the closure and not in the coroutine's
  // frame, so the closure must stay alive until the coroutine has begun and copied them into the
  // parameters of `run`.
  detail::CallBody body = [args = std::move(args), globals, run, holds](fs::path) -> asio::awaitable<Outcome> {
    co_return co_await run(args, globals, holds);
  };
  return detail::start_call(std::move(plan), std::move(routed), std::move(callback), std::move(body),
                            std::move(holds));
}

}  // namespace

std::string VosselStore::debug() const { return RecordText("VosselStore").number("handle_id", handle_id).done(); }

std::string VosselStorageOpenArgs::debug() const {
  return RecordText("VosselStorageOpenArgs")
      .text("repository_path", repository_path)
      .number("in_memory", in_memory)
      .atom("remote_config", RecordText("VosselStorageRemoteConfig").text("remote_url", remote_config.remote_url).done())
      .number("has_remote_config", has_remote_config)
      .number("skip_verify", skip_verify)
      .number("cache_target_bytes", cache_target_bytes)
      .number("cache_target_fragments", cache_target_fragments)
      .done();
}

std::string VosselStorageFlushArgs::debug() const {
  return RecordText("VosselStorageFlushArgs").atom("handle", handle.debug()).done();
}

std::string VosselStorageCloseArgs::debug() const {
  return RecordText("VosselStorageCloseArgs").atom("handle", handle.debug()).done();
}

// Up to 16 items are written out one by one; 17 appear as "[17 items...]", which keeps the log
// line short. Partition, hash, context and option are not part of an item's text.
std::string VosselStorageGetFileArgs::debug() const {
  std::string list;
  if (items.size() > 16) {
    list = "[" + std::to_string(items.size()) + " items...]";
  } else {
    list = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
      list += (i ? ", " : "") + RecordText("VosselStorageGetFileItem")
                                    .number("id", items[i].id)
                                    .text("path", items[i].path)
                                    .number("offset", items[i].offset)
                                    .number("length", items[i].length)
                                    .done();
    list += "]";
  }
  return RecordText("VosselStorageGetFileArgs").atom("handle", handle.debug()).atom("items", list).done();
}

// The number is the operation's service number in the plan. It does not follow the order of the
// functions here: flush has 125 and close has 124.
VosselCall open(VosselGlobals globals, VosselStorageOpenArgs args, std::optional<VosselEventCallback> callback) {
  return start_storage_call(kOpenSpan, 123, std::move(args), std::move(globals), std::move(callback), run_open);
}

VosselCall flush(VosselGlobals globals, VosselStorageFlushArgs args, std::optional<VosselEventCallback> callback) {
  return start_storage_call(kFlushSpan, 125, std::move(args), std::move(globals), std::move(callback), run_flush);
}

VosselCall close(VosselGlobals globals, VosselStorageCloseArgs args, std::optional<VosselEventCallback> callback) {
  return start_storage_call(kCloseSpan, 124, std::move(args), std::move(globals), std::move(callback), run_close);
}

VosselCall get_file(VosselGlobals globals, VosselStorageGetFileArgs args, std::optional<VosselEventCallback> callback) {
  return start_storage_call(kGetFileSpan, 132, std::move(args), std::move(globals), std::move(callback),
                            run_get_file);
}

}  // namespace vossel::client::storage

namespace vossel::client::detail {

// Turns the read mode into the settings of one item's read. Hash checking follows the handle's
// `skip_verify`, so a single get_file call cannot change it.
read::ReadContext item_read_context(const OpenStore& store, const storage::VosselStorageGetFileItem& item,
                                    ReadMode mode, std::shared_ptr<session::StorageSession> peer) {
  read::ReadContext context;
  context.store = store.stores.immutable;
  context.partition = item.partition;
  context.settings.skip_hash_check = store.skip_verify;
  // Allows asking a peer even when none was given, which is the case for a handle without a
  // remote.
  context.settings.use_peer = !mode.local_only;
  // A remote-only read serves nothing from local content while it has a
  // session to ask; without one the local store is all there is.
  context.settings.use_local = mode.local_only || peer == nullptr || !mode.remote_only;
  context.peer = std::move(peer);
  context.option_flags[0] = item.option;
  return context;
}

namespace {

// Closes with default flush options, as there is no call here whose globals could supply them. It
// hands the join an empty result in every case.
asio::awaitable<store::TaskResult> close_one_of_all(std::shared_ptr<OpenStore> record) {
  auto closing = close_open_store(std::move(record), {});
  co_await std::move(closing);
  co_return store::TaskResult{};
}

}  // namespace

// One task per record, all at once: a handle still in use holds up only its
// own close, not those of the others.
asio::awaitable<void> close_all_stores() {
  auto join = std::make_shared<store::TaskJoin>();
  const auto executor = co_await asio::this_coro::executor;
  // The records are taken out of the registry before their closes are started, and each task owns
  // the record it closes.
  for (auto& record : take_all_stores()) store::spawn_joined(executor, join, close_one_of_all(std::move(record)));
  auto waiting = store::wait_joined(std::move(join));
  (void)co_await std::move(waiting);
}

}  // namespace vossel::client::detail

namespace vossel::client::storage {

// Blocks the calling thread until the closes have ended and the background tasks are drained. The
// drain comes second so that it also covers work started by the closes.
void close_all_storage_handles() {
  const base::RuntimeHandle runtime = base::main_runtime_handle();
  // The lambda is a temporary that ends before the coroutine does. This works because it captures
  // nothing, and a capture added here would dangle.
  auto closed = runtime.block_on([]() -> asio::awaitable<void> {
    auto closing = detail::close_all_stores();
    co_await std::move(closing);
    co_await base::drain_background_tasks();
  }());
  (void)closed;
}

std::size_t open_storage_handle_count() { return detail::registered_store_count(); }

}  // namespace vossel::client::storage
