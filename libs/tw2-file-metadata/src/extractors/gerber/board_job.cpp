/*
 * Reads a Gerber job file, which is JSON, and gathers the layers of one board from the files it
 * lists and the drill files beside it. The list is parsed first, then each entry is checked for
 * its path, kind and time before any layer is opened, and last the layers are interpreted and put
 * into their slots. All layers, drills included, draw on one object and point budget held in
 * BoardLayers. A file that should be drawn but can't be refuses the whole board, so a picture
 * never silently lacks a layer the job named for a slot.
 */
#include "tw2/file_metadata/extractors/gerber/board_job.hpp"

#include <glib.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "tw2/file_metadata/extractors/gerber/board_picture.hpp"
#include "tw2/file_metadata/extractors/gerber/command_reader.hpp"
#include "tw2/file_metadata/extractors/gerber/drill.hpp"

namespace tw2::file_metadata::gerber {

namespace fs = std::filesystem;

namespace {

// Prints the reason and nothing more; the caller still has to return its own failure.
void no_board(const std::string& reason) {
  std::fprintf(stderr, "[tw2-file-metadata] gerber job: no board, %s\n", reason.c_str());
}

// Folds ASCII letters only, whatever the locale, so the bytes of UTF-8 characters pass through
// unchanged.
std::string lower(std::string_view t) {
  std::string out(t);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A NUL ends a name for the system, which would then open another file than
// the one listed.
bool plain_relative(std::string_view p) {
  // The length 2 is given because the set holds a NUL, which would otherwise end the literal after
  // the colon.
  if (p.empty() || p.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos || p[0] == '/' ||
      p[0] == '\\')
    return false;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    auto cut = p.find_first_of("/\\", start);
    auto piece = p.substr(start, cut == std::string_view::npos ? cut : cut - start);
    // Whole pieces are compared: "a..b/c" and "a/./b" pass, while "a/../b" and "./a" are refused.
    if (piece == ".." || (first && piece == ".")) return false;
    first = false;
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return true;
}

// The order of the members matters: the defaulted comparison looks at seconds first and at
// nanoseconds when those are equal.
struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  auto operator<=>(const FileTime&) const = default;
};

// Regular files only (links followed).
std::optional<FileTime> file_modified_time(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// True when `p`, with every link resolved, lies inside `folder` (resolved).
bool inside(const fs::path& folder, const fs::path& p) {
  // Both paths must exist for canonical to resolve them; a failure counts as outside.
  std::error_code ec;
  const auto root = fs::canonical(folder, ec);
  if (ec) return false;
  const auto real = fs::canonical(p, ec);
  if (ec) return false;
  // Compares whole components, so "/jobs/ab/x" is not taken to lie inside "/jobs/a" as a plain
  // string prefix test would have it.
  auto r = root.begin();
  auto q = real.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == real.end() || *r != *q) return false;
  return true;
}

// istream::read turns a failed read(2) into badbit; reading through stream
// iterators would let the file buffer's exception escape instead.
std::optional<std::string> read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::string out;
  // The last block is usually short: read then fails but gcount is above zero, so its bytes are
  // still appended. An empty file gives an empty string, not nullopt.
  char buf[1 << 16];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) out.append(buf, static_cast<std::size_t>(f.gcount()));
  if (f.bad()) return std::nullopt;
  return out;
}

// The span borrows the string's bytes, so the string must outlive it.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Brings equivalent spellings to one form so they can be compared as strings: " SolderPaste, Top"
// becomes "paste,top" and "Profile" becomes "profile,np". Empty text still yields one empty field,
// which is why fields[0] can be read unchecked.
std::string normalise_file_function(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    auto c = text.find(',', start);
    fields.push_back(lower(trim_white_space(text.substr(start, c == std::string_view::npos ? c : c - start))));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  if (fields[0] == "solderpaste") fields[0] = "paste";
  if (fields.size() == 1 && fields[0] == "profile") fields.push_back("np");
  std::string out;
  for (std::size_t k = 0; k < fields.size(); ++k) out += (k ? "," : "") + fields[k];
  return out;
}

// Picks the slot from the normalised fields. "Copper,L1,Top" gives copper because its third field
// is "top"; "Copper,L4,Bot" gives nullopt, as do the other functions the board picture has no
// place for.
std::optional<BoardSlot> board_slot_from_file_function(std::string_view text) {
  const std::string n = normalise_file_function(text);
  std::vector<std::string> f;
  std::size_t start = 0;
  for (;;) {
    auto c = n.find(',', start);
    f.push_back(n.substr(start, c == std::string::npos ? c : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  if (f[0] == "profile") return BoardSlot::outline;
  if (f[0] == "copper" && f.size() >= 3 && f[2] == "top") return BoardSlot::copper;
  if (f[0] == "soldermask" && f.size() >= 2 && f[1] == "top") return BoardSlot::mask;
  if (f[0] == "legend" && f.size() >= 2 && f[1] == "top") return BoardSlot::silkscreen;
  return std::nullopt;
}

// Takes a layer's objects and points off what the board has left. On false the objects may already
// be deducted, so the budget is no longer exact and the caller has to give up the board.
bool charge_board_budget(BoardLayers& board, const GerberLayer& layer) {
  const std::uint64_t n = layer.objects.size();
  std::uint64_t p = 0;
  for (const auto& o : layer.objects) {
    const std::uint64_t c = object_point_count(o);
    // The sum sticks at the maximum instead of wrapping round to a small number that would fit the
    // budget.
    p = p > UINT64_MAX - c ? UINT64_MAX : p + c;
  }
  if (n > board.objects_left) return false;
  board.objects_left -= n;
  if (p > board.points_left) return false;
  board.points_left -= p;
  return true;
}

// Returns the listed Gerber files in their order, or nullopt for the whole list when one entry is
// malformed.
std::optional<std::vector<JobFileEntry>> parse_gerber_job(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxJobBytes) {
    no_board("the job file is larger than a job file gets");
    return std::nullopt;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Nesting is bounded by the size cap; the parser is told not to throw.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("FilesAttributes");
  if (it == doc.end() || !it->is_array() || it->size() > kMaxJobEntries) return std::nullopt;
  std::vector<JobFileEntry> out;
  for (const auto& e : *it) {
    auto refuse = [] {
      no_board("a listed path is missing or leaves the job's folder");
      return std::nullopt;
    };
    if (!e.is_object()) return refuse();
    // Entries of another format are skipped before their path is looked at. A missing or
    // non-string format counts as Gerber.
    if (auto f = e.find("FileFormat"); f != e.end() && f->is_string() && lower(f->get<std::string>()) != "gerber")
      continue;
    auto p = e.find("Path");
    if (p == e.end() || !p->is_string() || !plain_relative(p->get<std::string>())) return refuse();
    JobFileEntry entry;
    entry.path = p->get<std::string>();
    if (auto f = e.find("FileFunction"); f != e.end() && f->is_string()) entry.file_function = f->get<std::string>();
    if (auto f = e.find("FilePolarity"); f != e.end() && f->is_string()) {
      const std::string v = lower(trim_white_space(f->get<std::string>()));
      // 0 is positive, 1 negative and 2 anything else; with 2, read_gerber_job falls back on the
      // polarity found in the layer file.
      entry.file_polarity = v == "positive" ? 0 : v == "negative" ? 1 : 2;
    }
    out.push_back(std::move(entry));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// An empty vector means there are no drill files and the board is drawn without them; nullopt
// means the search failed and the board is refused.
std::optional<std::vector<fs::path>> find_job_drill_files(const fs::path& job_path) {
  auto utf8 = [](const std::string& s) { return g_utf8_validate_len(s.data(), static_cast<gssize>(s.size()), nullptr); };
  // "." and ".." name no file: the path then has no stem and gives no base name.
  const fs::path name = job_path.filename();
  if (name == "." || name == "..") return std::vector<fs::path>{};
  const std::string stem = job_path.stem().string();
  if (stem.empty() || !utf8(stem)) return std::vector<fs::path>{};
  // For "amp-job.gbrjob" the base is "amp", which takes in "amp.drl" and "amp-PTH.drl" but not
  // "amplifier.drl".
  const std::string base = stem.ends_with("-job") ? stem.substr(0, stem.size() - 4) : stem;
  const fs::path folder = job_path.parent_path();
  if (folder.empty()) return std::nullopt;
  std::error_code ec;
  std::vector<fs::path> out;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = folder / it->path().filename();
    const std::string ext = p.extension().string();
    if (!utf8(ext)) continue;
    const std::string folded = lower(ext);
    if (folded != ".drl" && folded != ".xln" && folded != ".exc") continue;
    const std::string s = p.stem().string();
    if (!utf8(s) || (s != base && !s.starts_with(base + "-"))) continue;
    struct stat st {};
    // A matching name that can't be examined, such as a dangling link, fails the search rather
    // than leaving out holes.
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) continue;
    // Tested before the push, so exactly kMaxDrillFiles are accepted and one more fails.
    if (out.size() == kMaxDrillFiles) return std::nullopt;
    out.push_back(p);
  }
  if (ec) return std::nullopt;
  // Directory order is unspecified; sorting makes the drawing order repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<BoardLayers, std::string> read_gerber_job(std::span<const std::uint8_t> bytes, const fs::path& job_path,
                                                        bool skip_time_test) {
  const fs::path folder = job_path.parent_path();
  if (folder.empty()) return std::unexpected("the job's folder is unknown");
  auto entries = parse_gerber_job(bytes);
  if (!entries) return std::unexpected("not a Gerber job file");
  std::optional<FileTime> limit;
  if (!skip_time_test) {
    auto t = file_modified_time(job_path);
    if (!t) return std::unexpected("the job's time cannot be read");
    // Leaves a minute of grace: with the job at 1000 s, a file of 1060 s with the same nanoseconds
    // still passes, and one nanosecond later is refused.
    limit = FileTime{t->seconds + 60, t->nanoseconds};
  }
  auto refuse = [](const std::string& reason) -> std::expected<BoardLayers, std::string> {
    no_board(reason);
    return std::unexpected("no board, " + reason);
  };
  struct Kept {
    fs::path full;
    JobFileEntry entry;
  };
  std::vector<Kept> kept;
  std::map<fs::path, std::optional<std::string>> seen;
  for (auto& e : *entries) {
    const fs::path full = folder / e.path;
    const std::optional<std::string> fn =
        e.file_function ? std::optional<std::string>(normalise_file_function(*e.file_function)) : std::nullopt;
    // A path repeated with the same normalised function is skipped; with a different one it
    // contradicts itself and refuses the board.
    if (auto it = seen.find(full); it != seen.end()) {
      if (it->second == fn) continue;
      return refuse(e.path + " is listed twice");
    }
    auto t = file_modified_time(full);
    if (!t || !inside(folder, full)) return refuse(e.path + " is missing");
    if (limit && *t > *limit) return refuse(e.path + " is newer than the job");
    seen.emplace(full, fn);
    kept.push_back({full, std::move(e)});
  }
  BoardLayers board;
  auto slot_of = [&](BoardSlot s) -> std::optional<GerberLayer>& {
    switch (s) {
      case BoardSlot::outline: return board.outline;
      case BoardSlot::copper: return board.copper;
      case BoardSlot::mask: return board.mask;
      case BoardSlot::silkscreen: return board.silkscreen;
    }
    return board.outline;
  };
  for (const auto& k : kept) {
    const std::string cannot = k.entry.path + " cannot be drawn";
    std::optional<BoardSlot> slot;
    if (k.entry.file_function) {
      slot = board_slot_from_file_function(*k.entry.file_function);
      // A stated function without a slot, such as a bottom layer, is passed over before its
      // contents are read.
      if (!slot) continue;
      if (slot_of(*slot)) return refuse(cannot);
    }
    auto content = read_all(k.full);
    if (!content) return refuse(cannot);
    if (!is_gerber_file(span_of(*content))) {
      if (slot) return refuse(cannot);
      continue;
    }
    GerberLayer layer = interpret_gerber_file(span_of(*content));
    // The budget is charged before the slot is known, so layers that turn out not to be needed
    // count too.
    if (layer.stopped || !charge_board_budget(board, layer)) return refuse(cannot);
    if (!slot) {
      if (!layer.file_function) continue;
      slot = board_slot_from_file_function(*layer.file_function);
      if (!slot) continue;
    }
    if (*slot == BoardSlot::mask) {
      // The job's polarity goes before the layer's own. Any final value but 0 sets mask_openings.
      const std::uint8_t polarity = k.entry.file_polarity != 2 ? k.entry.file_polarity : layer.file_polarity;
      board.mask_openings = polarity != 0;
    }
    // Needed besides the earlier test because a slot may be known only from the file's own
    // function, after reading.
    if (slot_of(*slot)) return refuse(cannot);
    slot_of(*slot) = std::move(layer);
  }
  auto drills = find_job_drill_files(job_path);
  if (!drills) return refuse("the drill files cannot be drawn");
  for (const auto& d : *drills) {
    if (!inside(folder, d)) continue;  // a link that leads elsewhere is passed over
    auto content = read_all(d);
    if (!content) return refuse("the drill files cannot be drawn");
    // A drill extension alone is not enough; a file whose text doesn't look like drill data is
    // passed over.
    if (!is_drill_file(span_of(*content))) continue;
    GerberLayer layer = read_drill_file(span_of(*content));
    if (layer.stopped || !charge_board_budget(board, layer)) return refuse("the drill files cannot be drawn");
    board.drills.push_back(std::move(layer));
  }
  return board;
}

}  // namespace tw2::file_metadata::gerber
