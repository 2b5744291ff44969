#pragma once
// The per-back-end part of writing ignore rules: which file, how a rule's line
// reads, and which user lines would fight the program's block.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tw2/ignore/ignore_rule.hpp"
#include "tw2/vcs/vcs_kind.hpp"

namespace tw2::ignore {

// A line of the user's ignore file that the program's lines cannot coexist with.
struct IgnoreConflict {
  std::string line;         // with surrounding whitespace removed
  std::size_t line_number;  // 1-based

  bool operator==(const IgnoreConflict&) const = default;
};

// Stateless; implementations may be shared between threads.
class IgnoreWriter {
 public:
  virtual ~IgnoreWriter() = default;

  // The ignore file of `project_folder`.
  virtual std::filesystem::path ignore_file_path(const std::filesystem::path& project_folder) const = 0;

  // The ignore line of `rule`. `engine_project` is the relative path of the
  // engine project an anchored rule is written for; none for other rules.
  virtual std::string format_rule_line(const IgnoreRule& rule,
                                       std::optional<std::string_view> engine_project) const = 0;

  // The first line of `file_text` that conflicts with the program's lines, if any.
  virtual std::optional<IgnoreConflict> find_conflict(std::string_view file_text) const = 0;
};

// `.gitignore`; folder rules match at any depth ("**/Saved/"); never a conflict.
class GitIgnoreWriter final : public IgnoreWriter {
 public:
  std::filesystem::path ignore_file_path(const std::filesystem::path& project_folder) const override;
  std::string format_rule_line(const IgnoreRule& rule, std::optional<std::string_view> engine_project) const override;
  std::optional<IgnoreConflict> find_conflict(std::string_view file_text) const override;
};

// `.vosselignore`; folder rules as "Saved/". Re-include lines that reopen
// whole trees ("!**/a/b", "!/**/x", "!**") conflict with the program's lines;
// re-includes of a file pattern at any depth ("!**/*.txt") do not.
class VosselIgnoreWriter final : public IgnoreWriter {
 public:
  std::filesystem::path ignore_file_path(const std::filesystem::path& project_folder) const override;
  std::string format_rule_line(const IgnoreRule& rule, std::optional<std::string_view> engine_project) const override;
  std::optional<IgnoreConflict> find_conflict(std::string_view file_text) const override;
};

// The writer of a project of `kind`; the object lives for the whole process.
const IgnoreWriter& ignore_writer_for(vcs::VcsKind kind);

// The conflict test of the Vossel writer for one line already stripped of
// surrounding whitespace.
bool is_conflicting_reinclude(std::string_view trimmed_line);

}  // namespace tw2::ignore
