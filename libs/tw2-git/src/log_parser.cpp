/*
 * Turns the text of git log into commit records and per-file changes. The output is first cut at
 * record markers, each record is then split at NUL bytes into commit fields, and what follows them
 * is searched for a raw diff line when a file's history is wanted. Records and the tail are views,
 * so the output text must outlive them. Helpers decode git's quoted paths and stash subjects.
 */
#include "tw2/git/log_parser.hpp"

#include <algorithm>

#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

constexpr std::string_view kParentSeparators = " \t\n\v\f\r";

}  // namespace

// Text before the first marker is dropped, and output without a marker gives no records. The
// markers themselves are not part of the results.
std::vector<std::string_view> split_git_log_records(std::string_view output) {
  std::vector<std::string_view> out;
  std::size_t pos = output.find(kGitLogRecordMarker);
  while (pos != std::string_view::npos) {
    const std::size_t start = pos + kGitLogRecordMarker.size();
    pos = output.find(kGitLogRecordMarker, start);
    out.push_back(output.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
  }
  return out;
}

std::optional<std::pair<CommitInfo, std::string_view>> parse_git_log_record(std::string_view record) {
  // Ten fields and a tail: id, author, e-mail, time, committer, e-mail, time, parents, subject,
  // body, then whatever follows the tenth NUL. The tail is not split further.
  std::string_view pieces[11];
  std::size_t count = 0;
  std::string_view rest = record;
  while (count < 10) {
    const auto nul = rest.find('\0');
    if (nul == std::string_view::npos) {
      pieces[count++] = rest;
      rest = {};
      break;
    }
    pieces[count++] = rest.substr(0, nul);
    rest = rest.substr(nul + 1);
    if (count == 10) {
      pieces[count++] = rest;
      break;
    }
  }
  // A record ending right after its tenth piece has no eleventh.
  if (count < 10) return std::nullopt;
  const std::string_view id = trim(pieces[0]);
  if (id.empty()) return std::nullopt;
  CommitInfo c;
  c.id = std::string(id);
  c.author = std::string(pieces[1]);
  c.author_email = std::string(pieces[2]);
  // An unreadable time becomes 0 rather than costing the whole record.
  c.author_timestamp = parse_i64(trim(pieces[3])).value_or(0);
  c.committer = std::string(pieces[4]);
  c.committer_email = std::string(pieces[5]);
  c.committer_timestamp = parse_i64(trim(pieces[6])).value_or(0);
  // Git separates parents with spaces; every ASCII blank, vertical tab
  // included, counts as a separator.
  for (std::size_t at = 0; at < pieces[7].size();) {
    const auto start = pieces[7].find_first_not_of(kParentSeparators, at);
    // Blanks at the end, or a root commit's empty field, leave no further parent.
    if (start == std::string_view::npos) break;
    const auto end = std::min(pieces[7].find_first_of(kParentSeparators, start), pieces[7].size());
    c.parents.emplace_back(pieces[7].substr(start, end - start));
    at = end;
  }
  std::string_view body = pieces[9];
  while (!body.empty() && body.back() == '\0') body.remove_suffix(1);
  // A body of line feeds alone is no body: the message is the subject.
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  c.message = body.empty() ? std::string(pieces[8]) : std::string(pieces[8]) + "\n\n" + std::string(body);
  return std::pair{std::move(c), count == 11 ? pieces[10] : std::string_view()};
}

// Takes the first usable raw line and ignores later ones, so it suits a log limited to one file. A
// commit without such a line gives no value.
std::optional<FileLogRecord> parse_git_file_log(std::string_view record) {
  auto parsed = parse_git_log_record(record);
  if (!parsed) return std::nullopt;
  for (auto line : split(parsed->second, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(":")) continue;
    const auto tab = line.find('\t');
    const std::string_view head = line.substr(0, tab);
    const auto fields = split(head, ' ');
    // ":100644 100644 abc123 def456 R090" splits into five fields: two modes, the old and new
    // blob, and the status, whose first letter counts while the score behind it does not.
    if (fields.size() < 5 || fields[4].empty()) continue;
    FileLogRecord r;
    // Moving out of the parsed record is possible inside the loop because nothing after this point
    // goes on to another line.
    r.commit = std::move(parsed->first);
    switch (fields[4].front()) {
      case 'A': r.change = FileChangeKind::Added; break;
      case 'D': r.change = FileChangeKind::Deleted; break;
      case 'R': r.change = FileChangeKind::Renamed; break;
      case 'C': r.change = FileChangeKind::Copied; break;
      case 'T': r.change = FileChangeKind::TypeChanged; break;
      default: r.change = FileChangeKind::Modified; break;
    }
    std::vector<std::string> paths;
    if (tab != std::string_view::npos)
      for (auto p : split(line.substr(tab + 1), '\t')) paths.push_back(unquote_git_path(p));
    else
      paths.emplace_back();
    // Renames and copies list the old path before the new one; "old.txt\tnew.txt" gives path
    // "new.txt" and old_path "old.txt". The other kinds use the first path, which exists even
    // without a tab because an empty one was added.
    if ((r.change == FileChangeKind::Renamed || r.change == FileChangeKind::Copied) && paths.size() >= 2) {
      r.path = paths.back();
      r.old_path = paths[paths.size() - 2];
    } else {
      r.path = paths.front();
    }
    r.old_blob = std::string(fields[2]);
    r.new_blob = std::string(fields[3]);
    return r;
  }
  return std::nullopt;
}

// No value means the path was not quoted and is to be taken literally. The result is raw bytes,
// not necessarily UTF-8.
std::optional<std::string> c_unquoted_bytes(std::string_view path) {
  if (path.size() < 2 || path.front() != '"' || path.back() != '"') return std::nullopt;
  const std::string_view inner = path.substr(1, path.size() - 2);
  std::string bytes;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (c != '\\') {
      bytes.push_back(c);
      continue;
    }
    // A lone backslash at the end has nothing to escape and is kept.
    if (i + 1 >= inner.size()) {
      bytes.push_back('\\');
      break;
    }
    const char n = inner[++i];
    switch (n) {
      case 'a': bytes.push_back('\a'); break;
      case 'b': bytes.push_back('\b'); break;
      case 'f': bytes.push_back('\f'); break;
      case 'n': bytes.push_back('\n'); break;
      case 'r': bytes.push_back('\r'); break;
      case 't': bytes.push_back('\t'); break;
      case 'v': bytes.push_back('\v'); break;
      default:
        if (n >= '0' && n <= '7') {
          unsigned value = static_cast<unsigned>(n - '0');
          // Takes up to two more octal digits: "\303\251" gives the bytes 195 and 169, which are
          // "é" in UTF-8. A value above 255 is cut to its low eight bits.
          for (int k = 0; k < 2 && i + 1 < inner.size() && inner[i + 1] >= '0' && inner[i + 1] <= '7'; ++k)
            value = value * 8 + static_cast<unsigned>(inner[++i] - '0');
          bytes.push_back(static_cast<char>(value & 0xFF));
        } else {
          // Covers the escaped quote and backslash, and keeps unknown escapes as the bare
          // character.
          bytes.push_back(n);
        }
    }
  }
  return bytes;
}

// Meant for text: bad bytes in a quoted path are replaced, so the result may no longer open the
// file. c_unquoted_bytes keeps them.
std::string unquote_git_path(std::string_view path) {
  auto bytes = c_unquoted_bytes(path);
  return bytes ? utf8_lossy(*bytes) : std::string(path);
}

std::optional<std::string> stash_branch_from_subject(std::string_view subject) {
  std::string_view rest;
  if (subject.starts_with("WIP on ")) rest = subject.substr(7);
  else if (subject.starts_with("On ")) rest = subject.substr(3);
  else return std::nullopt;
  // "WIP on main: 1a2b3c fix" gives "main". Without a colon the whole rest is returned, and a
  // stash made on a detached HEAD gives "(no branch)".
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace tw2::git
