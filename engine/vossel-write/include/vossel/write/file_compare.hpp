#pragma once
// Comparing a working file with the content stored for it, cheapest test
// first: sizes and cached hashes, one hash of a small file, the stored
// fragment list compared window by window against the file, and last a
// hash-only re-chunking of the file whose root must equal the expected hash.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vossel/content/fragment_list.hpp"
#include "vossel/error_set/error_sets.hpp"
#include "vossel/io/buffers.hpp"
#include "vossel/write/stored_fragment.hpp"

namespace vossel::write {

using error_set::StorageError;

inline constexpr const char* kComparingFile = "comparing file against stored content";
inline constexpr const char* kFailedToCompare = "Failed to compare the file to stored content";
inline constexpr const char* kPlacingPath = "placing a path below the filesystem root";
inline constexpr const char* kCompareReadTaskFailure = "hash compare read task failure";
inline constexpr const char* kSubfragmentNotList = "Subfragment was not expected fragment list";

inline constexpr std::uint64_t kWholeHashLimit = 32768;
inline constexpr std::uint64_t kCompareBlockSize = 524288;

enum class CompareResult : std::uint8_t { Same, Differs, Undecided };

// The list comparison's own outcome: `Unusable` sends the caller to
// re-chunking and is never returned by compare_file_to_stored_content.
enum class ListCompare : std::uint8_t { Same, Differs, Undecided, Unusable };

// Hashes of one working file, each set at most once by whichever comparison
// computes it first. Owned by the caller. Lock: `lock_` guards both cells.
class FileHashCache {
 public:
  std::optional<storage::Hash32> content_hash() const;
  std::optional<storage::Hash32> chunked_root_hash() const;
  // Keeps `hash` unless a value is held; returns the held value.
  storage::Hash32 set_content_hash(const storage::Hash32& hash);
  storage::Hash32 set_chunked_root_hash(const storage::Hash32& hash);

 private:
  mutable std::mutex lock_;
  std::optional<storage::Hash32> content_hash_;
  std::optional<storage::Hash32> chunked_root_hash_;
};

// Whether a repository-relative path is refused: it starts with "/", holds a
// backslash or ":$", has a component ending in a space, a dot or a colon
// ("." and ".." included), or is not valid UTF-8.
bool path_check_refuses(std::string_view path);

// `base` / `path`, or InvalidPath carrying the path when it is refused.
std::expected<std::filesystem::path, StorageError> join_repo_path_onto_base(const std::filesystem::path& base,
                                                                            std::string_view path);

struct EntryWindow {
  bool valid = false;  // end >= the entry's offset
  std::uint64_t end = 0;
};

// The end of entry i's window: the next entry's offset, or `list_end` for
// the last entry. Requires i < entries.size().
EntryWindow fragment_entry_window(std::span<const content::FragmentListEntry> entries, std::size_t i,
                                  std::uint64_t list_end);

// Decided without reading: sizes, the empty file, the zero hash, and the
// cached content hash of a file of at most 32768 bytes.
CompareResult quick_compare_file(const FileHashCache& cache, const storage::Hash32& expected,
                                 std::uint64_t expected_size, std::uint64_t file_size);

// The cached content hash, else one BLAKE3 over the whole file (at most
// 262144 bytes are expected here) which is then cached. An unreadable file
// is undecided.
asio::awaitable<CompareResult> compare_content_hash(const std::filesystem::path& file, FileHashCache& cache,
                                                    std::uint64_t file_size, const storage::Hash32& expected);

// Compares each leaf window of the list with the hash of the file's bytes in
// it, fetching sublists as they are met, reading the file in 512 KiB blocks
// with one block read ahead. A list that does not fit the file is Unusable.
asio::awaitable<std::expected<ListCompare, StorageError>> compare_list_windows(
    std::span<const std::uint8_t> root_list, const std::filesystem::path& file, std::uint64_t file_size,
    const StoredContentSource& source, const storage::Id16& tail);

// The cached chunked root hash, else a hash-only chunking of the file (its
// root hash is then cached), compared with `expected`. An unopenable file is
// undecided; a chunking failure is an error.
asio::awaitable<std::expected<CompareResult, StorageError>> compare_by_rechunking(const std::filesystem::path& file,
                                                                                 FileHashCache& cache,
                                                                                 const storage::Id16& tail,
                                                                                 const storage::Hash32& expected,
                                                                                 std::uint64_t file_size);

// Whether the file at `root`/`path` holds the content stored as `expected`
// of `expected_size` bytes. A missing or unreadable file is undecided, not an
// error. Errors carry "comparing file against stored content" and "Failed to
// compare the file to stored content"; a refused path fails with
// "placing a path below the filesystem root" only.
asio::awaitable<std::expected<CompareResult, StorageError>> compare_file_to_stored_content(
    StoredContentSource source, std::filesystem::path root, std::string path, storage::Address expected,
    std::uint64_t expected_size, FileHashCache& cache);

}  // namespace vossel::write
