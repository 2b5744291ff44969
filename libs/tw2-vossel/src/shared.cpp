/*
 * Holds helpers used around engine calls: they build error values, globals records, URLs and path
 * keys, convert bytes and times to text or seconds, adjust history entries and keep a process-wide
 * lookup cache. The error builders attach a classification object to CommandFailed, and
 * is_authorization_failure and hint_uncommitted_changes inspect such objects later. Path
 * comparisons go through normalised_path_key, so both sides must be reduced by it. The cache is
 * the only mutable shared state here, and its mutex is taken for both reads and writes.
 */
#include "tw2/vossel/shared.hpp"

#include <charconv>
#include <map>
#include <memory>
#include <mutex>

#include "tw2/vossel/call_failure.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/offline.hpp"

namespace tw2::vossel {

namespace {

namespace fs = std::filesystem;
using vcs::vcs_errors::CommandFailed;

// Lock: `mutex` guards `values`.
struct LookupCache {
  std::mutex mutex;
  std::map<std::string, LookupCacheValue, std::less<>> values;
};

// Allocated once and never deleted, so the cache stays usable even while static objects are
// destroyed at exit.
LookupCache& lookup_cache() {
  static LookupCache* const cache = new LookupCache();
  return *cache;
}

}  // namespace

std::expected<void, vcs::VcsError> check_network_available() {
  if (is_machine_offline()) return std::unexpected(network_failure_error("No network connection"));
  return {};
}

vcs::VcsError network_failure_error(std::string text) {
  // Copies `text`, so it must come before the move on the next line.
  auto source = std::make_shared<VosselCallFailure>(text, kNoNetworkStatus);
  return CommandFailed{kNoNetworkStatus, std::move(text), std::move(source)};
}

std::string build_interface_remote_url(std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  std::error_code error;
  fs::path absolute = fs::absolute(fs::path(location), error);
  // fs::absolute returns an empty path on error, so go back to the location as given.
  if (error) absolute = fs::path(location);
  return "file://" + absolute.lexically_normal().string();
}

vcs::VcsError server_unreachable_error(std::string_view location) {
  return network_failure_error("Could not reach the Vossel server at " + build_interface_remote_url(location) + ".");
}

// Decides by the category name alone. An error that is no CommandFailed, or that carries no
// classification, gives false.
bool is_authorization_failure(const vcs::VcsError& error) {
  const auto* failed = error.get_if<CommandFailed>();
  if (failed == nullptr || failed->classification == nullptr) return false;
  const std::string_view kind = failed->classification->category();
  return kind == "not_authorized" || kind == "not_authenticated";
}

std::string UncommittedChanges::debug_text() const {
  std::string escaped;
  for (char c : message_) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "UncommittedChanges { code: " + std::to_string(code_) + ", message: \"" + escaped + "\" }";
}

vcs::ErrorDetails UncommittedChanges::details() const { return {{"vossel_code", std::to_string(code_)}}; }

// Recognises the refusal by exit code or else by the wording of the classification's message;
// other errors come back unchanged. The replacement keeps the exit code and stderr text but
// carries a hint that names `action`.
vcs::VcsError hint_uncommitted_changes(vcs::VcsError error, std::string_view action) {
  const auto* failed = error.get_if<CommandFailed>();
  if (failed == nullptr) return error;
  const bool staged_code = failed->exit_code == kStagedChangesStatus;
  const bool staged_text = failed->classification != nullptr &&
                           failed->classification->user_message().find("staged state") != std::string::npos;
  if (!staged_code && !staged_text) return error;
  auto source = std::make_shared<UncommittedChanges>(
      "Commit or revert your changed files before " + std::string(action), failed->exit_code);
  return CommandFailed{failed->exit_code, failed->stderr_text, std::move(source)};
}

vcs::VcsError view_filter_failure(const ViewFilterError& error) {
  switch (error.which) {
    case ViewFilterError::Case::Unreadable:
      return vcs::VcsError::internal("The view filter cannot be read: " + error.detail);
    case ViewFilterError::Case::InvalidName:
      return vcs::VcsError::internal("This name cannot be used in a view filter: " + error.detail);
  }
  // Covers a value outside the named cases, which the switch lets through.
  return vcs::VcsError::internal(error.detail);
}

// Takes the base first, while the function it calls takes it last.
std::vector<std::string> interface_path_list(const fs::path& base, const std::vector<fs::path>& paths) {
  return build_interface_path_array(paths, base);
}

std::vector<std::string> interface_joined_path_list(const fs::path& base, const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  // With operator/, an absolute `path` replaces `base` instead of being appended to it.
  for (const auto& path : paths) out.push_back((base / path).string());
  return out;
}

::vossel::client::VosselGlobals backend_call_globals(const fs::path& root, std::string identity) {
  return build_interface_string_args(root, std::move(identity), call_must_run_local_only(root));
}

::vossel::client::VosselGlobals globals_for_remote_query(const fs::path& path, std::string identity) {
  auto globals = globals_for_path(path, std::move(identity));
  globals.remote = 1;
  return globals;
}

::vossel::client::VosselGlobals globals_for_path(const fs::path& path, std::string identity) {
  ::vossel::client::VosselGlobals globals;
  globals.path = path.string();
  globals.identity = std::move(identity);
  return globals;
}

// An empty qualifier gives the bare name, without a leading "@".
std::string qualified_name(std::string_view qualifier, std::string_view name) {
  if (qualifier.empty()) return std::string(name);
  return std::string(qualifier) + "@" + std::string(name);
}

// Drops root, "." and empty parts, so "/a/./b/" and "a/b" share the key "a/b". A ".." part is kept
// as it stands, and the root alone gives an empty key.
std::string normalised_path_key(const fs::path& path) {
  std::string key;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == "." || text == "/") continue;
    if (!key.empty()) key += '/';
    key += text;
  }
  return key;
}

// An exact lookup: a parent folder in the set does not match its children, and the set must
// already hold normalised_path_key results.
bool path_matches_any_in_set(const std::unordered_set<std::string>& normalised_set, const fs::path& path) {
  return normalised_set.contains(normalised_path_key(path));
}

std::string hex_of_bytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    // High half first, so 0x3c gives "3c".
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

// Also true for empty text, where no character contradicts it.
bool is_all_zero_hex(std::string_view text) {
  for (char c : text) {
    if (c != '0') return false;
  }
  return true;
}

std::int64_t floor_seconds_from_millis(std::int64_t millis) {
  std::int64_t seconds = millis / 1000;
  // Integer division rounds towards zero, so a negative remainder needs one step down: -1500 gives
  // -1, then -2, while -2000 has no remainder and stays -2.
  if (millis % 1000 < 0) --seconds;
  return seconds;
}

void default_merge_message(HistoryEntry& entry) {
  if (entry.message.empty()) entry.message = "merged changes";
}

void mark_entries_in_set(std::vector<HistoryEntry>& entries, const std::set<std::string>& ids) {
  std::set<std::string> marked = ids;
  for (const auto& entry : entries) {
    // Tests `ids`, not the growing `marked`, so marking goes one step only. If a is in `ids`,
    // merges b, and b merges c, then a and b are marked but c is not.
    if (entry.merge_parent && ids.contains(entry.identifier)) marked.insert(*entry.merge_parent);
  }
  for (auto& entry : entries) {
    if (marked.contains(entry.identifier)) entry.on_server = true;
  }
}

// Tries the raw path and the normalised one, skipping entries without an address. If none matches,
// the first entry that has an address is returned, so a result does not prove that the path was
// found.
std::optional<DumpEntry> find_dump_entry(std::span<const DumpEntry> entries, std::string_view path) {
  const std::string wanted = normalised_path_key(fs::path(path));
  for (const auto& entry : entries) {
    if (entry.address() == nullptr) continue;
    if (entry.path == path || normalised_path_key(fs::path(entry.path)) == wanted) return entry;
  }
  for (const auto& entry : entries) {
    if (entry.address() != nullptr) return entry;
  }
  return std::nullopt;
}

// Returns a copy, which stays valid after the lock is released. nullopt means the key is not
// stored; a stored value may itself lack text or number.
std::optional<LookupCacheValue> cache_lookup(std::string_view key) {
  auto& cache = lookup_cache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.values.find(key);
  if (it == cache.values.end()) return std::nullopt;
  return it->second;
}

void cache_store(std::string key, std::optional<std::string> text, std::optional<std::int64_t> number) {
  auto& cache = lookup_cache();
  std::lock_guard lock(cache.mutex);
  // Replaces an existing entry as a whole, so an earlier text is not kept when only a number is
  // stored now.
  cache.values.insert_or_assign(std::move(key), LookupCacheValue{std::move(text), number});
}

}  // namespace tw2::vossel
