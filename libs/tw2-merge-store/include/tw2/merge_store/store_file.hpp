#pragma once
// The merge store file of one repository: "merge-store.json", the operation
// that was interrupted, the conflicted paths with the object ids of their
// three versions, and the revisions of the two sides; plus its lock file
// "merge-store.json.lock" in the same folder.
//
// Every change is: lock_store_file, read_store_file, change in memory,
// write_store_file, release the lock. A present store is written to a
// temporary file and renamed into place, so a reader sees the old or the new
// file, never a part. None of these functions logs or retries.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tw2/git/conflicts.hpp"
#include "tw2/git/in_progress_op.hpp"
#include "tw2/vcs/vcs_error.hpp"

namespace tw2::merge_store {

using git::ConflictSideRevs;
using git::InProgressOp;
using git::ResolvedBlobs;
using IoError = vcs::IoError;

// std::string compares as unsigned bytes, a prefix first: the file's key order.
using ConflictSet = std::map<std::string, ResolvedBlobs>;

struct StoreFile {
  std::uint32_t version = 1;
  InProgressOp in_progress = git::in_progress_ops::None{};
  ConflictSet conflict_set;
  std::optional<ConflictSideRevs> side_revs;
  bool operator==(const StoreFile&) const = default;
};

inline constexpr std::string_view kStoreFileName = "merge-store.json";
inline constexpr std::string_view kLockFileName = "merge-store.json.lock";
inline constexpr std::string_view kNoFolderText = "the merge store has no folder";
inline constexpr std::string_view kNotUtf8Text = "the merge store holds text that is not UTF-8";

// Owns the open lock file; destroying (or release) ends the lock.
class StoreLock {
 public:
  StoreLock() = default;
  explicit StoreLock(int fd) : fd_(fd) {}
  StoreLock(StoreLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock() { release(); }
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Creates the store's folder (0777 before the umask) and the lock file (0666),
// then waits without a time-out for an exclusive flock on it. Every call opens
// its own descriptor, so two holders in one process exclude each other too.
// Errors: kNoFolderText for a path without a parent folder; the system's.
std::expected<StoreLock, IoError> lock_store_file(const std::filesystem::path& store_path);

// Absent when the file is missing, unreadable, malformed or not version 1.
std::optional<StoreFile> read_store_file(const std::filesystem::path& store_path);
// As read_store_file, except that a file that is there and cannot be read is
// the system's error: a caller that would rewrite or delete the store must
// not after such a read.
std::expected<std::optional<StoreFile>, IoError> load_store_file(const std::filesystem::path& store_path);

// Present: the whole file replaced through "merge-store.json.<pid>.<n>.tmp"
// (n from one process-wide counter), fsync, a rename and an fsync of the
// folder; a failed rename deletes the temporary file. Absent: the file deleted, a missing file being success.
// Errors: kNoFolderText; kNotUtf8Text when a text of `store` is not UTF-8
// (nothing on disk changes); the system's.
std::expected<void, IoError> write_store_file(const std::filesystem::path& store_path,
                                              const std::optional<StoreFile>& store);

// The file's bytes for `store`: compact JSON, "version" always 1, one line feed.
std::string serialize_store_file(const StoreFile& store);
// The reading rules applied to `bytes`; absent on any breach or a version
// other than 1.
std::optional<StoreFile> parse_store_file(std::string_view bytes);

// The JSON forms shared with the working-copy status and the commands
// (`InProgressOp` with member "type"; "ours_rev"/"theirs_rev"). The parsers
// apply the file's rules to one record and fail with a short text.
std::string in_progress_op_json(const InProgressOp& op);
std::string resolved_blobs_json(const ResolvedBlobs& blobs);
std::string side_revs_json(const ConflictSideRevs& revs);
// `json_text` is one JSON value.
std::expected<InProgressOp, std::string> parse_in_progress_op(std::string_view json_text);
std::expected<ResolvedBlobs, std::string> parse_resolved_blobs(std::string_view json_text);

}  // namespace tw2::merge_store
