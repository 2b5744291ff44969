#pragma once
// The drawing document as the DXF reader delivers it: header values, the
// name-keyed tables, block records and every entity with its common data and
// its raw groups. Reads ASCII DXF and binary DXF (the 22-byte sentinel, then
// one- or two-byte group codes). The document keeps the file's bytes, and the
// text of every group points into them: it must outlive nothing it hands out.
// Not thread-safe while reading; immutable and shareable afterwards.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tw2/cad/scene.hpp"

namespace tw2::cad {

struct Point3 {
  double x = 0, y = 0, z = 0;
};

// The number a DXF text holds (leading "+" and white space allowed); 0 when
// it holds none.
double dxf_number(std::string_view text);

// One group: its code, the number it holds (numeric codes) and its raw text
// (string codes; for ASCII files also the number's text). Sixteen bytes, as a
// large drawing has tens of millions of groups: an ASCII number is kept as its
// text and read when asked for.
class DxfGroup {
  enum class Form : std::uint8_t { String, NumericText, Number };

 public:
  DxfGroup() = default;
  // A group holding a number only.
  static DxfGroup number(int code, double value) {
    DxfGroup g(code, Form::Number, {});
    g.value_ = value;
    return g;
  }
  // A string group: `num()` is 0.
  static DxfGroup string(int code, std::string_view text) { return {code, Form::String, text}; }
  // A number written as text: `num()` reads it.
  static DxfGroup numeric_text(int code, std::string_view text) { return {code, Form::NumericText, text}; }

  double num() const {
    switch (form_) {
      case Form::Number: return value_;
      case Form::NumericText: return dxf_number(text());
      default: return 0;
    }
  }
  std::string_view text() const { return form_ == Form::Number ? std::string_view{} : std::string_view{text_, size_}; }

 private:
  static std::int16_t clamp_code(int c) { return static_cast<std::int16_t>(c < -32768 ? -32768 : c > 32767 ? 32767 : c); }
  DxfGroup(int c, Form f, std::string_view t)
      : text_(t.data()), size_(static_cast<std::uint32_t>(t.size())), code(clamp_code(c)), form_(f) {}

  union {
    const char* text_ = nullptr;
    double value_;
  };
  std::uint32_t size_ = 0;  // the readers refuse longer values

 public:
  // Codes outside the 16-bit range are kept as the nearest end of it: both
  // are string codes, as theirs would have been.
  std::int16_t code = 0;

 private:
  Form form_ = Form::String;
};
static_assert(sizeof(DxfGroup) == 16);

enum class ColourKind : std::uint8_t { ByLayer, ByBlock, Index, True, None, Other };
struct DxfColour {
  ColourKind kind = ColourKind::ByLayer;
  std::uint8_t index = 0;
  Rgb rgb;
};

enum class LineweightKind : std::uint8_t { ByLayer, ByBlock, Value, Other };
struct DxfLineweight {
  LineweightKind kind = LineweightKind::ByLayer;
  std::int16_t value = 0;  // hundredths of a millimetre
};

struct DxfEntity {
  std::string_view type;  // "LINE", "INSERT", ...
  std::uint64_t handle = 0;
  std::string_view layer = "0";
  std::string_view linetype;  // empty: ByLayer
  double linetype_scale = 1.0;
  DxfColour colour;
  DxfLineweight lineweight;
  bool invisible = false;
  bool paper_space = false;
  std::span<const DxfGroup> groups;  // every group after the type, in order
  // VERTEX entities of a POLYLINE, ATTRIB entities of an INSERT.
  std::span<const DxfEntity> children;

  // First group with `code`, if any.
  const DxfGroup* find(int code) const;
  double num(int code, double fallback = 0) const;
  std::string_view text(int code) const;
  // Codes base, base + 10, base + 20; missing coordinates are 0.
  Point3 point(int base) const;
  // Extrusion direction (210/220/230), (0, 0, 1) when absent.
  Point3 extrusion() const;
};

enum class DxfVersion : std::uint8_t { Unknown, R12, R13, R14, V2000, V2004, V2007, V2010, V2013, V2018 };

struct DxfLayer {
  std::string name;
  bool off = false;
  bool frozen = false;
  std::optional<DxfColour> colour;
  std::string linetype = "Continuous";
  DxfLineweight lineweight{LineweightKind::Other, 0};
};

struct DxfLinetype {
  std::string name;
  std::vector<double> elements;  // > 0 drawn, < 0 blank, 0 dot
};

struct DxfTextStyle {
  std::string name;
  std::string family;     // font family, when the style names one
  std::string font_file;  // e.g. "arial.ttf", "txt.shx"
  double fixed_height = 0;
  double width_factor = 1;
  double oblique_degrees = 0;
};

struct DxfBlock {
  std::string name;
  Point3 base;
  bool xref = false;
  std::vector<std::uint32_t> entities;  // indices into `DxfDocument::entities`
};

struct DxfViewport {
  std::string name;
  Point3 direction{0, 0, 1};
  std::int32_t view_mode = 0;
};

class DxfDocument {
 public:
  // Reads ASCII or binary DXF. Errors are the reader's message texts.
  static std::expected<DxfDocument, std::string> read(std::string bytes);
  // The same, copying the bytes once.
  static std::expected<DxfDocument, std::string> read(std::span<const std::uint8_t> bytes);
  // The same without a copy: the caller keeps `bytes` alive and unchanged
  // for as long as the document lives.
  static std::expected<DxfDocument, std::string> read_borrowed(std::span<const std::uint8_t> bytes);

  DxfDocument(DxfDocument&&) noexcept = default;
  DxfDocument& operator=(DxfDocument&&) noexcept = default;

  DxfVersion version = DxfVersion::Unknown;
  std::string version_code;  // $ACADVER as written
  std::uint16_t insertion_units = 0;
  double linetype_scale = 1.0;

  // Case-insensitive lookups; null when absent.
  const DxfLayer* layer(std::string_view name) const;
  const DxfLinetype* linetype(std::string_view name) const;
  const DxfTextStyle* text_style(std::string_view name) const;
  const DxfBlock* block(std::string_view name) const;
  const DxfViewport* viewport(std::string_view name) const;
  std::size_t layer_count() const { return layers_.size(); }

  // Model-space entities in file order; absent when the drawing has no
  // model space at all (no ENTITIES section and no *Model_Space block).
  const std::optional<std::vector<std::uint32_t>>& model_space() const { return model_space_; }
  const std::vector<DxfEntity>& entities() const { return entities_; }

 private:
  DxfDocument() = default;
  friend class DxfParser;
  static std::expected<DxfDocument, std::string> parse(DxfDocument doc, std::string_view data);

  std::vector<char> bytes_;  // empty when borrowed; a vector, so moving the document keeps group texts valid
  std::vector<DxfGroup> groups_;
  std::vector<DxfEntity> entities_;
  std::vector<DxfLayer> layers_;
  std::vector<DxfLinetype> linetypes_;
  std::vector<DxfTextStyle> styles_;
  std::vector<DxfBlock> blocks_;
  std::vector<DxfViewport> viewports_;
  std::unordered_map<std::string, std::size_t> layer_index_, linetype_index_, style_index_, block_index_,
      viewport_index_;
  std::optional<std::vector<std::uint32_t>> model_space_;
};

// ASCII lower-casing, the key of every name lookup.
std::string ascii_lower(std::string_view s);

}  // namespace tw2::cad
