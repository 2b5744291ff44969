/*
 * Maps ProjectSettings to and from an INI document and builds loading, saving and updating on
 * that. read_project_record and write_project_record name the same sections and keys; a key
 * changed in only one of them would no longer load what was saved. Saving and updating hand both
 * functions as a codec to record_file.hpp, which does the locking and file work.
 * read_effective_keep_locks layers two such files, one in the git directory and one in the project
 * folder.
 */
#include "tw2/settings/project_settings.hpp"

#include "enum_names.hpp"
#include "field_codec.hpp"
#include "record_file.hpp"
#include "tw2/settings/ini_file.hpp"
#include "tw2/settings/settings_file_lock.hpp"

namespace tw2::settings {
namespace {

using namespace detail;

// Splits at commas, trims each piece and drops blank ones: "a, ,b," gives a and b. A missing key
// gives nullopt, while a key with a blank value gives an empty list.
std::optional<std::vector<std::string>> read_declined(const IniDocument& doc) {
  const auto value = doc.get("ignore", "declined");
  if (!value) return std::nullopt;
  std::vector<std::string> ids;
  std::string_view rest = *value;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty()) ids.emplace_back(piece);
    // The last piece has no comma after it; substr above then took the whole rest, and the loop
    // ends here.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

ProjectSettings read_project_record(const IniDocument& doc) {
  ProjectSettings s;
  s.pull_merge_operation =
      read_enum<PullMergeOperation>(doc, "git", "pull_merge_operation", kPullMergeOperationNames);
  s.fsmonitor = read_bool(doc, "git", "fsmonitor");
  s.default_branch = read_nonblank(doc, "git", "default_branch");
  s.vossel_default_branch = read_nonblank(doc, "vossel", "default_branch");
  s.declined_ignore_rules = read_declined(doc);
  s.keep_locks = read_bool(doc, "locks", "keep_locks");
  return s;
}

std::expected<void, SettingsError> write_project_record(IniDocument& doc, const ProjectSettings& s) {
  std::optional<std::string> declined;
  // An empty list is handed on like an absent one, so no blank entry is written for it.
  if (s.declined_ignore_rules && !s.declined_ignore_rules->empty()) {
    declined.emplace();
    for (const std::string& id : *s.declined_ignore_rules) {
      if (!declined->empty()) declined->push_back(',');
      declined->append(id);
    }
  }
  // Stops at the first refused value; the caller then discards the document.
  std::expected<void, SettingsError> r;
  (void)((r = put_enum(doc, "git", "pull_merge_operation", s.pull_merge_operation, kPullMergeOperationNames)) &&
      (r = put_bool(doc, "git", "fsmonitor", s.fsmonitor)) &&
      (r = put_text(doc, "git", "default_branch", s.default_branch)) &&
      (r = put_text(doc, "vossel", "default_branch", s.vossel_default_branch)) &&
      (r = put_text(doc, "ignore", "declined", declined)) &&
      (r = put_bool(doc, "locks", "keep_locks", s.keep_locks)));
  // Holds the first error, or the success of the last put when none was refused.
  return r;
}

}  // namespace

// A number outside the name table gives an empty view.
std::string_view variant_name(PullMergeOperation value) {
  const auto i = static_cast<std::size_t>(value);
  return i < kPullMergeOperationNames.size() ? kPullMergeOperationNames[i] : std::string_view{};
}

ProjectSettings load_project_settings(const std::filesystem::path& ini_path) {
  return read_project_record(load_ini(ini_path));
}

std::expected<void, SettingsError> save_project_settings(const ProjectSettings& settings,
                                                         const std::filesystem::path& ini_path) {
  return detail::save_record_file(ini_path, settings,
                                  detail::RecordCodec<ProjectSettings>{read_project_record, write_project_record});
}

// Reading, change and writing happen under one lock, so two updates in this process cannot
// overwrite each other's fields. The returned record is the one just stored.
std::expected<ProjectSettings, SettingsError> update_project_settings(
    const std::filesystem::path& ini_path, const std::function<void(ProjectSettings&)>& change) {
  return detail::update_record_file(ini_path, change,
                                    detail::RecordCodec<ProjectSettings>{read_project_record, write_project_record});
}

std::filesystem::path project_ini_path(const std::filesystem::path& folder) {
  return folder / "tarnwick" / "project.ini";
}

std::filesystem::path shared_project_ini_path(const std::filesystem::path& project_folder) {
  return project_folder / ".tw" / "project.ini";
}

// The file in the git directory wins whenever it sets the key, even to false: false there and true
// in the shared file gives false. With neither set, the answer is false.
bool read_effective_keep_locks(const std::filesystem::path& project_folder,
                               const std::optional<std::filesystem::path>& common_git_dir) {
  if (common_git_dir) {
    // Tests whether the key is present, not whether it is true.
    if (auto per_clone = load_project_settings(project_ini_path(*common_git_dir)).keep_locks)
      return *per_clone;
  }
  return load_project_settings(shared_project_ini_path(project_folder)).keep_locks.value_or(false);
}

}  // namespace tw2::settings
