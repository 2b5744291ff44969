/*
 * Turns UTC instants into RFC 3339 text and back. An instant is whole seconds since 1970 plus
 * nanoseconds that count forward, so a moment before the epoch has negative seconds and still a
 * non-negative fraction. Formatting splits the seconds into days and second of day and runs
 * civil_from_days; parsing checks the fields, runs days_from_civil and subtracts the offset. The
 * two day conversions are inverses and must change together.
 */
#include <chrono>
#include <cstdio>

#include "tw2/projects/project_database.hpp"

namespace tw2::projects {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so a leap day falls at the year's end and one formula covers the
  // month lengths. 1970-01-01 becomes year 1969, era 4, doe 135080, and 4 * 146097 + 135080 -
  // 719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // The negative branch makes the division round down, which keeps doe within 0 to 146096; plain
  // division rounds toward zero.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  // Month must already be 1 to 12, as it indexes the table; parse_rfc3339 tests that earlier in
  // the same condition.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Timestamp Timestamp::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Before 1970 the remainder is negative: -1 ns becomes second -1 with 999999999 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return {secs, static_cast<std::uint32_t>(rem)};
}

std::string format_rfc3339(const Timestamp& t, bool zulu) {
  std::int64_t days = t.seconds / 86400;
  std::int64_t sod = t.seconds % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  std::string out = buf;
  if (t.nanos != 0) {
    char frac[16];
    // Uses the shortest of three, six or nine digits that loses nothing: 500000000 gives .500,
    // 123456000 gives .123456.
    if (t.nanos % 1'000'000 == 0) std::snprintf(frac, sizeof frac, ".%03u", t.nanos / 1'000'000);
    else if (t.nanos % 1000 == 0) std::snprintf(frac, sizeof frac, ".%06u", t.nanos / 1000);
    else std::snprintf(frac, sizeof frac, ".%09u", t.nanos);
    out += frac;
  }
  out += zulu ? "Z" : "+00:00";
  return out;
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  // A day the month does not have is no date, not a later one.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    return std::nullopt;
  std::size_t at = 19;
  std::uint32_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits past the ninth are consumed but dropped, so the value is cut, not rounded.
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction: .5 is read as 5 and multiplied up to 500000000.
    for (std::size_t k = n; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // Local time minus offset is UTC: 10:20:30+02:00 becomes 08:20:30.
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  // Second 60 carries over: 23:59:60 equals 00:00:00 of the next day.
  std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset;
  return Timestamp{secs, nanos};
}

}  // namespace tw2::projects
