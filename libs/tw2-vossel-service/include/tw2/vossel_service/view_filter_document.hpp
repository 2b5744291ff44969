#pragma once
// A working copy's view filter as a whole: the document "view" in its engine
// folder, its decoding into rules, the compiled filter that says whether a
// path is excluded, adding an exclusion or inclusion with a check that it has
// the requested effect, and the temporary file the engine's view-filter
// change reads. Synchronous; works on the caller's values and holds no lock.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/shared.hpp"
#include "tw2/vossel_service/view_filter_rule.hpp"

namespace vossel::filter {
struct FilterRuleSet;
}

namespace tw2::vossel_service {

// The back end's view-filter error: InvalidName (detail: the normalised
// path) or Unreadable (detail: the parser's message); its text and the
// `VcsError` callers outside the view-filter code get come from
// `vossel::view_filter_failure`.
using ViewFilterError = vossel::ViewFilterError;

// The engine's path filter built from a rule list. Read-only once built; may
// be asked from many threads.
class CompiledViewFilter {
 public:
  explicit CompiledViewFilter(std::shared_ptr<const ::vossel::filter::FilterRuleSet> rules);
  // Whether the filter excludes the repository-relative `path` (as a folder
  // when `is_folder`). A text that is no valid relative path is not excluded.
  bool excludes(std::string_view path, bool is_folder) const;

 private:
  std::shared_ptr<const ::vossel::filter::FilterRuleSet> rules_;
};

// "<engine folder>/view"; none without an engine folder.
std::optional<std::filesystem::path> view_filter_path(const std::filesystem::path& root);

// The rules of the working copy's document; an empty list without engine
// folder or document. Decodes UTF-16 (by its byte-order mark) and UTF-8,
// invalid sequences as U+FFFD. Other read failures are returned.
std::expected<std::vector<ViewFilterRule>, std::error_code> read_view_filter_rules(const std::filesystem::path& root);

std::vector<ViewFilterRule> parse_view_filter_text(std::string_view text);
// Each rule's line followed by "\n".
std::string view_filter_text(std::span<const ViewFilterRule> rules);

// True when some rule excludes anything: a path rule that is not negated, or
// a raw rule that is not blank and begins with neither "!" nor "#".
bool has_effective_rule(std::span<const ViewFilterRule> rules);

std::expected<CompiledViewFilter, ViewFilterError> compile_view_filter(std::span<const ViewFilterRule> rules);

// The working copy's current filter; none when it has no effective rule or
// anything cannot be read or parsed (never reported).
std::optional<CompiledViewFilter> load_view_filter(const std::filesystem::path& root);

bool is_excluded_by_view_filter(const CompiledViewFilter& filter, std::string_view path, bool is_folder);
// Also true for a folder in which a file directly inside would be excluded.
bool is_excluded_or_contents_excluded(const CompiledViewFilter& filter, std::string_view path, bool is_folder);

// "\" to "/", outer "/" removed: the normalised text and its (not negated)
// path rule. InvalidName for an empty text, one ending in white space or one
// holding a line break.
std::expected<std::pair<std::string, ViewFilterPathRule>, ViewFilterError> rule_for_path(std::string_view path);

// Changes `rules` so that `path` (and `files`, the repository files under it)
// is excluded, or included again. Superseded rules are dropped; a rule is
// added only when needed, and only when it has the requested effect
// (otherwise InvalidName and `rules` is left as it was).
std::expected<void, ViewFilterError> exclude_in_view_filter(std::vector<ViewFilterRule>& rules, std::string_view path,
                                                            std::span<const std::string> files);
std::expected<void, ViewFilterError> include_in_view_filter(std::vector<ViewFilterRule>& rules, std::string_view path,
                                                            std::span<const std::string> files);

// A file "tw-view-" plus six random characters in the system's temporary
// folder holding the text of a rule list; closed and removed on destruction.
class ViewFilterTempFile {
 public:
  ViewFilterTempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ViewFilterTempFile(ViewFilterTempFile&& other) noexcept;
  ViewFilterTempFile& operator=(ViewFilterTempFile&&) = delete;
  ~ViewFilterTempFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Errors carry the temporary file's path; a partly written file is removed.
std::expected<ViewFilterTempFile, vcs::VcsError> write_view_filter_temp_file(std::span<const ViewFilterRule> rules);

}  // namespace tw2::vossel_service
