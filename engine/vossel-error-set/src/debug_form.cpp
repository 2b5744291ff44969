#include "vossel/error_set/debug_form.hpp"

#include "vossel/error_set/interface_text_utf8.hpp"

#include <cstdio>

namespace vossel::error_set {

DebugValue DebugValue::atom(std::string text) {
  DebugValue v;
  v.shape_ = Shape::Atom;
  v.text_ = std::move(text);
  return v;
}

DebugValue DebugValue::quoted(std::string_view text) { return atom(quote_debug_text(text)); }

DebugValue DebugValue::record(std::string name) {
  DebugValue v;
  v.shape_ = Shape::Record;
  v.text_ = std::move(name);
  return v;
}

DebugValue DebugValue::tuple(std::string name) {
  DebugValue v;
  v.shape_ = Shape::Tuple;
  v.text_ = std::move(name);
  return v;
}

DebugValue DebugValue::list() {
  DebugValue v;
  v.shape_ = Shape::List;
  return v;
}

DebugValue DebugValue::some(DebugValue value) { return tuple("Some").item(std::move(value)); }

DebugValue& DebugValue::field(std::string name, DebugValue value) {
  field_names_.push_back(std::move(name));
  items_.push_back(std::move(value));
  return *this;
}

DebugValue& DebugValue::item(DebugValue value) {
  items_.push_back(std::move(value));
  return *this;
}

std::string DebugValue::render(bool alternate) const {
  std::string out;
  render_into(out, alternate, 0);
  return out;
}

void DebugValue::render_into(std::string& out, bool alternate, int depth) const {
  if (shape_ == Shape::Atom) {
    out += text_;
    return;
  }
  out += text_;
  if (items_.empty()) {
    // An empty record is its bare name; an empty list is "[]".
    if (shape_ == Shape::List) out += "[]";
    if (shape_ == Shape::Tuple) out += "()";
    return;
  }
  const char* open = shape_ == Shape::Record ? " {" : shape_ == Shape::Tuple ? "(" : "[";
  const char* close = shape_ == Shape::Record ? "}" : shape_ == Shape::Tuple ? ")" : "]";
  out += open;
  const std::string indent(static_cast<std::size_t>(depth + 1) * 4, ' ');
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (alternate) {
      out += '\n';
      out += indent;
    } else if (shape_ == Shape::Record && i == 0) {
      out += ' ';
    }
    if (shape_ == Shape::Record) {
      out += field_names_[i];
      out += ": ";
    }
    items_[i].render_into(out, alternate, depth + 1);
    if (alternate) {
      out += ',';
    } else if (i + 1 < items_.size()) {
      out += ", ";
    }
  }
  if (alternate) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 4, ' ');
  } else if (shape_ == Shape::Record) {
    out += ' ';
  }
  out += close;
}

std::string quote_debug_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string quote_debug_bytes(std::string_view bytes) { return quote_debug_text(decode_utf8_lossy(bytes)); }

std::string quote_debug_bytes_single(std::string_view bytes) {
  std::string out = quote_debug_bytes(bytes);
  out.front() = '\'';
  out.back() = '\'';
  return out;
}

}  // namespace vossel::error_set
