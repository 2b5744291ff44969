/*
 * Checks typed ref names and turns free text into a branch name, returning either the result or a
 * message that starts with the field's label.
 */
#include "tw2/git_service/branch_name_rules.hpp"

#include "tw2/git/text.hpp"

namespace tw2::git_service {

std::expected<void, std::string> validate_ref_name_field(std::string_view value, std::string_view label) {
  if (git::trim(value).empty()) return std::unexpected(std::string(label) + " cannot be empty.");
  if (value.starts_with('-')) return std::unexpected(std::string(label) + " cannot start with \"-\".");
  return {};
}

// Each run of white space becomes one hyphen and a leading "origin/" is dropped: " origin/my  new
// branch " gives "my-new-branch".
std::expected<std::string, std::string> hyphenate_whitespace_runs(std::string_view typed) {
  const std::string_view text = git::trim(typed);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // trim_start tells how many bytes of white space begin here.
    const std::size_t space = text.size() - i - git::trim_start(text.substr(i)).size();
    if (space > 0) {
      out += '-';
      i += space;
    } else {
      out += text[i++];
    }
  }
  if (out.starts_with("origin/")) out.erase(0, 7);
  // Checked after the prefix is gone, since "origin/" alone leaves an empty name and "origin/-x"
  // leaves one that starts with a hyphen.
  if (auto valid = validate_ref_name_field(out, kBranchNameLabel); !valid) return std::unexpected(valid.error());
  return out;
}

}  // namespace tw2::git_service
