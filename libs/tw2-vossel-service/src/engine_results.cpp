/*
 * Converts raw engine results into the records, sets and messages that the service works with. The
 * functions keep no state and depend only on their arguments; paths are brought to forward slashes
 * where they are compared or put into a locator.
 */
#include "tw2/vossel_service/engine_results.hpp"

#include <algorithm>

#include "tw2/vossel/call_failure.hpp"
#include "tw2/vossel_service/status_record.hpp"

namespace tw2::vossel_service {
namespace {

std::string slashes_forward(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

namespace engine_results_detail {
std::vector<std::filesystem::path> path_components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  // Skips empty parts, such as the one that iterating a/b/ gives for its trailing slash, so a/b/
  // and a/b yield the same list.
  for (const std::filesystem::path& part : path)
    if (!part.empty()) out.push_back(part);
  return out;
}
}  // namespace engine_results_detail

std::set<std::string> merge_parent_ids(std::span<const VosselRevisionEntry> walk) {
  std::set<std::string> ids;
  for (const VosselRevisionEntry& e : walk)
    if (e.merge_parent) ids.insert(*e.merge_parent);
  return ids;
}

// Adds to what ids already holds, so several walks can be gathered in one set. The walk is taken
// by value to let the ids be moved out.
void revision_id_set(std::set<std::string>& ids, std::vector<VosselRevisionEntry> walk) {
  for (VosselRevisionEntry& e : walk) ids.insert(std::move(e.id));
}

std::optional<std::string> revision_content_locator(std::string_view version, std::string_view path) {
  if (is_absent_id(version)) return std::nullopt;
  // Version ab12 and path src\a.txt give ver:ab12|src/a.txt.
  return "ver:" + std::string(version) + "|" + slashes_forward(path);
}

std::vector<RevisionFileRecord> revision_files_from_dump(std::span<const RecordedFileVersion> entries) {
  std::vector<RevisionFileRecord> out;
  for (const RecordedFileVersion& e : entries) {
    // An entry without a version is left out, while one whose version is an absent id is kept
    // without a locator.
    if (!e.version) continue;
    out.push_back({e.path, revision_content_locator(*e.version, e.path), std::nullopt, 0});
  }
  return out;
}

std::vector<RevisionFileRecord> revision_files_from_diff(std::span<const ChangedFileVersions> entries) {
  std::vector<RevisionFileRecord> out;
  out.reserve(entries.size());
  for (const ChangedFileVersions& e : entries) {
    // Change 2 takes its content from second_version, every other change from first_version. The
    // entry is kept even if that version is missing.
    const std::optional<std::string>& version = e.change == 2 ? e.second_version : e.first_version;
    out.push_back({e.path, version ? revision_content_locator(*version, e.path) : std::nullopt, e.old_path, e.change});
  }
  return out;
}

std::vector<std::string> paths_in_set(std::span<const std::string> paths, const std::set<std::string>& set) {
  std::vector<std::string> out;
  for (const std::string& p : paths)
    if (set.contains(slashes_forward(p))) out.push_back(p);
  return out;
}

std::string last_error_text(std::span<const ::vossel::client::VosselEvent> events) {
  // Searched from the back, so the latest error wins. An error event without text gives an empty
  // string, which differs from the fixed text for no error event.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->kind != vossel::kErrorEventKind) continue;
    return std::string(vossel::engine_event_text(*it).value_or(std::string_view()));
  }
  return "no error event";
}

std::string interactive_login_failure_text(bool browser_flow, std::string_view error_text, std::int32_t status,
                                           std::optional<std::int32_t> completion) {
  // Compares with the exact text that last_error_text returns, so the two must change together.
  if (browser_flow && error_text == "no error event")
    return "Signing in was not completed. Start the operation again to get a fresh login page.";
  // With status 3 and no completion the message contains (call status 3, complete None).
  const std::string complete = completion ? "Some(" + std::to_string(*completion) + ")" : "None";
  return "vossel interactive login failed (call status " + std::to_string(status) + ", complete " + complete +
         "): " + std::string(error_text);
}

std::optional<std::string> find_entry_by_host_suffix(std::span<const HostSuffixEntry> entries, std::string_view host,
                                                     std::uint64_t number) {
  for (const HostSuffixEntry& e : entries) {
    // A limit of 0 means none; otherwise the number must stay below it: with limit 5, 4 passes and
    // 5 does not. The first fitting entry wins, so order matters, and an empty suffix is ignored
    // because it would fit every host.
    if (e.disabled || (e.limit != 0 && e.limit <= number)) continue;
    for (const std::string& suffix : e.suffixes)
      if (!suffix.empty() && suffix.size() <= host.size() && host.ends_with(suffix)) return e.name;
  }
  return std::nullopt;
}

}  // namespace tw2::vossel_service
