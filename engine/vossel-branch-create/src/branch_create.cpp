/*
 * Creates a branch in a repository and in its layers, then moves the working copy onto it. The
 * entry point runs create_branch inside a repository call; that reads the current anchor and the
 * parent's metadata, builds a request and passes it to create_branch_state. A taken name ends in
 * BranchAlreadyExists or, under force, goes through recreate_branch, which frees the name and
 * retries with the same request. Layers follow, and the anchor records are stored last, so a
 * layer's failure returns before they are touched here. Loader closures refer to the repository,
 * which therefore has to outlive the request.
 */
#include "vossel/repository/branch_handle.hpp"
#include "vossel/branch_create/branch_create.hpp"

#include <asio/this_coro.hpp>

#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_archive.hpp"
#include "vossel/branch/branch_errors.hpp"
#include "vossel/branch/branch_lifecycle.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/branch_remote.hpp"
#include "vossel/branch/branch_records.hpp"
#include "vossel/branch_create/linked_branches.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/error_set/context_conversions.hpp"
#include "vossel/error_set/debug_form.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/mutable_store/mutable_storage.hpp"
#include "vossel/repository/repository_metadata.hpp"
#include "vossel/scan/uuid_v7.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/revision_metadata.hpp"
#include "vossel/state/staged_anchor.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::branch {

namespace {

using CreateResult = std::expected<void, BranchCreateError>;

std::string create_call_hex(const Hash32& hash) { return error_set::to_lower_hex(hash.data(), hash.size()); }

// With `keep` the error is converted directly, so callers can still test its kind; without it the
// error is erased first and becomes the cause inside an internal one. The context goes on the
// outside in both cases.
BranchCreateError keep_kind_or_wrap(BranchError error, bool keep, std::string_view context) {
  BranchCreateError out =
      keep ? BranchCreateError(std::move(error))
           : error_set::wrap_internal_error<BranchCreateError>(error_set::erase_error(std::move(error)));
  return std::move(out).context(context);
}

// Sign-in and argument failures keep their kind; everything else becomes
// `Internal` around the failure. Then `context`.
BranchCreateError keep_or_wrap(BranchError error, std::string_view context) {
  // Worked out in its own statement because the next one moves `error` away. Folded into that
  // call, the test could run on a moved-from error, as argument evaluation order is not fixed.
  const bool keep = is_access_failure(branch_error_kind_code(error)) || error.is<error_set::InvalidArguments>();
  return keep_kind_or_wrap(std::move(error), keep, context);
}

// A layer's refusal is `Internal` even when it names invalid arguments: the
// caller's arguments passed in the repository itself, so what a layer
// refuses is its own state. Only sign-in failures keep their kind.
BranchCreateError keep_sign_in_or_wrap(BranchError error, std::string_view context) {
  const bool keep = is_access_failure(branch_error_kind_code(error));
  return keep_kind_or_wrap(std::move(error), keep, context);
}

// Converts without the internal wrapping of keep_kind_or_wrap, so whatever kind the conversion
// yields is what the caller sees. Used where a failure should surface as it is.
template <class E>
BranchCreateError with_create_context(E error, std::string_view context) {
  return BranchCreateError(std::move(error)).context(context);
}

// Both default to false, which is also the answer when a call runs outside an execution context.
struct CallSwitches {
  bool force = false;
  bool dry_run = false;
};

CallSwitches create_call_switches() {
  auto context = storage::try_current_execution_context();
  if (!context) return {};
  // Force has no flag of its own here: it is read from the context's filter_bypass.
  return {context->filter_bypass, context->dry_run};
}

// The revision metadata's "branch" entry of the state at `revision`. A
// revision that records none fails: there is no branch to stack the new one
// on.
asio::awaitable<BranchResult<BranchId>> revision_branch_of(const state::StoreAccess& access, const Hash32& revision) {
  // The branch comes from the revision itself rather than from the layer's configuration entry,
  // which supplies just the revision hash. Only a failure to open the state gets context here; a
  // missing entry is passed on as reported.
  auto opened = co_await state::open_state_header(access, revision);
  if (!opened)
    co_return std::unexpected(BranchError(std::move(opened).error()).context("deserializing layer current state"));
  auto branch = co_await state::read_revision_metadata_branch(**opened, access);
  if (!branch) co_return std::unexpected(BranchError(std::move(branch).error()));
  co_return *branch;
}

// The current and staged states of a layer, from its configuration entry.
LinkStatesLoader layer_link_states(std::shared_ptr<const state::StoreAccess> access, config::Layer layer) {
  // The closure owns the store access and a copy of the layer entry, so it stays usable after the
  // loop over the layers has moved on. The coroutine reads both through the closure, which must
  // stay alive until the await ends.
  return [access = std::move(access), layer = std::move(layer)]() -> asio::awaitable<BranchResult<LinkStates>> {
    LinkStates states;
    states.current_id = layer.current;
    auto current = co_await state::open_state_header(*access, layer.current);
    if (!current) co_return std::unexpected(BranchError(std::move(current).error()));
    states.current = *current;
    // The staged state is optional. It stays unset when the layer has none, when it equals the
    // current revision, and also when it can't be opened; failing to open the current state, by
    // contrast, fails the whole load.
    if (layer.staged != Hash32{} && layer.staged != layer.current) {
      auto staged = co_await state::open_state_header(*access, layer.staged);
      if (staged) states.staged = *staged;
    }
    co_return states;
  };
}

// The working copy's states for the linked-repository step.
asio::awaitable<BranchResult<LinkStates>> load_anchor_link_states(const repository::Repository& repository) {
  auto loaded = co_await repository::load_current_anchor_state(repository);
  if (!loaded)
    co_return std::unexpected(
        BranchError(std::move(loaded).error()).context("Failed to deserialize current revision anchor"));
  co_return LinkStates{loaded->current, loaded->current_id, loaded->staged};
}

// Hands out `preloaded` once; a second creation attempt (force-recreate)
// loads afresh, since the first may have re-pointed links in those states.
LinkStatesLoader anchor_link_states(const repository::Repository& repository,
                                    std::shared_ptr<std::optional<BranchResult<LinkStates>>> preloaded) {
  // The slot sits behind a shared pointer so that copies of this loader share it, and states taken
  // through one copy are gone for the others. A preloaded failure is handed out too, not retried.
  return [&repository, preloaded = std::move(preloaded)]() -> asio::awaitable<BranchResult<LinkStates>> {
    if (preloaded && preloaded->has_value()) {
      BranchResult<LinkStates> out = std::move(**preloaded);
      // Moving the value out leaves the optional engaged, so it has to be reset; otherwise the
      // second call would return moved-from states instead of loading them.
      preloaded->reset();
      co_return out;
    }
    co_return co_await load_anchor_link_states(repository);
  };
}

// Parameters are taken by value so that the spawned coroutine owns them, whatever happens to the
// spawner's variables. The bool satisfies the task group and is not looked at by
// warm_creation_records.
asio::awaitable<bool> touch_record(std::shared_ptr<mutable_store::MutableStorage> store, RepositoryId partition,
                                   mutable_store::Key32 key, std::uint32_t kind) {
  auto value = co_await store->get(partition, key, kind);
  co_return value.has_value();
}

// The claims for writing that the first swap and the flush would make
// (another process is told of the change), made beside the reads before them.
asio::awaitable<bool> prepare_changes(std::shared_ptr<mutable_store::MutableStorage> store) {
  // A failed claim is reduced to false and not reported: preparing is an early start, and the
  // later write does its own claiming and reports its own failure.
  auto ready = co_await store->prepare_for_changes();
  co_return ready.has_value();
}

// The same early claim for the immutable store, which is separate from the mutable one and is
// prepared by a task of its own.
asio::awaitable<bool> prepare_immutable_changes(std::shared_ptr<store::ImmutableStorage> store) {
  auto ready = co_await store->prepare_for_changes();
  co_return ready.has_value();
}

// A freshly opened store has read none of the buckets that hold the records
// a creation reads and swaps, and the steps meet them one after another, one
// disk read each. Their buckets are loaded side by side first (the values
// are dropped), so the steps find them in memory.
asio::awaitable<void> warm_creation_records(const repository::Repository& repository, std::string_view name,
                                            const BranchId& id) {
  const auto& store = repository.record->stores.mutable_store;
  // Without a mutable store there is nothing to load, and the creation goes on without the head
  // start.
  if (!store) co_return;
  state::TaskGroup<bool> tasks(co_await asio::this_coro::executor);
  const RepositoryId partition = repository.ids.repository;
  // Eight reads in all: these three records are keyed by the repository instance, one by the
  // branch name, and the last four by the new branch's id.
  for (const char* record : {repository::kCurrentAnchorRecord, "anchor-current-branch", state::kStagedAnchorRecord}) {
    const auto key = repository::derive_mutable_store_key(record, repository.ids.instance);
    tasks.spawn(touch_record(store, partition, key.key, static_cast<std::uint32_t>(key.key_class)));
  }
  const MutableKey name_key = derive_branch_name_key(name);
  tasks.spawn(touch_record(store, partition, name_key.hash, static_cast<std::uint32_t>(name_key.kind)));
  // The new id normally has none of these records yet. Reading them still pays off, because
  // looking up an absent key loads the bucket that the later swap needs.
  for (std::string_view record : {kBranchMetadataRecord, kBranchHeadRecord, std::string_view("branch-head-status"),
                                  std::string_view("branch-head-history")}) {
    const MutableKey key = derive_branch_record_key(record, partition, id);
    tasks.spawn(touch_record(store, partition, key.hash, static_cast<std::uint32_t>(key.kind)));
  }
  // Waits for all the reads, so the steps after this call find the buckets loaded. Misses and
  // failed tasks are ignored alike.
  while (co_await tasks.next()) {
  }
}

// Drains the group until it has no task left, dropping results and failures. create_branch calls
// it on each return path up to the end of its first creation attempt, so no claim is still running
// when the group is destroyed.
asio::awaitable<void> take_all(state::TaskGroup<bool>& tasks) {
  for (;;) {
    auto next = co_await tasks.next();
    if (!next) break;
  }
  co_return;
}

// The answer goes into the caller's slot and the bool just marks the end. An empty slot afterwards
// means the task itself died, while a failed load fills the slot with its error. `out` and
// `handle` are references and must outlive the task.
asio::awaitable<bool> load_parent_into(const RepositoryHandle& handle, BranchId parent,
                                       std::optional<BranchResult<MetadataBlock>>& out) {
  out = co_await load_branch_metadata(handle, parent);
  co_return true;
}

// Same slot scheme as load_parent_into, but an empty slot is harmless here: anchor_link_states
// then loads the states when they are asked for.
asio::awaitable<bool> load_link_states_into(const repository::Repository& repository,
                                            std::optional<BranchResult<LinkStates>>& out) {
  out = co_await load_anchor_link_states(repository);
  co_return true;
}

// Force-recreate: the branch holding `name` archived, its name given up and
// its server copy deleted; then the creation again.
asio::awaitable<std::expected<BranchCreateOutcome, BranchCreateError>> recreate_branch(
    const repository::Repository& repository, const BranchCreateRequest& request) {
  // The order matters: find the holder, compare names, release the name, archive the holder,
  // delete the server copy, create again. The name has to be free before the last step, or its
  // check would refuse the creation once more.
  const RepositoryHandle& handle = request.repository;
  const std::string& name = request.name;
  auto holder = co_await load_branch_head_and_metadata(handle, name);
  if (!holder) {
    // Access failures are passed on so the caller can act on them. Any other lookup failure falls
    // back to BranchAlreadyExists, the conflict that led here.
    if (is_access_failure(branch_error_kind_code(holder.error())))
      co_return std::unexpected(with_create_context(std::move(holder).error(), "resolving branch for force-recreate"));
    co_return std::unexpected(BranchCreateError::make(error_set::BranchAlreadyExists{name})
                                  .context("failed to resolve branch for force-recreate"));
  }
  const BranchId old = holder->id;

  // True when the name maps to a branch whose own metadata carries another name. Case is ignored,
  // so a claim on \"Dev\" held by a branch stored as \"dev\" still counts as its own. It stays
  // false when the metadata or its name can't be read.
  bool named_otherwise = false;
  if (auto metadata = co_await load_branch_metadata(handle, old)) {
    auto stored_name = read_branch_name(*metadata);
    named_otherwise = stored_name && !names_equal_ignoring_case(*stored_name, name);
  }
  auto released = co_await release_name_claim_if_unchanged(handle, old, name,
                                                           [](MetadataView, std::string_view) { return false; });
  // BranchNotFound means no claim was left to release, which is the state wanted here, so it does
  // not stop the recreation.
  if (!released && !released.error().is<error_set::BranchNotFound>())
    co_return std::unexpected(with_create_context(std::move(released).error(), "releasing the name for force-recreate"));

  // Such a branch is in use under its other name, so it loses just this claim and is neither
  // archived nor deleted on the server.
  if (named_otherwise) {
    VOSSEL_LOG(base::kLogWarn, kBranchCreateLogTarget,
               "Released the name " + name + ", which mapped to branch " + branch_hex(old) + " named otherwise");
  } else {
    ArchiveServices archive;
    // Reads the anchor record when asked, not the one create_branch loaded earlier. Capturing the
    // repository by reference works because the lifecycle update is awaited within this function.
    archive.current_branch = [&repository]() -> asio::awaitable<BranchResult<BranchId>> {
      auto anchor = co_await repository::load_current_anchor_record(repository);
      if (!anchor) co_return std::unexpected(BranchError(std::move(anchor).error()));
      co_return anchor->branch;
    };
    archive.default_branch = request.default_branch;
    auto archived = co_await update_branch_lifecycle(handle, archive, old);
    // A failed archive is logged and passed over, since the name was already released above and
    // the creation can still succeed.
    if (!archived)
      VOSSEL_LOG(base::kLogInfo, kBranchCreateLogTarget,
                 "Failed to delete existing local branch: " + archived.error().display());

    // The server's copy goes too; without a remote, or when the server
    // refuses, the local creation still goes on.
    if (handle.connect) {
      auto service = co_await connect_revision_service(handle);
      if (service) {
        // Asking first avoids a delete for a branch the server does not have. Failing to connect
        // or to find it is passed over silently; a refused delete is logged.
        auto found = co_await (*service)->branch_get(service_client::BranchGetRequest::for_branch(old));
        if (found) {
          auto deleted = co_await (*service)->branch_delete(old);
          if (!deleted)
            VOSSEL_LOG(base::kLogInfo, kBranchCreateLogTarget,
                       "Failed to delete branch on remote: " + deleted.error().display());
        }
      }
    }
  }

  // The request is unchanged: same id, stack and creation time. If the first attempt stopped at
  // its checks, it never asked for link states and the preloaded ones are used now; if it got
  // further, the slot is empty and they are loaded afresh.
  auto again = co_await create_branch_state(request);
  if (!again)
    co_return std::unexpected(with_create_context(std::move(again).error(), "retrying branch creation after delete"));
  co_return *again;
}

}  // namespace

// An absent id prints as None and an empty one as Some around an empty text, so the two can be
// told apart in the output, although create_branch treats both as no id given.
std::string debug_form(const VosselBranchCreateArgs& args) {
  const auto quoted = [](std::string_view text) {
    return error_set::quote_debug_bytes(text);
  };
  return "VosselBranchCreateArgs { branch: " + quoted(args.branch) + ", category: " + quoted(args.category) +
         ", id: " + (args.id ? "Some(" + quoted(*args.id) + ")" : std::string("None")) + " }";
}

RepositoryHandle branch_create_handle(const repository::Repository& repository,
                                      RepositoryHandle::RemoteConnector connect) {
  return repository::branch_handle_of(repository, std::move(connect));
}

// Nothing is read until the loader is called, so a creation that never needs the default branch
// doesn't pay for the two metadata reads. The repository is held by reference and must outlive the
// loader.
DefaultBranchLoader repository_default_branch_loader(const repository::Repository& repository) {
  return [&repository]() -> asio::awaitable<BranchResult<BranchId>> {
    auto address = co_await repository::load_repository_metadata(repository);
    if (!address) co_return std::unexpected(BranchError(std::move(address).error()));
    auto record = co_await repository::read_repository_metadata(repository, *address);
    if (!record) co_return std::unexpected(BranchError(std::move(record).error()));
    co_return record->default_branch;
  };
}

// Gives the layers a branch with the same name and id, each stacked on the branch its own current
// revision belongs to. The first failure ends the loop; layers handled before it keep their new
// branch, as nothing here undoes them.
asio::awaitable<CreateResult> create_branch_in_layers(const repository::Repository& repository,
                                                      const BranchCreateServices& services, std::string_view name,
                                                      std::string_view category, const BranchId& id) {
  auto config = co_await config::load_engine_layer_config(repository.engine_folder);
  if (!config) co_return std::unexpected(with_create_context(std::move(config).error(), "listing layers"));
  std::string listed;
  for (const config::Layer& layer : config->layers)
    listed += (listed.empty() ? "" : ", ") + layer.target_path + " (" + branch_hex(layer.repository) + ")";
  VOSSEL_LOG(base::kLogInfo, kBranchCreateLogTarget, "Creating branch " + std::string(name) + " for layers [" + listed + "]");

  const RepositoryHandle main = branch_create_handle(repository, services.connect);
  const CallSwitches switches = create_call_switches();
  for (const config::Layer& layer : config->layers) {
    // A layer without a revision offers no branch point to stack on, so it is passed over rather
    // than treated as a failure.
    if (layer.current == Hash32{}) {
      VOSSEL_LOG(base::kLogInfo, kBranchCreateLogTarget,
                 "Layer for repository " + branch_hex(layer.repository) + " has no revision, not creating");
      continue;
    }
    const RepositoryHandle handle = linked_repository_handle(main, layer.repository);
    auto on = co_await revision_branch_of(*handle.access, layer.current);
    if (!on) co_return std::unexpected(keep_sign_in_or_wrap(std::move(on).error(), "creating branch in layer"));
    // The layer's revision already belongs to this id, so going on would stack the branch on
    // itself.
    if (*on == id) {
      VOSSEL_LOG(base::kLogInfo, kBranchCreateLogTarget,
                 "Layer for repository " + branch_hex(layer.repository) + " already on branch, not creating");
      continue;
    }
    auto parent = co_await load_branch_metadata(handle, *on);
    if (!parent)
      co_return std::unexpected(keep_sign_in_or_wrap(
          std::move(parent).error().context("loading layer parent branch metadata"), "creating branch in layer"));

    BranchCreateRequest request;
    request.repository = handle;
    request.name = std::string(name);
    request.category = std::string(category);
    request.creator = repository.identity.value_or("");
    request.id = id;
    request.created = current_time_unix_millis();
    // The point just left goes first, followed by the parent's own stack. A layer at revision R3
    // on branch B, where B has the stack [(R1, A)], gives [(R3, B), (R1, A)]. The front entry is
    // read as the direct parent.
    request.stack.push_back(BranchPoint{layer.current, *on});
    for (const BranchPoint& point : read_branch_parent_metadata(*parent)) request.stack.push_back(point);
    request.dry_run = switches.dry_run;
    request.link_branches = true;
    request.link_states = layer_link_states(handle.access, layer);
    auto created = co_await create_branch_state(request);
    if (!created) {
      // Force is not consulted for layers, so an existing branch fails here even under force. It
      // is turned into an internal error so that the caller doesn't mistake it for a conflict in
      // the repository itself.
      if (created.error().is<error_set::BranchAlreadyExists>())
        co_return std::unexpected(BranchCreateError::internal("Failed to create branch in layer, branch already exist"));
      co_return std::unexpected(keep_sign_in_or_wrap(std::move(created).error(), "creating branch in layer"));
    }
  }
  co_return CreateResult{};
}

// Runs in phases: claims and cache warming, reading the anchor and parent, one creation attempt
// with its conflict handling, the layers, and last the working copy's anchors.
asio::awaitable<CreateResult> create_branch(const repository::Repository& repository,
                                            const BranchCreateServices& services,
                                            const VosselBranchCreateArgs& args) {
  const std::string name = error_set::decode_utf8_lossy(args.branch);
  const std::string category = error_set::decode_utf8_lossy(args.category);
  std::optional<BranchId> given;
  // An absent or empty id gets a new UUIDv7. An explicit zero id gets past this point and is
  // refused in create_branch_state.
  if (args.id && !args.id->empty()) given = parse_branch_id_text(*args.id);
  const BranchId id = given.value_or(scan::new_uuid_v7());
  const CallSwitches switches = create_call_switches();
  // Taken once the creation's own steps are done: the epoch writes of the
  // claims then run beside the reads and checks before the first write, which
  // waits for its store's claim by itself. Each task holds what it uses.
  state::TaskGroup<bool> claims(co_await asio::this_coro::executor);
  // A dry run or a repository that may not be written takes no claims, and the group then stays
  // empty, which take_all handles at once.
  if (!switches.dry_run && repository.may_write()) {
    if (const auto& store = repository.record->stores.mutable_store) claims.spawn(prepare_changes(store));
    if (const auto& store = repository.record->stores.immutable) claims.spawn(prepare_immutable_changes(store));
  }
  co_await warm_creation_records(repository, name, id);

  auto anchor = co_await repository::poll_load_current_anchor(repository);
  if (!anchor) {
    co_await take_all(claims);
    co_return std::unexpected(with_create_context(std::move(anchor).error(), "loading current anchor"));
  }
  // A zero anchor means the working copy has no revision yet, so there is no point to branch from.
  if (anchor->anchor == Hash32{}) {
    co_await take_all(claims);
    co_return std::unexpected(
        BranchCreateError::internal("Unable to create a branch without a previous revision, commit something first"));
  }
  const Hash32 current = anchor->anchor;

  // The parent's metadata and the states the linked-repository step reads
  // come side by side.
  const RepositoryHandle handle = branch_create_handle(repository, services.connect);
  // Both slots are declared outside the block below because the tasks write into them by reference
  // and the values are used after the group is gone.
  std::optional<BranchResult<MetadataBlock>> parent_read;
  auto link_states = std::make_shared<std::optional<BranchResult<LinkStates>>>();
  {
    state::TaskGroup<bool> reads(co_await asio::this_coro::executor);
    reads.spawn(load_parent_into(handle, anchor->branch, parent_read));
    // Skipped in a dry run because create_branch_state does not reach the linked-repository step
    // then.
    if (!switches.dry_run) reads.spawn(load_link_states_into(repository, *link_states));
    // A lost states task leaves its slot empty, and the step loads them itself.
    while (co_await reads.next()) {
    }
    // Unlike the link states, the parent's metadata has no later fallback, so a task that died
    // without filling the slot ends the call.
    if (!parent_read) {
      co_await take_all(claims);
      co_return std::unexpected(BranchCreateError::internal("Task failed").context("loading parent branch metadata"));
    }
  }
  auto& parent = *parent_read;
  if (!parent) {
    co_await take_all(claims);
    co_return std::unexpected(with_create_context(std::move(parent).error(), "loading parent branch metadata"));
  }

  BranchCreateRequest request;
  request.repository = handle;
  request.name = name;
  request.category = category;
  request.creator = repository.identity.value_or("");
  request.id = id;
  // Built like a layer's stack: the current revision on its branch first, then the points the
  // parent was stacked on.
  request.stack.push_back(BranchPoint{current, anchor->branch});
  for (const BranchPoint& point : read_branch_parent_metadata(*parent)) request.stack.push_back(point);
  request.created = current_time_unix_millis();
  request.dry_run = switches.dry_run;
  request.link_branches = true;
  request.default_branch = repository_default_branch_loader(repository);
  // Moves the preloaded slot into the loader. `link_states` is not to be used below this line.
  request.link_states = anchor_link_states(repository, std::move(link_states));

  // Stays empty when a forced dry run meets a taken name, since nothing is created then. The steps
  // below therefore test it before reading it.
  std::optional<BranchCreateOutcome> outcome;
  auto created = co_await create_branch_state(request);
  // Placed before the result is examined, so that none of the branches below has to drain the
  // claims itself.
  co_await take_all(claims);
  if (created) {
    outcome = *created;
  } else if (!created.error().is<error_set::BranchAlreadyExists>()) {
    co_return std::unexpected(keep_or_wrap(std::move(created).error(), "creating branch"));
  } else if (!switches.force) {
    // The layers are still tried, so they can receive the branch even though the repository
    // already has it. Their result is dropped because the caller is told of the name conflict
    // either way.
    auto layers = co_await create_branch_in_layers(repository, services, name, category, id);
    (void)layers;
    co_return std::unexpected(BranchCreateError::make(error_set::BranchAlreadyExists{name}));
  } else if (switches.dry_run) {
    // Stands in for the recreation: the event reports the current revision, and false because no
    // links were moved.
    emit_branch_created(name, current, false);
  } else {
    auto recreated = co_await recreate_branch(repository, request);
    if (!recreated) co_return std::unexpected(std::move(recreated).error());
    outcome = *recreated;
  }

  auto layers = co_await create_branch_in_layers(repository, services, name, category, id);
  if (!layers) co_return std::unexpected(std::move(layers).error());

  // Written when the linked-repository step changed the staged state; otherwise the stored staged
  // anchor stays as it is.
  if (outcome && outcome->staged_changed) {
    auto staged = co_await repository::store_staged_anchor(repository, outcome->staged);
    if (!staged) co_return std::unexpected(with_create_context(std::move(staged).error(), "storing staged anchor"));
  }
  // Staged anchor, branch, then revision: a failure at one of them returns at once and leaves the
  // ones after it unwritten.
  auto branch_stored = co_await repository::store_current_anchor_branch(repository, id);
  if (!branch_stored)
    co_return std::unexpected(with_create_context(std::move(branch_stored).error(), "storing current anchor branch"));
  // The outcome's latest is zero when an archived branch was restored, and there is no outcome
  // after a forced dry run on a taken name; both fall back to the anchor read at the start. If
  // linked branches moved the head from R3 to R4, R4 is stored.
  const Hash32 latest = outcome && outcome->latest != Hash32{} ? outcome->latest : current;
  auto current_stored = co_await repository::store_current_anchor(repository, latest);
  if (!current_stored)
    co_return std::unexpected(with_create_context(std::move(current_stored).error(), "storing current anchor"));
  VOSSEL_LOG(base::kLogInfo, kBranchCreateLogTarget,
             "Working copy now on branch " + name + " " + branch_hex(id) + " at " + create_call_hex(latest));
  co_return CreateResult{};
}

repository::CallOutcome make_call_result_record(const CreateResult& outcome) { return repository::outcome_of(outcome); }

asio::awaitable<repository::CallOutcome> create(VosselBranchCreateArgs args, std::filesystem::path repository_path,
                                                BranchCreateServices services) {
  // Has to come before the closure below, which moves `args` away.
  std::string args_debug = debug_form(args);
  // The closure owns the arguments and services, and the shared repository parameter lives in the
  // coroutine's frame, which keeps the repository alive for the references that create_branch's
  // loaders hold.
  repository::CallBody body = [args = std::move(args), services = std::move(services)](
                                  repository::SharedRepository repository) -> asio::awaitable<repository::CallOutcome> {
    auto result = co_await create_branch(*repository, services, args);
    co_return make_call_result_record(result);
  };
  // Uses the writing form of the call because the body stores branch records and anchors.
  auto outcome = co_await repository::run_repository_call("vossel::branch::create", std::move(repository_path),
                                                          repository::CallForm::Writing, std::move(args_debug),
                                                          std::move(body));
  co_return outcome;
}

}  // namespace vossel::branch
