/*
 * Turns path text of mixed spelling into one '/'-separated form and, on request, joins it onto a
 * base directory to make it absolute. Normalising works on the text alone; the one system call is
 * getcwd, made when no base is supplied. The steps run in a fixed order, because each relies on
 * the spelling the one before it leaves. absolutize_path_from_cwd normalises first and only then
 * decides whether the text is rooted, climbs out or needs a base.
 */
#include "vossel/path/normalize_path_text.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "vossel/error_set/context_messages.hpp"

namespace vossel::path {
namespace {

// Every non-overlapping occurrence of `from`, left to right, replaced by `to`.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t next = 0;
  std::size_t at = text.find(from);
  if (at == std::string::npos) return;
  out.reserve(text.size());
  for (; at != std::string::npos; at = text.find(from, next)) {
    out.append(text, next, at - next);
    out.append(to);
    // The search resumes past the whole match, so one pass turns "a/././b" into "a/./b" and a
    // caller that wants none left must repeat it. `from` must not be empty, or `next` would stop
    // advancing.
    next = at + from.size();
  }
  out.append(text, next);
  text.swap(out);
}

void collapse_slashes(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  text.swap(out);
}

// Cancels a ".." against the component before it: "a/b/../c" gives "a/c" and "a/.." gives an empty
// text. A ".." with nothing to cancel stays, so "../../a" is unchanged. Empty parts are skipped,
// which also drops a trailing '/'.
void resolve_parent_components(std::string& text) {
  const bool rooted = !text.empty() && text.front() == '/';
  std::vector<std::string_view> stack;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty()) continue;
    if (part == ".." && !stack.empty() && stack.back() != "..") {
      stack.pop_back();
    } else {
      stack.push_back(part);
    }
  }
  // The stack holds views into `text`, so the result is built apart and swapped in last.
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i != 0) out.push_back('/');
    out.append(stack[i]);
  }
  text.swap(out);
}

// getcwd reports ERANGE when the buffer is too small, so the size doubles from 256 until the path
// fits; other errors go back to the caller.
std::expected<std::string, std::error_code> read_current_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return std::unexpected(std::error_code(errno, std::system_category()));
    buffer.resize(buffer.size() * 2);
  }
}

bool begins_with_parent_component(std::string_view text) { return text == ".." || text.starts_with("../"); }

}  // namespace

void normalize_path_string(std::string& path) {
  // These prefixes are spelled with backslashes, so they must go before '\' becomes '/':
  // "\\?\C:\x" becomes "C:\x" here and "C:/x" below.
  replace_all(path, "\\\\?\\", "");
  replace_all(path, "\\\\.\\", "");
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // Runs collapse before a leading "./" is stripped; otherwise ".//a" would be left as the
  // absolute "/a".
  collapse_slashes(path);
  while (path.find("/./") != std::string::npos) replace_all(path, "/./", "/");
  if (path.size() > 1 && path.starts_with("./")) {
    std::size_t start = 0;
    while (path.compare(start, 2, "./") == 0) start += 2;
    path.erase(0, start);
  }
  if (path.size() > 1 && path.ends_with("/.")) {
    std::size_t end = path.size();
    while (end >= 2 && path.compare(end - 2, 2, "/.") == 0) end -= 2;
    // "/." names the root; stripping it whole would turn it into a relative text.
    if (end == 0) end = 1;
    path.resize(end);
  }
  // The search is only a cheap filter: a name such as "a..b" passes it but is kept whole.
  if (path.find("..") != std::string::npos) resolve_parent_components(path);
}

std::expected<std::string, error_set::PathError> absolutize_path_from_cwd(std::string_view path,
                                                                          std::optional<std::string_view> base) {
  std::string text(path);
  normalize_path_string(text);
  if (text.starts_with('/')) return text;
  // A leading ".." would climb out of the base it is joined onto.
  if (begins_with_parent_component(text)) {
    // The error carries the text as the caller gave it, not the normalised form.
    return std::unexpected(error_set::PathError::make(error_set::InvalidPath{std::string(path)}));
  }
  std::string joined;
  if (base.has_value()) {
    joined.assign(*base);
  } else {
    auto cwd = error_set::with_context<error_set::SharedError>(
        read_current_directory(), error_set::context::revision_util_path::getting_the_current_working_directory);
    if (!cwd.has_value()) return std::unexpected(error_set::PathError(std::move(cwd).error()));
    joined = std::move(*cwd);
  }
  // Without this test a base of "/" would give "//a". The base is used as given, not normalised.
  if (!joined.ends_with('/')) joined.push_back('/');
  joined.append(text);
  return joined;
}

}  // namespace vossel::path
