#pragma once
// An EAGLE XML schematic ("sch") read into the model its sheet pictures are
// drawn from. Boards and libraries are recognised and not handled. Lengths
// stay in the file's units (millimetres, y up), angles in degrees. Pure; the
// model is never changed after parsing. Content the pictures cannot show is
// counted by name in `skipped`.

#include <cstdint>
#include <map>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tw2::file_metadata::eagle {

inline constexpr std::size_t kMaxXmlNodes = 4'000'000;
inline constexpr std::size_t kSniffWindow = 4096;

using SkippedItems = std::map<std::string, std::uint64_t, std::less<>>;
using NameIndex = std::map<std::string, std::size_t, std::less<>>;  // first of equal names wins
using Attributes = std::map<std::string, std::string, std::less<>>;

enum class WireStyle : std::uint8_t { continuous, longdash, shortdash, dashdot };
enum class TextAlign : std::uint8_t {
  bottom_left, bottom_center, bottom_right, center_left, center, center_right, top_left, top_center, top_right
};
enum class PinLength : std::uint8_t { point, short_pin, middle, long_pin };
enum class PinFunction : std::uint8_t { none, dot, clk, dotclk };
enum class PinVisible : std::uint8_t { off, pad, pin, both };
enum class AttributeDisplay : std::uint8_t { off, value, name, both };
enum class PortSide : std::uint8_t { left, right, top, bottom };

struct EagleRotation {
  double angle = 0;
  bool mirrored = false, spin = false;
};

struct EagleWire {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0, width = 0, curve = 0;
  std::uint16_t layer = 0;
  WireStyle style = WireStyle::continuous;
};
struct EagleCircle {
  double x = 0, y = 0, radius = 0, width = 0;
  std::uint16_t layer = 0;
};
struct EagleRectangle {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  std::uint16_t layer = 0;
  EagleRotation rotation;
};
struct EagleVertex {
  double x = 0, y = 0, curve = 0;
};
struct EaglePolygon {
  double width = 0;
  std::uint16_t layer = 0;
  std::vector<EagleVertex> vertices;
};
struct EagleText {
  double x = 0, y = 0;
  std::string text;
  double size = 0, distance = 50;
  std::uint16_t layer = 0;
  EagleRotation rotation;
  TextAlign align = TextAlign::bottom_left;
};
struct EagleFrame {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  std::int32_t columns = 0, rows = 0;
  std::uint16_t layer = 0;
  bool border_left = true, border_top = true, border_right = true, border_bottom = true;
};
using EaglePrimitive = std::variant<EagleWire, EagleCircle, EagleRectangle, EaglePolygon, EagleText, EagleFrame>;

struct EagleLayer {
  std::uint16_t number = 0;
  bool visible = true;
  std::uint8_t color = 0;
};

struct EaglePin {
  std::string name;
  double x = 0, y = 0;
  EagleRotation rotation;
  PinLength length = PinLength::long_pin;
  PinFunction function = PinFunction::none;
  PinVisible visible = PinVisible::both;
};
struct EagleSymbol {
  std::string name;
  std::vector<EaglePrimitive> primitives;
  std::vector<EaglePin> pins;
};
struct EagleGate {
  std::string name, symbol;
};
struct EagleDevice {
  std::string name;
  std::map<std::string, std::map<std::string, std::vector<std::string>, std::less<>>, std::less<>> connects;
  std::map<std::string, Attributes, std::less<>> technologies;
};
struct EagleDeviceSet {
  std::string name;
  std::vector<EagleGate> gates;
  NameIndex gate_index;
  std::vector<EagleDevice> devices;
  NameIndex device_index;
};
struct EagleLibrary {
  std::string name;
  std::optional<std::string> urn;
  std::vector<EagleSymbol> symbols;
  NameIndex symbol_index;
  std::vector<EagleDeviceSet> device_sets;
  NameIndex device_set_index;
};

struct EaglePart {
  std::string name, library;
  std::optional<std::string> library_urn;
  std::string device_set, device, technology;
  std::optional<std::string> value;
  Attributes attributes;
};

struct EagleAttributeText {
  std::string name;
  std::optional<std::string> value;
  double x = 0, y = 0, size = 0;
  std::uint16_t layer = 0;
  EagleRotation rotation;
  TextAlign align = TextAlign::bottom_left;
  AttributeDisplay display = AttributeDisplay::value;
};
struct EagleInstance {
  std::string part, gate;
  double x = 0, y = 0;
  EagleRotation rotation;
  bool smashed = false;
  std::vector<EagleAttributeText> attributes;
};
struct EagleModuleInstance {
  std::string name, module;
  double x = 0, y = 0;
  EagleRotation rotation;
};
struct EagleLabel {
  double x = 0, y = 0, size = 0;
  std::uint16_t layer = 0;
  EagleRotation rotation;
  TextAlign align = TextAlign::bottom_left;
  bool xref = false;
};
struct EagleSegment {
  std::vector<EaglePrimitive> wires;
  std::vector<std::pair<double, double>> junctions;
  std::vector<EagleLabel> labels;
};
struct EagleNet {
  std::string name;
  std::vector<EagleSegment> segments;
};
struct EagleSheet {
  std::vector<EaglePrimitive> plain;
  std::vector<EagleInstance> instances;
  std::vector<EagleModuleInstance> module_instances;
  std::vector<EagleNet> busses, nets;
};
struct EaglePort {
  std::string name;
  double coord = 0;
  PortSide side = PortSide::left;
};
struct EagleModule {
  std::string name;
  double dx = 0, dy = 0;
  std::vector<EaglePort> ports;
  std::vector<EaglePart> parts;
  NameIndex part_index;
  std::vector<EagleSheet> sheets;
};

struct EagleSchematic {
  std::map<std::uint16_t, EagleLayer> layers;
  std::vector<EagleLibrary> libraries;
  Attributes attributes;
  std::vector<EagleModule> modules;
  NameIndex module_index;
  std::vector<EaglePart> parts;
  NameIndex part_index;
  std::vector<EagleSheet> sheets;
  SkippedItems skipped;

  // Libraries by name: the first, the first without urn, the first per urn.
  struct LibraryEntry {
    std::size_t first = 0;
    std::optional<std::size_t> without_urn;
    std::map<std::string, std::size_t, std::less<>> by_urn;
  };
  std::map<std::string, LibraryEntry, std::less<>> library_index;
};

bool sniff_eagle_xml(std::span<const std::uint8_t> bytes);
// Nothing ("not handled") for bytes that are not UTF-8, XML the reader
// refuses (document types, more than 4,000,000 nodes), a root other than
// "eagle", or a drawing without a schematic.
std::optional<EagleSchematic> parse_eagle_schematic(std::span<const std::uint8_t> bytes);
// The same with the reader's text: "not UTF-8 text", "XML error at line {}:
// {expat's text}", "a document type declaration is not read", "more than
// 4000000 XML nodes", "no XML element", "not an EAGLE schematic".
std::expected<EagleSchematic, std::string> read_eagle_schematic(std::span<const std::uint8_t> bytes);
std::optional<std::size_t> resolve_library(const EagleSchematic& schematic, std::string_view name,
                                           const std::optional<std::string>& urn);
void count_skipped(SkippedItems& items, std::string_view name);

template <typename T>
const T* find_named(const std::vector<T>& list, const NameIndex& index, std::string_view name) {
  auto it = index.find(name);
  return it == index.end() ? nullptr : &list[it->second];
}

}  // namespace tw2::file_metadata::eagle
