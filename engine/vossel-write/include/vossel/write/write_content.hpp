#pragma once
// Writing content: one buffer as a leaf fragment, or a working file as a leaf
// or, when larger than one fragment, as a chunked fragment tree stored by the
// fragment engine through WriteStoreTarget.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "vossel/base/unique_fd.hpp"
#include "vossel/content/content_source.hpp"
#include "vossel/content/write_budget.hpp"
#include "vossel/io/buffers.hpp"
#include "vossel/write/permit_pool.hpp"
#include "vossel/write/put_payload.hpp"
#include "vossel/write/write_target.hpp"

namespace vossel::write {

inline constexpr const char* kPermitFailed = "permit failed";
inline constexpr const char* kFileChangedWhileRead = "file changed while it was read";

struct FragmentWriteOptions {
  storage::FragmentWriteFlags flags;
  bool hash_only = false;  // addresses only; nothing is stored
};

// Hashes `buffer` (at most 262144 bytes) and stores it as one leaf under
// (hash, tail). Hash-only writes store nothing and report no flags. Without
// `reservation` one is taken from the context's budget, waiting for it.
asio::awaitable<std::expected<FragmentWriteResult, StorageError>> store_leaf_fragment(
    io::Bytes buffer, storage::Id16 tail, FragmentWriteOptions options, StoreContext context,
    std::optional<content::WritePermit> reservation = std::nullopt);

// Files up to this size are read on the calling thread (one open and one
// read, no I/O pool hop) when nothing about them is out of the ordinary.
inline constexpr std::uint64_t kSmallFileReadLimit = 32768;

// A regular file opened on the calling thread for such a small read, with
// its size from fstat. Opened without blocking, so a FIFO at the path cannot
// hold the thread (reads of a regular file ignore the flag). None when the
// open or fstat fails or the path is not a regular file: the caller leaves
// the file to its ordinary path, which decides it as before.
struct RegularFileNow {
  base::UniqueFd fd;
  std::uint64_t size = 0;
  content::ContentFacts facts;  // from the same fstat
};
std::optional<RegularFileNow> open_regular_file_now(const std::filesystem::path& file);

// The address of the file's content and, unless hash-only, its storage: an
// empty file is the zero hash with `tail` (nothing stored); up to 262144
// bytes one leaf; larger files are chunked into a fragment tree whose root
// flags are reported. Holds one file-limit permit throughout. What is stored
// is one state of the file: a file whose size or times changed while it was
// read is read once more, and fails with "file changed while it was read: "
// and its path when it changes again.
asio::awaitable<std::expected<FragmentWriteResult, StorageError>> write_file_content(std::filesystem::path file,
                                                                                   storage::Id16 tail,
                                                                                   FragmentWriteOptions options,
                                                                                   StoreContext context);

}  // namespace vossel::write
