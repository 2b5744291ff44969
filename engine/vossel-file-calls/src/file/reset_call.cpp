/*
 * Resets paths to a revision inside a writing repository call. reset supplies a progress period of
 * one second and leaves the rest to reset_with_period, which renders the arguments and builds the
 * body. The body connects storage if a connector was given, fills the run options from the
 * resulting repository, and then hands that repository to the reset. That order matters, because
 * the probe, the revision resolver and the default link folders are all taken from the repository
 * they find at that moment.
 */
#include "vossel/repository/branch_handle.hpp"
#include "vossel/file_calls/reset_call.hpp"

#include <chrono>

#include "call_sequence.hpp"
#include "link_folders.hpp"
#include "path_staging.hpp"
#include "vossel/history/revision_spec.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file {

namespace {

constexpr const char* kResetCallSpan = "vossel::file::reset";

// Local wins when several flags are set: local_only together with remote_only gives LocalOnly.
// Without an execution context both sides are searched.
history::RevisionLookupSource reset_lookup_source() {
  auto context = storage::try_current_execution_context();
  if (context && (context->local_only || context->stay_local)) return history::RevisionLookupSource::LocalOnly;
  if (context && context->remote_only) return history::RevisionLookupSource::RemoteOnly;
  return history::RevisionLookupSource::LocalAndRemote;
}

// Revision specifiers resolved against the repository's own stores.
reset::RevisionResolver revision_resolver(const repository::SharedRepository& repository) {
  // Holds its own share of the repository, because the body moves its pointer into the reset while
  // this resolver is still needed.
  return [repository](std::string specifier) -> asio::awaitable<state::StateResult<state::Hash32>> {
    branch::RepositoryHandle handle = repository::branch_handle_of(*repository);
    // The anchor is read when the loader is called, not here, and a failure to read it reaches the
    // specifier lookup as an error.
    history::CurrentAnchorLoader current = [repository]() -> asio::awaitable<state::StateResult<history::CurrentAnchor>> {
      auto anchor = co_await repository::load_current_anchor_state(*repository);
      if (!anchor) co_return std::unexpected(std::move(anchor).error());
      co_return history::CurrentAnchor{anchor->current_id, anchor->branch};
    };
    auto resolved = co_await history::resolve_revision_specifier_call(std::move(specifier), handle, reset_lookup_source(),
                                                                      std::move(current));
    if (!resolved) co_return std::unexpected(std::move(resolved).error());
    co_return resolved->revision;
  };
}

}  // namespace

std::string reset_args_text(const VosselFileResetArgs& args) {
  // A missing revision reads as None, while an empty one still appears inside Some(...), so the
  // text tells the two apart.
  const std::string revision = args.revision ? "Some(" + quote_call_text(*args.revision) + ")" : "None";
  return "VosselFileResetArgs { paths: " + listed_call_paths(args.paths) + ", revision: " + revision +
         ", purge: " + (args.purge ? "true" : "false") + " }";
}

asio::awaitable<error_set::VosselCallError> reset_with_period(std::filesystem::path repository_path,
                                                              VosselFileResetArgs args,
                                                              std::chrono::steady_clock::duration progress_period,
                                                              realize::LinkServices* link_services,
                                                              repository::RemoteStorageConnector storage) {
  std::string text = reset_args_text(args);
  repository::CallBody body = [args = std::move(args), progress_period, link_services, storage = std::move(storage)](
                                  repository::SharedRepository repository) -> asio::awaitable<repository::CallOutcome> {
    if (storage) {
      // The pointer is given away here and is valid again only after the assignment below.
      auto connecting = storage(std::move(repository));
      repository::SharedRepository connected = co_await std::move(connecting);
      repository = std::move(connected);
    }
    reset::ResetRunOptions options;
    // Only the probe is kept; the rest of the staging record is dropped.
    options.probe = make_staging_repository(*repository)->probe;
    options.resolve_revision = revision_resolver(repository);
    options.progress_period = progress_period;
    options.link_services = link_services;
    // Owns the default folders until the reset has finished; options holds just a raw pointer. A
    // link_services passed in stays the caller's and must live through the whole call.
    std::unique_ptr<link::LinkFolderSync> own_folders;
    if (options.link_services == nullptr) {
      own_folders = repository_link_folders(*repository);
      options.link_services = own_folders.get();
    }
    auto result = co_await reset::reset_paths_to_revision(std::move(repository), args, std::move(options));
    co_return repository::outcome_of(result);
  };
  auto running = repository::run_repository_call(kResetCallSpan, std::move(repository_path),
                                                 repository::CallForm::Writing, std::move(text), std::move(body));
  const repository::CallOutcome outcome = co_await std::move(running);
  co_return repository::to_error_record(outcome);
}

asio::awaitable<error_set::VosselCallError> reset(std::filesystem::path repository_path, VosselFileResetArgs args,
                                                  realize::LinkServices* link_services,
                                                  repository::RemoteStorageConnector storage) {
  auto running = reset_with_period(std::move(repository_path), std::move(args), std::chrono::seconds(1), link_services,
                                  std::move(storage));
  error_set::VosselCallError record = co_await std::move(running);
  co_return record;
}

}  // namespace vossel::file
