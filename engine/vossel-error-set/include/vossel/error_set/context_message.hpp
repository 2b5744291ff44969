#pragma once
// The engine's context messages as typed values. Each message belongs to an
// area (the engine source module whose call sites attach it) and an area
// names the error sets its steps convert into, so a step that converts into
// any other set does not compile. The message catalogue
// (context_messages.hpp) declares every area and message once; call sites
// name them instead of repeating the text.
//
// Message values are constants; they hold no state and need no lock.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::error_set {

// The error sets an area's steps convert into.
template <AnyErrorSet... Sets>
struct TargetSets {
  template <class S>
  static constexpr bool contains = (std::is_same_v<S, Sets> || ...);
};

// An area: `path` is its source module ("vossel-revision/src/branch/merge"),
// `targets` its `TargetSets`.
template <class A>
concept ContextArea = requires {
  { A::path } -> std::convertible_to<std::string_view>;
  typename A::targets;
};

template <class Area, class Target>
inline constexpr bool area_converts_into = Area::targets::template contains<Target>;

// How a message is attached; fixed per message by the catalogue.
enum class ContextShape : std::uint8_t {
  Plain,      // set or foreign context step: convert, append one frame
  Replacing,  // the old error's history continues under a new kind
  Specifier,  // revision-specifier resolution: a missing branch is replaced
  Logged,     // the incoming error is logged, then kept whole as the source
  Source,     // no incoming error: the message itself is the source
};

// A literal message of a set or foreign context step.
template <ContextArea Area>
struct ContextMessage {
  std::string_view text;
};

// A literal message of a replacing step.
template <ContextArea Area>
struct ReplacingMessage {
  std::string_view text;
};

// The message of the revision-specifier resolution step.
template <ContextArea Area>
struct SpecifierMessage {
  std::string_view text;
};

// A message whose step first logs the incoming error under `log_target`.
template <ContextArea Area>
struct LoggedMessage {
  std::string_view text;
  std::string_view log_target;
};

// A message that becomes the source of a new `Internal` error.
template <ContextArea Area>
struct SourceMessage {
  std::string_view text;
};

// --- Template arguments -----------------------------------------------------

// Bytes shown as lowercase hexadecimal (repository ids, state and revision hashes).
struct HexBytes {
  std::span<const std::uint8_t> bytes;
};
template <std::size_t N>
HexBytes hex(const std::array<std::uint8_t, N>& bytes) {
  return HexBytes{std::span<const std::uint8_t>(bytes)};
}
inline HexBytes hex(std::span<const std::uint8_t> bytes) { return HexBytes{bytes}; }

// Bytes shown as text, every invalid UTF-8 sequence replaced by U+FFFD.
struct LossyText {
  std::string_view bytes;
};
inline LossyText lossy(std::string_view bytes) { return LossyText{bytes}; }

// Appends one rendered argument. Texts are inserted as they are; paths as
// their text with invalid UTF-8 replaced.
void append_context_argument(std::string& out, std::string_view text);
void append_context_argument(std::string& out, const std::string& text);
void append_context_argument(std::string& out, const char* text);
void append_context_argument(std::string& out, const std::filesystem::path& path);
void append_context_argument(std::string& out, HexBytes bytes);
void append_context_argument(std::string& out, LossyText text);
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
void append_context_argument(std::string& out, I value) {
  out += std::to_string(value);
}

// Number of "{}" placeholders in `pattern`.
constexpr std::size_t count_placeholders(std::string_view pattern) {
  std::size_t n = 0;
  for (std::size_t at = pattern.find("{}"); at != std::string_view::npos; at = pattern.find("{}", at + 2)) ++n;
  return n;
}

// A template bound to its arguments. It refers to them, so it is used within
// the expression that binds it; `render` formats only when called.
template <ContextArea Area, class... Args>
struct BoundContext {
  std::string_view pattern;
  std::tuple<const Args&...> args;

  // The pattern with each "{}" replaced by the next argument.
  std::string render() const {
    std::string out;
    out.reserve(pattern.size() + 16 * sizeof...(Args));
    std::size_t next = 0;
    std::apply(
        [&](const auto&... arg) {
          const auto emit = [&](const auto& one) {
            const std::size_t at = pattern.find("{}", next);
            out.append(pattern.substr(next, at - next));
            append_context_argument(out, one);
            next = at + 2;
          };
          (emit(arg), ...);
        },
        args);
    out.append(pattern.substr(next));
    return out;
  }
};

// A message template with `Arity` "{}" placeholders; binding checks the count.
template <ContextArea Area, std::size_t Arity>
struct ContextTemplate {
  std::string_view pattern;

  consteval ContextTemplate(const char* text) : pattern(text) {  // NOLINT: built from literals only
    if (count_placeholders(pattern) != Arity) throw "placeholder count differs from the template's arity";
  }

  template <class... Args>
    requires(sizeof...(Args) == Arity)
  BoundContext<Area, Args...> operator()(const Args&... args) const {
    return BoundContext<Area, Args...>{pattern, std::tuple<const Args&...>(args...)};
  }
};

}  // namespace vossel::error_set
