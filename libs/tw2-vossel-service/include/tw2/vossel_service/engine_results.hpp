#pragma once
// Small shapers of what the engine returns: merging two revision walks,
// sets out of walks and lists, revision-file records of recorded and changed
// files, picking entries, and the wording of a failed interactive sign-in.
// Plain functions over the caller's values.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/vossel/revision_walks.hpp"
#include "tw2/vossel_service/vossel_state.hpp"
#include "vossel/client/call.hpp"

namespace tw2::vossel_service {

}  // namespace tw2::vossel_service

namespace tw2::vossel {
template <>
struct RevisionWalkFields<vossel_service::VosselRevisionEntry> {
  using Entry = vossel_service::VosselRevisionEntry;
  static constexpr auto id = &Entry::id;
  static constexpr auto time = &Entry::time;
  static constexpr auto order = &Entry::order;
  static constexpr auto local = &Entry::local;
  static constexpr auto remote = &Entry::remote;
};
}  // namespace tw2::vossel

namespace tw2::vossel_service {

// The back end's merge of two walks (tw2/vossel/revision_walks.hpp) for
// revision entries.
inline std::vector<VosselRevisionEntry> merge_revision_walks(std::vector<VosselRevisionEntry> first,
                                                             std::vector<VosselRevisionEntry> second,
                                                             std::optional<std::size_t> max_count = std::nullopt) {
  return vossel::merge_revision_walks(std::move(first), std::move(second), max_count);
}
std::set<std::string> merge_parent_ids(std::span<const VosselRevisionEntry> walk);
void revision_id_set(std::set<std::string>& ids, std::vector<VosselRevisionEntry> walk);

// One file of a revision listing, with the locator its content is read by.
struct RevisionFileRecord {
  std::string path;
  std::optional<std::string> content_locator;  // "ver:{revision}|{path}"
  std::optional<std::string> old_path;
  std::uint8_t change = 0;  // 0 added, 1 modified, 2 deleted (as the diff gives it)
  bool operator==(const RevisionFileRecord&) const = default;
};

struct RecordedFileVersion {
  std::string path;
  std::optional<std::string> version;
};

struct ChangedFileVersions {
  std::string path;
  std::optional<std::string> old_path;
  std::uint8_t change = 0;
  std::optional<std::string> first_version;   // the newer side
  std::optional<std::string> second_version;  // the older side, read for deletions
};

// "ver:" + version + "|" + path with "\" as "/"; none for an absent version.
std::optional<std::string> revision_content_locator(std::string_view version, std::string_view path);

std::vector<RevisionFileRecord> revision_files_from_dump(std::span<const RecordedFileVersion> entries);
std::vector<RevisionFileRecord> revision_files_from_diff(std::span<const ChangedFileVersions> entries);

// The paths (with "\" read as "/") that are in `set`, in list order.
std::vector<std::string> paths_in_set(std::span<const std::string> paths, const std::set<std::string>& set);

namespace engine_results_detail {
// The components of `path`; a trailing "/" names none.
std::vector<std::filesystem::path> path_components(const std::filesystem::path& path);
}  // namespace engine_results_detail

// Of the entries whose path contains `path` component by component, the one
// with the longest path (the later of equal ones); `best` only when none
// does: it is what an earlier search found, not a rival of this one.
template <class Entry>
const Entry* innermost_containing_entry(std::span<const Entry> entries, const std::filesystem::path& path,
                                        const Entry* best = nullptr) {
  const std::vector<std::filesystem::path> target = engine_results_detail::path_components(path);
  const Entry* found = nullptr;
  std::size_t found_depth = 0;
  for (const Entry& e : entries) {
    const std::vector<std::filesystem::path> own = engine_results_detail::path_components(e.path);
    if (own.size() > target.size() || !std::equal(own.begin(), own.end(), target.begin())) continue;
    const std::size_t depth = own.size();
    if (!found || depth >= found_depth) {
      found = &e;
      found_depth = depth;
    }
  }
  return found ? found : best;
}

template <class Record>
void path_set_from_records(std::set<std::string>& set, std::span<const Record> records) {
  for (const Record& r : records) set.insert(r.path);
}

// The entries whose flag byte is set, in order.
template <class Entry, class Flag>
std::vector<Entry> flagged_entries(std::vector<Entry> entries, Flag flag_of) {
  std::vector<Entry> out;
  for (Entry& e : entries)
    if (flag_of(e) != 0) out.push_back(std::move(e));
  return out;
}

// The engine's event collector: a shared, locked list of copied events and
// the callback that appends to it.
using EventCollector = ::vossel::client::EventLog;

// The text of the last error event (kind 1; an absent text counts as empty),
// or "no error event".
std::string last_error_text(std::span<const ::vossel::client::VosselEvent> events);

// "Signing in was not completed. Start the operation again to get a fresh
// login page." when `browser_flow` and the error text is "no error event";
// else "vossel interactive login failed (call status {}, complete {}): {}".
std::string interactive_login_failure_text(bool browser_flow, std::string_view error_text, std::int32_t status,
                                           std::optional<std::int32_t> completion);

struct HostSuffixEntry {
  std::string name;
  std::vector<std::string> suffixes;
  bool disabled = false;
  std::uint64_t limit = 0;  // 0: no limit
};

// The first entry that is enabled, whose limit is 0 or above `number`, and one
// of whose non-empty suffixes ends `host`.
std::optional<std::string> find_entry_by_host_suffix(std::span<const HostSuffixEntry> entries, std::string_view host,
                                                     std::uint64_t number);

}  // namespace tw2::vossel_service
