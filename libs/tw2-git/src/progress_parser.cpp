/*
 * Turns git's progress text into updates. PipeLineSplitter cuts raw pipe chunks into lines, and
 * parse_progress_line tries three patterns on a line, the LFS transfer first, then content
 * filtering, then the general stage pattern. The first match decides the result, usually a message
 * followed by a percentage. Known stages are mapped into slices of one overall percentage.
 */
#include <re2/re2.h>

#include <charconv>

#include "regex_classes.hpp"
#include "tw2/git/progress_runner.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

#define SP "[" TW2_RX_SPACE_SET "]"
#define D TW2_RX_DIGIT

// From "remote: Counting objects: 50% (5/10)" this captures "Counting objects" and "50". The count
// in parentheses must be present, or the line does not match.
const RE2& general_pattern() {
  static const RE2 re("(?:remote:" SP "*)?([" TW2_RX_WORD_SET TW2_RX_SPACE_SET "]+?):" SP "+(" D "+)%" SP
                      "+\\(" D "+/" D "+\\)");
  return re;
}

const RE2& filtering_pattern() {
  static const RE2 re("^(Filtering content):" SP "+(" D "+)%" SP "+\\(" D "+/" D "+\\)");
  return re;
}

// Groups 1 to 6 are direction, percent, done, total, size and its unit. Groups 7 and 8, the rate
// and its unit, belong to an optional tail and stay null without it.
const RE2& lfs_transfer_pattern() {
  static const RE2 re("(Uploading|Downloading) LFS objects:" SP "+(" D "+)%" SP "+\\((" D "+)/(" D "+)\\)," SP
                      "+([" D ".]+)" SP "+([" TW2_RX_WORD_SET "]+)(?:" SP "+\\|" SP "+([" D ".]+)" SP "+([" TW2_RX_WORD_SET
                      "]+)/s)?");
  return re;
}

struct PhaseWeight {
  std::string_view name;
  unsigned base;
  unsigned span;
};

// Base is where a stage starts in the overall percentage and span is how much it covers: receiving
// at 50% gives 10 + 80 * 50 / 100 = 50. Stages that share a slice are alternatives or overlap, so
// the result can step back between them.
constexpr PhaseWeight kPhases[] = {
    {"Enumerating objects", 0, 5},  {"Counting objects", 0, 5},  {"Compressing objects", 5, 5},
    {"Receiving objects", 10, 80},  {"Writing objects", 10, 80}, {"Resolving deltas", 90, 10},
    {"Updating files", 90, 10},
};

constexpr std::string_view kDot = " \u00B7 ";

}  // namespace

// Units are decimal and matched by exact case; any other unit counts as single bytes.
std::uint64_t lfs_unit_multiplier(std::string_view unit) {
  if (unit == "GB") return 1000000000ULL;
  if (unit == "MB") return 1000000ULL;
  if (unit == "KB") return 1000ULL;
  return 1;
}

std::string format_byte_count(std::uint64_t bytes) {
  // to_chars rather than printf: the text must not take the process
  // locale's decimal comma.
  const double b = static_cast<double>(bytes);
  auto fixed = [](double v, int decimals, const char* unit) {
    // Large enough for any input: the greatest 64-bit count gives "18446744073.7", 13 characters,
    // so the conversion result needs no check.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr) + unit;
  };
  // The unit is chosen before rounding: 1500000 gives "1.5 MB", while 999999 gives "1000 KB".
  if (bytes >= 1000000000ULL) return fixed(b / 1e9, 1, " GB");
  if (bytes >= 1000000ULL) return fixed(b / 1e6, 1, " MB");
  if (bytes >= 1000ULL) return fixed(b / 1000.0, 0, " KB");
  return std::to_string(bytes) + " B";
}

std::vector<ProgressUpdate> parse_progress_line(std::string_view line) {
  re2::StringPiece in(line.data(), line.size());
  {
    re2::StringPiece g[9];
    if (lfs_transfer_pattern().Match(in, 0, in.size(), RE2::UNANCHORED, g, 9)) {
      const std::string direction(g[1].data(), g[1].size());
      auto percent = parse_u8(std::string_view(g[2].data(), g[2].size()));
      auto done = parse_u64(std::string_view(g[3].data(), g[3].size()));
      auto total = parse_u64(std::string_view(g[4].data(), g[4].size()));
      auto size = parse_decimal(std::string_view(g[5].data(), g[5].size()));
      // A matched line with an unreadable number yields nothing at all; the later patterns are not
      // tried.
      if (!percent || !done || !total || !size) return {};
      const std::uint64_t bytes =
          saturating_u64(*size * static_cast<double>(lfs_unit_multiplier(std::string_view(g[6].data(), g[6].size()))));
      std::string message = direction + " LFS objects (" + std::to_string(*done) + "/" + std::to_string(*total) + ")" +
                            std::string(kDot) + format_byte_count(bytes);
      if (g[7].data() != nullptr) {
        if (auto rate = parse_decimal(std::string_view(g[7].data(), g[7].size()))) {
          const std::uint64_t per_second = saturating_u64(
              *rate * static_cast<double>(lfs_unit_multiplier(std::string_view(g[8].data(), g[8].size()))));
          // A rate of zero, like one that does not parse, is left out, and the message keeps its
          // count and size.
          if (per_second != 0) message += std::string(kDot) + format_byte_count(per_second) + "/s";
        }
      }
      return {ProgressUpdate::message(std::move(message)), ProgressUpdate::percentage(*percent)};
    }
  }
  {
    re2::StringPiece g[3];
    if (filtering_pattern().Match(in, 0, in.size(), RE2::UNANCHORED, g, 3)) {
      std::vector<ProgressUpdate> out{ProgressUpdate::message(std::string(g[1].data(), g[1].size()))};
      // An unreadable percentage still leaves the message, whereas the general pattern below drops
      // the whole line.
      if (auto p = parse_u8(std::string_view(g[2].data(), g[2].size()))) out.push_back(ProgressUpdate::percentage(*p));
      return out;
    }
  }
  {
    re2::StringPiece g[3];
    if (general_pattern().Match(in, 0, in.size(), RE2::UNANCHORED, g, 3)) {
      const std::string phase(trim(std::string_view(g[1].data(), g[1].size())));
      auto p = parse_u8(std::string_view(g[2].data(), g[2].size()));
      if (!p) return {};
      // A stage missing from the table keeps its own percentage unscaled.
      unsigned base = 0, span = 100;
      for (const auto& w : kPhases) {
        if (phase == w.name) {
          base = w.base;
          span = w.span;
          break;
        }
      }
      unsigned overall = base + (span * *p) / 100;
      // An 8-bit percentage can reach 255, so the sum is capped before it is narrowed.
      if (overall > 100) overall = 100;
      return {ProgressUpdate::message(phase), ProgressUpdate::percentage(static_cast<std::uint8_t>(overall))};
    }
  }
  return {};
}

// Both '\n' and '\r' end a line, because git redraws its progress with '\r'. The empty piece
// inside "\r\n" is skipped, as are blank lines. An unfinished line waits in pending_ for the next
// chunk, and decoding only whole lines keeps a character split across two chunks intact.
void PipeLineSplitter::feed(std::string_view bytes) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n' && bytes[i] != '\r') continue;
    pending_.append(bytes.substr(start, i - start));
    start = i + 1;
    if (!pending_.empty()) {
      on_line_(utf8_lossy(pending_), true);
      pending_.clear();
    }
  }
  pending_.append(bytes.substr(start));
}

// Call after the last feed to deliver an unterminated last line, marked by false. With nothing
// pending it does nothing.
void PipeLineSplitter::finish() {
  if (pending_.empty()) return;
  std::string line = utf8_lossy(pending_);
  pending_.clear();
  on_line_(line, false);
}

}  // namespace tw2::git
