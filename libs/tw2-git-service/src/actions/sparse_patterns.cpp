#include "tw2/git_service/actions/sparse_patterns.hpp"

#include <algorithm>
#include <set>
#include <string_view>

namespace tw2::git_service {
namespace {

std::string slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string strip_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Glob match of one pattern segment sequence against a path, where "*" and
// "?" do not cross "/", "\\" takes the next character literally and "[...]"
// classes are taken literally.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    const bool escaped = p + 1 < pattern.size() && pattern[p] == '\\';
    if (escaped && pattern[p + 1] == text[t]) {
      p += 2;
      ++t;
    } else if (!escaped && p < pattern.size() &&
               (pattern[p] == '?' ? text[t] != '/' : pattern[p] == text[t]) && pattern[p] != '*') {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos && text[mark] != '/') {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Whether one non-cone pattern (without its "!") matches the file `path`:
// the file itself, or for a folder pattern one of its folders.
bool pattern_matches(std::string_view pattern, std::string_view path) {
  const bool folder_only = pattern.ends_with('/');
  const bool anchored = pattern.starts_with('/') || pattern.substr(0, pattern.size() - (folder_only ? 1 : 0)).find('/') != std::string_view::npos;
  std::string body = strip_slashes(pattern);
  if (body.empty()) return false;
  // Candidates: every folder prefix of the path, and the path itself.
  std::vector<std::string_view> candidates;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    candidates.push_back(path.substr(0, slash));
  if (!folder_only) candidates.push_back(path);
  for (std::string_view candidate : candidates) {
    if (anchored) {
      if (glob_match(body, candidate)) return true;
    } else {
      const auto slash = candidate.rfind('/');
      if (glob_match(body, slash == std::string_view::npos ? candidate : candidate.substr(slash + 1))) return true;
    }
  }
  return false;
}

}  // namespace

std::string literal_sparse_path(std::string_view path) {
  std::size_t blanks = 0;
  while (blanks < path.size() && path[path.size() - 1 - blanks] == ' ') ++blanks;
  std::string out;
  out.reserve(path.size() + 4);
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '\\' || c == '*' || c == '?' || c == '[' || (c == ' ' && i >= path.size() - blanks)) out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> sparse_parent_dirs(std::span<const std::string> paths) {
  std::vector<std::string> dirs;
  std::set<std::string> seen;
  for (const auto& path : paths) {
    std::string text = slashes(path);
    const auto slash = text.rfind('/');
    if (slash == std::string::npos) continue;
    std::string dir = text.substr(0, slash);
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    if (dir.empty() || !seen.insert(dir).second) continue;
    dirs.push_back(std::move(dir));
  }
  return dirs;
}

std::vector<std::string> add_sparse_patterns(SparsePatternBase mode, std::span<const std::string> base,
                                             std::span<const std::string> paths, std::span<const bool> is_file) {
  std::vector<std::string> patterns;
  switch (mode) {
    case SparsePatternBase::Default:
      patterns = {"/*", "!/*/"};
      break;
    case SparsePatternBase::FromCone: {
      patterns = {"/*", "!/*/"};
      std::set<std::string> parents;
      for (const auto& dir : base) {
        const std::string clean = strip_slashes(slashes(dir));
        for (auto slash = clean.find('/'); slash != std::string::npos; slash = clean.find('/', slash + 1))
          parents.insert(clean.substr(0, slash));
      }
      for (const auto& parent : parents) {
        patterns.push_back("/" + literal_sparse_path(parent) + "/*");
        patterns.push_back("!/" + literal_sparse_path(parent) + "/*/");
      }
      for (const auto& dir : base) {
        const std::string clean = strip_slashes(slashes(dir));
        if (!clean.empty()) patterns.push_back("/" + literal_sparse_path(clean) + "/");
      }
      break;
    }
    case SparsePatternBase::Given:
      patterns.assign(base.begin(), base.end());
      break;
  }
  const std::size_t count = std::min(paths.size(), is_file.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::string path = literal_sparse_path(slashes(paths[i]));
    const std::string pattern = is_file[i] ? "/" + path : "/" + path + "/";
    std::erase_if(patterns, [&](const std::string& entry) {
      std::string_view bare = entry;
      if (bare.starts_with('!')) bare.remove_prefix(1);
      return is_file[i] ? bare == pattern : bare.starts_with(pattern);
    });
    patterns.push_back(pattern);
  }
  return patterns;
}

std::vector<std::string> paths_outside_sparse(const git::SparseSettings& settings,
                                              std::span<const std::string> paths) {
  std::vector<std::string> outside;
  if (settings.mode == git::SparseMode::None) return outside;
  for (const auto& raw : paths) {
    const std::string path = slashes(raw);
    bool inside = false;
    if (settings.mode == git::SparseMode::Cone) {
      const auto slash = path.rfind('/');
      if (slash == std::string::npos) {
        inside = true;
      } else {
        const std::string folder = path.substr(0, slash);
        for (const auto& cone_raw : settings.patterns) {
          // The cone file lists each recursive folder as "/<folder>/"; its
          // "*" and "!" lines only describe the parents. A parent of a deeper
          // cone folder is listed as "/<parent>/" too, followed by
          // "!/<parent>/*/": it holds only its own files, not its subfolders.
          if (cone_raw.starts_with('!') || cone_raw.find('*') != std::string::npos) continue;
          const bool parent_only = std::find(settings.patterns.begin(), settings.patterns.end(),
                                             "!" + cone_raw + "*/") != settings.patterns.end();
          const std::string cone = strip_slashes(slashes(cone_raw));
          if (folder == cone || cone.starts_with(folder + "/") ||
              (!parent_only && (cone.empty() || folder.starts_with(cone + "/")))) {
            inside = true;
            break;
          }
        }
      }
    } else {
      for (const auto& pattern : settings.patterns) {
        std::string_view body = pattern;
        const bool negated = body.starts_with('!');
        if (negated) body.remove_prefix(1);
        if (!body.empty() && pattern_matches(body, path)) inside = !negated;
      }
    }
    if (!inside) outside.push_back(path);
  }
  return outside;
}

}  // namespace tw2::git_service
