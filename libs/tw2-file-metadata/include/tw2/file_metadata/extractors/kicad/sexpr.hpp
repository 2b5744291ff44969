#pragma once
// KiCad's parenthesised text (schematics "kicad_sch", boards "kicad_pcb")
// read into an owned tree, and the look-ups every KiCad reader uses. Pure;
// one pass with an explicit stack, lists nested at most 256 deep.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw2::file_metadata::kicad {

inline constexpr std::size_t kMaxSexprDepth = 256;
// Nodes (lists, atoms and strings) a tree may hold: about 400 MB of tree,
// far more than any drawing budget can use (a 7 MB demo board holds about
// 1.5 million), and what keeps a 50 MB file of small elements within memory.
inline constexpr std::size_t kMaxSexprNodes = 6'000'000;

struct SexprNode {
  enum class Kind : std::uint8_t { list, atom, string };
  Kind kind = Kind::list;
  std::string text;                 // atom or decoded string
  std::vector<SexprNode> children;  // list
};

// The root list of a KiCad schematic or board, or nothing (not such a text,
// or malformed). Text after the root's closing parenthesis is not read.
std::optional<SexprNode> parse_kicad_sexpr(std::span<const std::uint8_t> bytes);
// The same with the reader's own failure text ("expected '(' at byte {}",
// "unexpected end of input inside a list", "nesting deeper than 256 at byte
// {}", "unterminated string starting at byte {}", "not a KiCad file",
// "more than 6000000 elements at byte {}").
std::expected<SexprNode, std::string> read_kicad_sexpr(std::span<const std::uint8_t> bytes);

// A non-empty list whose first child is the atom `name`.
bool head_is(const SexprNode& node, std::string_view name);
// The first argument that is a list headed by `name`.
const SexprNode* find_child(const SexprNode& node, std::string_view name);
// Argument i (after an atom head) as text when it is an atom or a string.
std::optional<std::string_view> nth_text(const SexprNode& node, std::size_t i);
// Argument i read as a finite decimal number.
std::optional<double> nth_number(const SexprNode& node, std::size_t i);

}  // namespace tw2::file_metadata::kicad
