/*
 * Fills a record from its field list, drawing every value from one seed that the caller owns and
 * that is passed by reference throughout. The two functions call each other, so nested records,
 * arrays and metadata values move the same seed on. The same fields and starting seed therefore
 * give the same record, and the seed left behind continues the sequence for the next one.
 */
#pragma once
// Deterministic sample records for a layout, for round-trip tests.

#include <cstdint>
#include <string>

#include "vossel/service_link/wire_value.hpp"

namespace vossel::service_link::test {

inline WireValue sample_value(const FieldType& type, std::uint32_t& seed);

inline WireRecord sample_record(const FieldList& fields, std::uint32_t& seed) {
  WireRecord out;
  for (const auto& f : fields) out.push_back(sample_value(f, seed));
  return out;
}

inline WireValue sample_value(const FieldType& type, std::uint32_t& seed) {
  // Stepped before use, so a starting seed of 0 gives the first field 1.
  ++seed;
  switch (type.kind) {
    case FieldKind::U8: return WireValue::number(seed & 0xFF);
    case FieldKind::U16: return WireValue::number((seed * 257) & 0xFFFF);
    case FieldKind::U32: return WireValue::number(seed * 0x01000193u);
    // Widened before multiplying, so the product keeps its bits above the lower 32.
    case FieldKind::U64: return WireValue::number(std::uint64_t{seed} * 0x100000001B3ull);
    case FieldKind::Bool: return WireValue::number(seed & 1);
    case FieldKind::Bytes16:
    case FieldKind::Bytes32:
    case FieldKind::Bytes64: {
      const std::size_t n = type.kind == FieldKind::Bytes16 ? 16 : type.kind == FieldKind::Bytes32 ? 32 : 64;
      std::vector<std::uint8_t> b(n);
      // Bytes count up from the seed and wrap: with seed 250, index 6 holds 0.
      for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
      return WireValue::fixed(b);
    }
    // Seed 3 gives the empty string, seed 4 gives "text-4".
    case FieldKind::Text: return WireValue::text(seed % 3 == 0 ? std::string() : "text-" + std::to_string(seed));
    case FieldKind::Blob:
    case FieldKind::BlobView: {
      // A multiple of 5 gives an empty blob; seed 7 gives two bytes of 7.
      std::vector<std::uint8_t> b(seed % 5, static_cast<std::uint8_t>(seed));
      return WireValue::blob(b);
    }
    // `variants` must not be 0, as it is the divisor.
    case FieldKind::Enum: return WireValue::number(seed % type.variants);
    case FieldKind::Status5: {
      const std::uint64_t values[5] = {0, 3, 80, 4294967295u, 31};
      return WireValue::number(values[seed % 5]);
    }
    case FieldKind::MetadataFormat: {
      const std::uint64_t values[7] = {1, 2, 3, 4, 5, 6, 4294967295u};
      return WireValue::number(values[seed % 7]);
    }
    case FieldKind::MetadataValue: {
      const std::uint32_t tags[7] = {1, 2, 3, 4, 5, 6, 255};
      const char* notation[7] = {"addr", "u8", "id", "hash", "u64", "text", "blob"};
      // Fixed before the nested record moves the seed, so tag and layout stay paired: seed 9 picks
      // index 2, tag 3 with "id".
      const std::uint32_t pick = seed % 7;
      return WireValue{WireChoice{tags[pick], sample_record(*parse_field_list(notation[pick]), seed)}};
    }
    case FieldKind::Record: return WireValue::record(sample_record(type.fields, seed));
    case FieldKind::Array: {
      WireArray items;
      const std::uint32_t n = seed % 4;  // 0 to 3 elements
      for (std::uint32_t i = 0; i < n; ++i) items.push_back(sample_record(type.fields, seed));
      return WireValue::array(std::move(items));
    }
  }
  return WireValue::number(0);
}

}  // namespace vossel::service_link::test
