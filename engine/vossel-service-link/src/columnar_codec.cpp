/*
 * Turns records into the columnar bytes of the service messages and back. Bytes run field by field
 * across all records, so two records of {u8 u16} go out as u8 u8 u16 u16. Outward, encode_record
 * wraps one record for encode_columns, which gathers each field's column for encode_field; inward,
 * record calls records, which gets each column from field and turns the columns back into records.
 * Both ways recurse through nested records and arrays, so each kind's branch in encode_field must
 * match its branch in field. Damaged input shows in ok_, which is checked before a result is used.
 */
#include "vossel/service_link/columnar_codec.hpp"

#include <array>
#include <limits>

#include "vossel/base/byte_codec.hpp"

namespace vossel::service_link {

namespace {

// The index is the byte on the wire and the entry is the value held: byte 2 decodes to 80, and 80
// encodes to byte 2. Reordering entries changes the wire form.
constexpr std::array<std::uint64_t, 5> kStatus5Values{0, 3, 80, 4294967295u, 31};
constexpr std::array<std::uint64_t, 7> kMetadataFormatValues{1, 2, 3, 4, 5, 6, 4294967295u};
// Runs parallel to the layouts in metadata_variant_fields: tag 255 sits at position 6, whose
// payload is a blob.
constexpr std::array<std::uint32_t, 7> kMetadataTags{1, 2, 3, 4, 5, 6, 255};

// Takes the wire position (0 to 6), not the tag, and does not check it. The layouts are parsed
// once, on the first call.
const FieldList& metadata_variant_fields(std::size_t position) {
  static const std::array<FieldList, 7> variants = [] {
    std::array<FieldList, 7> out;
    const char* notations[7] = {"addr", "u8", "id", "hash", "u64", "text", "blob"};
    for (std::size_t i = 0; i < 7; ++i) out[i] = *parse_field_list(notations[i]);
    return out;
  }();
  return variants[position];
}

// Gives 0 for kinds without a fixed width, which field takes as a sign to skip its size check up
// front.
std::size_t fixed_width(FieldKind kind) {
  switch (kind) {
    case FieldKind::U8:
    case FieldKind::Bool:
    case FieldKind::Enum:
    case FieldKind::Status5:
    case FieldKind::MetadataFormat:
      return 1;
    case FieldKind::U16: return 2;
    case FieldKind::U32: return 4;
    case FieldKind::U64: return 8;
    case FieldKind::Bytes16: return 16;
    case FieldKind::Bytes32: return 32;
    case FieldKind::Bytes64: return 64;
    default: return 0;
  }
}

// Low byte first: 0x1234 at width 2 gives 34 12. Bits above the width are dropped, and a width
// over 8 would shift too far.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The held value is a 32-bit one: a -1 that reached the record sign-extended
// is still the -1 of the table, not an unknown value sent as position 0.
std::uint8_t position_of(const std::uint64_t* table, std::size_t count, std::uint64_t value) {
  const std::uint64_t held = static_cast<std::uint32_t>(value);
  for (std::size_t i = 0; i < count; ++i)
    if (table[i] == held) return static_cast<std::uint8_t>(i);
  return 0;
}

std::uint8_t metadata_position(std::uint32_t tag) {
  for (std::size_t i = 0; i < kMetadataTags.size(); ++i)
    if (kMetadataTags[i] == tag) return static_cast<std::uint8_t>(i);
  return 0;
}

// Writes one column: `values` holds one non-null pointer per record, and a value of another type
// is written as 0 or empty through the accessors.
void encode_field(const FieldType& type, const std::vector<const WireValue*>& values, std::vector<std::uint8_t>& out) {
  switch (type.kind) {
    case FieldKind::U8:
    case FieldKind::U16:
    case FieldKind::U32:
    case FieldKind::U64:
    case FieldKind::Enum:
      for (const auto* v : values) put_le(out, v->as_number(), fixed_width(type.kind));
      return;
    case FieldKind::Bool:
      for (const auto* v : values) out.push_back(v->as_number() != 0 ? 1 : 0);
      return;
    case FieldKind::Status5:
      for (const auto* v : values) out.push_back(position_of(kStatus5Values.data(), 5, v->as_number()));
      return;
    case FieldKind::MetadataFormat:
      for (const auto* v : values) out.push_back(position_of(kMetadataFormatValues.data(), 7, v->as_number()));
      return;
    case FieldKind::Bytes16:
    case FieldKind::Bytes32:
    case FieldKind::Bytes64: {
      const std::size_t width = fixed_width(type.kind);
      for (const auto* v : values) {
        auto bytes = v->as_bytes();
        // Exactly `width` bytes must go out whatever the value holds, or every later column would
        // shift; short values are padded with zeros and long ones cut.
        for (std::size_t i = 0; i < width; ++i) out.push_back(i < bytes.size() ? bytes[i] : 0);
      }
      return;
    }
    case FieldKind::Text:
    case FieldKind::Blob:
    case FieldKind::BlobView: {
      out.reserve(out.size() + 8 * values.size());
      // All lengths come before any bytes: "ab", "" and "c" give 2, 0, 1 as three 8-byte numbers,
      // then abc, 27 bytes in all.
      for (const auto* v : values) {
        const std::size_t n = type.kind == FieldKind::Text ? v->as_text().size() : v->as_bytes().size();
        put_le(out, n, 8);
      }
      for (const auto* v : values) {
        if (type.kind == FieldKind::Text) {
          auto t = v->as_text();
          out.insert(out.end(), t.begin(), t.end());
        } else {
          auto b = v->as_bytes();
          out.insert(out.end(), b.begin(), b.end());
        }
      }
      return;
    }
    case FieldKind::Record: {
      static const WireRecord empty;
      std::vector<const WireRecord*> records;
      records.reserve(values.size());
      // A missing record still needs its place in each column, so an empty one stands in and
      // encode_columns fills its fields.
      for (const auto* v : values) records.push_back(v->as_record() ? v->as_record() : &empty);
      encode_columns(type.fields, records, out);
      return;
    }
    case FieldKind::Array: {
      // Elements of all the arrays are pooled in order: arrays of 2, 0 and 1 elements write those
      // counts, then columns of three elements.
      std::vector<const WireRecord*> elements;
      for (const auto* v : values) {
        const auto* items = v->as_array();
        put_le(out, items ? items->size() : 0, 8);
        if (items)
          for (const auto& item : *items) elements.push_back(&item);
      }
      encode_columns(type.fields, elements, out);
      return;
    }
    case FieldKind::MetadataValue: {
      static const WireRecord empty;
      std::array<std::vector<const WireRecord*>, 7> chosen;
      for (const auto* v : values) {
        const auto* c = v->as_choice();
        const std::uint8_t position = c ? metadata_position(c->tag) : 0;
        out.push_back(position);
        chosen[position].push_back(c ? &c->payload : &empty);
      }
      // Payloads are grouped by variant, not left in value order. Tags 2, 255, 2 write positions 1
      // 6 1, then both u8 payloads, then the blob's length and bytes.
      for (std::size_t i = 0; i < chosen.size(); ++i) encode_columns(metadata_variant_fields(i), chosen[i], out);
      return;
    }
  }
}

}  // namespace

void encode_columns(const FieldList& fields, std::span<const WireRecord* const> records,
                    std::vector<std::uint8_t>& out) {
  static const WireValue absent;
  std::vector<const WireValue*> column(records.size());
  for (std::size_t f = 0; f < fields.size(); ++f) {
    for (std::size_t r = 0; r < records.size(); ++r)
      column[r] = f < records[r]->size() ? &(*records[r])[f] : &absent;
    encode_field(fields[f], column, out);
  }
}

void encode_record(const FieldList& fields, const WireRecord& record, std::vector<std::uint8_t>& out) {
  const WireRecord* one[1] = {&record};
  encode_columns(fields, one, out);
}

std::span<const std::uint8_t> ColumnReader::take(std::size_t n) {
  // Comparing with the bytes left, rather than adding n to pos_, cannot overflow on a huge n. A
  // failed take leaves pos_ where it was.
  if (!ok_ || n > bytes_.size() - pos_) {
    fail();
    return {};
  }
  auto s = bytes_.subspan(pos_, n);
  pos_ += n;
  return s;
}

std::uint8_t ColumnReader::byte() {
  // The 0 given on failure looks like a real zero byte, so callers must have checked the size
  // first or look at ok_.
  auto s = take(1);
  return s.empty() ? 0 : s[0];
}

std::uint32_t ColumnReader::u32() {
  auto s = take(4);
  return s.size() == 4 ? base::detail::from_le_bytes<std::uint32_t>(s.data()) : 0;
}

std::vector<std::uint64_t> ColumnReader::lengths(std::size_t count, std::uint64_t& total) {
  total = 0;
  // Dividing instead of multiplying count by 8 avoids overflow, and it bounds the allocation below
  // by the bytes really present.
  if (!ok_ || count > remaining() / 8) {
    fail();
    return {};
  }
  std::vector<std::uint64_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto s = take(8);
    out[i] = base::detail::from_le_bytes<std::uint64_t>(s.data());
    // Without this, lengths of 2^64 - 1 and 2 would wrap to a total of 1 and pass the callers'
    // comparison with remaining().
    if (out[i] > std::numeric_limits<std::uint64_t>::max() - total) {
      fail();
      return {};
    }
    total += out[i];
  }
  return out;
}

std::vector<WireValue> ColumnReader::field(const FieldType& type, std::size_t count) {
  std::vector<WireValue> out;
  if (!ok_) return out;
  const std::size_t width = fixed_width(type.kind);
  // The fixed-width branches index what take returns without looking at its size, so this check
  // has to come before them.
  if (width != 0 && count > remaining() / width) {
    fail();
    return out;
  }
  out.reserve(type.kind == FieldKind::Array || type.kind == FieldKind::Record ? 0 : count);
  switch (type.kind) {
    case FieldKind::U8:
    case FieldKind::U16:
    case FieldKind::U32:
    case FieldKind::U64:
      for (std::size_t i = 0; i < count; ++i) {
        auto s = take(width);
        std::uint64_t v = 0;
        for (std::size_t b = 0; b < width; ++b) v |= std::uint64_t{s[b]} << (8 * b);
        out.push_back(WireValue::number(v));
      }
      return out;
    case FieldKind::Bool:
      for (std::size_t i = 0; i < count; ++i) out.push_back(WireValue::number(byte() != 0 ? 1 : 0));
      return out;
    case FieldKind::Enum:
    case FieldKind::Status5:
    case FieldKind::MetadataFormat:
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t p = byte();
        const std::size_t limit = type.kind == FieldKind::Enum ? type.variants
                                  : type.kind == FieldKind::Status5 ? kStatus5Values.size()
                                                                    : kMetadataFormatValues.size();
        // Unlike the encoder, which sends an unknown value as position 0, the reader treats an
        // unknown position as damage. The check also guards the table lookups below.
        if (p >= limit) {
          fail();
          return {};
        }
        const std::uint64_t v = type.kind == FieldKind::Enum      ? p
                                : type.kind == FieldKind::Status5 ? kStatus5Values[p]
                                                                  : kMetadataFormatValues[p];
        out.push_back(WireValue::number(v));
      }
      return out;
    case FieldKind::Bytes16:
    case FieldKind::Bytes32:
    case FieldKind::Bytes64:
      for (std::size_t i = 0; i < count; ++i) out.push_back(WireValue::fixed(take(width)));
      return out;
    case FieldKind::Text:
    case FieldKind::Blob:
    case FieldKind::BlobView: {
      std::uint64_t total = 0;
      auto sizes = lengths(count, total);
      // Once the total fits, each take below succeeds and no size is cut by the cast to size_t.
      if (!ok_ || total > remaining()) {
        fail();
        return {};
      }
      for (std::size_t i = 0; i < count; ++i) {
        auto s = take(static_cast<std::size_t>(sizes[i]));
        if (type.kind == FieldKind::Text)
          out.push_back(WireValue::text(std::string_view(reinterpret_cast<const char*>(s.data()), s.size())));
        else if (type.kind == FieldKind::Blob)
          out.push_back(WireValue::blob(s));
        else
          out.push_back(WireValue{BlobView{s}});
      }
      return out;
    }
    case FieldKind::Record: {
      auto records_read = records(type.fields, count);
      if (!ok_) return {};
      for (auto& r : records_read) out.push_back(WireValue::record(std::move(r)));
      return out;
    }
    case FieldKind::Array: {
      std::uint64_t total = 0;
      auto counts = lengths(count, total);
      // Every element takes at least one byte, so more elements than bytes
      // left is damage; checked before anything is allocated for them.
      if (!ok_ || total > remaining()) {
        fail();
        return {};
      }
      auto elements = records(type.fields, static_cast<std::size_t>(total));
      if (!ok_) return {};
      // `next` walks the pooled elements: counts 2, 0, 1 hand out elements 0 and 1, nothing, then
      // element 2. It cannot run past the end, since the counts add up to the number read.
      std::size_t next = 0;
      for (std::size_t i = 0; i < count; ++i) {
        WireArray items;
        items.reserve(static_cast<std::size_t>(counts[i]));
        for (std::uint64_t e = 0; e < counts[i]; ++e) items.push_back(std::move(elements[next++]));
        out.push_back(WireValue::array(std::move(items)));
      }
      return out;
    }
    case FieldKind::MetadataValue: {
      if (count > remaining()) {
        fail();
        return {};
      }
      std::vector<std::uint8_t> positions(count);
      std::array<std::size_t, 7> per_variant{};
      for (std::size_t i = 0; i < count; ++i) {
        positions[i] = byte();
        if (positions[i] >= 7) {
          fail();
          return {};
        }
        ++per_variant[positions[i]];
      }
      std::array<std::vector<WireRecord>, 7> payloads;
      // Variants must be read in the order 0 to 6 in which the encoder wrote them, each with the
      // number of positions counted above.
      for (std::size_t v = 0; v < 7; ++v) {
        payloads[v] = records(metadata_variant_fields(v), per_variant[v]);
        if (!ok_) return {};
      }
      std::array<std::size_t, 7> next{};
      // Restores value order: positions 1 6 1 take payload 0 of variant 1, payload 0 of variant 6,
      // then payload 1 of variant 1.
      for (std::size_t i = 0; i < count; ++i) {
        const auto p = positions[i];
        out.push_back(WireValue{WireChoice{kMetadataTags[p], std::move(payloads[p][next[p]++])}});
      }
      return out;
    }
  }
  // Every listed kind returns above, so only a kind outside the enumeration gets here.
  fail();
  return {};
}

// An empty result with ok_ still set is a valid read of zero records, so callers tell failure by
// ok_.
std::vector<WireRecord> ColumnReader::records(const FieldList& fields, std::size_t count) {
  std::vector<WireRecord> out;
  if (!ok_) return out;
  std::vector<std::vector<WireValue>> columns;
  columns.reserve(fields.size());
  for (const auto& f : fields) {
    columns.push_back(field(f, count));
    if (!ok_) return {};
  }
  out.resize(count);
  for (std::size_t r = 0; r < count; ++r) {
    out[r].reserve(fields.size());
    // Each column holds exactly `count` values once ok_ has been checked, which makes the index
    // valid.
    for (auto& column : columns) out[r].push_back(std::move(column[r]));
  }
  return out;
}

std::optional<WireRecord> ColumnReader::record(const FieldList& fields) {
  auto one = records(fields, 1);
  // Bytes left after the record are not an error here; they stay in the reader for the caller.
  if (!ok_ || one.size() != 1) return std::nullopt;
  return std::move(one[0]);
}

}  // namespace vossel::service_link
