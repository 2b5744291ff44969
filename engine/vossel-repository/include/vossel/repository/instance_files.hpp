#pragma once
// An instance on disk: the working tree and its repository folder (".kvt"
// when that folder exists, else ".vossel"), which holds:
// - "id": the 16 raw bytes of the repository id; the folder belongs to a
//   repository only when it can be read;
// - "instance": the 16 raw bytes of this working copy's instance id (a file
//   shorter than 16 bytes names no instance; readers use the first 16);
// - the local stores ("immutable", "mutable"), "config.toml", "lock" (the
//   folder's cross-process lock), "records" and the filter files.
// Both id files are written through a temporary file and a rename, so a crash
// never leaves a short one.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vossel/config/config_error.hpp"
#include "vossel/error_set/error_sets.hpp"

namespace vossel::repository {

using RepositoryId = std::array<std::uint8_t, 16>;
using InstanceId = std::array<std::uint8_t, 16>;
using error_set::RepositoryError;

template <class T>
using RepositoryResult = std::expected<T, RepositoryError>;

inline constexpr const char* kRepositoryIdFileName = "id";
inline constexpr const char* kInstanceFileName = "instance";
inline constexpr std::size_t kIdFileSize = 16;

struct InstanceIds {
  RepositoryId repository{};
  InstanceId instance{};
  bool operator==(const InstanceIds&) const = default;
};

// 32 lowercase hexadecimal digits, first byte first.
std::string id_hex(const std::array<std::uint8_t, 16>& id);

// Whether all 16 bytes are zero ("no id").
bool is_zero_id(const std::array<std::uint8_t, 16>& id);

// The working copy's repository folder: its ".kvt" folder when that is a
// directory, else its ".vossel" folder (which need not exist). No process
// here mounts virtual instances, so there is no mounted instance to look up.
std::filesystem::path find_repository_folder(const std::filesystem::path& working_copy);

// The older name of find_repository_folder.
inline std::filesystem::path find_instance_vossel_directory(const std::filesystem::path& working_copy) {
  return find_repository_folder(working_copy);
}

// The repository id in `repository_folder`/"id". A missing file (or a
// missing folder) is `RepositoryNotFound` naming `working_copy`, a shorter
// file `Internal` "Damaged repository id file {path}"; other read failures
// keep their cause; all carry the context "Repository not found".
asio::awaitable<RepositoryResult<RepositoryId>> read_repository_id(std::filesystem::path repository_folder,
                                                                   std::filesystem::path working_copy);

// The instance id in `repository_folder`/"instance": none when the file is
// missing, shorter than 16 bytes or all zero; read failures other than a
// missing file carry "Repository not found".
asio::awaitable<RepositoryResult<std::optional<InstanceId>>> read_instance_id(std::filesystem::path repository_folder);

// The two reads above from bytes read already (read_config_bytes of `file`).
RepositoryResult<RepositoryId> repository_id_from_bytes(const config::ConfigResult<std::optional<std::string>>& bytes,
                                                        const std::filesystem::path& file,
                                                        const std::filesystem::path& working_copy);
RepositoryResult<std::optional<InstanceId>> instance_id_from_bytes(
    const config::ConfigResult<std::optional<std::string>>& bytes);

// Writes `bytes` (an id) as the whole content of `file`.
asio::awaitable<RepositoryResult<void>> write_id_file(std::filesystem::path file, std::array<std::uint8_t, 16> bytes);

// Writes the instance file `file` with the 16 bytes of `id`.
inline asio::awaitable<RepositoryResult<void>> write_instance_id_file(std::filesystem::path file, InstanceId id) {
  return write_id_file(std::move(file), id);
}

// A new time-ordered identifier (UUID version 7) for a repository or instance.
std::array<std::uint8_t, 16> new_time_ordered_id();

// Makes `working_copy` an instance of `ids.repository` with `ids.instance`,
// without metadata, branch or registration: its ".vossel" folder, the local
// stores and both id files. Refuses with `RepositoryAlreadyExists` when the
// working copy already has a repository id file. The anchors stay unset.
// For tests that need a bare instance; real repositories are made by
// vossel::repository::create (create.hpp).
asio::awaitable<RepositoryResult<void>> create_repository_instance(std::filesystem::path working_copy,
                                                                  InstanceIds ids);

}  // namespace vossel::repository
