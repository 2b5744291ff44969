/*
 * Pairs each record member with one closure that converts and stores a JSON value and another that
 * writes it back. make_field and make_variant_field build these pairs around a pointer to an
 * optional member; read_record and write_record then loop over a vector of them. The first
 * converter that fails ends the read with its text, and the partly filled record is dropped. The
 * vector's order is the element order of the array form, so moving an entry changes which element
 * feeds which member.
 */
#pragma once
// Table-driven JSON reading and writing of the settings records. Each record
// is a list of fields; the object form and the array form walk the same list,
// so both forms and the writer cannot drift apart.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw2::settings::detail {

using Json = nlohmann::ordered_json;
using ReadResult = std::expected<void, std::string>;

// "null", "boolean `true`", "integer `5`", "floating point `1.0`",
// "string \"x\"", "sequence", "map".
std::string describe(const Json& value);
std::string type_error(const Json& value, std::string_view expected);

std::expected<bool, std::string> json_bool(const Json& value);
std::expected<std::string, std::string> json_string(const Json& value);
std::expected<std::uint64_t, std::string> json_u64(const Json& value);
std::expected<std::vector<std::string>, std::string> json_string_list(const Json& value);
// The variant's index in `names`: a string, or an object with one member whose
// value is null.
std::expected<std::size_t, std::string> json_variant(const Json& value,
                                                     const std::vector<std::string_view>& names);

template <typename Record>
struct Field {
  // Only a view: the characters must outlive the field, as string literals do.
  std::string_view name;
  std::function<ReadResult(const Json&, Record&)> read;  // never called with null
  // Gives null for an absent member, which the readers below skip again, so absence survives a
  // round trip.
  std::function<Json(const Record&)> write;
};

// Convert returns an expected holding either a value T can be built from or an error text, which
// is passed on unchanged. The record is touched only after the conversion succeeded.
template <typename Record, typename T, typename Convert>
Field<Record> make_field(std::string_view name, std::optional<T> Record::*member, Convert convert) {
  return Field<Record>{
      name,
      [member, convert](const Json& value, Record& record) -> ReadResult {
        auto converted = convert(value);
        if (!converted) return std::unexpected(std::move(converted.error()));
        record.*member = T(std::move(*converted));
        return {};
      },
      [member](const Record& record) -> Json {
        if (!(record.*member)) return nullptr;
        return Json(*(record.*member));
      },
  };
}

// A name's position must equal its enumerator's number: reading casts the index to Enum, and
// writing uses the enumerator as the index. Reordering one without the other swaps meanings
// silently.
template <typename Record, typename Enum, std::size_t N>
Field<Record> make_variant_field(std::string_view name, std::optional<Enum> Record::*member,
                                 const std::array<std::string_view, N>& names) {
  // The closures own this list, but it copies views only, so the name texts themselves must stay
  // alive.
  std::vector<std::string_view> list(names.begin(), names.end());
  return Field<Record>{
      name,
      [member, list](const Json& value, Record& record) -> ReadResult {
        auto index = json_variant(value, list);
        if (!index) return std::unexpected(std::move(index.error()));
        record.*member = static_cast<Enum>(*index);
        return {};
      },
      [member, list](const Record& record) -> Json {
        const auto& v = record.*member;
        // An enumerator beyond the list is written as null instead of indexing past its end.
        if (!v || static_cast<std::size_t>(*v) >= list.size()) return nullptr;
        return Json(std::string(list[static_cast<std::size_t>(*v)]));
      },
  };
}

template <typename Record>
Json write_record(const std::vector<Field<Record>>& fields, const Record& record) {
  Json out = Json::object();
  // Absent members are written too, as null, and ordered_json keeps the keys in table order.
  for (const auto& f : fields) out[std::string(f.name)] = f.write(record);
  return out;
}

// In the object form unknown keys are ignored and missing ones leave their member absent; the
// array form must have exactly one element per field.
template <typename Record>
std::expected<Record, std::string> read_record(const std::vector<Field<Record>>& fields,
                                               std::string_view struct_name, const Json& json) {
  Record record{};
  if (json.is_object()) {
    for (const auto& [key, value] : json.items()) {
      // Skipping null here keeps the promise that read never sees it.
      if (value.is_null()) continue;
      for (const auto& f : fields) {
        if (f.name != key) continue;
        if (auto r = f.read(value, record); !r) return std::unexpected(std::move(r.error()));
        break;
      }
    }
    return record;
  }
  if (json.is_array()) {
    // With six fields, five elements give "invalid length 5, expected struct ProjectSettings with
    // 6 elements".
    if (json.size() < fields.size()) {
      return std::unexpected("invalid length " + std::to_string(json.size()) + ", expected struct " +
                             std::string(struct_name) + " with " + std::to_string(fields.size()) +
                             (fields.size() == 1 ? " element" : " elements"));
    }
    if (json.size() > fields.size()) {
      return std::unexpected("invalid length " + std::to_string(json.size()) +
                             ", expected fewer elements in array");
    }
    // Both length checks have passed, so json[i] exists for each field.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (json[i].is_null()) continue;
      if (auto r = fields[i].read(json[i], record); !r) return std::unexpected(std::move(r.error()));
    }
    return record;
  }
  return std::unexpected(type_error(json, "struct " + std::string(struct_name)));
}

}  // namespace tw2::settings::detail
