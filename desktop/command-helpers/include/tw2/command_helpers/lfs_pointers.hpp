#pragma once
// Finding the Git LFS objects among the files of unpushed commits: distinct
// blob ids, pointer-sized candidates, pointer parsing, matching against the
// object ids the remote lacks, and the matched paths. Pure functions on
// in-memory data; no logging, no errors.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tw2::command_helpers {

struct ChangedFile {
  std::string blob_id;
  std::string path;
};

inline constexpr std::uint64_t kPointerCandidateMaxSize = 1024;

// Blob ids in record order, each once; views of the records' own texts.
// `seen` (empty on entry) ends up holding every blob id of the list.
std::vector<std::string_view> distinct_blob_ids(std::span<const ChangedFile> files,
                                                std::unordered_set<std::string>& seen);

// The iterator step: from `next` on, the first blob id not in `seen` (every
// passed id is added). Nothing when the list is exhausted.
std::optional<std::string_view> next_unseen_blob_id(std::span<const ChangedFile> files, std::size_t& next,
                                                    std::unordered_set<std::string>& seen);

// Blob ids of at most 1,024 bytes, in the map's order.
std::vector<std::string> select_pointer_candidates(const std::map<std::string, std::uint64_t>& sizes);

struct LfsPointer {
  std::string oid;  // "sha256:<hex as written>"
  std::uint64_t size = 0;
  bool operator==(const LfsPointer&) const = default;
};

// A version-1 pointer: the version line first, valid UTF-8, an oid line and
// a valid last size line.
std::optional<LfsPointer> parse_lfs_pointer(std::string_view bytes);

struct PointerRecord {
  std::string object_id;  // lower-case hex, no prefix
  std::uint64_t size = 0;
  bool operator==(const PointerRecord&) const = default;
};

// Blob id -> pointer record, for the blobs that are pointers to one of `object_ids`.
std::unordered_map<std::string, PointerRecord> match_pointers_to_objects(
    std::span<const std::pair<std::string, std::string>> blobs, const std::unordered_set<std::string>& object_ids);

struct MatchedPath {
  std::string path;
  PointerRecord pointer;
  bool operator==(const MatchedPath&) const = default;
};

// The iterator step over the records: the next record with a match whose path
// was not yielded before.
std::optional<MatchedPath> next_matched_path(std::span<const ChangedFile> files, std::size_t& next,
                                             const std::unordered_map<std::string, PointerRecord>& matches,
                                             std::unordered_set<std::string>& seen_paths);

}  // namespace tw2::command_helpers
