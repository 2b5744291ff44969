/*
 * Does the heavy work behind the CAD commands, as plain functions that the spawn functions at the
 * end wrap into blocking jobs. render_drawing_by_extension reads a file and picks a reader, giving
 * a scene or the reason there is none. That scene is immutable and shared; from it
 * render_view_to_file makes a PNG, encode_scene_geometry a binary buffer, and compare_scenes a
 * recoloured copy. Comparison matches primitives by primitive_fingerprint, which snaps coordinates
 * to a step both drawings share, so the two sides must be hashed with the same step.
 */
#include "tw2/commands/media/cad_jobs.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>

#include "tw2/cad/drawing.hpp"
#include "tw2/commands/media/electronics_scenes.hpp"
#include "tw2/commands/media/media_paths.hpp"
#include "tw2/commands/media/preview_keys.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/file_metadata/extractors/dwg_preview.hpp"
#include "tw2/file_metadata/extractors/gerber/board_job.hpp"
#include "tw2/file_metadata/extractors/kicad/board_drawing.hpp"
#include "tw2/file_metadata/extractors/kicad/drawing_scene.hpp"
#include "tw2/file_metadata/extractors/kicad/schematic_drawing.hpp"
#include "tw2/file_metadata/extractors/kicad/sexpr.hpp"
#include "tw2/file_metadata/extractors/kicad/text_measure.hpp"
#include "tw2/file_metadata/provider/registry.hpp"

namespace tw2::commands::media {

namespace fs = std::filesystem;
using Outcome = DrawingLoadOutcome;

namespace {

Outcome failed_outcome(std::string message) { return {Outcome::Kind::Failed, {}, false, std::move(message)}; }
Outcome scene_outcome(cad::CadScene scene, std::optional<double> mpu, bool forced) {
  return {forced ? Outcome::Kind::ForcedScene : Outcome::Kind::Scene,
          OpenDrawing{mpu, std::make_shared<const cad::CadScene>(std::move(scene))}, false, {}};
}

// Gives the text after the last dot with its case kept: "a.b.DWG" gives "DWG", while ".dwg",
// "plan" and "plan." give an empty string.
std::string drawing_extension(const fs::path& path) {
  std::string name = path.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

Outcome load_kicad(const std::vector<std::uint8_t>& bytes) {
  namespace kicad = file_metadata::kicad;
  auto root = kicad::parse_kicad_sexpr(bytes);
  // The kind of the first child is tested before its text is used, so an empty list or a nested
  // list at the front counts as nothing to draw.
  if (!root || root->kind != kicad::SexprNode::Kind::list || root->children.empty() ||
      root->children[0].kind != kicad::SexprNode::Kind::atom)
    return failed_outcome("nothing to draw");
  // The root atom, not the extension, says what the file holds.
  const std::string& atom = root->children[0].text;
  const bool schematic = atom == "kicad_sch";
  if (!schematic && atom != "kicad_pcb") return failed_outcome("nothing to draw");
  kicad::DrawingScene scene(schematic ? 11 : 1);
  std::optional<kicad::KicadDrawingResult> drawn;
  if (schematic) {
    drawn = kicad::draw_kicad_schematic(*root, scene);
  } else {
    kicad::TextMeasurer measurer;
    drawn = kicad::draw_kicad_document(*root, scene, measurer);
  }
  // The drawers give nothing both for an empty drawing and for one that ran
  // out of budget; only the sink tells them apart.
  if (!drawn) {
    if (scene.overflowed()) return {Outcome::Kind::TooLarge, {}, false, {}};
    return failed_outcome("nothing to draw");
  }
  kicad::DrawColor background = schematic ? kicad::DrawColor{1, 245, 244, 239} : kicad::DrawColor{1, 0, 16, 35};
  auto finished = kicad::finish_drawing_scene(std::move(scene), drawn->view, background);
  if (!finished) {
    if (finished.error() == kicad::SceneFinishError::TooComplex) return {Outcome::Kind::TooLarge, {}, false, {}};
    return failed_outcome("nothing to draw");
  }
  // The scale of 0.001 metres per unit means that one unit of a KiCad scene is a millimetre.
  return scene_outcome(std::move(*finished), 0.001, false);
}

}  // namespace

// Electronics extensions go to their own readers, everything else to the CAD reader. The force
// flag matters only for the latter, where it chooses a mostly skipped scene over the embedded
// preview.
DrawingLoadOutcome render_drawing_by_extension(const fs::path& path, bool force) {
  const std::string ext = drawing_extension(path);
  const bool electronics =
      !ext.empty() && dispatch::is_valid_utf8(ext) && file_metadata::is_electronics_drawing_extension(ext);
  std::string lower = ext;
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  // The job reader refuses a job file past its limit, and one byte past it
  // is all it needs to see so: a large file is not read whole to learn that.
  const std::size_t limit = electronics && lower == "gbrjob" ? file_metadata::gerber::kMaxJobBytes + 1
                                                             : std::numeric_limits<std::size_t>::max();
  auto read = read_file_bytes(path, limit);
  if (!read) return failed_outcome("read " + path_text(path) + ": " + read.error());
  const std::vector<std::uint8_t> bytes = std::move(*read);
  if (electronics) {
    // An exception from one of these readers becomes a Failed outcome, so the caller gets an
    // ordinary error.
    try {
      if (file_metadata::is_kicad_extension(lower)) return load_kicad(bytes);
      if (lower == "sch") return eagle_schematic_scene(bytes);
      if (lower == "gbrjob") return gerber_job_scene(bytes, path);
      // Reached by the electronics extensions that none of the tests above took.
      return gerber_file_scene(bytes, lower);
    } catch (...) {
      return failed_outcome("panicked");
    }
  }

  auto format = cad::drawing_format_for_extension(ext);
  // An extension that names no format is settled by content: a file starting with the bytes
  // "AC10", as in "AC1032", is read as DWG, and anything else, even a file shorter than four
  // bytes, as DXF.
  if (format == cad::DrawingFormat::Unknown)
    format = bytes.size() >= 4 && std::memcmp(bytes.data(), "AC10", 4) == 0 ? cad::DrawingFormat::Dwg : cad::DrawingFormat::Dxf;
  const bool dxf = format == cad::DrawingFormat::Dxf;
  // Looked up before the drawing is read, because both the failure path and the quality test below
  // depend on it. A DXF never has one, so over budget it ends as TooLarge.
  const bool has_preview = !dxf && file_metadata::extract_dwg_preview(bytes).has_value();
  auto drawing = cad::read_cad_info(bytes, dxf, cad::kPreviewBudget);
  if (!drawing) {
    if (drawing.error().kind == cad::DrawingError::Kind::OverBudget)
      return has_preview ? Outcome{Outcome::Kind::EmbeddedPreview, {}, true, {}} : Outcome{Outcome::Kind::TooLarge, {}, false, {}};
    if (has_preview) return {Outcome::Kind::EmbeddedPreview, {}, false, {}};
    return failed_outcome(drawing.error().text());
  }
  // Only entities of kinds the reader cannot draw count against the scene;
  // expanded inserts and degenerate shapes say nothing about its quality.
  const std::uint64_t drawn = drawing->drawn_count;
  const std::uint64_t skipped = drawing->diagnostic_count;
  // The preview wins only if there is one: without it the scene is shown however much was skipped.
  // With force the scene wins as long as it has a primitive; a forced load with nothing drawn
  // still gives the preview.
  if (has_preview && (drawn == 0 || cad::skipped_fraction(drawn, skipped) > 0.5)) {
    if (force && !drawing->scene.primitives.empty()) return scene_outcome(std::move(drawing->scene), drawing->unit_scale, true);
    return {Outcome::Kind::EmbeddedPreview, {}, false, {}};
  }
  if (drawing->scene.primitives.empty()) return failed_outcome("nothing to draw in model space");
  return scene_outcome(std::move(drawing->scene), drawing->unit_scale, false);
}

std::expected<void, std::string> render_view_to_file(const ViewRenderJob& job) {
  // The view may arrive with its corners in either order: x from 10 to 2 becomes 2 to 10.
  cad::ViewRect view{std::min(job.view.min_x, job.view.max_x), std::min(job.view.min_y, job.view.max_y),
                     std::max(job.view.min_x, job.view.max_x), std::max(job.view.min_y, job.view.max_y)};
  auto image = cad::render_cad_scene(*job.scene, view, job.width, job.height, job.pixel_ratio);
  if (!image) return std::unexpected(std::string("empty frame"));
  auto png = cad::encode_png(*image);
  if (!png) return std::unexpected(png.error());
  if (auto written = write_file_bytes(job.temp_path, png->data(), png->size()); !written) return written;
  std::error_code ec;
  // Another job finished the same frame first. Its name stands for the same inputs, so this copy
  // is dropped and the call succeeds.
  if (fs::exists(job.final_path, ec)) {
    fs::remove(job.temp_path, ec);
    return {};
  }
  // The frame gets its final name only once it is fully written, so a request that finds the name
  // does not pick up a half-written image.
  fs::rename(job.temp_path, job.final_path, ec);
  if (ec) {
    // The text is copied first because the removal below overwrites ec.
    const std::string reason = ec.message();
    fs::remove(job.temp_path, ec);
    return std::unexpected(reason);
  }
  return {};
}

namespace {

// Builds a buffer in little-endian order whatever the host uses: u32(258) appends 2, 1, 0, 0.
// Padding counts from the start of the buffer, so it aligns offsets, not memory addresses.
class ByteWriter {
 public:
  explicit ByteWriter(std::size_t size) { out_.reserve(size); }
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(std::uint8_t(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(std::uint8_t(v >> (8 * i)));
  }
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
  void bytes(const std::vector<std::uint8_t>& b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void pad8() {
    while (out_.size() % 8 != 0) out_.push_back(0);
  }
  std::vector<std::uint8_t> take() && { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// The buffer's verb codes: the scene has no quadratic verb.
std::uint8_t geometry_verb(std::uint8_t verb) {
  switch (verb) {
    case cad::CompiledPath::Move: return 0;
    case cad::CompiledPath::Line: return 1;
    case cad::CompiledPath::Cubic: return 3;
    default: return 4;
  }
}

// Writes 16 bytes plus 4 for each dash entry, so a two-part dash takes 24. A fill writes zero for
// width, cap and dash, so fills with equal colour and erase flag share one record whatever their
// stroke fields hold.
std::vector<std::uint8_t> style_record(const cad::ScenePrimitive& p) {
  ByteWriter w(24);
  const bool fill = p.stroke.kind == cad::StrokeKind::Fill;
  w.u8(fill ? 0 : p.stroke.kind == cad::StrokeKind::DevicePixels ? 1 : 2);
  w.u8(p.colour.r);
  w.u8(p.colour.g);
  w.u8(p.colour.b);
  // Bit 0 marks an erase primitive, bit 1 a stroke whose cap is not 0.
  w.u8(std::uint8_t((p.erase ? 1 : 0) | (!fill && p.stroke.cap != 0 ? 2 : 0)));
  w.u8(0);
  w.u8(0);
  w.u8(0);
  w.f32(fill ? 0.0f : p.stroke.width);
  const auto* dash = fill ? nullptr : p.stroke.dash.get();
  w.u32(dash ? std::uint32_t(dash->size()) : 0);
  if (dash)
    for (float d : *dash) w.f32(d);
  return std::move(w).take();
}

// Rounds up to a multiple of 8: 0 stays 0, 37 gives 40, 56 stays 56.
std::size_t align8(std::size_t n) { return (n + 7) / 8 * 8; }

}  // namespace

// Lays the scene out as a 40-byte header, style table, groups, origins, bounds, style indices,
// verb and point offsets, points and verbs. The first pass counts and collects styles, since the
// header needs the totals before the data. Wide fields come before narrow ones and the padding
// keeps the doubles on multiples of 8, so the order of the sections matters to whoever reads the
// buffer.
std::vector<std::uint8_t> encode_scene_geometry(const cad::CadScene& scene) {
  const std::size_t n = scene.primitives.size();
  std::size_t verbs = 0, points = 0;
  std::map<std::vector<std::uint8_t>, std::uint32_t> seen;
  std::vector<std::uint8_t> table;
  std::vector<std::uint32_t> index(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = scene.primitives[i];
    verbs += p.path.verbs.size();
    points += p.path.point_count();
    auto record = style_record(p);
    // The size is taken before the insertion, so new styles are numbered 0, 1, 2 in order of first
    // use, and a repeated one yields its earlier number. Records differ in length, so this number
    // is a position in the table and not a byte offset.
    auto [it, fresh] = seen.emplace(record, std::uint32_t(seen.size()));
    if (fresh) table.insert(table.end(), record.begin(), record.end());
    index[i] = it->second;
  }
  // Per primitive 60 bytes: origin 16, bounds 32, style index 4, two offsets 4 each; the extra 8
  // are the leading zeros of the offset lists. One undashed primitive with 4 points and 5 verbs,
  // without groups, takes 56 + 72 + 40 = 168. A changed section must be changed here too.
  const std::size_t total = align8(40 + table.size()) + 16 * scene.groups.size() + align8(60 * n + 8) + align8(8 * points + verbs);
  ByteWriter w(total);
  for (char c : std::string_view("TWCG")) w.u8(std::uint8_t(c));
  const auto& bg = scene.background;
  // Nine numbers after the four letters fill the 40 bytes. The background is packed with red
  // highest: 1, 2, 3 gives 66051.
  for (std::uint32_t v : {2u, std::uint32_t(n), std::uint32_t(seen.size()), std::uint32_t(verbs), std::uint32_t(points),
                          std::uint32_t(table.size()), std::uint32_t(scene.groups.size()),
                          std::uint32_t(bg.r) << 16 | std::uint32_t(bg.g) << 8 | bg.b, 0u})
    w.u32(v);
  w.bytes(table);
  w.pad8();
  for (const auto& g : scene.groups) {
    w.u32(g.first);
    w.u32(g.count);
    w.f32(g.opacity);
    // Fills the group record up to 16 bytes, which keeps the doubles after it aligned.
    w.u32(0);
  }
  for (const auto& p : scene.primitives) {
    w.f64(p.origin.x);
    w.f64(p.origin.y);
  }
  for (const auto& p : scene.primitives) {
    w.f64(p.bounds.min_x);
    w.f64(p.bounds.min_y);
    w.f64(p.bounds.max_x);
    w.f64(p.bounds.max_y);
  }
  for (auto i : index) w.u32(i);
  // Running totals with a zero in front: verb counts 5 and 2 give 0, 5, 7, so primitive i owns the
  // range from entry i to entry i + 1.
  std::uint32_t run = 0;
  w.u32(0);
  for (const auto& p : scene.primitives) w.u32(run += std::uint32_t(p.path.verbs.size()));
  run = 0;
  w.u32(0);
  for (const auto& p : scene.primitives) w.u32(run += std::uint32_t(p.path.point_count()));
  w.pad8();
  for (const auto& p : scene.primitives)
    for (float v : p.path.points) w.f32(v);
  for (const auto& p : scene.primitives)
    for (auto v : p.path.verbs) w.u8(geometry_verb(v));
  w.pad8();
  return std::move(w).take();
}

namespace {

// Saturating, NaN to 0: llround leaves out-of-range values unspecified, which
// made far-apart coordinates (or a huge dash) of opposite signs collide.
std::int64_t grid(double v, double t) {
  const double r = std::round(v / t);
  if (std::isnan(r)) return 0;
  // The limit is 2^63, one more than the largest 64-bit integer, so it must itself saturate; a
  // cast of it would be out of range.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

double luminance(cad::Rgb c) { return 0.299 * c.r + 0.587 * c.g + 0.114 * c.b; }

// Starts at the background k and moves each channel 45 percent of the way to the grey of c: white
// on black gives 115, black on white 140. The hue of c is lost.
cad::Rgb faded(cad::Rgb c, cad::Rgb k) {
  const double l = luminance(c);
  auto ch = [&](std::uint8_t kc) {
    return static_cast<std::uint8_t>(std::clamp(std::round(kc + (l - kc) * 0.45), 0.0, 255.0));
  };
  return {ch(k.r), ch(k.g), ch(k.b)};
}

// A single point passes; inverted bounds or a NaN edge do not, as a comparison with NaN is false.
bool valid_bounds(const cad::Bounds& b) { return b.min_x <= b.max_x && b.min_y <= b.max_y; }

}  // namespace

// Equal hashes mean the same look at the same place within step t. Ids that belong to one file are
// replaced by what they stand for: the layer by its name without ASCII case, the group by its
// opacity. Marks and lengths precede the optional parts so that neighbouring fields cannot run
// together. Direction counts: a line drawn from the other end gets another hash.
std::uint64_t primitive_fingerprint(const cad::CadScene& scene, const cad::ScenePrimitive& p, double t) {
  SipHasher h;
  if (p.stroke.kind == cad::StrokeKind::Fill) {
    h.write_u8(0);
  } else {
    h.write_u8(1);
    if (p.stroke.kind == cad::StrokeKind::DrawingUnits) {
      h.write_u8(1);
      // A width in drawing units is snapped like a coordinate; other widths are compared bit for
      // bit.
      h.write_u64(std::uint64_t(grid(p.stroke.width, t)));
    } else {
      h.write_u8(0);
      h.write_u32(std::bit_cast<std::uint32_t>(p.stroke.width));
    }
    if (!p.stroke.dash) {
      h.write_u64(0);
    } else {
      h.write_u64(1);
      h.write_u64(p.stroke.dash->size());
      for (float d : *p.stroke.dash) h.write_u64(std::uint64_t(grid(d, t)));
    }
    h.write_u8(p.stroke.cap);
  }
  h.write_u8(p.erase);
  h.write_u8(p.colour.r);
  h.write_u8(p.colour.g);
  h.write_u8(p.colour.b);
  if (p.layer_id < scene.layer_names.size()) {
    h.write_u64(1);
    std::string name = scene.layer_names[p.layer_id];
    for (auto& c : name)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    h.write(name);
    // Ends the name, so its last letters cannot be taken for the next field.
    h.write_u8(0xff);
  } else {
    h.write_u64(0);
  }
  // Group ids start at 1, and 0 means no group, hence the minus one below.
  if (p.group_id != 0 && p.group_id <= scene.groups.size()) {
    h.write_u64(1);
    h.write_u32(std::bit_cast<std::uint32_t>(scene.groups[p.group_id - 1].opacity));
  } else {
    h.write_u64(0);
  }
  std::size_t at = 0;
  auto point = [&] {
    // Hashes the absolute position, so the same shape matches even if the two files split it
    // differently between origin and path.
    double x = p.origin.x + static_cast<double>(p.path.points[at]);
    double y = p.origin.y + static_cast<double>(p.path.points[at + 1]);
    at += 2;
    h.write_u64(std::uint64_t(grid(x, t)));
    h.write_u64(std::uint64_t(grid(y, t)));
  };
  for (auto verb : p.path.verbs) {
    h.write_u8(geometry_verb(verb));
    int count = verb == cad::CompiledPath::Cubic ? 3 : verb == cad::CompiledPath::Close ? 0 : 1;
    // The size test stops at the end of the points, so a path with too few of them is not read
    // past its end.
    for (int i = 0; i < count && at + 1 < p.path.points.size(); ++i) point();
  }
  return h.finish();
}

// Returns a copy of a with what b also has faded and the rest highlighted, green when added and
// red otherwise. What exists only in b does not appear, so the caller runs this once from each
// side.
OpenDrawing compare_scenes(const OpenDrawing& a, const OpenDrawing& b, bool added) {
  const auto& sa = *a.scene;
  const auto& sb = *b.scene;
  cad::Bounds u;
  const bool a_ok = valid_bounds(sa.bounds), b_ok = valid_bounds(sb.bounds);
  if (a_ok) u.merge(sa.bounds);
  if (b_ok) u.merge(sb.bounds);
  if (!a_ok && !b_ok) u = sa.bounds;
  const double span = std::max(std::max(u.max_x - u.min_x, 0.0), std::max(u.max_y - u.min_y, 0.0));
  // A millionth of the larger side of both bounds together: 420 units give a step of 0.00042.
  // Using both drawings gives the old and new passes the same step. Without a finite, positive
  // span the step falls back to a fixed one.
  const double t = std::isfinite(span) && span > 0 ? span * 0.000001 : 0.000001;

  // Counts copies, not mere presence: if a has three equal primitives and b two, the first two
  // fade and the third is highlighted.
  std::unordered_map<std::uint64_t, std::uint64_t> counts;
  for (const auto& p : sb.primitives) ++counts[primitive_fingerprint(sb, p, t)];
  const bool dark = luminance(sa.background) < 128;
  const cad::Rgb highlight = added ? (dark ? cad::Rgb{74, 222, 128} : cad::Rgb{22, 163, 74})
                                   : (dark ? cad::Rgb{248, 113, 113} : cad::Rgb{220, 38, 38});
  auto out = std::make_shared<cad::CadScene>();
  out->layer_names = sa.layer_names;
  out->groups = sa.groups;
  out->bounds = sa.bounds;
  out->background = sa.background;
  out->primitives = sa.primitives;
  std::vector<cad::ScenePrimitive> outlines;
  for (auto& p : out->primitives) {
    // Hashed before the colour changes, since colour is part of the fingerprint.
    auto it = counts.find(primitive_fingerprint(sa, p, t));
    if (it != counts.end() && it->second > 0) {
      --it->second;
      // A shape painted in the background colour keeps it and stays invisible; fading would tint
      // it, turning 0, 16, 35 into 6, 15, 25.
      if (!(p.colour == sa.background)) p.colour = faded(p.colour, sa.background);
    } else if (!p.erase) {
      p.colour = highlight;
    } else if (valid_bounds(p.bounds)) {
      // An erase primitive still cuts its group; the outline shows where.
      const float w = static_cast<float>(std::max(p.bounds.max_x - p.bounds.min_x, 0.0));
      const float hgt = static_cast<float>(std::max(p.bounds.max_y - p.bounds.min_y, 0.0));
      // A box whose extent is not finite as a float gets no outline; the primitive itself stays in
      // the scene.
      if (!std::isfinite(w) || !std::isfinite(hgt)) continue;
      cad::ScenePrimitive box;
      for (auto v : {cad::CompiledPath::Move, cad::CompiledPath::Line, cad::CompiledPath::Line, cad::CompiledPath::Line,
                     cad::CompiledPath::Close})
        box.path.verbs.push_back(v);
      // Corners are relative to the origin set below, so the large part of a coordinate stays in
      // double precision.
      for (float v : {0.0f, 0.0f, w, 0.0f, w, hgt, 0.0f, hgt}) box.path.points.push_back(v);
      box.path.min_x = 0;
      box.path.min_y = 0;
      box.path.max_x = w;
      box.path.max_y = hgt;
      box.stroke = cad::StrokeSpec{cad::StrokeKind::DevicePixels, 1.5f, nullptr, 0};
      box.origin = {p.bounds.min_x, p.bounds.min_y};
      box.bounds = p.bounds;
      box.colour = highlight;
      outlines.push_back(std::move(box));
    }
  }
  // Added after the loop, because growing the list would invalidate its iteration, and at the end,
  // so the ranges in the copied groups still point at the same primitives.
  for (auto& o : outlines) out->primitives.push_back(std::move(o));
  return OpenDrawing{a.metres_per_unit, std::move(out)};
}

// This and the following functions move their arguments into the job, so it does not depend on the
// caller's variables.
JoinHandle<DrawingLoadOutcome> spawn_drawing_load_job(const MediaState& state, std::filesystem::path path, bool force) {
  return spawn_blocking_job(state, [path = std::move(path), force] { return render_drawing_by_extension(path, force); });
}

JoinHandle<std::expected<void, std::string>> spawn_view_render_job(const MediaState& state, ViewRenderJob job) {
  return spawn_blocking_job(state, [job = std::move(job)] { return render_view_to_file(job); });
}

// The first scene is the one shown; the side only picks the highlight colour.
JoinHandle<OpenDrawing> spawn_comparison_scene_job(const MediaState& state, OpenDrawing old_scene,
                                                   OpenDrawing new_scene, ComparisonSide side) {
  return spawn_blocking_job(state, [old_scene = std::move(old_scene), new_scene = std::move(new_scene), side] {
    return compare_scenes(old_scene, new_scene, side == ComparisonSide::Added);
  });
}

JoinHandle<void> spawn_render_pruning_job(const MediaState& state, CacheFolder folder) {
  return spawn_blocking_job(state, [folder = std::move(folder)] { trim_cache_folder(folder); });
}

}  // namespace tw2::commands::media
