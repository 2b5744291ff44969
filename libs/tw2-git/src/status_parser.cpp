/*
 * Turns the NUL-separated output of git's porcelain v2 status into a WorkingCopyStatus holding
 * branch facts and a list of entries. The parser walks the text with one shared position, handles
 * "#" headers first, then picks a field layout by the record's first character. Fields are views
 * into the input and are copied into strings only when stored. A record of unknown type or with
 * too few fields adds no entry, and no error is reported. A separate query then reads the
 * collected branch facts to judge the upstream.
 */
#include <algorithm>
#include <array>

#include "tw2/git/status.hpp"

namespace tw2::git {
namespace {

using Kind = WorkingCopyFileStatus::Kind;

// Splits `text` at single blanks into at most `n` fields, the last taking the
// rest. Returns the number of fields found.
template <std::size_t N>
std::size_t split_fields(std::string_view text, std::array<std::string_view, N>& out) {
  std::size_t count = 0;
  // Stopping one short of N keeps blanks in a path: with N = 8, "my file.txt" stays whole as the
  // eighth field.
  while (count + 1 < N) {
    const auto sp = text.find(' ');
    if (sp == std::string_view::npos) break;
    out[count++] = text.substr(0, sp);
    text.remove_prefix(sp + 1);
  }
  out[count++] = text;
  return count;
}

// Git writes an all-zero id where there is no object, as on the HEAD side of an added file; that,
// or an empty field, gives nullopt.
std::optional<std::string> object_id(std::string_view field) {
  if (field.find_first_not_of('0') == std::string_view::npos) return std::nullopt;
  return std::string(field);
}

char code_at(std::string_view xy, std::size_t i) { return i < xy.size() ? xy[i] : '.'; }

// The next NUL-terminated record starting at `pos`; advances `pos`.
bool next_record(std::string_view text, std::size_t& pos, std::string_view& record) {
  // A position equal to the size still yields one empty record, so text ending in NUL gives a last
  // empty one that the caller must skip. Only size + 1, set when no NUL is left, ends the walk.
  if (pos > text.size()) return false;
  const auto nul = text.find('\0', pos);
  if (nul == std::string_view::npos) {
    record = text.substr(pos);
    pos = text.size() + 1;
  } else {
    record = text.substr(pos, nul - pos);
    pos = nul + 1;
  }
  return true;
}

}  // namespace

// The source path of a rename or copy is left empty here, because one letter cannot supply it; the
// parser fills it in.
WorkingCopyFileStatus file_status_from_code(char code) {
  switch (code) {
    case 'M': return {Kind::Modified, {}};
    case 'A': return {Kind::Added, {}};
    case 'D': return {Kind::Deleted, {}};
    case 'R': return {Kind::Renamed, {}};
    case 'C': return {Kind::Copied, {}};
    case '?': return {Kind::Untracked, {}};
    case '!': return {Kind::Ignored, {}};
    case 'U':
    case 'u': return {Kind::Conflicted, {}};
    default: return {Kind::Unchanged, {}};
  }
}

// The field has four characters: "N..." is no submodule and gives nullopt, while "SC.U" gives
// true, false, true.
std::optional<SubmoduleState> parse_submodule_state(std::string_view field) {
  if (field.size() < 4 || field.front() == 'N') return std::nullopt;
  return SubmoduleState{field[1] == 'C', field[2] == 'M', field[3] == 'U'};
}

WorkingCopyStatus parse_porcelain_v2_status(std::string_view text) {
  WorkingCopyStatus status;
  // One record per NUL bounds the entry count, so the list never regrows.
  status.entries.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\0')));
  std::size_t pos = 0;
  std::string_view record;
  while (next_record(text, pos, record)) {
    if (record.empty()) continue;
    if (record.front() == '#') {
      if (record.starts_with("# branch.oid ")) {
        std::string_view rest = record.substr(13);
        // A repository without commits has this word in place of an id, so it must not be stored
        // as one.
        if (rest == "(initial)") {
          status.is_unborn = true;
          status.head_oid.reset();
        } else {
          status.head_oid = std::string(rest);
        }
      } else if (record.starts_with("# branch.upstream ")) {
        status.upstream = std::string(record.substr(18));
      } else if (record.starts_with("# branch.ab ")) {
        status.upstream_present = true;
      } else if (record.starts_with("# branch.head ")) {
        // Marks that branch headers were in the output at all; without it, a missing upstream
        // would prove nothing.
        status.branch_headers_read = true;
        std::string_view rest = record.substr(14);
        if (rest == "(detached)") {
          status.is_detached = true;
          status.branch.reset();
        } else {
          status.branch = std::string(rest);
        }
      }
      continue;
    }
    if (record.size() < 2 || record[1] != ' ') continue;
    const std::string_view rest = record.substr(2);
    switch (record.front()) {
      case '?':
      case '!': {
        const Kind k = record.front() == '?' ? Kind::Untracked : Kind::Ignored;
        status.entries.push_back(WorkingCopyEntry{{k, {}}, {k, {}}, std::string(rest), std::nullopt, std::nullopt});
        break;
      }
      case '1': {
        std::array<std::string_view, 8> f;
        // The fields are XY, submodule state, three modes, the HEAD id, the index id and the path,
        // hence f[5] and f[7] below.
        if (split_fields(rest, f) < 8) break;
        status.entries.push_back(WorkingCopyEntry{file_status_from_code(code_at(f[0], 0)),
                                                  file_status_from_code(code_at(f[0], 1)), std::string(f[7]),
                                                  object_id(f[5]), parse_submodule_state(f[1])});
        break;
      }
      case '2': {
        std::array<std::string_view, 9> f;
        if (split_fields(rest, f) < 9) break;
        std::string_view source;
        // With NUL separators the old path is a record of its own. It must be consumed here, or
        // the main loop would read it as a status record.
        if (!next_record(text, pos, source)) source = {};
        WorkingCopyFileStatus x = file_status_from_code(code_at(f[0], 0));
        WorkingCopyFileStatus y = file_status_from_code(code_at(f[0], 1));
        // Only the side that carries the rename or copy gets the source: "R." sets it on x and
        // leaves y unchanged.
        if (x.kind == Kind::Renamed || x.kind == Kind::Copied) x.from = std::string(source);
        if (y.kind == Kind::Renamed || y.kind == Kind::Copied) y.from = std::string(source);
        status.entries.push_back(WorkingCopyEntry{std::move(x), std::move(y), std::string(f[8]), object_id(f[5]),
                                                  parse_submodule_state(f[1])});
        break;
      }
      case 'u': {
        std::array<std::string_view, 10> f;
        if (split_fields(rest, f) < 10) break;
        // An unmerged record lists three stage ids and no single HEAD id, so none is stored.
        status.entries.push_back(WorkingCopyEntry{{Kind::Conflicted, {}}, {Kind::Conflicted, {}}, std::string(f[9]),
                                                  std::nullopt, parse_submodule_state(f[1])});
        break;
      }
      default:
        break;
    }
  }
  return status;
}

// Nullopt means the status output cannot settle the question, so callers must keep it apart from
// false.
std::optional<bool> upstream_resolves_per_status(const WorkingCopyStatus& status) {
  if (!status.branch_headers_read) return std::nullopt;
  if (!status.upstream) return false;
  if (status.upstream_present) return true;
  // An unborn branch gets no ahead/behind record even when its upstream exists.
  if (status.is_unborn) return std::nullopt;
  return false;
}

}  // namespace tw2::git
