/*
 * Builds the closed path that is filled as the board's body. Dark fills of the outline layer are
 * copied as they are, while strokes are reduced to contours along their centre line, freed of
 * duplicates and joined end to end into loops. The frame's rectangle stands in when there is no
 * outline layer, when there are too many contours or when no path results.
 */
#include "tw2/file_metadata/extractors/gerber/board_shape.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace tw2::file_metadata::gerber {

namespace {

// Holds no start point: it begins where the previous segment ends, or at the contour's start, so
// the order of segments carries meaning.
struct Segment {
  bool cubic = false;
  PathPoint c1, c2, end;  // a line uses `end` only
};

struct Contour {
  PathPoint start;
  std::vector<Segment> segments;
  PathPoint end() const { return segments.empty() ? start : segments.back().end; }
};

// True up to a distance of 0.01, compared as squares: offsets of 0.006 and 0.006 give 0.000072 and
// meet, 0.008 and 0.008 give 0.000128 and don't.
bool meet(PathPoint a, PathPoint b) {
  const double dx = static_cast<double>(a.x) - b.x, dy = static_cast<double>(a.y) - b.y;
  return dx * dx + dy * dy <= 1e-4;
}

Contour reversed(const Contour& c) {
  Contour r;
  r.start = c.end();
  for (std::size_t k = c.segments.size(); k-- > 0;) {
    const Segment& s = c.segments[k];
    // Each reversed segment ends where the original began, and its control points swap places: A
    // to B to C becomes C to B to A.
    const PathPoint to = k == 0 ? c.start : c.segments[k - 1].end;
    r.segments.push_back({s.cubic, s.c2, s.c1, to});
  }
  return r;
}

// Saturates: outline coordinates far beyond the 64-bit range after scaling
// must neither overflow the conversion nor all collapse to one key.
std::int64_t key_coordinate(float v) {
  const double r = std::round(static_cast<double>(v) * 10000);
  // The negated comparison also catches NaN. The limits lie just inside the 64-bit range, beyond
  // which the conversion would be undefined.
  if (!(r > -9.2e18)) return std::numeric_limits<std::int64_t>::min();
  if (!(r < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(r);
}

std::vector<std::int64_t> key_of(const Contour& c) {
  std::vector<std::int64_t> k;
  auto add = [&](PathPoint p) {
    k.push_back(key_coordinate(p.x));
    k.push_back(key_coordinate(p.y));
  };
  add(c.start);
  for (const auto& s : c.segments) {
    if (s.cubic) {
      add(s.c1);
      add(s.c2);
    }
    add(s.end);
  }
  return k;
}

struct Cell {
  std::int64_t x, y;
  bool operator==(const Cell&) const = default;
};
struct CellHash {
  std::size_t operator()(const Cell& c) const {
    return std::hash<std::int64_t>()(c.x) * 1000003u ^ std::hash<std::int64_t>()(c.y);
  }
};

// The cell side equals the distance used by meet, so two points that meet lie in the same cell or
// in neighbouring ones. Changing one value needs the other changed too. floor keeps cells even
// across zero: -0.005 falls in cell -1.
std::int64_t cell_coordinate(float v) {
  const double f = std::floor(static_cast<double>(v) / 0.01);
  if (!(f > -9.2e18)) return std::numeric_limits<std::int64_t>::min();
  if (!(f < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(f);
}
Cell cell_of(PathPoint p) { return {cell_coordinate(p.x), cell_coordinate(p.y)}; }
// Stays put at the ends of the range, where adding would overflow a signed integer.
std::int64_t step(std::int64_t v, int d) {
  if (d > 0 && v == std::numeric_limits<std::int64_t>::max()) return v;
  if (d < 0 && v == std::numeric_limits<std::int64_t>::min()) return v;
  return v + d;
}

// Splits a stroke path into contours along its centre line.
void collect(const Path& path, std::vector<Contour>& out) {
  // `p` must advance by the points of each verb even when no contour is open, or later verbs would
  // read the wrong points. A move without segments is dropped by push.
  std::optional<Contour> current;
  auto push = [&] {
    if (current && !current->segments.empty()) out.push_back(std::move(*current));
    current.reset();
  };
  std::size_t p = 0;
  for (PathVerb v : path.verbs) {
    switch (v) {
      case PathVerb::move:
        push();
        current = Contour{path.points[p++], {}};
        break;
      case PathVerb::line:
        if (current) current->segments.push_back({false, {}, {}, path.points[p]});
        ++p;
        break;
      case PathVerb::cubic:
        if (current) current->segments.push_back({true, path.points[p], path.points[p + 1], path.points[p + 2]});
        p += 3;
        break;
      case PathVerb::close:
        // The close is written out as a line to the start, so later steps see an explicit end that
        // meets it.
        if (current) current->segments.push_back({false, {}, {}, current->start});
        break;
    }
  }
  push();
}

std::optional<Path> frame_rectangle(const BoardFrame& f) {
  if (!std::isfinite(f.x) || !std::isfinite(f.y) || !std::isfinite(f.width) || !std::isfinite(f.height) ||
      !(f.width > 0) || !(f.height > 0))
    return std::nullopt;
  PathBuilder b;
  b.move_to(f.x, f.y);
  b.line_to(f.x + f.width, f.y);
  b.line_to(f.x + f.width, f.y + f.height);
  b.line_to(f.x, f.y + f.height);
  b.close();
  return b.finish();
}

}  // namespace

std::optional<Path> build_board_shape(const GerberLayer* outline, const BoardFrame& frame) {
  if (!outline) return frame_rectangle(frame);
  PathBuilder result;
  std::vector<Contour> contours;
  for (const auto& o : outline->objects) {
    // Clear objects are passed over, so they don't cut anything out of the shape.
    if (o.polarity == Polarity::clear) continue;
    if (auto* f = std::get_if<FillShape>(&o.shape)) {
      std::size_t p = 0;
      for (PathVerb v : f->path.verbs) {
        const auto& pts = f->path.points;
        switch (v) {
          case PathVerb::move: result.move_to(pts[p].x, pts[p].y); ++p; break;
          case PathVerb::line: result.line_to(pts[p].x, pts[p].y); ++p; break;
          case PathVerb::cubic:
            result.cubic_to(pts[p].x, pts[p].y, pts[p + 1].x, pts[p + 1].y, pts[p + 2].x, pts[p + 2].y);
            p += 3;
            break;
          case PathVerb::close: result.close(); break;
        }
      }
    } else if (auto* s = std::get_if<StrokeShape>(&o.shape)) {
      collect(s->path, contours);
    }
    // Tested after each object, which bounds the joining work below; fills copied so far are
    // dropped with the result.
    if (contours.size() > kMaxOutlineContours) return frame_rectangle(frame);
  }

  // A stroke drawn twice, in either direction, counts once.
  std::vector<Contour> unique;
  std::vector<std::vector<std::int64_t>> seen_keys;
  {
    std::unordered_map<std::size_t, std::vector<std::size_t>> by_hash;
    for (auto& c : contours) {
      auto k = key_of(c), r = key_of(reversed(c));
      // Taking the smaller of the forward and backward keys gives both directions the same one.
      auto canonical = std::min(k, r);
      std::size_t h = 0;
      for (auto v : canonical) h = h * 1000003u ^ std::hash<std::int64_t>()(v);
      bool dup = false;
      // The hash merely narrows the search; the full keys decide.
      for (auto idx : by_hash[h])
        if (seen_keys[idx] == canonical) dup = true;
      if (dup) continue;
      by_hash[h].push_back(seen_keys.size());
      seen_keys.push_back(std::move(canonical));
      unique.push_back(std::move(c));
    }
  }

  std::vector<Contour> closed;
  std::vector<bool> used(unique.size(), false);
  struct End {
    std::size_t contour;
    bool at_start;
  };
  std::unordered_map<Cell, std::vector<End>, CellHash> grid;
  for (std::size_t i = 0; i < unique.size(); ++i) {
    // A contour that closes by itself needs no partner. The others are entered in the grid under
    // both ends, since either may be the one to continue a chain.
    if (meet(unique[i].end(), unique[i].start)) {
      used[i] = true;
      closed.push_back(unique[i]);
    } else {
      grid[cell_of(unique[i].start)].push_back({i, true});
      grid[cell_of(unique[i].end())].push_back({i, false});
    }
  }
  for (std::size_t j = 0; j < unique.size(); ++j) {
    if (used[j]) continue;
    used[j] = true;
    Contour chain = unique[j];
    for (;;) {
      const PathPoint e = chain.end();
      if (meet(e, chain.start)) {
        closed.push_back(std::move(chain));
        break;
      }
      const Cell c = cell_of(e);
      std::optional<End> found;
      for (int dx = -1; dx <= 1 && !found; ++dx)
        for (int dy = -1; dy <= 1 && !found; ++dy) {
          auto it = grid.find({step(c.x, dx), step(c.y, dy)});
          if (it == grid.end()) continue;
          auto& list = it->second;
          // Limits the live entries tested per cell, so many ends crowded in one place can't make
          // the search quadratic.
          std::size_t examined = 0;
          for (std::size_t k = 0; k < list.size() && examined < 64;) {
            const End entry = list[k];
            if (used[entry.contour]) {
              // Entries of used contours are cleared lazily. The last entry moves into this place
              // and is still untested, so `k` stays.
              list[k] = list.back();
              list.pop_back();
              continue;
            }
            const Contour& other = unique[entry.contour];
            if (meet(entry.at_start ? other.start : other.end(), e)) {
              list[k] = list.back();
              list.pop_back();
              found = entry;
              break;
            }
            ++examined;
            ++k;
          }
        }
      if (!found) break;  // an open chain never becomes part of the shape
      used[found->contour] = true;
      // A piece found by its end is turned round so that it leads away from the chain.
      const Contour piece = found->at_start ? unique[found->contour] : reversed(unique[found->contour]);
      // The piece's own start is dropped: its first segment now begins at the chain's end, which
      // closes a gap of up to 0.01.
      chain.segments.insert(chain.segments.end(), piece.segments.begin(), piece.segments.end());
    }
  }
  for (const auto& c : closed) {
    result.move_to(c.start.x, c.start.y);
    for (const auto& s : c.segments) {
      if (s.cubic)
        result.cubic_to(s.c1.x, s.c1.y, s.c2.x, s.c2.y, s.end.x, s.end.y);
      else
        result.line_to(s.end.x, s.end.y);
    }
    result.close();
  }
  // An outline that yields no usable path, such as one of open chains alone, falls back on the
  // rectangle; nullopt is left for a frame that is not finite or has no area.
  if (auto path = result.finish()) return path;
  return frame_rectangle(frame);
}

}  // namespace tw2::file_metadata::gerber
