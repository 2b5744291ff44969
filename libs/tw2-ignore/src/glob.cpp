/*
 * Compiles glob text into a flat list of tokens and runs that list against file names, one code
 * point at a time. Both sides pass through the same folding, the pattern while it is compiled and
 * the name at the start of each match, so the comparisons themselves are plain equality and range
 * tests. Matching changes nothing in the pattern, which lets the cache hand one compiled object to
 * many callers. The cache is the only shared mutable state here, and its own mutex guards it.
 */
#include "tw2/ignore/glob.hpp"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "text_fold.hpp"

namespace tw2::ignore {

struct GlobPattern::Token {
  enum class Kind { Literal, AnyOne, AnyRun, Class };
  struct Range {
    char32_t lo;
    char32_t hi;
  };
  Kind kind = Kind::Literal;
  char32_t literal = 0;  // folded
  bool negated = false;
  // Ranges as written and as folded: a folded name character matches when it
  // lies in either, so "[A-Z]" and "[a-z]" both catch "q".
  std::vector<Range> ranges;

  bool class_contains(char32_t c) const {
    for (const Range& r : ranges) {
      if (c >= r.lo && c <= r.hi) return true;
    }
    return false;
  }
};

// Defined here because the vector member needs the complete Token, which the header only declares.
GlobPattern::GlobPattern() = default;
GlobPattern::GlobPattern(GlobPattern&&) noexcept = default;
GlobPattern& GlobPattern::operator=(GlobPattern&&) noexcept = default;
GlobPattern::~GlobPattern() = default;

std::string_view glob_error_message(GlobError error) {
  switch (error) {
    case GlobError::UnclosedClass:
      return "the pattern has a \"[\" without its \"]\"";
    case GlobError::InvalidRange:
      return "the pattern has a character range whose end comes before its start";
    case GlobError::DanglingEscape:
      return "the pattern ends with a lone \"\\\"";
  }
  return "invalid pattern";
}

std::expected<GlobPattern, GlobError> GlobPattern::compile(std::string_view pattern) {
  using Kind = Token::Kind;
  const std::vector<char32_t> p = detail::decode_utf8(pattern);
  GlobPattern out;
  std::size_t i = 0;
  while (i < p.size()) {
    Token t;
    const char32_t c = p[i];
    if (c == U'*') {
      t.kind = Kind::AnyRun;
      ++i;
      // A run of stars is one star.
      if (!out.tokens_.empty() && out.tokens_.back().kind == Kind::AnyRun) continue;
    } else if (c == U'?') {
      t.kind = Kind::AnyOne;
      ++i;
    } else if (c == U'\\') {
      // Applies outside a class only; a lone backslash that ends the pattern inside "[" is
      // reported as UnclosedClass.
      if (i + 1 >= p.size()) return std::unexpected(GlobError::DanglingEscape);
      t.literal = detail::fold_code_point(p[i + 1]);
      i += 2;
    } else if (c == U'[') {
      t.kind = Kind::Class;
      std::size_t j = i + 1;
      if (j < p.size() && (p[j] == U'!' || p[j] == U'^')) {
        t.negated = true;
        ++j;
      }
      // Keeps a leading "]" literal, also after the negation sign: "[]a]" matches "]" or "a".
      bool first = true;
      bool closed = false;
      while (j < p.size()) {
        if (p[j] == U']' && !first) {
          closed = true;
          ++j;
          break;
        }
        first = false;
        char32_t lo = p[j];
        if (lo == U'\\' && j + 1 < p.size()) lo = p[++j];
        ++j;
        char32_t hi = lo;
        // "a-" before the closing "]" keeps "-" literal.
        if (j + 1 < p.size() && p[j] == U'-' && p[j + 1] != U']') {
          hi = p[j + 1];
          j += 2;
          if (hi == U'\\' && j < p.size()) hi = p[j++];
          // Order is judged on the characters as written, before folding.
          if (hi < lo) return std::unexpected(GlobError::InvalidRange);
        }
        t.ranges.push_back({lo, hi});
        const char32_t flo = detail::fold_code_point(lo);
        const char32_t fhi = detail::fold_code_point(hi);
        // The folded copy is left out when folding changes nothing or reverses the ends: "[Z-a]"
        // would fold to z..a, so only the written range stands.
        if (flo <= fhi && (flo != lo || fhi != hi)) t.ranges.push_back({flo, fhi});
      }
      if (!closed) return std::unexpected(GlobError::UnclosedClass);
      i = j;
    } else {
      t.literal = detail::fold_code_point(c);
      ++i;
    }
    out.tokens_.push_back(std::move(t));
  }
  return out;
}

bool GlobPattern::matches(std::string_view name) const {
  using Kind = Token::Kind;
  std::vector<char32_t> s = detail::decode_utf8(name);
  for (char32_t& c : s) c = detail::fold_code_point(c);

  auto single = [&](const Token& t, char32_t c) {
    switch (t.kind) {
      case Kind::Literal:
        return t.literal == c;
      case Kind::AnyOne:
        return true;
      case Kind::Class:
        // Negation applies to the written and folded ranges together, so "[!A-Z]" rejects "q" as
        // well as "Q".
        return t.class_contains(c) != t.negated;
      case Kind::AnyRun:
        break;
    }
    return false;
  };

  // Classic single-backtrack matcher: on a mismatch, let the most recent star
  // swallow one more character. Linear in practice, quadratic at worst.
  std::size_t ti = 0, si = 0;
  // SIZE_MAX means no star has been met, so a mismatch is final.
  std::size_t star_t = SIZE_MAX, star_s = 0;
  while (si < s.size()) {
    if (ti < tokens_.size() && tokens_[ti].kind == Kind::AnyRun) {
      // The star first takes nothing. With "*ab" on "aab", "b" fails at the second "a"; the star
      // then takes one character and "ab" matches the rest.
      star_t = ti++;
      star_s = si;
    } else if (ti < tokens_.size() && single(tokens_[ti], s[si])) {
      ++ti;
      ++si;
    } else if (star_t != SIZE_MAX) {
      ti = star_t + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (ti < tokens_.size() && tokens_[ti].kind == Kind::AnyRun) ++ti;
  // Tokens left over other than stars mean the name was too short.
  return ti == tokens_.size();
}

std::shared_ptr<const GlobPattern> cached_glob(std::string_view pattern) {
  // Guarded by `mutex`. Entries are never removed: the catalogue's patterns are
  // few, and a failed compile is remembered as nullptr.
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const GlobPattern>> cache;
  // Held while compiling too, so two threads never compile the same pattern twice.
  std::lock_guard lock(mutex);
  auto it = cache.find(std::string(pattern));
  if (it != cache.end()) return it->second;
  std::shared_ptr<const GlobPattern> compiled;
  if (auto g = GlobPattern::compile(pattern)) compiled = std::make_shared<const GlobPattern>(std::move(*g));
  cache.emplace(std::string(pattern), compiled);
  return compiled;
}

}  // namespace tw2::ignore
