#pragma once
// Records that the history and diff parsers fill.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw2::git {

// One commit of a history listing.
struct CommitInfo {
  std::string id;
  std::string author;
  std::string author_email;
  std::int64_t author_timestamp = 0;  // seconds since the Unix epoch
  std::string committer;
  std::string committer_email;
  std::int64_t committer_timestamp = 0;
  std::vector<std::string> parents;
  std::string message;
  std::optional<std::string> author_id;
  std::optional<std::string> branch;
  bool operator==(const CommitInfo&) const = default;
};

// One changed file of a diff listing (raw or numstat). `old_path` is set for
// Renamed and Copied. For a deletion `new_id` is the old side's object id, so
// the last version can still be shown; all-zero ids are absent.
struct CommitFileChange {
  enum class Status : std::uint8_t { Modified, Added, Deleted, Renamed, Copied };
  Status status = Status::Modified;
  std::string path;
  std::optional<std::string> old_path;
  std::optional<std::string> new_id;
  std::optional<std::string> old_id;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool is_binary = false;
  bool is_submodule = false;
  bool operator==(const CommitFileChange&) const = default;
};

}  // namespace tw2::git
