/*
 * Reports the state of one repository revision as a sequence of engine events. dump turns the
 * caller's textual revision and path into a hash and a tree-relative path inside a repository
 * call, then hands them to dump_repository_state. That coroutine picks an anchor when no hash came
 * in, opens the state header and walks the tree, bracketing the walk with a started and a finished
 * event. Failures come back as a RepositoryError with context, not as events.
 */
#include "vossel/repository/dump.hpp"

#include "vossel/error_set/debug_form.hpp"
#include "vossel/path/relativize.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/state_dump.hpp"
#include "vossel/storage/engine_events.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::repository {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDumpContext = "Failed to dump repository revision state";

void emit(std::uint32_t kind, std::any payload) { storage::emit_engine_event(storage::EngineEvent{kind, std::move(payload)}); }

// An empty string still prints as Some(...) and only an absent one as None, so the debug text
// keeps apart two inputs that dump itself treats alike.
std::string optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + error_set::quote_debug_bytes(*text) + ")";
}

}  // namespace

std::string VosselRepositoryDumpArgs::debug() const {
  return "VosselRepositoryDumpArgs { revision: " + optional_text(revision) + ", path: " + optional_text(path) +
         ", max_depth: " + std::to_string(max_depth) + " }";
}

// The repository is held by reference across every suspension, so the caller must keep it alive
// until the awaitable completes; dump does so through the SharedRepository in its own coroutine.
// repository.access must be set, since it is dereferenced without a check.
asio::awaitable<RepositoryResult<void>> dump_repository_state(const Repository& repository,
                                                              std::optional<state::Hash32> address,
                                                              std::string relative_path, std::uint64_t max_depth) {
  if (!address) {
    // A staged anchor wins over the current one. A failed load counts the same as nothing staged
    // and falls through to the next step.
    if (auto staged = co_await poll_load_staged_anchor(repository); staged && *staged) address = **staged;
  }
  if (!address) {
    auto current = co_await poll_load_current_anchor(repository);
    // After this the address is always engaged, if need be with a default-constructed hash, which
    // is what makes the later *address valid.
    address = current ? current->anchor : state::Hash32{};
  }
  auto opened = co_await state::open_state_header(*repository.access, *address);
  if (!opened)
    co_return std::unexpected(RepositoryError(std::move(opened).error()).context("Failed to deserialize repository state"));
  // Emitted only once the header has opened, so an error before this point leaves no started event
  // without its finished one.
  emit(kDumpStartedEvent, std::any(DumpStartedEvent{repository.id(), *address}));

  // Holds the outcome instead of returning at once: a tree header that fails to load must still
  // reach the finished event below.
  state::StateResult<void> walked;
  auto tree = co_await state::load_state_tree_header(**opened, *repository.access);
  if (!tree) {
    walked = std::unexpected(std::move(tree).error());
  } else {
    const state::StateHeader header = (*opened)->header();
    emit(kDumpHeaderEvent, std::any(DumpHeaderEvent{*address, header.revision_number, header.base_state,
                                                    header.second_state, header.revision_metadata, tree->block_count}));
    walked = co_await state::dump_state_from_path(**opened, *repository.access,
                                                  state::local_store_link_opener(repository.record->stores.immutable),
                                                  relative_path, max_depth);
  }
  emit(kDumpFinishedEvent, std::any(DumpFinishedEvent{}));
  if (!walked) co_return std::unexpected(RepositoryError(std::move(walked).error()).context(kDumpContext));
  co_return RepositoryResult<void>{};
}

asio::awaitable<CallOutcome> dump(VosselRepositoryDumpArgs args, fs::path repository_path,
                                  DumpRevisionResolver resolve_revision, RemoteStorageConnector connect_storage) {
  // Taken before args is moved into the closure; afterwards its strings could no longer be relied
  // on.
  const std::string args_debug = args.debug();
  // The lambda is a coroutine whose captures live in the closure, not in the coroutine frame, so
  // the CallBody has to outlive the awaitable it returns.
  CallBody body = [args = std::move(args), resolve_revision = std::move(resolve_revision),
                   connect_storage = std::move(connect_storage)](SharedRepository repository) -> asio::awaitable<CallOutcome> {
    std::optional<state::Hash32> address;
    if (args.revision && !args.revision->empty()) {
      if (!resolve_revision)
        co_return outcome_of_error(RepositoryError::make(error_set::RevisionNotFound{*args.revision}).context("Invalid revision"));
      auto resolving = resolve_revision(repository, *args.revision);
      auto resolved = co_await std::move(resolving);
      if (!resolved) co_return outcome_of_error(std::move(resolved).error().context("Invalid revision"));
      address = *resolved;
    }
    std::string relative;
    // The working tree is required only when a path is given; without one, relative stays empty
    // and the dump needs no working tree.
    if (args.path && !args.path->empty()) {
      if (repository->working_tree.empty())
        co_return outcome_of_error(
            RepositoryError::make(error_set::InvalidArguments{"repository context has no working-tree path"}));
      // A relative path names a place in the working tree, not below the
      // process's working directory.
      const std::string root = repository->working_tree.string();
      auto inside = path::relativize_path_under_root(root, *args.path, path::RootCaseRule::Exact, root);
      if (!inside) co_return outcome_of_error(RepositoryError(std::move(inside).error()).context("Invalid repository path"));
      relative = std::string(path::path_ref_as_str(*inside));
    }
    // A header held locally says nothing of the blocks below it (a history
    // walk caches headers alone): a revision's dump may always read through
    // the remote, which the connector opens only when a read needs it.
    if (address && connect_storage) {
      // Not reached without an explicit revision: the anchor fallback then reads through the
      // repository as the call received it.
      auto connecting = connect_storage(repository);
      SharedRepository connected = co_await std::move(connecting);
      repository = std::move(connected);
    }
    co_return outcome_of(co_await dump_repository_state(*repository, address, relative, args.max_depth));
  };
  co_return co_await run_repository_call("vossel::repository::dump", std::move(repository_path), CallForm::Reading,
                                         args_debug, std::move(body));
}

}  // namespace vossel::repository
