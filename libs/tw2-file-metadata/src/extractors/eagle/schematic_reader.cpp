/*
 * Turns the bytes of an EAGLE schematic into an EagleSchematic in two passes. Expat callbacks
 * first build a flat element tree in document order, bounded by kMaxXmlNodes; Reader then walks
 * that tree from element 0 and fills the result, keeping name indexes in step with the lists.
 * Missing or malformed attributes fall back to defaults and certain recognised but unread items
 * are tallied through count_skipped, while bad encoding, bad XML or the lack of a schematic ends
 * in an error. resolve_library later answers lookups from the library index that the walk builds
 * last.
 */
#include <expat.h>
#include <glib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "tw2/file_metadata/extractors/eagle/schematic.hpp"

namespace tw2::file_metadata::eagle {

namespace {

// A small element tree: what the reader needs of the document.
struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  // Indices and not pointers, because all elements live in one growing vector and a push_back may
  // move them.
  std::vector<std::size_t> children;  // element indices
  std::string text;  // for "text" elements: all character data below, in document order
};

// State shared by the expat handlers during one parse. Elements are stored in the order of their
// start tags, so the root is at index 0, and stack holds the indices of the open elements,
// innermost last.
struct XmlTree {
  std::vector<XmlElement> elements;
  std::vector<std::size_t> stack;
  // Counts start tags and runs of character data together, so long mixed content reaches the limit
  // as well as deep or wide markup.
  std::size_t nodes = 0;
  bool failed = false;
  std::string why;  // the reason of a refusal
  // Set while the latest event was character data. Expat may deliver one run in several calls, and
  // this flag makes them count as a single node.
  bool in_text = false;
  std::optional<std::size_t> text_owner;  // the open "text" element collecting character data
  // Valid only while parse_xml runs; fail() depends on it, so fail() must not be called on a
  // finished tree.
  XML_Parser parser = nullptr;

  // XML_FALSE makes the stop final, not resumable. Expat may still deliver a few callbacks after
  // it, which is why the element and text handlers test failed before they touch the tree.
  void fail(std::string reason) {
    failed = true;
    why = std::move(reason);
    XML_StopParser(parser, XML_FALSE);
  }
  void too_many() { fail("more than " + std::to_string(kMaxXmlNodes) + " XML nodes"); }
};

void on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto& t = *static_cast<XmlTree*>(data);
  if (t.failed) return;
  // Counted before anything is stored: node number kMaxXmlNodes is still accepted and the next one
  // ends the parse.
  if (++t.nodes > kMaxXmlNodes) return t.too_many();
  XmlElement e;
  e.name = name;
  // Expat passes names and values in turn and ends the array with a null, hence the step of two.
  for (std::size_t i = 0; attrs[i]; i += 2) e.attributes.emplace_back(attrs[i], attrs[i + 1]);
  const std::size_t index = t.elements.size();
  t.elements.push_back(std::move(e));
  // The parent is looked up by index after the push_back, since a reference taken before it could
  // dangle.
  if (!t.stack.empty()) t.elements[t.stack.back()].children.push_back(index);
  t.stack.push_back(index);
  // Only the outermost open "text" element becomes the owner, so characters inside markup nested
  // in it are still gathered there.
  if (!t.text_owner && t.elements[index].name == "text") t.text_owner = index;
  t.in_text = false;
}

void on_end(void* data, const XML_Char*) {
  auto& t = *static_cast<XmlTree*>(data);
  if (t.failed || t.stack.empty()) return;
  const std::size_t done = t.stack.back();
  t.stack.pop_back();
  // An empty optional compares unequal to any index, so this acts only when the owner itself
  // closes and not when an element nested in it does.
  if (t.text_owner == done) t.text_owner.reset();
  t.in_text = false;
}

// The characters are not null-terminated, so the length has to be carried along. Text outside a
// "text" element is counted but not kept.
void on_text(void* data, const XML_Char* s, int len) {
  auto& t = *static_cast<XmlTree*>(data);
  if (t.failed || t.stack.empty()) return;
  // For <a>x<b/>y</a> the count reaches 4: a, x, b, y. The tags of b clear in_text, so y is a new
  // run.
  if (!t.in_text && ++t.nodes > kMaxXmlNodes) return t.too_many();
  t.in_text = true;
  if (t.text_owner) t.elements[*t.text_owner].text.append(s, static_cast<std::size_t>(len));
}

// Stops at the opening of the declaration, so no entity defined in it is ever expanded into the
// tree.
void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<XmlTree*>(data)->fail("a document type declaration is not read");
}

// Runs expat over the whole text and returns the finished tree or a one-line reason. The handlers
// hold the address of the local tree, so it must stay in place until the parser is freed.
std::expected<XmlTree, std::string> parse_xml(std::string_view text) {
  XmlTree tree;
  // The encoding named here overrides the one in the XML declaration; the caller has already
  // checked that the text is UTF-8.
  tree.parser = XML_ParserCreate("UTF-8");
  if (!tree.parser) return std::unexpected("the XML reader cannot be made");
  XML_SetUserData(tree.parser, &tree);
  XML_SetElementHandler(tree.parser, on_start, on_end);
  XML_SetCharacterDataHandler(tree.parser, on_text);
  XML_SetStartDoctypeDeclHandler(tree.parser, on_doctype);
  bool ok = true;
  // Fed in pieces: expat takes an int length.
  constexpr std::size_t kChunk = 1 << 24;
  // A text of 40 MiB goes in as pieces of 16, 16 and 8 MiB. Expat keeps its state between calls,
  // so a piece may end inside a tag or a character.
  for (std::size_t at = 0; ok && at < text.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, text.size() - at);
    ok = XML_Parse(tree.parser, text.data() + at, static_cast<int>(n), XML_FALSE) == XML_STATUS_OK;
  }
  // The empty final call tells expat that the input is over; without it, elements left open or an
  // empty text would not be reported.
  ok = ok && XML_Parse(tree.parser, "", 0, XML_TRUE) == XML_STATUS_OK;
  // Line number and error code belong to the parser, so the message is built before the parser is
  // freed. A refusal by a handler also makes XML_Parse fail, but then its own reason is the one
  // returned.
  std::string error;
  if (!ok && !tree.failed)
    error = "XML error at line " + std::to_string(XML_GetCurrentLineNumber(tree.parser)) + ": " +
            XML_ErrorString(XML_GetErrorCode(tree.parser));
  XML_ParserFree(tree.parser);
  // The tree outlives the parser, so the pointer is cleared and not left dangling in the returned
  // value.
  tree.parser = nullptr;
  if (tree.failed) return std::unexpected(tree.why);
  if (!ok) return std::unexpected(error);
  // Guarantees that element 0 exists, which Reader::read relies on.
  if (tree.elements.empty()) return std::unexpected("no XML element");
  return tree;
}

// Walks a finished tree and fills one EagleSchematic. It keeps references to both, so they must
// outlive it. The static helpers only read attributes; rotation() and the methods that build
// objects may also add to out_.skipped.
class Reader {
 public:
  Reader(const XmlTree& tree, EagleSchematic& out) : tree_(tree), out_(out) {}

  const XmlElement& at(std::size_t i) const { return tree_.elements[i]; }

  // Returns the first direct child of that name, or null. A null parent is accepted, so lookups
  // can be chained through containers that the document leaves out.
  const XmlElement* child(const XmlElement* e, std::string_view name) const {
    if (!e) return nullptr;
    for (std::size_t c : e->children)
      if (at(c).name == name) return &at(c);
    return nullptr;
  }
  template <typename F>
  void each(const XmlElement* e, std::string_view name, F&& f) const {
    if (!e) return;
    for (std::size_t c : e->children)
      if (at(c).name == name) f(at(c));
  }

  // Null means the attribute is absent, which differs from present but empty. The pointer leads
  // into the tree.
  static const std::string* attr(const XmlElement& e, std::string_view name) {
    for (const auto& [k, v] : e.attributes)
      if (k == name) return &v;
    return nullptr;
  }
  // Gives an empty string for an absent attribute; use optional_text where absent and empty must
  // stay distinct, as for urn and value.
  static std::string text(const XmlElement& e, std::string_view name) {
    const std::string* v = attr(e, name);
    return v ? *v : std::string();
  }
  static std::optional<std::string> optional_text(const XmlElement& e, std::string_view name) {
    const std::string* v = attr(e, name);
    return v ? std::optional(*v) : std::nullopt;
  }
  static std::string_view trimmed(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    // The first search has found a character to keep, so the second cannot fail. For " ab " the
    // start is 1, the last is 2 and the length 2.
    return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
  }
  // Takes the whole trimmed text or nothing: "+1.5" gives 1.5, while "+-1", "1.5mm" and "inf" give
  // nullopt. from_chars ignores the locale, so the decimal sign is a point on every system.
  static std::optional<double> number_of(std::string_view s) {
    s = trimmed(s);
    // from_chars takes a '-' but no '+'; one sign of either kind only.
    if (s.starts_with('+')) {
      s.remove_prefix(1);
      if (s.starts_with('-') || s.starts_with('+')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  }
  // A malformed value is treated like a missing one, so callers get a finite number as long as the
  // fallback is finite.
  static double number(const XmlElement& e, std::string_view name, double fallback = 0) {
    const std::string* v = attr(e, name);
    return v ? number_of(*v).value_or(fallback) : fallback;
  }
  static std::optional<std::uint32_t> unsigned_of(std::string_view s, std::uint32_t limit) {
    s = trimmed(s);
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
      // Testing after each digit keeps v small: with a limit of 65535 the next step gives at most
      // 655359, far inside 32 bits. "65536" is refused, not wrapped.
      if (v > limit) return std::nullopt;
    }
    return v;
  }
  // A missing, malformed or too large layer number becomes layer 0.
  static std::uint16_t layer(const XmlElement& e) {
    const std::string* v = attr(e, "layer");
    return v ? static_cast<std::uint16_t>(unsigned_of(*v, 65535).value_or(0)) : 0;
  }
  // Only the exact texts "yes" and "no" decide; anything else gives the fallback.
  static bool boolean(const XmlElement& e, std::string_view name, bool fallback) {
    const std::string* v = attr(e, name);
    if (!v) return fallback;
    return *v == "yes" ? true : *v == "no" ? false : fallback;
  }
  // The position of the matching text is cast to the enum, so each table must follow the order of
  // the enumerators. An empty entry holds the place of a value that is reached only as the
  // fallback: in the wire styles, "dashdot" gives 3 and "" gives the fallback.
  template <typename E, std::size_t N>
  static E choose(const XmlElement& e, std::string_view name, const std::string_view (&texts)[N], E fallback) {
    const std::string* v = attr(e, name);
    if (!v) return fallback;
    for (std::size_t i = 0; i < N; ++i)
      if (!texts[i].empty() && *v == texts[i]) return static_cast<E>(i);
    return fallback;
  }

  // Reads an optional S, an optional M, then R and an unsigned decimal angle, in that order.
  // "SMR180.5" gives spin, mirrored and 180.5; "R90." is accepted; "MSR90", "R-90" and "R.5" are
  // not. An invalid text is counted and yields the default rotation, without the flags already
  // read.
  EagleRotation rotation(const XmlElement& e) {
    const std::string* v = attr(e, "rot");
    if (!v) return {};
    std::string_view s = *v;
    EagleRotation r;
    if (s.starts_with('S')) r.spin = true, s.remove_prefix(1);
    if (s.starts_with('M')) r.mirrored = true, s.remove_prefix(1);
    bool valid = s.starts_with('R') && s.size() > 1;
    if (valid) {
      s.remove_prefix(1);
      const auto dot = s.find('.');
      auto digits = [](std::string_view d) {
        return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
      };
      // The digit check comes before from_chars, which would also take a minus sign or an
      // exponent. What from_chars can still refuse is an angle out of range.
      valid = dot == std::string_view::npos ? digits(s) : digits(s.substr(0, dot)) && (dot + 1 == s.size() || digits(s.substr(dot + 1)));
      if (valid) valid = std::from_chars(s.data(), s.data() + s.size(), r.angle).ec == std::errc{};
    }
    if (!valid) {
      count_skipped(out_.skipped, "rot:invalid");
      return {};
    }
    return r;
  }

  // The table runs through bottom, centre and top rows, each left to right, and the label drawing
  // in sheet.cpp splits the value by 3 on that basis. A bare "top" is taken as top-left.
  TextAlign align(const XmlElement& e) {
    static constexpr std::string_view texts[] = {"bottom-left", "bottom-center", "bottom-right",
                                                 "center-left", "center",        "center-right",
                                                 "top-left",    "top-center",    "top-right"};
    const std::string* v = attr(e, "align");
    if (v && *v == "top") return TextAlign::top_left;
    return choose(e, "align", texts, TextAlign::bottom_left);
  }

  // Appends at most one primitive, so the document order is kept. Four known names are counted as
  // skipped; any other name is passed over without a count.
  void primitive(const XmlElement& e, std::vector<EaglePrimitive>& into) {
    const std::string& n = e.name;
    if (n == "wire") {
      static constexpr std::string_view styles[] = {"", "longdash", "shortdash", "dashdot"};
      into.push_back(EagleWire{number(e, "x1"), number(e, "y1"), number(e, "x2"), number(e, "y2"), number(e, "width"),
                               number(e, "curve"), layer(e), choose(e, "style", styles, WireStyle::continuous)});
    } else if (n == "circle") {
      into.push_back(EagleCircle{number(e, "x"), number(e, "y"), number(e, "radius"), number(e, "width"), layer(e)});
    } else if (n == "rectangle") {
      into.push_back(EagleRectangle{number(e, "x1"), number(e, "y1"), number(e, "x2"), number(e, "y2"), layer(e),
                                    rotation(e)});
    } else if (n == "polygon") {
      EaglePolygon p{number(e, "width"), layer(e), {}};
      each(&e, "vertex", [&](const XmlElement& v) {
        p.vertices.push_back({number(v, "x"), number(v, "y"), number(v, "curve")});
      });
      into.push_back(std::move(p));
    } else if (n == "text") {
      into.push_back(EagleText{number(e, "x"), number(e, "y"), e.text, number(e, "size"),
                               number(e, "distance", 50), layer(e), rotation(e), align(e)});
    } else if (n == "frame") {
      // Clamped before the cast, because converting a double outside the range of int32 is
      // undefined. "1e12" becomes 2147483647 and "2.9" becomes 2.
      auto count = [&](std::string_view name) -> std::int32_t {
        const double v = number(e, name);
        return static_cast<std::int32_t>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
      };
      into.push_back(EagleFrame{number(e, "x1"), number(e, "y1"), number(e, "x2"), number(e, "y2"), count("columns"),
                                count("rows"), layer(e), boolean(e, "border-left", true),
                                boolean(e, "border-top", true), boolean(e, "border-right", true),
                                boolean(e, "border-bottom", true)});
    } else if (n == "hole" || n == "probe" || n == "spline" || n == "dimension") {
      count_skipped(out_.skipped, n);
    }
  }

  // Builds one library by value. Each index stores the position the object is about to take, so
  // the index entry is made before the push_back, and before the move that empties the name.
  EagleLibrary library(const XmlElement& e) {
    EagleLibrary lib;
    lib.name = text(e, "name");
    lib.urn = optional_text(e, "urn");
    each(child(&e, "symbols"), "symbol", [&](const XmlElement& s) {
      EagleSymbol sym;
      sym.name = text(s, "name");
      for (std::size_t c : s.children) {
        const XmlElement& p = at(c);
        if (p.name != "pin") {
          primitive(p, sym.primitives);
          continue;
        }
        static constexpr std::string_view lengths[] = {"point", "short", "middle", "long"};
        static constexpr std::string_view functions[] = {"", "dot", "clk", "dotclk"};
        static constexpr std::string_view visible[] = {"off", "pad", "pin", "both"};
        sym.pins.push_back(EaglePin{text(p, "name"), number(p, "x"), number(p, "y"), rotation(p),
                                    choose(p, "length", lengths, PinLength::long_pin),
                                    choose(p, "function", functions, PinFunction::none),
                                    choose(p, "visible", visible, PinVisible::both)});
      }
      // With a repeated name the first symbol stays in the index; the later one is still in the
      // list but cannot be found by name.
      lib.symbol_index.try_emplace(sym.name, lib.symbols.size());
      lib.symbols.push_back(std::move(sym));
    });
    each(child(&e, "devicesets"), "deviceset", [&](const XmlElement& d) {
      EagleDeviceSet set;
      set.name = text(d, "name");
      each(child(&d, "gates"), "gate", [&](const XmlElement& g) {
        set.gate_index.try_emplace(text(g, "name"), set.gates.size());
        set.gates.push_back({text(g, "name"), text(g, "symbol")});
      });
      each(child(&d, "devices"), "device", [&](const XmlElement& dev) {
        EagleDevice device;
        device.name = text(dev, "name");
        each(child(&dev, "technologies"), "technology", [&](const XmlElement& t) {
          // A repeated technology name is ignored whole, as the first entry wins every name index.
          auto [slot, added] = device.technologies.try_emplace(text(t, "name"));
          if (!added) return;
          auto& attrs = slot->second;
          // Within one technology a repeated attribute name keeps its last value, unlike the
          // indexes.
          each(&t, "attribute", [&](const XmlElement& a) { attrs[text(a, "name")] = text(a, "value"); });
        });
        each(child(&dev, "connects"), "connect", [&](const XmlElement& c) {
          // Several connects for the same gate and pin add up: pads are kept in document order,
          // each entry being the attribute text as written.
          device.connects[text(c, "gate")][text(c, "pin")].push_back(text(c, "pad"));
        });
        each(&dev, "spice", [&](const XmlElement&) { count_skipped(out_.skipped, "spice"); });
        set.device_index.try_emplace(device.name, set.devices.size());
        set.devices.push_back(std::move(device));
      });
      lib.device_set_index.try_emplace(set.name, lib.device_sets.size());
      lib.device_sets.push_back(std::move(set));
    });
    return lib;
  }

  // Serves both the schematic and its modules, each with its own list and index, so the same part
  // name can occur in several scopes without a clash.
  void parts(const XmlElement* scope, std::vector<EaglePart>& list, NameIndex& index) {
    each(child(scope, "parts"), "part", [&](const XmlElement& p) {
      EaglePart part{text(p, "name"),         text(p, "library"), optional_text(p, "library_urn"),
                     text(p, "deviceset"),    text(p, "device"),  text(p, "technology"),
                     optional_text(p, "value"), {}};
      for (std::size_t c : p.children) {
        const XmlElement& a = at(c);
        if (a.name == "attribute") {
          // An attribute without a name is dropped; one without a value is stored as an empty
          // string.
          if (const std::string* name = attr(a, "name")) part.attributes[*name] = text(a, "value");
        } else if (a.name == "variant" || a.name == "spice") {
          count_skipped(out_.skipped, a.name);
        }
      }
      index.try_emplace(part.name, list.size());
      list.push_back(std::move(part));
    });
  }

  // Also shared by schematic and modules. Buses and nets have the same structure and both go
  // through net().
  void sheets(const XmlElement* scope, std::vector<EagleSheet>& into) {
    each(child(scope, "sheets"), "sheet", [&](const XmlElement& s) {
      EagleSheet sheet;
      if (const XmlElement* plain = child(&s, "plain"))
        for (std::size_t c : plain->children) primitive(at(c), sheet.plain);
      each(child(&s, "instances"), "instance", [&](const XmlElement& i) { sheet.instances.push_back(instance(i)); });
      each(child(&s, "moduleinsts"), "moduleinst", [&](const XmlElement& m) {
        sheet.module_instances.push_back({text(m, "name"), text(m, "module"), number(m, "x"), number(m, "y"), rotation(m)});
      });
      each(child(&s, "busses"), "bus", [&](const XmlElement& b) { sheet.busses.push_back(net(b)); });
      each(child(&s, "nets"), "net", [&](const XmlElement& n) { sheet.nets.push_back(net(n)); });
      into.push_back(std::move(sheet));
    });
  }

  EagleInstance instance(const XmlElement& e) {
    EagleInstance inst{text(e, "part"), text(e, "gate"), number(e, "x"), number(e, "y"), rotation(e),
                       boolean(e, "smashed", false), {}};
    each(&e, "attribute", [&](const XmlElement& a) {
      // A placed attribute needs position, size, layer and name to be drawn. Only the presence is
      // tested here: a malformed number still falls back to 0. The value may be missing and is
      // then settled when drawing.
      if (!attr(a, "x") || !attr(a, "y") || !attr(a, "size") || !attr(a, "layer") || !attr(a, "name")) {
        count_skipped(out_.skipped, "attribute:incomplete");
        return;
      }
      static constexpr std::string_view displays[] = {"off", "value", "name", "both"};
      inst.attributes.push_back({text(a, "name"), optional_text(a, "value"), number(a, "x"), number(a, "y"),
                                 number(a, "size"), layer(a), rotation(a), align(a),
                                 choose(a, "display", displays, AttributeDisplay::value)});
    });
    return inst;
  }

  EagleNet net(const XmlElement& e) {
    EagleNet n{text(e, "name"), {}};
    each(&e, "segment", [&](const XmlElement& s) {
      EagleSegment seg;
      for (std::size_t c : s.children) {
        const XmlElement& x = at(c);
        if (x.name == "wire") {
          // Wires pass through primitive(), so the segment stores them as variants and the drawing
          // code has to unpack them.
          primitive(x, seg.wires);
        } else if (x.name == "junction") {
          seg.junctions.emplace_back(number(x, "x"), number(x, "y"));
        } else if (x.name == "label") {
          seg.labels.push_back({number(x, "x"), number(x, "y"), number(x, "size"), layer(x), rotation(x), align(x),
                                boolean(x, "xref", false)});
        } else if (x.name == "probe") {
          count_skipped(out_.skipped, "probe");
        }
      }
      n.segments.push_back(std::move(seg));
    });
    return n;
  }

  // Fills out_ from the root. Both refusals come before the first write to out_, and a missing
  // optional container simply leaves its list empty.
  bool read() {
    const XmlElement& root = at(0);
    if (root.name != "eagle") return false;
    const XmlElement* drawing = child(&root, "drawing");
    const XmlElement* schematic = child(drawing, "schematic");
    if (!schematic) return false;
    each(child(drawing, "layers"), "layer", [&](const XmlElement& l) {
      const std::string* n = attr(l, "number");
      auto number_value = n ? unsigned_of(*n, 65535) : std::nullopt;
      // A layer without a usable number cannot be referred to, so it is left out. A repeated
      // number replaces the earlier layer.
      if (!number_value) return;
      const double colour = number(l, "color");
      // Clamped before the cast to 8 bits: "300" gives 255, and "-1" or a missing colour gives 0.
      const auto index = static_cast<std::uint8_t>(std::clamp(std::trunc(colour), 0.0, 255.0));
      out_.layers[static_cast<std::uint16_t>(*number_value)] =
          EagleLayer{static_cast<std::uint16_t>(*number_value), boolean(l, "visible", true), index};
    });
    each(child(schematic, "libraries"), "library", [&](const XmlElement& l) { out_.libraries.push_back(library(l)); });
    each(child(schematic, "attributes"), "attribute", [&](const XmlElement& a) {
      if (const std::string* name = attr(a, "name")) out_.attributes[*name] = text(a, "value");
    });
    each(child(schematic, "groups"), "schematic_group", [&](const XmlElement&) { count_skipped(out_.skipped, "schematic_group"); });
    each(child(schematic, "variantdefs"), "variantdef", [&](const XmlElement&) { count_skipped(out_.skipped, "variantdef"); });
    each(child(schematic, "modules"), "module", [&](const XmlElement& m) {
      EagleModule mod;
      mod.name = text(m, "name");
      mod.dx = number(m, "dx"), mod.dy = number(m, "dy");
      each(child(&m, "variantdefs"), "variantdef", [&](const XmlElement&) { count_skipped(out_.skipped, "variantdef"); });
      each(child(&m, "ports"), "port", [&](const XmlElement& p) {
        static constexpr std::string_view sides[] = {"", "right", "top", "bottom"};
        mod.ports.push_back({text(p, "name"), number(p, "coord"), choose(p, "side", sides, PortSide::left)});
      });
      parts(&m, mod.parts, mod.part_index);
      sheets(&m, mod.sheets);
      out_.module_index.try_emplace(mod.name, out_.modules.size());
      out_.modules.push_back(std::move(mod));
    });
    parts(schematic, out_.parts, out_.part_index);
    sheets(schematic, out_.sheets);
    // Runs after all libraries are in place. Suppose "rcl" occurs at 0 with urn A and at 1 without
    // a urn: the entry then has first 0, without_urn 1 and by_urn A to 0. Earlier libraries win in
    // each of the three.
    for (std::size_t i = 0; i < out_.libraries.size(); ++i) {
      const EagleLibrary& lib = out_.libraries[i];
      auto [it, inserted] = out_.library_index.try_emplace(lib.name);
      if (inserted) it->second.first = i;
      if (!lib.urn && !it->second.without_urn) it->second.without_urn = i;
      if (lib.urn) it->second.by_urn.try_emplace(*lib.urn, i);
    }
    return true;
  }

 private:
  const XmlTree& tree_;
  EagleSchematic& out_;
};

bool is_blank(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

// The key string is built only when a name is first seen; later counts just raise the number.
void count_skipped(SkippedItems& items, std::string_view name) {
  auto it = items.find(name);
  if (it == items.end()) it = items.emplace(std::string(name), 0).first;
  ++it->second;
}

// A cheap test of the start of the bytes, without parsing. It looks for the "eagle" tag only, so
// an EAGLE document that holds no schematic passes here and is refused by read_eagle_schematic.
bool sniff_eagle_xml(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) at = 3;
  while (at < bytes.size() && is_blank(bytes[at])) ++at;
  const std::string_view rest(reinterpret_cast<const char*>(bytes.data()) + at, bytes.size() - at);
  if (rest.size() < 5) return false;
  if (rest.starts_with("<?xml")) {
    if (rest.size() <= 5) return false;
  } else if (!rest.starts_with("<eagle") || rest.size() <= 5) {
    return false;
  }
  // The window starts at the first character that is not blank, and the tag must lie wholly inside
  // it.
  return rest.substr(0, std::min(rest.size(), kSniffWindow)).find("<eagle") != std::string_view::npos;
}

std::expected<EagleSchematic, std::string> read_eagle_schematic(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // This variant of the GLib check also fails on a zero byte, so none reaches the parser.
  if (!g_utf8_validate_len(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::unexpected("not UTF-8 text");
  // The byte order mark goes first, then blanks, since XML allows nothing before its declaration.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() && is_blank(static_cast<std::uint8_t>(text.front()))) text.remove_prefix(1);
  auto tree = parse_xml(text);
  if (!tree) return std::unexpected(tree.error());
  EagleSchematic out;
  if (!Reader(*tree, out).read()) return std::unexpected("not an EAGLE schematic");
  return out;
}

// The same reading for callers that need no reason for a failure.
std::optional<EagleSchematic> parse_eagle_schematic(std::span<const std::uint8_t> bytes) {
  auto s = read_eagle_schematic(bytes);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// Returns a position in schematic.libraries, or nullopt if no library has the name. Without a urn,
// a library that has none is preferred; an unknown urn falls back to the first library of that
// name instead of failing.
std::optional<std::size_t> resolve_library(const EagleSchematic& schematic, std::string_view name,
                                           const std::optional<std::string>& urn) {
  auto it = schematic.library_index.find(name);
  if (it == schematic.library_index.end()) return std::nullopt;
  const auto& entry = it->second;
  if (!urn) return entry.without_urn.value_or(entry.first);
  auto u = entry.by_urn.find(*urn);
  return u == entry.by_urn.end() ? entry.first : u->second;
}

}  // namespace tw2::file_metadata::eagle
