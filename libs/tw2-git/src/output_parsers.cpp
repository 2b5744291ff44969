/*
 * Turns the text output of several git commands into values: change counts from numstat, object
 * sizes from cat-file, tree entries from ls-tree, and ahead and behind counts. The line parsers
 * skip a line that doesn't fit their grammar instead of failing, so a result can be shorter than
 * the output. Tree lines pass through two steps: a splitter cuts the line into views, then a
 * shared builder copies them into an entry. Two small helpers at the end prepare paths rather than
 * parse output.
 */
#include "tw2/git/output_parsers.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <re2/re2.h>

#include "regex_classes.hpp"
#include "tw2/git/binary_detector.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

// Gives the new path of a rename in either short form: "src/{old => new}/a.cpp" becomes
// "src/new/a.cpp", and "a.txt => b.txt" becomes "b.txt". Any other field comes back unchanged.
std::string numstat_path(std::string_view field) {
  const auto open = field.find('{');
  if (open != std::string_view::npos) {
    const auto close = field.rfind('}');
    if (close != std::string_view::npos && close > open) {
      const std::string_view inner = field.substr(open + 1, close - open - 1);
      const auto arrow = inner.find(" => ");
      if (arrow != std::string_view::npos) {
        std::string joined = std::string(field.substr(0, open)) + std::string(inner.substr(arrow + 4)) +
                             std::string(field.substr(close + 1));
        // An empty new side leaves two slashes together: "src/{lib => }/a.cpp" joins to
        // "src//a.cpp", which becomes "src/a.cpp".
        return replace_all(joined, "//", "/");
      }
    }
  }
  if (const auto arrow = field.find(" => "); arrow != std::string_view::npos) return std::string(field.substr(arrow + 4));
  return std::string(field);
}

}  // namespace

std::vector<CommitFileChange> parse_git_diff_numstat(std::string_view output) {
  std::vector<CommitFileChange> out;
  for (std::string_view line : split(output, '\n')) {
    // White space at the end belongs to the file name; git quotes a name
    // that ends in CR, so a bare CR is only a line ending.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    const auto t1 = line.find('\t');
    if (t1 == std::string_view::npos) continue;
    const auto t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    CommitFileChange e;
    // Numstat carries counts but no kind of change, so every entry gets this status.
    e.status = CommitFileChange::Status::Modified;
    e.path = numstat_path(line.substr(t2 + 1));
    // Git prints "-" instead of a count for binary content; that doesn't parse and becomes 0. The
    // binary flag below comes from the file extension, not from the "-".
    e.additions = parse_u32(line.substr(0, t1)).value_or(0);
    e.deletions = parse_u32(line.substr(t1 + 1, t2 - t1 - 1)).value_or(0);
    e.is_binary = is_binary_extension(std::filesystem::path(e.path));
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<CommitFileChange> parse_git_diff_numstat_z(std::string_view output) {
  std::vector<CommitFileChange> out;
  const std::vector<std::string_view> fields = split(output, '\0');
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view record = fields[i];
    const auto t1 = record.find('\t');
    if (t1 == std::string_view::npos) continue;
    const auto t2 = record.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    std::string_view path = record.substr(t2 + 1);
    // A rename leaves the path empty; the old and the new path follow.
    if (path.empty()) {
      // A rename record cut off before its new path ends the parse; the entries already read are
      // kept.
      if (i + 2 >= fields.size()) break;
      path = fields[i + 2];
      // Together with the loop's own step this passes both names. For "3\t1\t", "old", "new" at 0,
      // 1 and 2, the next record is read at 3, and neither name is taken for a record.
      i += 2;
    }
    CommitFileChange e;
    e.status = CommitFileChange::Status::Modified;
    e.path = std::string(path);
    e.additions = parse_u32(record.substr(0, t1)).value_or(0);
    e.deletions = parse_u32(record.substr(t1 + 1, t2 - t1 - 1)).value_or(0);
    e.is_binary = is_binary_extension(std::filesystem::path(e.path));
    out.push_back(std::move(e));
  }
  return out;
}

std::unordered_map<std::string, std::uint64_t> parse_batch_check_sizes(std::string_view output) {
  std::unordered_map<std::string, std::uint64_t> sizes;
  for (auto line : split(output, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto f = split_whitespace(line);
    // The reply for a missing object has two fields, so its name gets no entry in the map. Callers
    // must expect absent keys.
    if (f.size() < 3) continue;
    if (auto size = parse_u64(f[2])) sizes[std::string(f[0])] = *size;
  }
  return sizes;
}

// Built once, on the first call, and shared afterwards. The groups are mode, type, id, size and
// path; split_ls_tree_line has to accept the same lines, so a change to one grammar belongs in
// both.
const re2::RE2& ls_tree_line_pattern() {
  static const re2::RE2 re("^(" TW2_RX_DIGIT "+) ([^" TW2_RX_SPACE_SET "]+) ([0-9a-f]+)[" TW2_RX_SPACE_SET
                           "]+([" TW2_RX_DIGIT "-]+)\t(.+)$");
  return re;
}

// Both parts are optional: "[ahead 2, behind 3]" sets both groups, "[behind 3]" just the second,
// and "[gone]" doesn't match.
const re2::RE2& ahead_behind_pattern() {
  static const re2::RE2 re("\\[(?:ahead (" TW2_RX_DIGIT "+))?(?:, )?(?:behind (" TW2_RX_DIGIT "+))?\\]");
  return re;
}

namespace {

// The fields of one line in the grammar of ls_tree_line_pattern, read by hand:
// a file tree can have hundreds of thousands of lines.
struct LsTreeFields {
  // Views into the parsed line, valid while its text lives. The size stays empty when the line has
  // no size column.
  std::string_view mode, id, size, path;
};

// Character classes by table: one load per byte instead of a chain of
// comparisons, on 60-odd header bytes of every line.
enum : std::uint8_t { kDigit = 1, kHex = 2, kSpace = 4 };
// Digits carry two bits, so one hex test accepts 0-9 and a-f. Upper-case letters have no bit and
// end an id.
constexpr std::array<std::uint8_t, 256> kCharClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit | kHex;
  for (int c = 'a'; c <= 'f'; ++c) t[c] = kHex;
  for (char c : {' ', '\t', '\r', '\v', '\f'}) t[static_cast<unsigned char>(c)] = kSpace;  // RE2's \s
  return t;
}();

// `with_size`: the size column of "-l" stands between the id and the tab.
std::optional<LsTreeFields> split_ls_tree_line(std::string_view line, bool with_size) {
  auto has = [&](std::size_t i, std::uint8_t cls) { return (kCharClass[static_cast<unsigned char>(line[i])] & cls) != 0; };
  std::size_t i = 0;
  // Takes the longest stretch that the test accepts and moves the shared position past it. The
  // result may be empty, so callers check for that. The bound is tested before the byte is read.
  auto run = [&](auto&& accept) {
    const std::size_t start = i;
    while (i < line.size() && accept(i)) ++i;
    return line.substr(start, i - start);
  };
  // The position moves on even when the character differs, so a caller must give up on the line
  // after a failure.
  auto expect = [&](char c) { return i < line.size() && line[i++] == c; };
  LsTreeFields f;
  f.mode = run([&](std::size_t k) { return has(k, kDigit); });
  if (f.mode.empty() || !expect(' ')) return std::nullopt;
  if (run([&](std::size_t k) { return !has(k, kSpace); }).empty() || !expect(' ')) return std::nullopt;
  f.id = run([&](std::size_t k) { return has(k, kHex); });
  if (f.id.empty()) return std::nullopt;
  if (with_size) {
    if (run([&](std::size_t k) { return has(k, kSpace); }).empty()) return std::nullopt;
    // Git prints "-" as the size of an entry that isn't a blob, such as a folder.
    f.size = run([&](std::size_t k) { return has(k, kDigit) || line[k] == '-'; });
    if (f.size.empty()) return std::nullopt;
  }
  if (!expect('\t')) return std::nullopt;
  // The path is all that follows the first tab, so blanks and further tabs stay in it.
  f.path = line.substr(i);
  if (f.path.empty()) return std::nullopt;
  return f;
}

}  // namespace

namespace {

TreeEntry tree_entry_of(const LsTreeFields& fields) {
  TreeEntry e;
  e.object_id = std::string(fields.id);
  // The size stays unset, rather than 0, both for "-" and for a line without the column.
  if (!fields.size.empty() && fields.size != "-") e.size = parse_u64(fields.size);
  e.path = utf8_lossy(fields.path);
  const auto slash = e.path.rfind('/');
  e.name = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
  // A path that ends in a slash has nothing after it, so "src/" is named by its whole path.
  if (e.name.empty()) e.name = e.path;
  const std::string_view mode = fields.mode;
  if (mode == "040000") e.kind = TreeEntryKind::Directory;
  else if (mode == "160000") e.kind = TreeEntryKind::Submodule;
  else if (mode == "120000") e.kind = TreeEntryKind::Symlink;
  else e.kind = TreeEntryKind::File;
  return e;
}

}  // namespace

std::optional<TreeEntry> parse_ls_tree_long_line(std::string_view line) {
  const auto fields = split_ls_tree_line(line, true);
  if (!fields) return std::nullopt;
  return tree_entry_of(*fields);
}

std::optional<TreeEntry> parse_ls_tree_line(std::string_view line) {
  const auto fields = split_ls_tree_line(line, false);
  if (!fields) return std::nullopt;
  return tree_entry_of(*fields);
}

std::vector<TreeEntry> parse_ls_tree_long(std::string_view output) {
  std::vector<TreeEntry> out;
  // One more than the line feeds covers a last line without one, so the vector never has to grow.
  out.reserve(static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) + 1);
  for (std::size_t at = 0; at < output.size();) {
    const auto eol = output.find('\n', at);
    const std::string_view line = output.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    at = eol == std::string_view::npos ? output.size() : eol + 1;
    if (auto entry = parse_ls_tree_long_line(line)) out.push_back(std::move(*entry));
  }
  return out;
}

std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> parse_ahead_behind(std::string_view text) {
  // Slot 0 holds the whole match, the two counts follow in 1 and 2.
  re2::StringPiece g[3];
  if (!ahead_behind_pattern().Match(text, 0, text.size(), re2::RE2::UNANCHORED, g, 3)) return {};
  auto num = [](const re2::StringPiece& p) -> std::optional<std::uint32_t> {
    // A group that took no part in the match has null data. That gives no value, which callers can
    // tell from a count of 0.
    if (p.data() == nullptr) return std::nullopt;
    return parse_u32(std::string_view(p.data(), p.size()));
  };
  return {num(g[1]), num(g[2])};
}

// Reads "160000 commit <id>\t<path>" and returns the path first, then the id. Cutting at the tab
// before splitting keeps blanks in the path.
std::optional<std::pair<std::string, std::string>> parse_gitlink_line(std::string_view line) {
  const auto tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const auto f = split_whitespace(line.substr(0, tab));
  if (f.size() < 3 || f[0] != "160000") return std::nullopt;
  return std::pair{std::string(line.substr(tab + 1)), std::string(f[2])};
}

std::vector<std::string> pathspec_lines(std::span<const std::filesystem::path> paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::string text = replace_all(p.native(), "\\", "/");
    // The list holds one path per line, so a name with a line break in it can't be written and is
    // left out.
    if (text.find_first_of("\n\r") != std::string::npos) continue;
    out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> trimmed_nonempty_paths(std::span<const std::string> paths) {
  std::vector<std::string> out;
  for (std::string_view p : paths) {
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    // An entry made of slashes alone, such as "/", is dropped; "/src/lib/" becomes "src/lib".
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

}  // namespace tw2::git
