#pragma once
// Case-insensitive glob over one file name (no "/" handling): "*" any run of
// characters, "?" one character, "[...]" a class with ranges ("[!...]" or
// "[^...]" negates; a "]" first in the class is literal), "\" escapes the
// next character. Characters are Unicode code points of UTF-8 text.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw2::ignore {

enum class GlobError {
  UnclosedClass,  // "[" without its "]"
  InvalidRange,   // a range whose end comes before its start
  DanglingEscape, // "\" at the end of the pattern
};

std::string_view glob_error_message(GlobError error);

// A compiled pattern. Immutable after `compile`; safe to share between threads.
class GlobPattern {
 public:
  // Compiles `pattern` (UTF-8). Letter case is folded on both sides.
  static std::expected<GlobPattern, GlobError> compile(std::string_view pattern);

  // True when the whole of `name` (UTF-8) matches.
  bool matches(std::string_view name) const;

  struct Token;  // defined in the source file

  GlobPattern(GlobPattern&&) noexcept;
  GlobPattern& operator=(GlobPattern&&) noexcept;
  ~GlobPattern();

 private:
  GlobPattern();
  std::vector<Token> tokens_;
};

// The compiled form of `pattern` from a process-wide cache (compiled on first
// use), or nullptr when it does not compile. Thread-safe.
std::shared_ptr<const GlobPattern> cached_glob(std::string_view pattern);

}  // namespace tw2::ignore
