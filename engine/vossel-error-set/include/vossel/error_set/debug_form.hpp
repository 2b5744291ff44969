#pragma once
// The structured debug notation used in logs: records `Name { a: 1, b: 2 }`,
// wrappers `Name(value)`, lists `[a, b]`, optionals `Some(x)` / `None`, and
// quoted texts with the usual escapes. The alternate form puts one field per
// line, indented by four spaces, each followed by a comma.

#include <string>
#include <string_view>
#include <vector>

namespace vossel::error_set {

class DebugValue {
 public:
  // A bare token written as it stands (a number, a kind name, `None`, `true`).
  static DebugValue atom(std::string text);
  // A text shown in double quotes with escapes.
  static DebugValue quoted(std::string_view text);
  // `name { field: value, ... }`; with no fields, the bare name.
  static DebugValue record(std::string name);
  // `name(value, ...)`.
  static DebugValue tuple(std::string name);
  // `[value, ...]`.
  static DebugValue list();
  // `Some(value)`.
  static DebugValue some(DebugValue value);

  // Adds a field to a record. Returns *this for chaining.
  DebugValue& field(std::string name, DebugValue value);
  // Adds an element to a tuple or a list. Returns *this for chaining.
  DebugValue& item(DebugValue value);

  // Renders the value; `alternate` selects the multi-line form.
  std::string render(bool alternate = false) const;

 private:
  enum class Shape { Atom, Record, Tuple, List };
  void render_into(std::string& out, bool alternate, int depth) const;

  Shape shape_ = Shape::Atom;
  std::string text_;  // atom text, or the record/tuple name
  std::vector<std::string> field_names_;  // parallel to items_ for records
  std::vector<DebugValue> items_;
};

// Escapes `text` as a double-quoted debug text ("a\"b").
std::string quote_debug_text(std::string_view text);

// As quote_debug_text, for bytes that need not be UTF-8 (names, paths,
// specifiers): decoded lossily first.
std::string quote_debug_bytes(std::string_view bytes);

// The same between single quotes, for lines that put a name in '…': a line
// break stays "\n" and cannot start a line of its own.
std::string quote_debug_bytes_single(std::string_view bytes);

}  // namespace vossel::error_set
