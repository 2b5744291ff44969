/*
 * Locates a working copy's engine folder, reads the repository id and instance id files in it, and
 * creates new repositories. The async readers fetch the bytes and hand them to plain functions
 * that judge them, so a missing repository id becomes an error while a missing instance id is
 * merely an empty result. Creation opens the stores, then writes the instance file and last the
 * repository id file, whose presence is what marks a folder as a repository.
 */
#include "vossel/repository/instance_files.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "vossel/config/config_file.hpp"
#include "vossel/error_set/traced_error.hpp"
#include "vossel/scan/uuid_v7.hpp"
#include "vossel/store_handles/handles.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::repository {

namespace fs = std::filesystem;

std::string id_hex(const std::array<std::uint8_t, 16>& id) { return error_set::to_lower_hex(id.data(), id.size()); }

bool is_zero_id(const std::array<std::uint8_t, 16>& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

// The ".kvt" folder wins only when it is a directory; a plain file of that name, or one that
// cannot be examined, leads to ".vossel". The returned folder need not exist, so callers must be
// ready for missing files in it.
fs::path find_repository_folder(const fs::path& working_copy) {
  std::error_code ec;
  const fs::path older = working_copy / ".kvt";
  if (fs::is_directory(older, ec)) return older;
  return working_copy / ".vossel";
}

RepositoryResult<RepositoryId> repository_id_from_bytes(const config::ConfigResult<std::optional<std::string>>& bytes,
                                                        const fs::path& file, const fs::path& working_copy) {
  if (!bytes) return std::unexpected(RepositoryError(bytes.error()).context("Repository not found"));
  if (!bytes->has_value())
    return std::unexpected(
        RepositoryError::make(error_set::RepositoryNotFound{working_copy.string()}).context("Repository not found"));
  const std::string& text = **bytes;
  // Only a file that is too short counts as damaged. Bytes after the id are ignored, because the
  // copy below takes just the id's length.
  if (text.size() < kIdFileSize)
    return std::unexpected(
        RepositoryError::internal("Damaged repository id file " + file.string()).context("Repository not found"));
  RepositoryId id{};
  std::copy_n(text.begin(), id.size(), id.begin());
  return id;
}

RepositoryResult<std::optional<InstanceId>> instance_id_from_bytes(
    const config::ConfigResult<std::optional<std::string>>& bytes) {
  if (!bytes) return std::unexpected(RepositoryError(bytes.error()).context("Repository not found"));
  // A missing, short or all-zero file means "no instance id" and is not an error, unlike in
  // repository_id_from_bytes. Only a failed read is passed on as one.
  if (!bytes->has_value() || (*bytes)->size() < kIdFileSize) return std::optional<InstanceId>();
  InstanceId id{};
  std::copy_n((*bytes)->begin(), id.size(), id.begin());
  if (is_zero_id(id)) return std::optional<InstanceId>();
  return id;
}

asio::awaitable<RepositoryResult<RepositoryId>> read_repository_id(fs::path repository_folder, fs::path working_copy) {
  const fs::path file = repository_folder / kRepositoryIdFileName;
  auto bytes = co_await config::read_config_bytes(file);
  co_return repository_id_from_bytes(bytes, file, working_copy);
}

asio::awaitable<RepositoryResult<std::optional<InstanceId>>> read_instance_id(fs::path repository_folder) {
  auto bytes = co_await config::read_config_bytes(repository_folder / kInstanceFileName);
  co_return instance_id_from_bytes(bytes);
}

// The id is written as its 16 raw bytes, zero bytes included, and not as id_hex text, because the
// readers above copy the bytes straight back.
asio::awaitable<RepositoryResult<void>> write_id_file(fs::path file, std::array<std::uint8_t, 16> bytes) {
  auto written = co_await config::write_config_text(std::move(file), std::string(bytes.begin(), bytes.end()));
  if (!written) co_return std::unexpected(RepositoryError(std::move(written).error()));
  co_return RepositoryResult<void>{};
}

std::array<std::uint8_t, 16> new_time_ordered_id() { return scan::new_uuid_v7(); }

asio::awaitable<RepositoryResult<void>> create_repository_instance(fs::path working_copy, InstanceIds ids) {
  const fs::path engine = find_repository_folder(working_copy);
  std::error_code ec;
  // The check looks for the id file and not for the folder, so a creation that stopped before its
  // last step can be run again over what it left.
  if (fs::exists(engine / kRepositoryIdFileName, ec))
    co_return std::unexpected(RepositoryError::make(error_set::RepositoryAlreadyExists{working_copy.string()}));
  fs::create_directories(engine, ec);
  if (ec) co_return std::unexpected(RepositoryError::io(ec, "Failed to create the engine folder"));
  // The stores are opened before either id file is written, so a failure here leaves no folder
  // that passes for a repository.
  auto stores = co_await store_handles::open_repository_stores(engine);
  if (!stores) co_return std::unexpected(RepositoryError(std::move(stores).error()).context("Failed to create stores"));
  // The instance file first: a folder with "id" is a repository, and it must
  // not be seen without its instance.
  auto instance = co_await write_instance_id_file(engine / kInstanceFileName, ids.instance);
  if (!instance) co_return std::unexpected(std::move(instance).error().context("Failed to write the instance file"));
  auto id = co_await write_id_file(engine / kRepositoryIdFileName, ids.repository);
  if (!id) co_return std::unexpected(std::move(id).error().context("Failed to write the repository id file"));
  co_return RepositoryResult<void>{};
}

}  // namespace vossel::repository
