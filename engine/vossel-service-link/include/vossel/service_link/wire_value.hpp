#pragma once
// The field types of the service messages and the decoded form of their
// records. A record's layout is a `FieldList` written in a short notation
// (see parse_field_list); a decoded or to-be-encoded record is a `WireRecord`,
// one `WireValue` per field in the same order.
//
// In the decoded form texts are owned NUL-terminated copies (absent when
// empty), owned blobs are byte vectors (empty means absent), and the byte views
// of event kinds 197 and 236 point into the frame's payload buffer, which the
// received reply keeps alive.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vossel/storage/engine_events.hpp"

namespace vossel::service_link {

enum class FieldKind : std::uint8_t {
  U8,
  U16,
  U32,
  U64,
  Bool,            // one byte; any non-zero byte decodes to 1
  Bytes16,         // Id16
  Bytes32,         // Hash32
  Bytes64,         // Hash32 x 2
  Text,            // lengths column, bytes column
  Blob,            // as Text, owned copy without NUL
  BlobView,        // as Blob, but a view into the payload buffer
  Enum,            // position 0 .. variants-1, held as the position
  Status5,         // positions 0..4, held as 0, 3, 80, 4294967295, 31
  MetadataFormat,  // positions 0..6, held as 1..6 and 4294967295 (-1)
  MetadataValue,   // positions 0..6, held as a choice with tag 1..6 or 255
  Record,          // `fields` in order
  Array,           // a length column, then the columns of `fields` per element
};

struct FieldType {
  FieldKind kind = FieldKind::U8;
  std::uint8_t variants = 0;       // Enum: the number of positions
  std::vector<FieldType> fields;   // Record and Array: the (element) record
};
using FieldList = std::vector<FieldType>;

// Parses the notation: u8 u16 u32 u64 bool id hash hash2 text blob view e3 e4
// e5 e6 e8 e16 status fmt meta addr ({hash id}) report (an ErrorReport), "N*t"
// for N fields of type t, "{...}" for a nested record and "[...]" for an array
// of the record inside. None for a malformed notation.
std::optional<FieldList> parse_field_list(std::string_view notation);

struct WireValue;
using WireRecord = std::vector<WireValue>;
using WireArray = std::vector<WireRecord>;
using OwnedBlob = std::vector<std::uint8_t>;

struct FixedBytes {
  std::vector<std::uint8_t> bytes;  // exactly the field's width once decoded
  bool operator==(const FixedBytes&) const = default;
};
struct BlobView {
  std::span<const std::uint8_t> bytes;
};
// A MetadataValue: the tag (1 to 6, 255 for Binary) and the chosen variant's
// one payload field.
struct WireChoice {
  std::uint32_t tag = 0;
  WireRecord payload;
};

struct WireValue {
  std::variant<std::uint64_t, FixedBytes, storage::EventText, OwnedBlob, BlobView, WireRecord, WireArray, WireChoice>
      value = std::uint64_t{0};

  static WireValue number(std::uint64_t v) { return WireValue{v}; }
  static WireValue fixed(std::span<const std::uint8_t> bytes) {
    return WireValue{FixedBytes{std::vector<std::uint8_t>(bytes.begin(), bytes.end())}};
  }
  static WireValue text(std::string_view t) { return WireValue{storage::EventText::copy(t)}; }
  static WireValue blob(std::span<const std::uint8_t> bytes) {
    return WireValue{OwnedBlob(bytes.begin(), bytes.end())};
  }
  static WireValue record(WireRecord r) { return WireValue{std::move(r)}; }
  static WireValue array(WireArray a) { return WireValue{std::move(a)}; }
  static WireValue texts(const std::vector<std::string>& list);

  // Accessors give 0, empty or null for a value of another type.
  std::uint64_t as_number() const;
  std::span<const std::uint8_t> as_bytes() const;  // fixed bytes, owned blob or view
  std::string_view as_text() const;
  const storage::EventText* as_event_text() const { return std::get_if<storage::EventText>(&value); }
  const WireRecord* as_record() const { return std::get_if<WireRecord>(&value); }
  const WireArray* as_array() const { return std::get_if<WireArray>(&value); }
  const WireChoice* as_choice() const { return std::get_if<WireChoice>(&value); }
};

// Structural equality (texts and bytes by content, views by content).
bool wire_equal(const WireValue& a, const WireValue& b);
bool wire_equal(const WireRecord& a, const WireRecord& b);

}  // namespace vossel::service_link
