#pragma once
// Routines every back-end operation shares: the connectivity guard, a few
// failure texts and rewrites, interface argument builders, the converters of
// collected engine events into history, file-history, dump and disk-move
// records, and the process-wide lookup cache.
//
// Converters that build the records of the reading operations themselves
// (branch entries, status entries, changed paths, sign-in and sync records)
// live beside those records.
//
// Lock: the lookup cache has one process-wide mutex, held only inside
// `cache_lookup` and `cache_store`.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "vossel/client/call.hpp"
#include "vossel/client/globals.hpp"

namespace tw2::vossel {

using ::vossel::client::VosselEvent;

inline constexpr std::int32_t kNoNetworkStatus = 28;
inline constexpr std::int32_t kStagedChangesStatus = 44;

// --- connectivity and failure texts ---------------------------------------

// `network_failure_error("No network connection")` when `is_machine_offline`,
// else success. Operations that need a server call it before their own start
// record.
std::expected<void, vcs::VcsError> check_network_available();
// `CommandFailed` {message `text`, exit code 28, source `VosselCallFailure` {text, 28}}.
vcs::VcsError network_failure_error(std::string text);
// The engine-facing address of a location: texts with a scheme ("x://") as
// they are, plain paths as "file://" + the absolute path.
std::string build_interface_remote_url(std::string_view location);
// `network_failure_error("Could not reach the Vossel server at {address}.")`.
vcs::VcsError server_unreachable_error(std::string_view location);
// A `CommandFailed` whose classification's category is exactly
// "not_authorized" or "not_authenticated".
bool is_authorization_failure(const vcs::VcsError& error);

// The source of a failure blocked by changed files.
class UncommittedChanges final : public vcs::ErrorClassification {
 public:
  UncommittedChanges(std::string message, std::int32_t code) : message_(std::move(message)), code_(code) {}
  const std::string& message() const { return message_; }
  std::int32_t code() const { return code_; }

  // `UncommittedChanges { code: N, message: ".." }`.
  std::string debug_text() const override;
  std::string display_text() const override { return message_; }
  std::string_view category() const override { return "uncommitted_changes"; }
  bool is_retryable() const override { return false; }
  std::string user_message() const override { return message_; }
  // {"vossel_code": code}.
  vcs::ErrorDetails details() const override;

 private:
  std::string message_;
  std::int32_t code_;
};

// A `CommandFailed` with exit code 44, or whose classification's user text
// contains "staged state": message and exit code kept, source replaced by
// `UncommittedChanges` {"Commit or revert your changed files before " + action,
// exit code}. Every other error unchanged. Actions used: "pulling", "merging",
// "switching branches", "changing the view filter".
vcs::VcsError hint_uncommitted_changes(vcs::VcsError error, std::string_view action);

struct ViewFilterError {
  enum class Case : std::uint8_t { Unreadable, InvalidName };
  Case which = Case::Unreadable;
  std::string detail;
};
// `Internal` "The view filter cannot be read: {detail}" or "This name cannot
// be used in a view filter: {detail}".
vcs::VcsError view_filter_failure(const ViewFilterError& error);

// --- interface arguments --------------------------------------------------

// Paths beginning with "/" unchanged, others joined to `base`; display texts.
std::vector<std::string> interface_path_list(const std::filesystem::path& base,
                                             const std::vector<std::filesystem::path>& paths);
// Every path joined to `base`, without the "/" test.
std::vector<std::string> interface_joined_path_list(const std::filesystem::path& base,
                                                    const std::vector<std::filesystem::path>& paths);
// The standard `globals` of a back-end call on `root`: the frame's record
// with the local-only flag from `call_must_run_local_only(root)`, evaluated
// now, on the calling thread (so a local-only scope around the caller counts).
::vossel::client::VosselGlobals backend_call_globals(const std::filesystem::path& root, std::string identity);
// `globals` with the path and identity only; the first also sets `remote`.
::vossel::client::VosselGlobals globals_for_remote_query(const std::filesystem::path& path, std::string identity);
::vossel::client::VosselGlobals globals_for_path(const std::filesystem::path& path, std::string identity);
// "qualifier@name", or `name` when the qualifier is empty.
std::string qualified_name(std::string_view qualifier, std::string_view name);

// True when `path` equals one of `set`'s paths component by component (a
// hash lookup on the normalised form, not a prefix test).
bool path_matches_any_in_set(const std::unordered_set<std::string>& normalised_set, const std::filesystem::path& path);
// The form `path_matches_any_in_set` compares: components joined by "/",
// "." components and empty ones dropped.
std::string normalised_path_key(const std::filesystem::path& path);

// --- hex and time ---------------------------------------------------------

// Lowercase hex, two digits per byte, high nibble first.
std::string hex_of_bytes(std::span<const std::uint8_t> bytes);
// True when every character of `text` is '0' (the all-zero revision).
bool is_all_zero_hex(std::string_view text);
// Milliseconds to whole seconds, rounded towards negative infinity.
std::int64_t floor_seconds_from_millis(std::int64_t millis);

// --- history ----------------------------------------------------------------

inline constexpr std::uint32_t kMetadataEntryKind = 3;
inline constexpr std::uint32_t kDiskMoveKind = 82;
inline constexpr std::uint32_t kFileHistoryVersionKind = 83;
inline constexpr std::uint32_t kDumpNodeKind = 152;
inline constexpr std::uint32_t kHistoryRevisionKind = 167;

struct HistoryEntry {
  std::string identifier;
  std::string branch;
  std::string message;
  std::string creator;
  std::string committer;
  std::string parent;
  std::optional<std::string> user;
  std::optional<std::string> merge_parent;
  std::uint64_t number = 0;
  std::int64_t timestamp = 0;  // seconds
  bool fast_forward_merge = false;
  bool local = false;
  bool on_server = false;

  bool operator==(const HistoryEntry&) const = default;
};

// Each kind 167 event opens an entry (local = !on_server); later kind 3
// events fill it ("branch" id, "message", "created-by", "committed-by",
// "Tarnwick-User" non-empty, "timestamp" ms, "fast-forward-merge"), a later
// value replacing an earlier one. Metadata before the first 167 is ignored.
std::vector<HistoryEntry> history_entries_from_events(std::span<const VosselEvent> events, bool on_server);
// An empty message becomes "merged changes".
void default_merge_message(HistoryEntry& entry);
// Sets `on_server` on entries in `ids`, or that are the merge parent of an
// entry in `ids` (one generation, through merge parents only).
void mark_entries_in_set(std::vector<HistoryEntry>& entries, const std::set<std::string>& ids);

struct FileHistoryEntry {
  std::string identifier;
  std::string parent;
  std::string path;
  std::string message;
  std::string creator;
  std::string branch;
  std::optional<std::string> merge_parent;
  std::optional<std::string> previous_path;
  std::optional<std::string> content_hash;
  std::optional<std::string> content_locator;  // "{hash}-{content identifier}"
  std::optional<std::string> user;
  std::uint64_t number = 0;
  std::uint64_t size = 0;
  std::int64_t timestamp = 0;  // seconds
  std::uint8_t change = 0;     // event byte 0,1 → 1; 2 → 2; 3 → 3; 4 → 4; else 0

  bool operator==(const FileHistoryEntry&) const = default;
};

// Each kind 83 event opens an entry; the first kind 3 value of each key per
// entry counts ("message", "created-by", "branch", "Tarnwick-User",
// "timestamp"); then "merged changes" for empty messages of merges.
std::vector<FileHistoryEntry> file_history_entries_from_events(std::span<const VosselEvent> events);

// --- dumps and disk moves -------------------------------------------------

// One node of a repository dump.
struct DumpEntry {
  std::string path;                              // trailing "/" removed
  std::variant<std::string, std::uint64_t> content;  // an address, or a child count
  std::uint32_t node = 0;
  std::uint32_t parent = 0;
  std::uint32_t sibling = 0;
  std::uint64_t size = 0;
  std::uint16_t flags = 0;  // bit 0 a file with content, bit 1 a link

  const std::string* address() const { return std::get_if<std::string>(&content); }
  bool operator==(const DumpEntry&) const = default;
};

// Kind 152 events as entries, in order: with flag bit 0 the content is the
// text less "addr ", cut before the first "-"; otherwise the number of
// "child N" ("+" allowed, no overflow), 0 for any other text.
std::vector<DumpEntry> dump_entries_from_events(std::span<const VosselEvent> events);
// The text of the first kind 152 event of `node` with flag bit 0, less a
// leading "addr " (removed only when the text is longer than four).
std::optional<std::string> address_for_node(std::span<const VosselEvent> events, std::uint32_t node);
// The first address entry whose path equals `path` (component by component;
// a leading "/" counts as the root); else the first address entry; else none.
std::optional<DumpEntry> find_dump_entry(std::span<const DumpEntry> entries, std::string_view path);

// Kind 82's payload: one moved path of a disk move.
struct DiskMoveEvent {
  std::uint64_t value = 0;
  std::array<std::uint8_t, 32> hash{};
};
// (value, hash as lowercase hex) of each kind 82 event, in order.
std::vector<std::pair<std::uint64_t, std::string>> disk_move_entries_from_events(std::span<const VosselEvent> events);

// --- lookup cache -----------------------------------------------------------

struct LookupCacheValue {
  std::optional<std::string> text;
  std::optional<std::int64_t> number;

  bool operator==(const LookupCacheValue&) const = default;
};
// A copy of the value stored under `key`.
std::optional<LookupCacheValue> cache_lookup(std::string_view key);
// Inserts or replaces the value under `key`.
void cache_store(std::string key, std::optional<std::string> text, std::optional<std::int64_t> number);

}  // namespace tw2::vossel
