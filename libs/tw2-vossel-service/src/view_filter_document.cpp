/*
 * Reads, edits, compiles and writes the view filter, a text document with one rule per line in the
 * project's state folder. Reading decodes the bytes to UTF-8 and parses them into rules;
 * view_filter_text turns rules back into text, which is also what compile_view_filter feeds to the
 * engine's parser. Excluding and including go through change_view_filter, which tests a candidate
 * rule list against real paths before replacing the caller's list. Expected failures are returned
 * as values, and load_view_filter reduces them to having no filter.
 */
#include "tw2/vossel_service/view_filter_document.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <unicode/unistr.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "tw2/git_service/arena_tree.hpp"
#include "tw2/vossel/offline.hpp"
#include "vossel/filter/filter_eval.hpp"
#include "vossel/filter/filter_rule_set.hpp"
#include "vossel/filter/repository_filter.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/path/vossel_path.hpp"

namespace tw2::vossel_service {
namespace {

// Joins byte pairs into UTF-16 units. In little-endian order the bytes 41 00 give hi 00 and lo 41,
// which is "A". The casts to unsigned keep bytes above 7F from being sign-extended.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  icu::UnicodeString s;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {  // an odd last byte is dropped
    const auto hi = static_cast<std::uint8_t>(bytes[big_endian ? i : i + 1]);
    const auto lo = static_cast<std::uint8_t>(bytes[big_endian ? i + 1 : i]);
    s.append(static_cast<char16_t>((hi << 8) | lo));
  }
  std::string out;
  s.toUTF8String(out);  // unpaired surrogates become U+FFFD
  return out;
}

// A byte order mark picks the encoding and is removed; without one the text is taken as UTF-8. The
// round trip through ICU replaces malformed sequences with U+FFFD, so the parser gets valid UTF-8.
std::string decode_document(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE")) return utf16_to_utf8(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return utf16_to_utf8(bytes.substr(2), true);
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())))
      .toUTF8String(out);
  return out;
}

// A path that cannot be parsed, or that names the root, counts as not excluded.
bool excluded_by(const ::vossel::filter::FilterRuleSet& set, std::string_view text, bool is_folder) {
  auto parsed = ::vossel::path::parse_repo_relative_path(text);
  if (!parsed) return false;
  const std::string_view key = ::vossel::path::path_entry_as_str(*parsed);
  if (key.empty() || key == ".") return false;
  ::vossel::filter::RuleSetState state;
  ::vossel::filter::PathPrefixes prefixes(key);
  ::vossel::filter::PathPrefixes::Step step;
  // Walks from the outermost folder inwards, passing the state along so that a decision about a
  // parent reaches its children. For "a/b/c.txt" the steps a and a/b are evaluated as folders, and
  // the last one as is_folder says.
  while (prefixes.next(step))
    state = ::vossel::filter::evaluate_rule_set(set, state, step.prefix, step.component, !step.is_last || is_folder,
                                                step.depth);
  return state.excluded;
}

// True for an empty list, as none_excluded is too, so callers must deal with having no files
// themselves.
bool all_excluded(const CompiledViewFilter& filter, std::span<const std::string> files) {
  for (const std::string& f : files)
    if (!filter.excludes(f, false)) return false;
  return true;
}

bool none_excluded(const CompiledViewFilter& filter, std::span<const std::string> files) {
  for (const std::string& f : files)
    if (filter.excludes(f, false)) return false;
  return true;
}

ViewFilterError invalid_name(std::string text) { return {ViewFilterError::Case::InvalidName, std::move(text)}; }

// The shared steps of excluding and including: `wanted` says whether a file
// should end up excluded.
std::expected<void, ViewFilterError> change_view_filter(std::vector<ViewFilterRule>& rules, std::string_view path,
                                                        std::span<const std::string> files, bool exclude) {
  auto made = rule_for_path(path);
  if (!made) return std::unexpected(made.error());
  auto& [normalised, rule] = *made;
  // Any earlier rule for this same path is dropped first, so repeated changes do not pile up and
  // the test shows what the other rules do alone.
  std::vector<ViewFilterRule> kept = rules_without_path(rules, rule.path);
  auto before = compile_view_filter(kept);
  if (!before) return std::unexpected(before.error());
  // A path without known files is tested by its own name, which keeps the checks from passing on
  // an empty list.
  const std::vector<std::string> own_path{rule.path};
  const std::span<const std::string> probes = files.empty() ? std::span<const std::string>(own_path) : files;
  // Settled means that the remaining rules already give the wanted result, so no new rule is
  // added. Excluding a path without files is not settled this way: its rule is written for files
  // that may come later.
  const bool settled = exclude ? (!files.empty() && all_excluded(*before, files)) : none_excluded(*before, probes);
  if (settled) {
    rules = std::move(kept);
    return {};
  }
  // Appended at the end, after the rules it may have to override. Including writes a negated rule,
  // excluding a plain one.
  rule.negated = !exclude;
  kept.push_back(rule);
  auto after = compile_view_filter(kept);
  if (!after) return std::unexpected(after.error());
  // An added rule may not take effect, so the result is compiled and tested again. On failure the
  // caller's list is still unchanged, because it is assigned just on success.
  const bool works = exclude ? all_excluded(*after, probes) : none_excluded(*after, probes);
  if (!works) return std::unexpected(invalid_name(normalised));
  rules = std::move(kept);
  return {};
}

}  // namespace

CompiledViewFilter::CompiledViewFilter(std::shared_ptr<const ::vossel::filter::FilterRuleSet> rules)
    : rules_(std::move(rules)) {}

// A filter without a rule set excludes nothing.
bool CompiledViewFilter::excludes(std::string_view path, bool is_folder) const {
  return rules_ && excluded_by(*rules_, path, is_folder);
}

std::optional<std::filesystem::path> view_filter_path(const std::filesystem::path& root) {
  auto folder = vossel::repository_state_folder(root);
  if (!folder) return std::nullopt;
  return *folder / "view";
}

// A missing state folder or document means no rules, not an error. Other failures to open or read
// are returned, so callers can tell an unreadable filter from an empty one.
std::expected<std::vector<ViewFilterRule>, std::error_code> read_view_filter_rules(const std::filesystem::path& root) {
  auto file = view_filter_path(root);
  if (!file) return std::vector<ViewFilterRule>{};
  // Non-blocking: a named pipe in the document's place would otherwise hold
  // open() until a writer comes; a regular file reads the same either way.
  const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<ViewFilterRule>{};
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      const std::error_code ec(errno, std::system_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_view_filter_text(decode_document(bytes));
}

// The parser takes rules off the front of the text until none is left, keeping their order.
std::vector<ViewFilterRule> parse_view_filter_text(std::string_view text) {
  std::vector<ViewFilterRule> rules;
  while (auto rule = parse_view_filter_rule(text)) rules.push_back(std::move(*rule));
  return rules;
}

// Raw rules are written back with their own text, so lines that are not plain path rules survive
// an edit.
std::string view_filter_text(std::span<const ViewFilterRule> rules) {
  std::string out;
  for (const ViewFilterRule& rule : rules) {
    if (const auto* p = std::get_if<ViewFilterPathRule>(&rule))
      out += view_filter_rule_line(*p);
    else
      out += std::get<ViewFilterRawRule>(rule).text;
    out += '\n';
  }
  return out;
}

// Tells whether a rule could exclude something. Negated rules, blank lines and comments cannot do
// so by themselves: a document holding just "# note" and "!a" gives false.
bool has_effective_rule(std::span<const ViewFilterRule> rules) {
  for (const ViewFilterRule& rule : rules) {
    if (const auto* p = std::get_if<ViewFilterPathRule>(&rule)) {
      if (!p->negated) return true;
      continue;
    }
    const std::string_view text = trim_unicode_space(std::get<ViewFilterRawRule>(rule).text);
    if (!text.empty() && text.front() != '!' && text.front() != '#') return true;
  }
  return false;
}

// Compiles rules that are still in memory, so a change can be tested before it reaches the disk.
std::expected<CompiledViewFilter, ViewFilterError> compile_view_filter(std::span<const ViewFilterRule> rules) {
  auto parsed = ::vossel::filter::parse_path_filter(view_filter_text(rules), "view");
  if (!parsed) return std::unexpected(ViewFilterError{ViewFilterError::Case::Unreadable, parsed.error().display()});
  return CompiledViewFilter(std::make_shared<const ::vossel::filter::FilterRuleSet>(std::move(*parsed)));
}

// Gives no filter both when nothing can be excluded and when the document cannot be read. Callers
// that must tell these apart read the rules first, as include_dropped_in_view_filter does.
std::optional<CompiledViewFilter> load_view_filter(const std::filesystem::path& root) {
  auto rules = read_view_filter_rules(root);
  if (!rules || !has_effective_rule(*rules)) return std::nullopt;
  auto file = view_filter_path(root);
  if (!file) return std::nullopt;
  auto parsed = ::vossel::filter::load_filter_file(*file);
  if (!parsed) return std::nullopt;
  return CompiledViewFilter(std::make_shared<const ::vossel::filter::FilterRuleSet>(std::move(*parsed)));
}

bool is_excluded_by_view_filter(const CompiledViewFilter& filter, std::string_view path, bool is_folder) {
  return filter.excludes(path, is_folder);
}

// A folder may itself be visible while rules hide what is put inside it. An invented file name is
// tested for that: "src/" is cut to "src" and probed as "src/new-file".
bool is_excluded_or_contents_excluded(const CompiledViewFilter& filter, std::string_view path, bool is_folder) {
  if (filter.excludes(path, is_folder)) return true;
  if (!is_folder) return false;
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  return filter.excludes(std::string(path) + "/new-file", false);
}

// Returns the cleaned path with its case kept, for messages, and a rule whose path is lowercased:
// "\Src\a\" gives "Src/a" and a rule for "src/a".
std::expected<std::pair<std::string, ViewFilterPathRule>, ViewFilterError> rule_for_path(std::string_view path) {
  std::string text(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  std::size_t begin = text.find_first_not_of('/');
  // A path of slashes alone has no first or last other character; both searches are brought to an
  // empty text, which is refused below.
  if (begin == std::string::npos) begin = text.size();
  const std::size_t end = text.find_last_not_of('/');
  text = end == std::string::npos || end < begin ? std::string() : text.substr(begin, end - begin + 1);
  // A line break would split the rule in two, since the document holds one rule per line.
  if (text.empty() || ends_with_unicode_space(text) || text.find_first_of("\r\n") != std::string::npos)
    return std::unexpected(invalid_name(text));
  ViewFilterPathRule rule{git_service::unicode_lower(text), false};
  return std::pair{std::move(text), std::move(rule)};
}

std::expected<void, ViewFilterError> exclude_in_view_filter(std::vector<ViewFilterRule>& rules, std::string_view path,
                                                            std::span<const std::string> files) {
  return change_view_filter(rules, path, files, true);
}

std::expected<void, ViewFilterError> include_in_view_filter(std::vector<ViewFilterRule>& rules, std::string_view path,
                                                            std::span<const std::string> files) {
  return change_view_filter(rules, path, files, false);
}

// The source gives up both descriptor and path. Its path is cleared explicitly because a
// moved-from string may still hold text, and its destructor would then delete the file now owned
// here.
ViewFilterTempFile::ViewFilterTempFile(ViewFilterTempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  other.path_.clear();
}

// The file lives as long as this object, so whoever uses its path must keep the object until done.
ViewFilterTempFile::~ViewFilterTempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<ViewFilterTempFile, vcs::VcsError> write_view_filter_temp_file(std::span<const ViewFilterRule> rules) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(vcs::VcsError::io(ec, "temporary folder: " + ec.message()));
  // mkstemp writes the chosen name over the X characters, so it needs a string of its own that can
  // be changed.
  std::string name = (folder / "tw-view-XXXXXX").native();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    const std::error_code err(errno, std::system_category());
    return std::unexpected(vcs::VcsError::io(err, "create " + name + ": " + err.message()));
  }
  // Takes ownership right after creation, so each later return closes the descriptor and, on
  // failure, deletes the file.
  ViewFilterTempFile file(name, fd);
  const std::string text = view_filter_text(rules);
  std::string_view rest = text;
  // write may accept part of the data, so the loop goes on with what is left: after 10 of 25
  // bytes, 15 remain.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code err(errno, std::system_category());
      return std::unexpected(vcs::VcsError::io(err, "write " + name + ": " + err.message()));  // file removes itself
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return file;
}

}  // namespace tw2::vossel_service
