/*
 * Matches a glob against a path without recursion. match_glob compares the literal bytes at both
 * ends, then runs scan, and when that fails asks segment_fallback, so a false from scan is not yet
 * the final answer. scan keeps two positions, one resume point for the latest star, one for the
 * latest globstar, and a stack of open brace groups. On a mismatch it goes back to the star first
 * and to the next brace alternative second. Plain stars, '?' and classes do not match '/'.
 */
#include "vossel/filter/glob_match.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace vossel::filter {
namespace {

constexpr std::uint32_t kMaxOpenGroups = 10;
constexpr std::uint64_t kMinSteps = 1u << 16;
constexpr std::uint64_t kMaxSteps = 1u << 22;

// A resume point; path position 0 means "none", so positions are stored one
// past the byte where the star began.
struct Point {
  std::uint32_t pattern = 0;
  std::uint32_t path = 0;
};

// What pop_group or a failed group needs: where the group began in path and pattern, and the stars
// that were active outside it.
struct Slot {
  std::uint32_t path = 0;
  std::uint32_t pattern = 0;
  Point star;
  Point globstar;
};

struct Scan {
  std::size_t px = 0;
  std::size_t gx = 0;
  Point star;
  Point globstar;
  std::array<Slot, kMaxOpenGroups> stack{};
  std::uint32_t open = 0;
  // Furthest path position at which an alternative ended. One value serves all open groups, and it
  // is reset only when the outermost one closes.
  std::uint32_t longest = 0;
  // Pattern position just past a '}' that a star jumped to without closing
  // the group (0: none); the literal that follows closes it instead.
  std::size_t unclosed_end = 0;
};

enum class BraceSkip { Invalid, Comma, EndBrace };

bool is_meta(char c) {
  switch (c) {
    case '*': case '?': case '[': case ']': case '\\': case ',': case '{': case '}': return true;
    default: return false;
  }
}

char unescape(char c) {
  switch (c) {
    case 'b': return '\b';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c;
  }
}

// Moves the pattern position past the rest of the innermost open group, or
// past the next comma of its own level when `stop_at_comma`.
BraceSkip skip_brace_alternatives(Scan& s, std::string_view glob, bool stop_at_comma) {
  if (s.gx >= glob.size()) return BraceSkip::Invalid;
  int depth = 1;
  bool in_set = false;
  std::size_t i = s.gx;
  while (i < glob.size()) {
    const char c = glob[i];
    if (c == '\\') {
      // Steps over the escaped byte too, so '\}' or '\,' neither ends a group nor an alternative.
      i += 2;
      continue;
    }
    // Braces and commas inside a class are plain bytes and must not change the depth.
    if (in_set) {
      if (c == ']') in_set = false;
      ++i;
      continue;
    }
    if (c == '[') {
      in_set = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) {
        s.gx = i + 1;
        return BraceSkip::EndBrace;
      }
    } else if (c == ',' && depth == 1 && stop_at_comma) {
      s.gx = i + 1;
      return BraceSkip::Comma;
    }
    ++i;
  }
  s.gx = i;
  return BraceSkip::Invalid;
}

void pop_group(Scan& s) {
  const Slot& top = s.stack[s.open - 1];
  // Goes on from the longest alternative: '{a,ab}c' on 'abc' records 1 at the comma and 2 at the
  // '}', then looks for 'c' at position 2.
  s.px = s.longest;
  s.star = top.star;
  s.globstar = top.globstar;
  s.unclosed_end = 0;
  if (--s.open == 0) s.longest = 0;
}

enum class ClassResult { Hit, Miss, Malformed };

// Reads the class at `s.gx` (a '['), leaves the pattern position past its ']'.
ClassResult read_class(Scan& s, std::string_view glob, unsigned char c) {
  std::size_t i = s.gx + 1;
  bool negated = false;
  if (i < glob.size() && (glob[i] == '^' || glob[i] == '!')) {
    negated = true;
    ++i;
  }
  if (i >= glob.size()) return ClassResult::Malformed;
  bool in_set = false;
  bool first = true;
  for (;;) {
    if (i >= glob.size()) return ClassResult::Malformed;
    char lo = glob[i];
    // A ']' in first place is a member of the class, so '[]a]' holds ']' and 'a'.
    if (lo == ']' && !first) {
      ++i;
      break;
    }
    first = false;
    if (lo == '\\') {
      if (++i >= glob.size()) return ClassResult::Malformed;
      lo = unescape(glob[i]);
    }
    ++i;
    // A '-' right before the closing ']' is not a range: '[a-]' holds 'a' and '-'.
    if (i + 1 < glob.size() && glob[i] == '-' && glob[i + 1] != ']') {
      ++i;
      char hi = glob[i];
      if (hi == '\\') {
        if (++i >= glob.size()) return ClassResult::Malformed;
        hi = unescape(glob[i]);
      }
      ++i;
      if (static_cast<unsigned char>(lo) <= c && c <= static_cast<unsigned char>(hi)) in_set = true;
    } else if (static_cast<unsigned char>(lo) == c) {
      in_set = true;
    }
  }
  s.gx = i;
  // The '/' test stands outside the negation, so '[!a]' does not match a separator either.
  return (c != '/' && in_set != negated) ? ClassResult::Hit : ClassResult::Miss;
}

// True when the run of '*' holding `at` starts a component.
bool star_run_starts_component(std::string_view glob, std::size_t at) {
  // The look back is needed because a resume point names the last two stars of a run: '***' is
  // re-entered at its second star and must still count as a globstar.
  std::size_t i = at;
  while (i > 0 && glob[i - 1] == '*') --i;
  return i == 0 || glob[i - 1] == '/';
}

// The iterative scan. False also when the step budget runs out.
bool scan(std::string_view glob, std::string_view path) {
  Scan s;
  const std::size_t glen = glob.size();
  const std::size_t plen = path.size();
  // The budget grows with both lengths, within fixed bounds. A glob of 5 bytes and a path of 10
  // give 64 * 6 * 11 = 4224, which is raised to 65536.
  const std::uint64_t budget =
      std::clamp<std::uint64_t>(64 * (static_cast<std::uint64_t>(glen) + 1) * (plen + 1), kMinSteps, kMaxSteps);
  std::uint64_t steps = 0;

  while (s.gx < glen || s.px < plen) {
    if (++steps > budget) return false;
    if (s.gx < glen) {
      const char c = glob[s.gx];
      if (c == '*') {
        // Two stars inside a component, as in 'a**', fail this test and are read as plain stars
        // one by one.
        if (s.gx + 1 < glen && glob[s.gx + 1] == '*' && star_run_starts_component(glob, s.gx)) {
          std::size_t e = s.gx + 2;
          for (;;) {
            if (e < glen && glob[e] == '*') {
              ++e;
            } else if (e + 3 <= glen && glob.substr(e, 3) == "/**") {
              e += 3;
            } else {
              break;
            }
          }
          // Resuming at the last two stars brings the scan back into this branch, one path byte
          // further on.
          s.star = {static_cast<std::uint32_t>(e - 2), static_cast<std::uint32_t>(s.px + 1)};
          s.gx = e;
          if (e == glen) {
            s.globstar = s.star;
          } else if (glob[e] == '/') {
            if (s.px == 0 || (s.px < plen && path[s.px - 1] == '/')) ++s.gx;
            s.globstar = s.star;
          }
        } else {
          s.star = {static_cast<std::uint32_t>(s.gx), static_cast<std::uint32_t>(s.px + 1)};
          ++s.gx;
        }
        // A plain star never crosses '/'; inside a globstar's reach the
        // globstar takes over again.
        if (s.px < plen && path[s.px] == '/' && s.globstar.path != s.star.path) {
          if (s.globstar.path != 0 && s.px + 1 < plen) {
            s.gx = s.globstar.pattern;
            s.star.pattern = s.globstar.pattern;
          } else {
            s.star.path = 0;
          }
        }
        // The star ends its alternative, so what follows the group comes next. In '{a*,b}c' on
        // 'abc' the scan jumps to 'c' with the group still open; the star takes 'b', then 'c'
        // matches and closes the group.
        if (s.open > 0 && s.gx < glen && (glob[s.gx] == ',' || glob[s.gx] == '}')) {
          if (skip_brace_alternatives(s, glob, false) == BraceSkip::Invalid) return false;
          s.unclosed_end = s.gx;
        }
        continue;
      }
      if (c == '?') {
        if (s.px < plen && path[s.px] != '/') {
          ++s.gx;
          ++s.px;
          continue;
        }
      } else if (c == '[') {
        if (s.px < plen) {
          const ClassResult r = read_class(s, glob, static_cast<unsigned char>(path[s.px]));
          if (r == ClassResult::Malformed) return false;
          if (r == ClassResult::Hit) {
            ++s.px;
            continue;
          }
        }
      } else if (c == '{' && s.px < plen) {
        // Groups nested deeper than the stack holds make the match fail.
        if (s.open == kMaxOpenGroups) return false;
        s.stack[s.open++] = {static_cast<std::uint32_t>(s.px), static_cast<std::uint32_t>(s.gx), s.star, s.globstar};
        ++s.gx;
        // Outer stars are put aside, so a mismatch inside the group tries its other alternatives
        // before an outer star moves.
        s.star = {};
        s.globstar = {};
        continue;
      } else if (c == '}' && s.open > 0) {
        s.longest = std::max<std::uint32_t>(s.longest, static_cast<std::uint32_t>(s.px));
        ++s.gx;
        pop_group(s);
        continue;
      } else if (c == ',' && s.open > 0) {
        s.longest = std::max<std::uint32_t>(s.longest, static_cast<std::uint32_t>(s.px));
        // The next alternative starts again where the group began; longest remembers how far this
        // one came.
        s.px = s.stack[s.open - 1].path;
        ++s.gx;
        s.star = {};
        s.globstar = {};
        continue;
      } else if (s.px < plen) {
        char want = c;
        if (c == '\\') {
          // A lone backslash at the end of the pattern matches nothing.
          if (++s.gx == glen) return false;
          want = unescape(glob[s.gx]);
        }
        if (want == path[s.px]) {
          // A '}' already closed by its own case must not close the outer
          // group too: '{a{b}c}' has to reach its 'c'.
          if (s.open > 0 && glob[s.gx - 1] == '}' && s.gx == s.unclosed_end) {
            s.longest = static_cast<std::uint32_t>(s.px);
            pop_group(s);
          }
          ++s.gx;
          ++s.px;
          // Once a byte other than '/' has matched, a later star may not return to the globstar;
          // segment_fallback covers patterns that need that.
          if (want != '/') s.globstar.path = 0;
          continue;
        }
      }
    }

    // Mismatch: let the last star swallow one more byte, else try the next
    // alternative of the innermost group.
    if (s.star.path != 0 && s.star.path <= plen) {
      s.gx = s.star.pattern;
      s.px = s.star.path;
      continue;
    }
    if (s.open == 0) return false;
    switch (skip_brace_alternatives(s, glob, true)) {
      case BraceSkip::Invalid:
        return false;
      case BraceSkip::Comma:
        s.px = s.stack[s.open - 1].path;
        continue;
      case BraceSkip::EndBrace:
        // An earlier alternative did reach its end. For '{a,x}b' on 'ab' the comma recorded 1, 'x'
        // then failed, and the scan goes on behind the '}' from position 1.
        if (s.longest > 0) {
          pop_group(s);
          continue;
        }
        {
          // No alternative fitted, so the state from before the group returns and the outer star
          // moves on. '*{a,b}' on 'xb' fails at 'x', then the star takes it and 'b' fits.
          const Slot top = s.stack[--s.open];
          s.px = top.path;
          s.gx = top.pattern;
          s.star = top.star;
          s.globstar = top.globstar;
        }
        if (s.star.path != 0 && s.star.path <= plen) {
          s.gx = s.star.pattern;
          s.px = s.star.path;
          continue;
        }
        return false;
    }
  }
  return true;
}

bool only_stars(std::string_view text) {
  return !text.empty() && text.find_first_not_of('*') == std::string_view::npos;
}

// One pattern segment against one path segment: '*', '?', classes without
// escapes, other bytes literal.
bool match_segment(std::string_view pat, std::string_view seg) {
  std::size_t g = 0;
  std::size_t p = 0;
  bool have_star = false;
  std::size_t star_g = 0;
  std::size_t star_p = 0;
  while (p < seg.size()) {
    bool hit = false;
    if (g < pat.size()) {
      const char c = pat[g];
      if (c == '*') {
        have_star = true;
        star_g = g;
        star_p = p;
        ++g;
        continue;
      }
      if (c == '?') {
        ++g;
        ++p;
        continue;
      }
      if (c == '[') {
        std::size_t k = g + 1;
        bool negated = false;
        if (k < pat.size() && (pat[k] == '!' || pat[k] == '^')) {
          negated = true;
          ++k;
        }
        // Searching from k + 1 lets a ']' in first place be a member, as in read_class.
        const std::size_t close = pat.find(']', k + 1);
        if (close == std::string_view::npos) return false;
        const auto b = static_cast<unsigned char>(seg[p]);
        bool in_set = false;
        for (std::size_t m = k; m < close;) {
          if (m + 2 < close && pat[m + 1] == '-') {
            if (static_cast<unsigned char>(pat[m]) <= b && b <= static_cast<unsigned char>(pat[m + 2])) in_set = true;
            m += 3;
          } else {
            if (static_cast<unsigned char>(pat[m]) == b) in_set = true;
            ++m;
          }
        }
        if (in_set != negated) {
          g = close + 1;
          ++p;
          continue;
        }
      } else if (c == seg[p]) {
        ++g;
        ++p;
        continue;
      }
    }
    if (!hit && have_star) {
      // The star takes one more byte and the rest of the pattern is tried again behind it.
      star_p += 1;
      p = star_p;
      g = star_g + 1;
      continue;
    }
    return false;
  }
  // The segment is used up, so what is left of the pattern may hold nothing but stars.
  return pat.substr(std::min(g, pat.size())).find_first_not_of('*') == std::string_view::npos;
}

// Whole segments against whole segments, for '**' followed later by a
// wildcard segment, which the single-star scan cannot backtrack into.
bool segment_fallback(std::string_view glob, std::string_view path) {
  if (glob.size() < 2 || glob.find("**") == std::string_view::npos) return false;
  if (glob.find_first_of("\\{}") != std::string_view::npos) return false;
  const std::vector<std::string_view> pat = split_path_segments(glob);
  bool seen_globstar = false;
  bool applies = false;
  for (std::string_view g : pat) {
    if (g.size() >= 2 && only_stars(g)) {
      seen_globstar = true;
    } else if (seen_globstar && g.find_first_of("*?[") != std::string_view::npos) {
      applies = true;
      break;
    }
  }
  if (!applies) return false;
  // Empty segments are refused because match_segment would let a '*' match one.
  if (path.empty() || path.front() == '/' || path.back() == '/' || path.find("//") != std::string_view::npos) {
    return false;
  }
  const std::vector<std::string_view> segs = split_path_segments(path);
  const std::size_t n = segs.size();
  std::vector<char> ok(n + 1, 0);
  ok[n] = 1;
  for (std::size_t gi = pat.size(); gi-- > 0;) {
    const std::string_view g = pat[gi];
    if (g.size() >= 2 && only_stars(g)) {
      if (gi + 1 == pat.size()) {
        for (std::size_t k = 0; k < n; ++k) ok[k] = 1;
        // A closing '**' needs at least one segment here.
        ok[n] = 0;
      } else {
        // Going down from the end spreads a match to all earlier starts, which lets '**' take zero
        // or more segments.
        for (std::size_t k = n; k-- > 0;) ok[k] = ok[k] || ok[k + 1];
      }
    } else {
      // Going up reads ok[k + 1] before it is overwritten, so one array is enough.
      for (std::size_t k = 0; k < n; ++k) ok[k] = ok[k + 1] && match_segment(g, segs[k]);
      ok[n] = 0;
    }
  }
  return ok[0] != 0;
}

}  // namespace

// Gives at least one segment and keeps empty ones: '' yields one empty segment, '/a' yields an
// empty one and 'a'.
std::vector<std::string_view> split_path_segments(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(4);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

bool match_glob(std::string_view pattern, std::string_view path) {
  // Cheap rejections on the literal ends before any scan state exists.
  std::size_t i = 0;
  for (; i < pattern.size() && !is_meta(pattern[i]); ++i) {
    if (i >= path.size() || path[i] != pattern[i]) return false;
  }
  for (std::size_t j = pattern.size(); j-- > 0;) {
    const char c = pattern[j];
    if (is_meta(c) || c == '/' || (j > 0 && pattern[j - 1] == '\\')) break;
    const std::size_t from_end = pattern.size() - j;
    if (path.size() < from_end || path[path.size() - from_end] != c) return false;
  }
  if (pattern.empty() && path.empty()) return true;
  // Scan stores positions in 32 bits, the path ones increased by one, and this limit keeps them
  // from overflowing.
  if (pattern.size() > UINT32_MAX / 2 || path.size() > UINT32_MAX / 2) return false;
  if (scan(pattern, path)) return true;
  return segment_fallback(pattern, path);
}

}  // namespace vossel::filter
