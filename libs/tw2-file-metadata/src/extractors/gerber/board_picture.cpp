/*
 * Turns the bytes of a Gerber, drill or job file into a WebP thumbnail. A job goes through
 * read_gerber_job and board_picture, which paints the board's layers over each other; other input
 * is classified into one layer and drawn in the colour of its kind. Both ways frame the drawing,
 * fit it to the requested size, rasterize coverage, composite it and encode the pixels losslessly.
 * Errors travel as text up to render_gerber_preview, which turns them into an output without a
 * thumbnail.
 */
#include "tw2/file_metadata/extractors/gerber/board_picture.hpp"

#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <expected>

#include "tw2/file_metadata/extractors/gerber/board_job.hpp"
#include "tw2/file_metadata/extractors/gerber/board_shape.hpp"
#include "tw2/file_metadata/extractors/gerber/command_reader.hpp"
#include "tw2/file_metadata/extractors/gerber/drill.hpp"
#include "tw2/file_metadata/provider/registry.hpp"

namespace tw2::file_metadata::gerber {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Limits the content tests to the first 4096 bytes, so a marker further on is not seen. The view
// borrows the caller's bytes.
std::string_view head_of(std::span<const std::uint8_t> bytes) {
  const std::size_t n = std::min<std::size_t>(bytes.size(), 4096);
  return {reinterpret_cast<const char*>(bytes.data()), n};
}

// Removes all leading dots and folds ASCII case: ".GTL" and "gtl" both give "gtl".
std::string normalised_extension(std::string_view ext) {
  while (ext.starts_with('.')) ext.remove_prefix(1);
  std::string out(ext);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Plain range tests give the same answer in every locale and accept negative char values, which
// the functions of <cctype> don't.
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Wants T, at least one digit, C, then a digit or a point. In "T01C0.8" the scan stops at index 3
// on the C and the 0 after it settles the match; "TC1" and a bare tool change such as "T01" fail.
bool is_tool_definition(std::string_view line) {
  if (line.empty() || line[0] != 'T') return false;
  std::size_t p = 1;
  while (p < line.size() && is_digit(line[p])) ++p;
  if (p == 1 || p >= line.size() || line[p] != 'C') return false;
  ++p;
  return p < line.size() && (is_digit(line[p]) || line[p] == '.');
}

// Tells the kind from the first field and ignores the side, so top and bottom copper are alike
// here. With nullopt the caller falls back on the extension.
std::optional<BoardLayerKind> kind_from_function(std::string_view function) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    auto comma = function.find(',', start);
    fields.push_back(ascii_lower(trim_white_space(function.substr(start, comma == std::string_view::npos ? comma : comma - start))));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  const std::string& first = fields[0];
  if (first == "copper") return BoardLayerKind::copper;
  if (first == "soldermask") return BoardLayerKind::solder_mask;
  if (first == "legend") return BoardLayerKind::silkscreen;
  if (first == "paste" || first == "solderpaste") return BoardLayerKind::paste;
  if (first == "profile") return BoardLayerKind::outline;
  if (first == "plated" || first == "nonplated") return BoardLayerKind::drill;
  if (first == "other" || first == "keep-out" || first == "mechanical") {
    for (std::size_t k = 1; k < fields.size(); ++k) {
      const auto& f = fields[k];
      // Each later field is judged by itself: "Other,Board Outline" gives outline, while
      // "Other,Component Outline" does not, since that outlines a part and not the board.
      if (f.find("outline") != std::string::npos && f.find("component") == std::string::npos &&
          f.find("refdes") == std::string::npos && f.find("courtyard") == std::string::npos)
        return BoardLayerKind::outline;
    }
  }
  return std::nullopt;
}

// Expects a normalised extension. "gm1" gives outline, "gp2" and "g1" give copper; "gm" without a
// number and "g17" end as other, and so does the empty string used when no extension is known.
BoardLayerKind kind_from_extension(const std::string& ext) {
  if (ext == "gtl" || ext == "gbl") return BoardLayerKind::copper;
  if (ext == "gts" || ext == "gbs") return BoardLayerKind::solder_mask;
  if (ext == "gto" || ext == "gbo") return BoardLayerKind::silkscreen;
  if (ext == "gtp" || ext == "gbp") return BoardLayerKind::paste;
  if (ext == "gko") return BoardLayerKind::outline;
  if (ext.starts_with("gm") && is_numbered_extension(std::string_view(ext).substr(2))) return BoardLayerKind::outline;
  if (ext.starts_with("gp") && is_numbered_extension(std::string_view(ext).substr(2))) return BoardLayerKind::copper;
  if (ext.starts_with("g") && is_numbered_extension(std::string_view(ext).substr(1))) return BoardLayerKind::copper;
  return BoardLayerKind::other;
}

}  // namespace

std::string_view layer_kind_name(BoardLayerKind kind) {
  switch (kind) {
    case BoardLayerKind::copper: return "Copper";
    case BoardLayerKind::solder_mask: return "Solder mask";
    case BoardLayerKind::silkscreen: return "Silkscreen";
    case BoardLayerKind::paste: return "Paste";
    case BoardLayerKind::outline: return "Outline";
    case BoardLayerKind::drill: return "Drill";
    case BoardLayerKind::other: return "Layer";
  }
  // Reached only by a value outside the enumerators; the switch covers each of them.
  return "Layer";
}

// Colours for single-layer pictures. board_picture has its own values, so a change here doesn't
// alter a drawn board.
Rgb layer_kind_colour(BoardLayerKind kind) {
  switch (kind) {
    case BoardLayerKind::copper: return {0xC8, 0x83, 0x3C};
    case BoardLayerKind::solder_mask: return {0x2E, 0x9E, 0x5B};
    case BoardLayerKind::silkscreen: return {0xF0, 0xF0, 0xF0};
    case BoardLayerKind::paste: return {0xA0, 0xA4, 0xA8};
    case BoardLayerKind::outline: return {0xE8, 0xC5, 0x47};
    case BoardLayerKind::drill: return {0xC9, 0xCE, 0xD6};
    case BoardLayerKind::other: return {0xB4, 0xB8, 0xBC};
  }
  return {0xB4, 0xB8, 0xBC};
}

const std::vector<std::string>& gerber_preview_extensions() { return gerber_extensions(); }

bool is_gerber_job_extension(std::optional<std::string_view> extension) {
  return extension && normalised_extension(*extension) == "gbrjob";
}

// Accepts "1" to "16" without a leading zero, so "01", "0" and "17" fail. The limit of two
// characters and the digit test come before std::stoi, which therefore can't throw.
bool is_numbered_extension(std::string_view digits) {
  if (digits.empty() || digits.size() > 2 || digits[0] == '0') return false;
  for (char c : digits)
    if (!is_digit(c)) return false;
  const int n = std::stoi(std::string(digits));
  return n >= 1 && n <= 16;
}

// One marker anywhere in the head is enough; it need not start a line.
bool is_gerber_file(std::span<const std::uint8_t> bytes) {
  if (!looks_like_text(bytes)) return false;
  const auto head = head_of(bytes);
  for (std::string_view needle : {"%FS", "%MO", "G04", "%TF."})
    if (head.find(needle) != std::string_view::npos) return true;
  return false;
}

// Looks line by line for an M48 header or a tool definition. Splitting at either line end
// character means CR LF yields an extra empty line, which matches nothing.
bool is_drill_file(std::span<const std::uint8_t> bytes) {
  if (!looks_like_text(bytes)) return false;
  const auto head = head_of(bytes);
  std::size_t start = 0;
  // Equality is allowed because a line end as the last character leaves start at the size, where
  // substr still validly returns an empty view.
  while (start <= head.size()) {
    auto end = head.find_first_of("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!line.empty() && (line[0] == '\t' || line[0] == '\n' || line[0] == '\f' || line[0] == '\r' || line[0] == ' '))
      line.remove_prefix(1);
    // The next character must not continue the word: "M48" and "M48;x" match, "M480" doesn't.
    if (line.starts_with("M48") && (line.size() == 3 || !is_alnum(line[3]))) return true;
    if (is_tool_definition(line)) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// Decides how to read the bytes. A drill extension must be borne out by the content, a job
// extension is never a layer, and without an extension drill data is tried before Gerber. With any
// other extension the drill test isn't made.
std::optional<ClassifiedLayer> classify_gerber_layers(std::span<const std::uint8_t> bytes,
                                                      std::optional<std::string_view> extension) {
  std::string ext;
  if (extension) {
    ext = normalised_extension(*extension);
    if (ext == "drl" || ext == "xln" || ext == "exc") {
      if (!is_drill_file(bytes)) return std::nullopt;
      return ClassifiedLayer{read_drill_file(bytes), BoardLayerKind::drill};
    }
    if (ext == "gbrjob") return std::nullopt;
  } else if (is_drill_file(bytes)) {
    return ClassifiedLayer{read_drill_file(bytes), BoardLayerKind::drill};
  }
  if (!is_gerber_file(bytes)) return std::nullopt;
  ClassifiedLayer out{interpret_gerber_file(bytes), BoardLayerKind::other};
  std::optional<BoardLayerKind> kind;
  // The function stated inside the file goes before the extension.
  if (out.layer.file_function) kind = kind_from_function(*out.layer.file_function);
  out.kind = kind ? *kind : kind_from_extension(ext);
  return out;
}

// Adds a margin of 1 on each side and widens to multiples of 5. For x from 0.5 to 48.2 the left
// edge is floor(-0.1) * 5 = -5 and the right edge is ceil(9.84) * 5 = 50, so the width is 55.
BoardFrame frame_around(const Bounds& b) {
  BoardFrame f;
  f.x = std::floor((b.x0 - 1) / 5) * 5;
  f.y = std::floor((b.y0 - 1) / 5) * 5;
  f.width = std::ceil((b.x1 + 1) / 5) * 5 - f.x;
  f.height = std::ceil((b.y1 + 1) / 5) * 5 - f.y;
  return f;
}

// Scales so that the longer side gets `size` pixels, held to 1..4096. A 100 by 50 frame at 512
// gives a scale of 5.12 and a picture of 512 by 256. A very thin side still gets one pixel.
std::pair<std::uint32_t, std::uint32_t> picture_size(std::uint32_t size, double width, double height) {
  const double d = std::clamp<std::uint32_t>(size, 1, 4096);
  const double s = d / std::max(width, height);
  auto side = [&](double v) {
    // Clamping doesn't cure a NaN, and converting one to an integer is undefined, so a non-finite
    // result becomes 1 first.
    const double r = std::round(v * s);
    return static_cast<std::uint32_t>(std::clamp(std::isfinite(r) ? r : 1.0, 1.0, d));
  };
  return {side(width), side(height)};
}

namespace {
// Either `rgba` bytes or `argb` words with their stride (in words).
struct PixelSource {
  // Both pointers are borrowed and must stay valid until encode_pixels returns; `argb` is used
  // when both are set.
  const std::vector<std::uint8_t>* rgba = nullptr;
  const std::uint32_t* argb = nullptr;
  std::size_t argb_stride = 0;
};

// The early returns come before the writer and picture hold memory; from then on each outcome is
// put in `out` so that the cleanup at the end is reached.
std::expected<EncodedPicture, std::string> encode_pixels(const PixelSource& pixels, std::uint32_t width,
                                                         std::uint32_t height) {
  WebPConfig config;
  // Method 1 at quality 0 is the quickest lossless setting on drawn
  // pictures (a background, a few colours and their anti-aliased edges):
  // method 0 skips the entropy analysis but then codes those few hundred
  // colours less well, and spends longer writing the larger stream; higher
  // methods and qualities give the same pixels for more time.
  if (!WebPConfigInit(&config)) return std::unexpected("bad encoder settings");
  config.lossless = 1;
  config.method = 1;
  config.quality = 0;
  config.exact = 1;
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return std::unexpected("bad encoder version");
  pic.use_argb = 1;
  pic.width = static_cast<int>(width);
  pic.height = static_cast<int>(height);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  std::expected<EncodedPicture, std::string> out;
  if (pixels.argb) {
    // The encoder only reads the words (exact mode leaves transparent pixels alone).
    pic.argb = const_cast<std::uint32_t*>(pixels.argb);
    pic.argb_stride = static_cast<int>(pixels.argb_stride);
  }
  // The import allocates the picture's own buffer and copies into it, with the stride given in
  // bytes. Words set directly skip this step.
  if (!pixels.argb && !WebPPictureImportRGBA(&pic, pixels.rgba->data(), static_cast<int>(width * 4))) {
    out = std::unexpected("out of memory");
  } else if (!WebPEncode(&config, &pic)) {
    out = std::unexpected("encoder error " + std::to_string(static_cast<int>(pic.error_code)));
  } else {
    // The bytes are copied because the writer's buffer is released below.
    out = EncodedPicture{std::vector<std::uint8_t>(writer.mem, writer.mem + writer.size), "webp", width, height};
  }
  // Frees just what the library allocated for the picture; words passed in through `argb` stay
  // with the caller.
  WebPPictureFree(&pic);
  WebPMemoryWriterClear(&writer);
  return out;
}

// Logs the encoder's error text and drops it, so callers of encode_webp_picture learn only that it
// failed.
std::optional<EncodedPicture> reported(std::expected<EncodedPicture, std::string> encoded) {
  if (encoded) return std::move(*encoded);
  std::fprintf(stderr, "[tw2-file-metadata] gerber: WebP encode failed: %s\n", encoded.error().c_str());
  return std::nullopt;
}
}  // namespace

std::expected<EncodedPicture, std::string> encode_lossless_webp(const Pixmap& picture) {
  // An opaque picture is handed to the encoder in place: its words are
  // already the encoder's ARGB, and copies of a large picture cost more than
  // drawing it.
  if (auto words = picture.opaque_argb())
    return encode_pixels({nullptr, words->first, words->second}, picture.width(), picture.height());
  // Held in a local because encode_pixels keeps a pointer to the vector and not a copy.
  const auto rgba = picture.rgba();
  return encode_pixels({&rgba, nullptr, 0}, picture.width(), picture.height());
}

std::optional<EncodedPicture> encode_webp_picture(const Pixmap& picture) {
  return reported(encode_lossless_webp(picture));
}

// Rows must follow each other without padding, since the width is passed as the stride.
std::optional<EncodedPicture> encode_webp_picture(const std::uint32_t* argb, std::uint32_t width, std::uint32_t height) {
  return reported(encode_pixels({nullptr, argb, width}, width, height));
}

namespace {

// Sums up a layer in one line: with message_total 5 and loss_total 2 it prints 5 warnings, 2
// skipped and 3 ignored. The subtraction is unsigned, so loss_total must not exceed message_total.
void report_layer_messages(const GerberLayer& layer) {
  if (layer.messages.empty()) return;
  const auto& first = layer.messages.front();
  std::fprintf(stderr, "[tw2-file-metadata] gerber: %llu warnings (%llu skipped, %llu ignored), first at line %u (%s): %s\n",
               static_cast<unsigned long long>(layer.message_total), static_cast<unsigned long long>(layer.loss_total),
               static_cast<unsigned long long>(layer.message_total - layer.loss_total), first.line,
               first.severity == 1 ? "skipped" : "ignored", first.text.c_str());
}

// The text that stopped a layer: its message that says nothing more is drawn.
std::string stop_reason(const GerberLayer& layer) {
  // Relies on the wording of the message; if that ending changes where it is produced, the general
  // kLayerStopped text is returned instead.
  for (const auto& m : layer.messages)
    if (m.text.ends_with("nothing more is drawn")) return m.text;
  return kLayerStopped;
}

std::expected<EncodedPicture, std::string> single_layer_picture(std::span<const std::uint8_t> bytes, std::uint32_t size,
                                                                std::optional<std::string_view> extension) {
  auto classified = classify_gerber_layers(bytes, extension);
  if (!classified) return std::unexpected(kNotGerberOrDrill);
  const GerberLayer& layer = classified->layer;
  report_layer_messages(layer);
  // A layer that stopped early gives no picture at all, rather than a partial one.
  if (layer.stopped) return std::unexpected(stop_reason(layer));
  auto bounds = layer_bounds(layer.objects);
  if (!bounds) return std::unexpected(kNothingToDraw);
  const BoardFrame frame = frame_around(*bounds);
  // Must come before picture_size, which divides by the longer side. Very large coordinates can
  // overflow, or swallow the margin and leave a width of 0; the negated comparison also turns away
  // NaN.
  if (!std::isfinite(frame.x) || !std::isfinite(frame.y) || !std::isfinite(frame.width) ||
      !std::isfinite(frame.height) || !(frame.width > 0) || !(frame.height > 0))
    return std::unexpected(kBeyondRange);
  const auto [w, h] = picture_size(size, frame.width, frame.height);
  // Set by rasterize_layer, and read only on failure to choose between the two messages.
  bool over_budget = false;
  auto coverage = rasterize_layer(layer, frame, w, h, &over_budget);
  if (!coverage) return std::unexpected(over_budget ? kPixelBudgetText : kNoPixmap);
  // Background, then the colour through the coverage; a picture left all
  // background shows nothing.
  auto picture = composite_over_background(*coverage, kBackground, layer_kind_colour(classified->kind), 255);
  if (!picture) return std::unexpected(kNoPixmap);
  if (!picture->drawn) return std::unexpected(kNothingToDraw);
  auto encoded = encode_webp_picture(picture->words.get(), w, h);
  if (!encoded) return std::unexpected("WebP encode failed");
  return std::move(*encoded);
}

}  // namespace

// Returns the frame to draw in and the bounds of all layers together. The frame follows the
// outline when it has bounds, so content beyond the outline's frame doesn't enlarge the picture;
// otherwise it follows everything.
std::optional<std::pair<BoardFrame, Bounds>> board_frame(const BoardLayers& board) {
  std::optional<Bounds> all;
  auto add = [&](const std::optional<GerberLayer>& l) {
    if (!l) return;
    if (auto b = layer_bounds(l->objects)) all = all ? unite(*all, *b) : *b;
  };
  add(board.outline);
  add(board.copper);
  add(board.mask);
  add(board.silkscreen);
  for (const auto& d : board.drills)
    if (auto b = layer_bounds(d.objects)) all = all ? unite(*all, *b) : *b;
  if (!all) return std::nullopt;
  std::optional<Bounds> basis;
  if (board.outline) basis = layer_bounds(board.outline->objects);
  return std::pair{frame_around(basis ? *basis : *all), *all};
}

// Paints from the bottom up: background, board body, copper, mask, silkscreen, then drills. Each
// step covers what lies below it, so the order decides the look.
std::expected<EncodedPicture, std::string> board_picture(const BoardLayers& board, std::uint32_t size) {
  auto frame = board_frame(board);
  if (!frame) return std::unexpected(kNothingToDraw);
  const BoardFrame& f = frame->first;
  const auto [w, h] = picture_size(size, f.width, f.height);
  auto picture = Pixmap::create(w, h);
  if (!picture) return std::unexpected(kNoPixmap);
  picture->fill(kBackground, 255);
  auto shape = build_board_shape(board.outline ? &*board.outline : nullptr, f);
  if (!shape) return std::unexpected(kBeyondRange);
  bool over_budget = false;
  // Captures by reference, so it sees the flag as the latest rasterize_layer call left it.
  auto failed = [&] { return std::unexpected(over_budget ? kPixelBudgetText : kNoPixmap); };
  GerberLayer substrate;
  // With the even-odd rule a contour inside another is left out of the fill, so it becomes a
  // cutout in the board.
  substrate.objects.push_back({Polarity::dark, FillShape{FillRule::even_odd, std::move(*shape)}});
  auto substrate_cov = rasterize_layer(substrate, f, w, h, &over_budget);
  if (!substrate_cov) return failed();
  composite_layer(*substrate_cov, {0x5A, 0x4E, 0x2E}, 255, *picture);
  if (board.copper) {
    auto cov = rasterize_layer(*board.copper, f, w, h, &over_budget);
    if (!cov) return failed();
    composite_layer(*cov, {0xC8, 0x83, 0x3C}, 255, *picture);
  }
  if (board.mask) {
    auto cov = rasterize_layer(*board.mask, f, w, h, &over_budget);
    if (!cov) return failed();
    // Changes substrate_cov in place: from here on it is the coverage of the mask coat and no
    // longer the board body. The body must therefore be composited before.
    substrate_cov->combine(*cov, board.mask_openings);
    // An alpha of 204 out of 255 is 80 percent, which lets the copper below shine through.
    composite_layer(*substrate_cov, {0x1C, 0x7A, 0x45}, 204, *picture);
  }
  if (board.silkscreen) {
    auto cov = rasterize_layer(*board.silkscreen, f, w, h, &over_budget);
    if (!cov) return failed();
    composite_layer(*cov, {0xF0, 0xF0, 0xF0}, 255, *picture);
  }
  // Drills come last and in the background colour, so the holes seem to go through all the layers.
  for (const auto& d : board.drills) {
    auto cov = rasterize_layer(d, f, w, h, &over_budget);
    if (!cov) return failed();
    composite_layer(*cov, kBackground, 255, *picture);
  }
  auto encoded = encode_webp_picture(*picture);
  if (!encoded) return std::unexpected("WebP encode failed");
  return std::move(*encoded);
}

ExtractResult render_gerber_preview(std::span<const std::uint8_t> bytes, std::uint32_t size,
                                    std::optional<std::string_view> path,
                                    std::optional<std::string_view> extension) {
  // Every failure is an output without picture: the caller shows no preview
  // and nothing else, and the reasons worth telling went to the standard
  // error stream where they arose.
  ExtractOutput out;
  // A default-constructed expected holds a value, not an error, so each path to the final test has
  // to assign it.
  std::expected<EncodedPicture, std::string> picture;
  if (is_gerber_job_extension(extension)) {
    // Without a path the job's folder is unknown and its listed files can't be found.
    if (!path) return out;
    auto board = read_gerber_job(bytes, std::filesystem::path(*path), false);
    if (board)
      picture = board_picture(*board, size);
    else
      picture = std::unexpected(board.error());
  } else {
    picture = single_layer_picture(bytes, size, extension);
  }
  if (picture) out.thumbnail = std::move(*picture);
  return out;
}

}  // namespace tw2::file_metadata::gerber
