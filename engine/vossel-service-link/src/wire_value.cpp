/*
 * Turns a short text notation into a list of field types, and reads and compares the loosely typed
 * values that such lists describe. parse_field_list starts a recursive descent in which
 * wire_parse_list splits the text into words, groups and repeats, and wire_named_type turns each
 * word into a type. The accessors give zero or an empty view when a value holds another kind, so
 * wire_equal settles the kinds of both sides before it relies on them.
 */
#include "vossel/service_link/wire_value.hpp"

#include <cctype>
#include <charconv>

namespace vossel::service_link {

namespace {

FieldType wire_scalar(FieldKind kind, std::uint8_t variants = 0) { return FieldType{kind, variants, {}}; }

FieldType wire_address_type() {
  return FieldType{FieldKind::Record, 0, {wire_scalar(FieldKind::Bytes32), wire_scalar(FieldKind::Bytes16)}};
}

FieldType wire_report_type() {
  FieldType frame{FieldKind::Array,
                  0,
                  {wire_scalar(FieldKind::Text), wire_scalar(FieldKind::U32), wire_scalar(FieldKind::U32),
                   wire_scalar(FieldKind::Text)}};
  return FieldType{FieldKind::Record, 0, {wire_scalar(FieldKind::U32), wire_scalar(FieldKind::Text), frame}};
}

std::optional<FieldType> wire_named_type(std::string_view word) {
  if (word == "u8") return wire_scalar(FieldKind::U8);
  if (word == "u16") return wire_scalar(FieldKind::U16);
  if (word == "u32") return wire_scalar(FieldKind::U32);
  if (word == "u64") return wire_scalar(FieldKind::U64);
  if (word == "bool") return wire_scalar(FieldKind::Bool);
  if (word == "id") return wire_scalar(FieldKind::Bytes16);
  if (word == "hash") return wire_scalar(FieldKind::Bytes32);
  if (word == "hash2") return wire_scalar(FieldKind::Bytes64);
  if (word == "text") return wire_scalar(FieldKind::Text);
  if (word == "blob") return wire_scalar(FieldKind::Blob);
  if (word == "view") return wire_scalar(FieldKind::BlobView);
  if (word == "status") return wire_scalar(FieldKind::Status5);
  if (word == "fmt") return wire_scalar(FieldKind::MetadataFormat);
  if (word == "meta") return wire_scalar(FieldKind::MetadataValue);
  if (word == "addr") return wire_address_type();
  if (word == "report") return wire_report_type();
  // The letter e followed by a variant count: e5 is an enumeration of five. The end check refuses
  // e5x, and the upper bound of 255 keeps the narrowing to eight bits exact.
  if (word.size() >= 2 && word[0] == 'e') {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(word.data() + 1, word.data() + word.size(), n);
    if (ec == std::errc() && end == word.data() + word.size() && n >= 2 && n <= 255)
      return wire_scalar(FieldKind::Enum, static_cast<std::uint8_t>(n));
  }
  return std::nullopt;
}

// Recursive descent over the notation; `pos` advances past what was read.
bool wire_parse_list(std::string_view text, std::size_t& pos, char closer, FieldList& out) {
  while (true) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    // Running out of text is a success at the top level alone, where closer is 0; inside a group
    // it means the closing mark is absent, as in {u8.
    if (pos >= text.size()) return closer == 0;
    if (text[pos] == closer) {
      ++pos;
      return true;
    }
    std::size_t repeat = 1;
    if (std::isdigit(static_cast<unsigned char>(text[pos]))) {
      std::size_t start = pos;
      while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
      auto [end, ec] = std::from_chars(text.data() + start, text.data() + pos, repeat);
      if (ec != std::errc() || pos >= text.size() || text[pos] != '*' || repeat == 0 || repeat > 64) return false;
      ++pos;
      // Needed before text[pos] is read below: 3* at the very end leaves nothing to repeat.
      if (pos >= text.size()) return false;
    }
    FieldType one;
    if (text[pos] == '{' || text[pos] == '[') {
      const bool array = text[pos] == '[';
      ++pos;
      one.kind = array ? FieldKind::Array : FieldKind::Record;
      if (!wire_parse_list(text, pos, array ? ']' : '}', one.fields) || one.fields.empty()) return false;
    } else {
      // A character that starts no word, such as a stray closer, leaves the word empty; no type
      // has that name, so parsing stops instead of looping on the same position.
      std::size_t start = pos;
      while (pos < text.size() && std::isalnum(static_cast<unsigned char>(text[pos]))) ++pos;
      auto named = wire_named_type(text.substr(start, pos - start));
      if (!named) return false;
      one = std::move(*named);
    }
    // A repeat makes separate fields rather than an array: 3*u8 appends three u8 entries.
    for (std::size_t i = 0; i < repeat; ++i) out.push_back(one);
  }
}

}  // namespace

std::optional<FieldList> parse_field_list(std::string_view notation) {
  FieldList out;
  std::size_t pos = 0;
  // A failed parse may leave fields in out, so they are dropped; blank text succeeds with an empty
  // list.
  if (!wire_parse_list(notation, pos, 0, out)) return std::nullopt;
  return out;
}

WireValue WireValue::texts(const std::vector<std::string>& list) {
  WireArray items;
  items.reserve(list.size());
  // Array elements are records, so each string is wrapped in a record of one field, the shape of
  // [text].
  for (const auto& t : list) items.push_back(WireRecord{WireValue::text(t)});
  return WireValue{std::move(items)};
}

std::uint64_t WireValue::as_number() const {
  const auto* n = std::get_if<std::uint64_t>(&value);
  return n ? *n : 0;
}

std::span<const std::uint8_t> WireValue::as_bytes() const {
  if (const auto* f = std::get_if<FixedBytes>(&value)) return f->bytes;
  if (const auto* b = std::get_if<OwnedBlob>(&value)) return *b;
  if (const auto* v = std::get_if<BlobView>(&value)) return v->bytes;
  return {};
}

std::string_view WireValue::as_text() const {
  const auto* t = std::get_if<storage::EventText>(&value);
  return t ? t->view() : std::string_view();
}

bool wire_equal(const WireRecord& a, const WireRecord& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!wire_equal(a[i], b[i])) return false;
  return true;
}

bool wire_equal(const WireValue& a, const WireValue& b) {
  const bool a_bytes = std::holds_alternative<FixedBytes>(a.value) || std::holds_alternative<OwnedBlob>(a.value) ||
                       std::holds_alternative<BlobView>(a.value);
  const bool b_bytes = std::holds_alternative<FixedBytes>(b.value) || std::holds_alternative<OwnedBlob>(b.value) ||
                       std::holds_alternative<BlobView>(b.value);
  // Bytes compare by content, whichever of the three holders each side uses; the four-iterator
  // std::equal also refuses different lengths.
  if (a_bytes || b_bytes) {
    if (!(a_bytes && b_bytes)) return false;
    auto x = a.as_bytes();
    auto y = b.as_bytes();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }
  // From here both sides hold the same alternative, which is what makes the unchecked dereferences
  // of b's pointers valid.
  if (a.value.index() != b.value.index()) return false;
  if (const auto* t = a.as_event_text()) {
    const auto* u = b.as_event_text();
    // An empty text with a null data pointer differs from an empty text with a non-null one,
    // though their views are equal.
    return t->view() == u->view() && (t->data() == nullptr) == (u->data() == nullptr);
  }
  if (const auto* r = a.as_record()) return wire_equal(*r, *b.as_record());
  if (const auto* arr = a.as_array()) {
    const auto& other = *b.as_array();
    if (arr->size() != other.size()) return false;
    for (std::size_t i = 0; i < arr->size(); ++i)
      if (!wire_equal((*arr)[i], other[i])) return false;
    return true;
  }
  if (const auto* c = a.as_choice()) return c->tag == b.as_choice()->tag && wire_equal(c->payload, b.as_choice()->payload);
  // as_number gives 0 for anything that is not a number, so a further alternative needs its own
  // branch above, or its values would all compare equal here.
  return a.as_number() == b.as_number();
}

}  // namespace vossel::service_link
