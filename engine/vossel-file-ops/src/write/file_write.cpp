/*
 * Writes the content of one stored file to an output path, inside the working tree through the
 * filesystem provider or outside it by direct I/O. The content address is either parsed from the
 * arguments or found by looking a path up in a chosen state. Both routes then check what already
 * stands at the destination, write the content, and set the execute bit if the node supplied one.
 * Login failures during the lookups keep their own error, while other lookup failures are mostly
 * reduced to a plain not-found. The file-written event follows only when the chosen route returns
 * success.
 */
#include "vossel/file_ops/file_write.hpp"

#include <cstring>
#include <utility>

#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/repository_handle.hpp"
#include "vossel/file_ops/destination.hpp"
#include "vossel/file_ops/revision_lookup.hpp"
#include "vossel/history/revision_spec.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/io/io_file.hpp"
#include "vossel/path/relativize.hpp"
#include "vossel/path/working_copy_fs.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/working_copy/fs/stored_content.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/state.hpp"
#include "vossel/storage/address_text.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file_ops {

namespace {

using Result = std::expected<void, FileWriteError>;

// What the lookup half hands to the writing half. It is passed by value, so each coroutine has its
// own copy for as long as it runs.
struct StoredFile {
  storage::Address address;
  std::optional<bool> executable;  // none: the address mode sets no mode
};

// Reads one flag of the current execution context through a member pointer. Without a context the
// answer is false, so neither force nor dry run applies.
bool context_flag(bool storage::ExecutionContext::*flag) {
  auto context = storage::try_current_execution_context();
  return context && (*context).*flag;
}

// The id of the state a revision mode call reads: the given revision, else
// the staged state when there is one, else the current revision.
asio::awaitable<std::expected<state::Hash32, FileWriteError>> choose_state(const repository::Repository& repository,
                                                                        const std::optional<std::string>& revision) {
  using Chosen = std::expected<state::Hash32, FileWriteError>;
  // No revision given: start from the current anchor, which must load, and let a staged one
  // replace it.
  if (!revision) {
    auto loading = repository::load_current_anchor_id(repository);
    auto anchor = co_await std::move(loading);
    if (!anchor) co_return std::unexpected(FileWriteError(std::move(anchor).error()).context(kDeserializeCurrentAnchor));
    // An unreadable staged anchor falls back to the current revision; a
    // staged state that is named but cannot be opened is a failure.
    state::Hash32 chosen = anchor->anchor;
    auto staging = repository.staged_anchor->load();
    if (auto staged = co_await std::move(staging); staged && *staged) {
      // If no id can be made from the staged pair, the current anchor stays chosen.
      if (auto address = repository::copy_optional_hash_pair(anchor->anchor, **staged)) chosen = *address;
    }
    co_return Chosen(chosen);
  }
  const branch::RepositoryHandle handle = branch_handle_of(repository);
  // The loader below keeps this pointer, not a copy, so the repository must outlive every call of
  // the loader. It does, because the resolver is awaited in this coroutine.
  const repository::Repository* source = &repository;
  history::CurrentAnchorLoader current = [source]() -> asio::awaitable<state::StateResult<history::CurrentAnchor>> {
    auto loading = repository::load_current_anchor_state(*source);
    auto anchor = co_await std::move(loading);
    if (!anchor) co_return std::unexpected(std::move(anchor).error());
    co_return history::CurrentAnchor{anchor->current_id, anchor->branch};
  };
  // The loader goes in as a callback: the current anchor is read only if the resolver calls it.
  auto resolving = history::resolve_revision_specifier_call(*revision, handle, call_lookup_source(), current);
  auto resolved = co_await std::move(resolving);
  if (!resolved) {
    // A login failure keeps its cause so the caller can tell it from a bad revision. Anything else
    // becomes RevisionNotFound with the text as given, and the detail is dropped.
    if (is_login_failure_kind(resolved.error().kind()))
      co_return std::unexpected(FileWriteError(std::move(resolved).error()).context(kResolvingTheRevision));
    co_return std::unexpected(FileWriteError::make(error_set::RevisionNotFound{*revision}));
  }
  co_return Chosen(resolved->revision);
}

// Goes from path to node to content address. Except for login failures, whatever goes wrong on the
// way is reported as FileNotFound with the path as the caller typed it, including a path that
// names a folder.
asio::awaitable<std::expected<StoredFile, FileWriteError>> stored_file_at(const repository::Repository& repository,
                                                                        state::State& chosen,
                                                                        const path::VosselPath& relative,
                                                                        const std::string& path_text) {
  auto not_found = [&] { return std::unexpected(FileWriteError::make(error_set::FileNotFound{path_text})); };
  // Named: the lookup keeps a reference to it until it is awaited.
  const state::LinkOpener no_links;
  auto finding = state::find_node_by_path(chosen, *repository.access, path::path_ref_as_str(relative), no_links);
  auto found = co_await std::move(finding);
  if (!found) {
    if (is_login_failure_kind(found.error().kind()))
      co_return std::unexpected(FileWriteError(std::move(found).error()).context(kFindingTheNode));
    co_return not_found();
  }
  // The lookup can succeed without naming a file, so these two ids are turned away before a node
  // is read.
  if (found->node == state::ROOT_NODE || found->node == state::INVALID_NODE) co_return not_found();
  auto reading = state::read_state_node(chosen, *repository.access, found->node);
  auto node = co_await std::move(reading);
  if (!node) {
    if (is_login_failure_kind(node.error().kind()))
      co_return std::unexpected(FileWriteError(std::move(node).error()).context(kReadingTheNode));
    co_return not_found();
  }
  if (!node->is_file()) co_return not_found();
  StoredFile file;
  // The node keeps its address as 48 bytes in a row: 32 of hash, then 16 of tail.
  std::memcpy(file.address.hash.data(), node->address.data(), 32);
  std::memcpy(file.address.tail.data(), node->address.data() + 32, 16);
  // Only the lowest mode bit counts: octal 0755 gives true, 0644 gives false. False is still a
  // value, so the write routes go on to clear the bit where it differs; only none skips that step.
  file.executable = (node->mode & 1) != 0;
  co_return file;
}

// The provider reads a link (or any entry neither file nor folder) as
// absent; the write would rename over it, so it counts as an existing
// entry that only the force switch replaces. 0 when nothing is there.
asio::awaitable<std::uint8_t> other_entry_kind(const working_copy::FilesystemOperation& operation,
                                               const path::VosselPath& relative) {
  auto placed = working_copy::provider_place_path(operation, relative);
  // A path the provider cannot place is taken as having nothing there.
  if (!placed) co_return 0;
  // The stat looks at the entry itself, not at a link's target, so a dangling link is found too. A
  // failed stat of any sort gives 0.
  auto status = co_await io::io_driver_symlink_stat(io::default_io_driver(), *placed);
  co_return status ? 3 : 0;
}

// Inside the working tree: one provider operation around the check of the
// destination and the write.
asio::awaitable<Result> write_inside(const repository::Repository& repository, const path::VosselPath& relative,
                                     const std::string& output, StoredFile file, bool revision_mode) {
  auto body = [&](std::shared_ptr<working_copy::FilesystemOperation> operation) -> asio::awaitable<Result> {
    auto describing = working_copy::provider_path_metadata(operation, relative);
    auto metadata = co_await std::move(describing);
    if (!metadata)
      co_return std::unexpected(
          FileWriteError(std::move(metadata).error()).context(kCheckingOutputDestination).context(kFailedToCheckOutput));
    // The cast relies on PathKind having the same numbers that check_destination_kind expects.
    std::uint8_t kind = static_cast<std::uint8_t>(metadata->kind);
    if (metadata->kind == working_copy::PathKind::Absent) kind = co_await other_entry_kind(*operation, relative);
    // The context's filter_bypass flag is the force switch here. Without it, an existing file is
    // refused.
    auto allowed = check_destination_kind(kind, output, context_flag(&storage::ExecutionContext::filter_bypass));
    if (!allowed) co_return std::unexpected(std::move(allowed).error());
    auto writing = working_copy::provider_write_stored_content(operation, relative, repository.access->read_context(),
                                                           file.address);
    auto written = co_await std::move(writing);
    const std::string shown(path::path_ref_as_str(relative));
    if (!written) {
      // Revision mode adds the tree path to the context, so for src/a.txt the text ends in "
      // src/a.txt"; address mode leaves the text bare.
      const std::string context = revision_mode ? std::string(kFailedToWriteFile) + " " + shown
                                                : std::string(kFailedToWriteFile);
      co_return std::unexpected(FileWriteError(std::move(written).error()).context(context));
    }
    // None in address mode: the file keeps whatever mode the write gave it.
    if (!file.executable) co_return Result{};
    std::optional<working_copy::PathMetadata> described = *written;
    // The write may succeed without returning metadata. The execute-bit step needs some to compare
    // with, so it is read now.
    if (!described) {
      auto reading = working_copy::provider_path_metadata(operation, relative);
      auto read = co_await std::move(reading);
      if (!read)
        co_return std::unexpected(
            FileWriteError(std::move(read).error()).context("Failed to read the file written at " + shown));
      described = *read;
    }
    // Changes nothing unless the file's execute bit differs from the node's.
    auto marking = working_copy::provider_set_executable(operation, relative, *file.executable, described);
    auto marked = co_await std::move(marking);
    if (!marked) co_return std::unexpected(FileWriteError(std::move(marked).error()));
    co_return Result{};
  };
  // The body refers to this coroutine's parameters and locals. Awaiting the task here keeps them
  // alive until the body has finished; handing the task back unawaited would leave the references
  // dangling.
  auto task = working_copy::run_filesystem_operation(repository.record->provider, body);
  co_return co_await std::move(task);
}

asio::awaitable<Result> write_outside(const repository::Repository& repository, const std::filesystem::path& absolute,
                                      const std::string& output, StoredFile file) {
  auto stat = io::io_driver_file_stat(io::default_io_driver(), absolute);
  auto status = co_await std::move(stat);
  std::uint8_t kind = 0;
  // The link check in the last branch runs only when this stat finds nothing, because something
  // found here already has a kind.
  if (status) {
    // The numbers are those of check_destination_kind: a folder is refused in any case, while a
    // file or another entry gives way to force.
    kind = status->kind == io::FileKind::File ? 2 : status->kind == io::FileKind::Directory ? 1 : 3;
  } else if (!status.error().is_not_found()) {
    // With any other stat failure it is unknown what stands there, so the overwrite check cannot
    // be made and the call ends before writing.
    co_return std::unexpected(
        FileWriteError(io::io_error_into_traced(status.error(), kCheckingOutputDestination)).context(kFailedToCheckOutput));
  } else if (auto link = co_await io::io_driver_symlink_stat(io::default_io_driver(), absolute); link) {
    // A dangling link: the write would rename over it.
    kind = 3;
  }
  auto allowed = check_destination_kind(kind, output, context_flag(&storage::ExecutionContext::filter_bypass));
  if (!allowed) co_return std::unexpected(std::move(allowed).error());
  // A dry run stops after the checks, so refusals are still reported but no content is written. It
  // counts as success, so the caller emits the file-written event for it as well.
  if (context_flag(&storage::ExecutionContext::dry_run)) co_return Result{};
  auto writing = working_copy::write_stored_content_to_path(repository.access->read_context(), file.address, absolute);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(FileWriteError(std::move(written).error()).context(kFailedToWriteFile));
  if (!file.executable) co_return Result{};
  std::optional<io::FileMetadata> described = *written;
  if (!described) {
    auto reading = io::io_driver_metadata(io::default_io_driver(), absolute);
    auto read = co_await std::move(reading);
    // This fails the call although the content has already been written; only a refused mode
    // change further down is let pass.
    if (!read) co_return std::unexpected(FileWriteError(io::io_error_into_traced(read.error(), kFailedToWriteFile)));
    described = *read;
  }
  // The content is out: a destination outside the tree that refuses the
  // mode (a foreign file system, say) still counts as written.
  co_await path::set_executable_bit_logged(io::default_io_driver(), absolute.string(), *file.executable, described);
  co_return Result{};
}

asio::awaitable<Result> write_to(const repository::Repository& repository, const Destination& destination,
                                 const std::string& output, StoredFile file, bool revision_mode) {
  // The relative path alone decides the route: present means through the provider, absent means
  // direct I/O.
  if (destination.relative) {
    auto task = write_inside(repository, *destination.relative, output, file, revision_mode);
    co_return co_await std::move(task);
  }
  auto task = write_outside(repository, destination.absolute, output, file);
  co_return co_await std::move(task);
}

}  // namespace

asio::awaitable<Result> write_file_to_destination(VosselFileWriteArgs args, bool write_access,
                                                  repository::SharedRepository repository) {
  // The references point into `args` and the shared repository, both held by value in the
  // coroutine frame, so they stay valid across each co_await.
  const std::string& output = args.output;
  const std::filesystem::path& root = repository->working_tree;
  if (root.empty()) co_return std::unexpected(FileWriteError::internal("repository context has no working-tree path"));
  // Comes before any parsing or loading, so a call without write access is refused whatever its
  // other arguments say.
  auto access = check_destination_write_access(root, output, write_access);
  if (!access) co_return std::unexpected(std::move(access).error());

  StoredFile file;
  bool revision_mode = false;
  std::optional<Destination> destination;
  // A non-empty address wins, and the path and revision arguments are then not looked at. An empty
  // address counts as none given.
  if (args.address && !args.address->empty()) {
    auto address = storage::parse_dash_separated_ids(*args.address);
    if (!address) co_return std::unexpected(FileWriteError::make(error_set::InvalidAddress{*args.address}));
    file.address = *address;
    auto resolved = resolve_output_destination(root, output);
    if (!resolved) co_return std::unexpected(std::move(resolved).error());
    destination = std::move(*resolved);
  } else {
    revision_mode = true;
    // Kept as typed for the FileNotFound message; the lookup itself uses the relative form.
    const std::string path_text = args.path.value_or("");
    auto relative = path::relativize_path_under_root(root.string(), path_text, path::RootCaseRule::Exact);
    if (!relative) co_return std::unexpected(FileWriteError(std::move(relative).error()));
    auto choosing = choose_state(*repository, args.revision);
    auto chosen = co_await std::move(choosing);
    if (!chosen) co_return std::unexpected(std::move(chosen).error());
    // The destination is settled before the state is opened and the file
    // looked for: one that can never be written is named even when the
    // state or the path is wrong as well.
    auto resolved = resolve_output_destination(root, output);
    if (!resolved) co_return std::unexpected(std::move(resolved).error());
    destination = std::move(*resolved);
    auto opening = state::open_state_header(*repository->access, *chosen);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(FileWriteError(std::move(opened).error()).context(kDeserializeState));
    auto locating = stored_file_at(*repository, **opened, *relative, path_text);
    auto located = co_await std::move(locating);
    if (!located) co_return std::unexpected(std::move(located).error());
    file = *located;
  }

  // Both branches above either set the destination or return, so it holds a value here.
  auto writing = write_to(*repository, *destination, output, file, revision_mode);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(std::move(written).error());
  // Carries the output text as the caller gave it, not the absolute path it was resolved to.
  storage::emit_engine_event(
      storage::EngineEvent{kFileWrittenEventKind, std::any(FileWrittenEvent{storage::EventText::copy(output)})});
  co_return Result{};
}

}  // namespace vossel::file_ops
