#pragma once
// An instance on disk: the working tree, its engine folder (".vossel", or
// ".kvt" of older instances) and, in that folder, the file "instance" that
// names the repository and the instance, 32 bytes: the 16-byte repository id
// then the 16-byte instance id. The engine folder also holds the
// repository's local stores ("immutable", "mutable") and its configuration.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::repository {

using RepositoryId = std::array<std::uint8_t, 16>;
using InstanceId = std::array<std::uint8_t, 16>;
using error_set::RepositoryError;

template <class T>
using RepositoryResult = std::expected<T, RepositoryError>;

inline constexpr const char* kInstanceFileName = "instance";
inline constexpr std::size_t kInstanceFileSize = 32;

struct InstanceIds {
  RepositoryId repository{};
  InstanceId instance{};
  bool operator==(const InstanceIds&) const = default;
};

// The working copy's engine folder: its ".kvt" folder when that exists, else
// its ".vossel" folder (which need not exist). No process here mounts
// virtual instances, so there is no mounted instance to look up first.
std::filesystem::path find_instance_vossel_directory(const std::filesystem::path& working_copy);

// Reads the instance file of `engine_folder`. A missing file is
// `RepositoryNotFound` naming `working_copy`; a file of any other length
// than 32 bytes is `Internal` "Damaged instance file {path}" (never guessed).
asio::awaitable<RepositoryResult<InstanceIds>> read_instance_file(std::filesystem::path engine_folder,
                                                                 std::filesystem::path working_copy);

// Makes `working_copy` an instance of `ids.repository`: creates its
// ".vossel" folder, its local stores and the instance file (written through
// a temporary file and a rename, so a crash never leaves a short one).
// Refuses with `RepositoryAlreadyExists` when the working copy already has
// an instance file. The current anchor stays unset: the instance starts on
// the empty state.
asio::awaitable<RepositoryResult<void>> create_repository_instance(std::filesystem::path working_copy,
                                                                  InstanceIds ids);

}  // namespace vossel::repository
