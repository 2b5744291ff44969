/*
 * Computes content addresses by running the store's own write routine in hash-only mode. For each
 * path the loop picks one of two routes, through the provider or straight from disk. Both check
 * the file's kind and size first, then share one naming step, and both return an event whose path
 * is still blank. The loop fills in that path and sends the event before it turns to the next
 * file.
 */
#include "vossel/file_ops/file_hash.hpp"

#include <optional>
#include <utility>

#include "vossel/file_ops/destination.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/io/io_file.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/write/write_content.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file_ops {

namespace {

using Hashed = std::expected<FileHashEvent, FileError>;

// The lambda captures both parameters by reference; that holds because this coroutine awaits the
// operation to its end, which keeps its frame alive.
asio::awaitable<Hashed> hash_inside(const repository::Repository& repository, working_copy::VosselPath relative) {
  auto body = [&](std::shared_ptr<working_copy::FilesystemOperation> operation) -> asio::awaitable<Hashed> {
        auto describe = working_copy::provider_path_metadata(operation, relative);
        auto metadata = co_await std::move(describe);
        if (!metadata) co_return std::unexpected(FileError(std::move(metadata).error()).context(kReadingFileInformation));
        // The kind is checked before the content is read, so a directory fails here and is never
        // passed to the hashing step.
        auto file_size = require_file_kind(static_cast<std::uint8_t>(metadata->kind), metadata->size);
        if (!file_size) co_return std::unexpected(std::move(file_size).error());
        auto file = working_copy::provider_place_path(*operation, relative);
        if (!file) co_return std::unexpected(FileError(std::move(file).error()).context(kNamingFileContent));
        auto naming = name_file_content(repository, std::move(*file));
        auto named = co_await std::move(naming);
        if (!named) co_return std::unexpected(std::move(named).error());
        co_return FileHashEvent{storage::EventText{}, *file_size, named->hash};
  };
  auto task = working_copy::run_filesystem_operation(repository.record->provider, body);
  co_return co_await std::move(task);
}

asio::awaitable<Hashed> hash_outside(const repository::Repository& repository, const std::string& text) {
  auto stat = io::io_driver_file_stat(io::default_io_driver(), std::filesystem::path(text));
  auto status = co_await std::move(stat);
  if (!status) {
    co_return std::unexpected(
        FileError::make(error_set::InvalidArguments{std::string(kPathNotAccessible) + status.error().display()}));
  }
  // Translates the driver's kind into the numbers the shared check takes: 2 for a file, 1 for a
  // directory, 0 for whatever else the driver reports.
  const std::uint8_t kind = status->kind == io::FileKind::File ? 2 : status->kind == io::FileKind::Directory ? 1 : 0;
  auto file_size = require_file_kind(kind, status->size);
  if (!file_size) co_return std::unexpected(std::move(file_size).error());
  auto naming = name_file_content(repository, std::filesystem::path(text));
  auto named = co_await std::move(naming);
  if (!named) co_return std::unexpected(std::move(named).error());
  co_return FileHashEvent{storage::EventText{}, *file_size, named->hash};
}

}  // namespace

asio::awaitable<std::expected<storage::Address, FileError>> name_file_content(const repository::Repository& repository,
                                                                              std::filesystem::path file) {
  write::StoreContext context;
  context.target.store = repository.record->stores.immutable;
  context.target.partition = repository.id();
  write::FragmentWriteOptions options;
  // With this set the write routine only works out the address; without it, naming a file would
  // also store it.
  options.hash_only = true;
  // The task is built as a named value: g++ 12 destroys temporaries of a
  // co_await full-expression twice when they own memory.
  auto task = write::write_file_content(std::move(file), repository.id(), options, std::move(context));
  auto named = co_await std::move(task);
  if (!named) co_return std::unexpected(FileError(std::move(named).error()).context(kHashingFile));
  co_return named->address;
}

asio::awaitable<std::expected<void, FileError>> hash_files(repository::SharedRepository repository,
                                                           std::span<const std::string> paths) {
  for (const std::string& text : paths) {
    // Paths outside the working tree (or refused there, as the engine folder
    // is) are read from disk.
    std::optional<path::VosselPath> relative;
    // With no working tree the optional stays empty, so every path takes the disk route.
    if (!repository->working_tree.empty()) relative = relative_path_under_root(repository->working_tree, text);
    // Placeholder value; both branches below overwrite it before it is read.
    Hashed hashed = std::unexpected(FileError::internal("not hashed"));
    if (relative) {
      auto task = hash_inside(*repository, std::move(*relative));
      hashed = co_await std::move(task);
    } else {
      auto task = hash_outside(*repository, text);
      hashed = co_await std::move(task);
    }
    if (!hashed) co_return std::unexpected(std::move(hashed).error());
    // The event carries the caller's own spelling, not the relative form, so results can be
    // matched to the paths passed in.
    hashed->path = storage::EventText::copy(text);
    // Sent inside the loop: if the second of three paths fails, the caller has one event and the
    // error. An empty list sends nothing and succeeds.
    storage::emit_engine_event(storage::EngineEvent{kFileHashEventKind, std::any(std::move(*hashed))});
  }
  co_return std::expected<void, FileError>{};
}

}  // namespace vossel::file_ops
