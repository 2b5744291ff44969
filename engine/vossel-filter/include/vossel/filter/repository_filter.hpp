#pragma once
// The repository filter: the ignore set (the working copy's ignore file, the
// built-in exclusions, the instance's own ignore rules) and the view set (the
// instance's sparse view), with one result cache shared by every copy of the
// handle's users. Built when a repository is opened or cloned.
//
// Thread safety: the rule sets are read-only while walks use the filter; the
// cache has its own locks (result_cache.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/filter/filter_rule_set.hpp"
#include "vossel/filter/result_cache.hpp"

namespace vossel::filter {

// The working copy's ignore file names, the first preferred.
inline constexpr std::string_view kIgnoreFileName = ".vosselignore";
inline constexpr std::string_view kLegacyIgnoreFileName = ".kvtignore";

struct RepositoryFilter {
  FilterRuleSet ignore;
  FilterRuleSet view;
  std::shared_ptr<FilterResultCache> cache = std::make_shared<FilterResultCache>();

  bool has_rules() const { return !ignore.empty() || !view.empty(); }
};

// The rules of the file at `path`; a file that cannot be read whole gives an
// empty set, a parse failure is returned.
std::expected<FilterRuleSet, error_set::PathFilterError> load_filter_file(const std::filesystem::path& path);

// Adds ".kvt", ".vossel", "*~mine", "*~theirs", "*~base" and "*.~vosseltemp"
// to `ignore`, loads the view set from `view_file`, and returns both with a
// new cache.
std::expected<RepositoryFilter, error_set::PathFilterError> add_builtin_exclusions(
    FilterRuleSet ignore, const std::filesystem::path& view_file);

// Adds the exclusion lines of the instance's ignore file; an unreadable file
// changes nothing. '!' lines are skipped (logged at level 4: an instance's
// ignore rules cannot re-include).
std::expected<void, error_set::PathFilterError> add_instance_ignore_rules(RepositoryFilter& filter,
                                                                          const std::filesystem::path& ignore_file);

struct IgnoreText {
  std::string text;
  std::string source;
};

// The filter of an opened repository: the ignore text (or none), then the
// built-in exclusions and the view file, then the instance ignore file.
std::expected<RepositoryFilter, error_set::PathFilterError> compose_repository_filter(
    const std::optional<IgnoreText>& ignore_text, const std::filesystem::path& view_file,
    const std::filesystem::path& instance_ignore_file);

// The working copy's ignore text: ".vosselignore", else ".kvtignore", else
// none. An existing file that cannot be read gives an empty text.
std::optional<IgnoreText> read_working_copy_ignore_text(const std::filesystem::path& working_copy);

// A filter with only the view set of `filter_file`, for a clone.
std::expected<RepositoryFilter, error_set::PathFilterError> load_view_filter_for_clone(
    const std::filesystem::path& filter_file);

// "<base>-<16 random letters and digits>.~vosseltemp": the engine's temporary
// file names, which the built-in exclusions hide. Random bytes come from the
// operating system's generator; its failure (other than an interruption,
// which is retried) is returned.
std::expected<std::string, std::error_code> make_temp_file_name(std::string_view base);

}  // namespace vossel::filter
