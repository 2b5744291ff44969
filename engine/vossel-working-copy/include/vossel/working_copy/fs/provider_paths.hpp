#pragma once
// The provider path operations: how realization, staging, restore and reset
// read and change single paths of a working copy. Each takes the running
// operation (filesystem_operation.hpp) and a path relative to the instance
// root. Changing operations do nothing in a dry run (success at once); else
// they mark the operation modified and, on a virtual root, record the path as
// touched. Native work runs on the I/O driver's pool; a failure is an
// `Internal` error displaying the I/O error's text unless stated otherwise.
//
// Paths that an operation changes reach the disk only through
// join_repo_path_onto_base: an absolute path, "..", a control byte, an
// engine folder or another refused component is `InvalidPath` before
// anything is touched. Nothing of the tree lies below a link standing in a
// folder's place: a change there fails (not a directory) before it is made,
// and a removal there finds the path gone. Reading operations refuse only
// what could leave the root (absolute, "..", NUL), so odd names on disk can
// still be looked at.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/io/directory_stream.hpp"
#include "vossel/io/file_status.hpp"
#include "vossel/io/io_error.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/working_copy/vossel_path.hpp"

namespace vossel::working_copy {

template <class T>
using ProviderResult = std::expected<T, error_set::FilesystemProviderError>;

enum class PathKind : std::uint8_t { Absent = 0, Directory = 1, File = 2 };
enum class Executable : std::uint8_t { No = 0, Yes = 1, Undetermined = 2 };

struct PathMetadata {
  PathKind kind = PathKind::Absent;  // also anything neither a regular file nor a directory
  Executable executable = Executable::Undetermined;  // a file's owner-execute bit
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;  // since the Unix epoch; 0 before it
  bool operator==(const PathMetadata&) const = default;
};

// A status as the provider describes it.
PathMetadata path_metadata_from_status(const io::FileStatus& status);

struct DirectoryEntry {
  std::string name;
  PathMetadata metadata;
  std::uint64_t name_key = 0;  // path::name_key_hash of the name
};

// An open directory of the working copy, read entry by entry by one task.
struct DirectoryListing {
  io::DirectoryStream stream;
};

// `root` joined with `path` for reading; `InvalidPath` (context "placing a
// path below the filesystem root") for an absolute path, ".." or NUL. The
// root itself for the empty path.
std::expected<std::filesystem::path, error_set::PathError> add_context_path_join(
    const VosselPath& path, const std::filesystem::path& root,
    std::source_location location = std::source_location::current());

// Where the file at `path` lies on disk, for naming or hashing its content:
// `path` below the operation's root (a virtual root's is the folder its
// files are kept in). A path that repo_path_is_refused refuses is not
// joined: `InvalidPath` carrying its text, traced at the join and then under
// "placing a path below the filesystem root". The root itself for the empty
// path.
std::expected<std::filesystem::path, error_set::PathError> provider_place_path(
    const FilesystemOperation& operation, const VosselPath& path,
    std::source_location location = std::source_location::current());

// `root` joined with `path` for a change, through join_repo_path_onto_base;
// refusals carry the same context.
std::expected<std::filesystem::path, error_set::PathError> join_path_for_change(
    const VosselPath& path, const std::string& root, std::source_location location = std::source_location::current());

// `Internal` displaying the I/O error's text; one frame at `location`.
error_set::FilesystemProviderError make_provider_error_from_display(
    const io::IoError& error, std::source_location location = std::source_location::current());

// What is at `path`. Missing (also below a regular file): `Absent`, no error.
// A symbolic link is not followed and counts as `Absent`. Virtual roots have
// no state to look in here: "Unable to find file node" (`FileNotFound`).
asio::awaitable<ProviderResult<PathMetadata>> provider_path_metadata(std::shared_ptr<FilesystemOperation> operation,
                                                                     VosselPath path);
// The same answer with the stat made on the calling thread, for checks of
// many paths one after another (a merge's, a commit's), where each stat
// would wait on the I/O pool far longer than it takes.
ProviderResult<PathMetadata> provider_path_metadata_now(const FilesystemOperation& operation, const VosselPath& path);

// Sets (`executable`) or clears all three execute bits of a file. With
// `known` metadata that is not a `File` or already says `executable`,
// nothing happens at all. A link (never followed), a folder, or a file whose
// owner bit already fits is left as it is, and the operation unmodified.
// Failure: context "Failed to set the executable bit of
// {path}".
asio::awaitable<ProviderResult<void>> provider_set_executable(std::shared_ptr<FilesystemOperation> operation,
                                                              VosselPath path, bool executable,
                                                              std::optional<PathMetadata> known = std::nullopt);

// Removes a file, or a directory with everything in it (one retry after
// making it removable). A missing path is success. Virtual: touched only.
asio::awaitable<ProviderResult<void>> provider_remove_tree(std::shared_ptr<FilesystemOperation> operation,
                                                           VosselPath path);

// Removes a file, or a directory only when it is empty. A missing path is
// success. Virtual: removes below `write_path` only when nothing is there.
asio::awaitable<ProviderResult<void>> provider_remove_path(std::shared_ptr<FilesystemOperation> operation,
                                                           VosselPath path);

// Removes a directory that must be empty: a directory with entries, a file
// and a missing path all fail. Virtual: touched only.
asio::awaitable<ProviderResult<void>> provider_remove_empty_directory(std::shared_ptr<FilesystemOperation> operation,
                                                                      VosselPath path);

// Creates the directory with every missing parent; an existing directory is
// success. Virtual: touched only.
asio::awaitable<ProviderResult<void>> provider_path_io_operation(std::shared_ptr<FilesystemOperation> operation,
                                                                 VosselPath path);

// Writes `content` as the file's whole content (created or truncated).
// Virtual: touched only, the bytes are released.
asio::awaitable<ProviderResult<void>> provider_write_file(std::shared_ptr<FilesystemOperation> operation,
                                                          VosselPath path, std::vector<std::uint8_t> content);

// Copies the file below `root` from one path to another.
asio::awaitable<ProviderResult<void>> provider_copy_file(std::string root, VosselPath from, VosselPath to);

// Moves `from` to `to` (os_rename_path for the native fallbacks); a virtual
// root moves below `write_path` and records both paths.
asio::awaitable<ProviderResult<void>> provider_rename_path(std::shared_ptr<FilesystemOperation> operation,
                                                           VosselPath from, VosselPath to);

enum class SameFile : std::uint8_t { No = 0, Yes = 1, FirstMissing = 2 };
// Whether both paths name one file (device and file number).
asio::awaitable<ProviderResult<SameFile>> provider_same_file(std::shared_ptr<FilesystemOperation> operation,
                                                             VosselPath first, VosselPath second);

asio::awaitable<ProviderResult<DirectoryListing>> provider_open_dir(std::shared_ptr<FilesystemOperation> operation,
                                                                    VosselPath path);
// The next entry in the system's order, or none at the end. Entries whose
// status could not be read are skipped; a name that is not UTF-8 fails with
// "A directory entry names what is not text".
asio::awaitable<ProviderResult<std::optional<DirectoryEntry>>> provider_next_dir_entry(DirectoryListing& listing);
// The same, listing a link whose target is missing too (absent, like every
// link): for callers that must see every name the directory holds.
asio::awaitable<ProviderResult<std::optional<DirectoryEntry>>> provider_next_dir_entry_with_dangling_links(
    DirectoryListing& listing);

// Every entry of the directory whose name equals `name` but for letter case,
// in listing order; a link whose target is missing is one of them (absent).
asio::awaitable<ProviderResult<std::vector<DirectoryEntry>>> provider_find_case_variants(
    std::shared_ptr<FilesystemOperation> operation, VosselPath directory, std::string name);

}  // namespace vossel::working_copy
