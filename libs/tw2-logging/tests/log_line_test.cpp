#include "tw2/logging/log_line.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <vector>

namespace tw2::logging {
namespace {

using namespace std::chrono;

system_clock::time_point at_millis(std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

TEST(FormatUtcTimestamp, HasMillisecondsAndZ) {
  struct Case {
    std::int64_t ms;
    const char* expected;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1'704'164'645'007, "2024-01-02T03:04:05.007Z"},
      {951'782'400'999, "2000-02-29T00:00:00.999Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_utc_timestamp(at_millis(c.ms)), c.expected) << c.ms;
}

std::string line_of(const std::vector<Field>& fields, std::int64_t ms = 1'704'164'645'007) {
  return format_log_line(Event{Level::Info, "app", fields}, at_millis(ms));
}

TEST(FormatLogLine, TimestampFirstThenFieldsInOrder) {
  const std::vector<Field> fields{
      {"message", DebugText{"saved \"x\""}},
      {"count", std::int64_t{-3}},
      {"bytes", std::uint64_t{18'446'744'073'709'551'615ull}},
      {"ok", true},
      {"ratio", 0.5},
      {"path", std::string("a/b")},
  };
  EXPECT_EQ(line_of(fields),
            "{\"ts\":\"2024-01-02T03:04:05.007Z\",\"message\":\"saved \\\"x\\\"\",\"count\":-3,"
            "\"bytes\":18446744073709551615,\"ok\":true,\"ratio\":0.5,\"path\":\"a/b\"}\n");
}

TEST(FormatLogLine, NonFiniteFloatsAreLeftOut) {
  const std::vector<Field> fields{
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"inf", std::numeric_limits<double>::infinity()},
      {"neg", -std::numeric_limits<double>::infinity()},
      {"n", std::int64_t{7}},
  };
  EXPECT_EQ(line_of(fields), "{\"ts\":\"2024-01-02T03:04:05.007Z\",\"n\":7}\n");
}

TEST(FormatLogLine, RepeatedNameReplacesInPlace) {
  const std::vector<Field> fields{
      {"a", std::int64_t{1}},
      {"b", std::int64_t{2}},
      {"a", std::string("again")},
      {"ts", std::string("mine")},
  };
  EXPECT_EQ(line_of(fields), "{\"ts\":\"mine\",\"a\":\"again\",\"b\":2}\n");
}

TEST(FormatLogLine, TextsAreRedactedNumbersStayTyped) {
  const std::vector<Field> fields{
      {"message", DebugText{"push to https://me:hunter2@example.com/r.git"}},
      {"header", std::string("Authorization: Bearer abc")},
      {"pid", std::int64_t{1234}},
      {"flag", false},
  };
  const std::string line = line_of(fields);
  EXPECT_EQ(line.find("hunter2"), std::string::npos);
  EXPECT_EQ(line.find("abc"), std::string::npos);
  const auto json = nlohmann::json::parse(line);
  EXPECT_EQ(json["message"], "push to https://[REDACTED]@example.com/r.git");
  EXPECT_EQ(json["header"], "Authorization: [REDACTED]");
  EXPECT_TRUE(json["pid"].is_number_integer());
  EXPECT_EQ(json["pid"], 1234);
  EXPECT_TRUE(json["flag"].is_boolean());
}

TEST(FormatLogLine, InvalidUtf8NeverCostsTheLine) {
  const std::vector<Field> fields{{"message", DebugText{"bad \xff byte"}}, {"k\xfe", std::int64_t{1}}};
  const std::string line = line_of(fields);
  ASSERT_EQ(line.back(), '\n');
  const auto json = nlohmann::json::parse(line);
  EXPECT_EQ(json["message"], "bad \uFFFD byte");
  EXPECT_FALSE(json.contains("error"));
}

TEST(FormatLogLine, EventWithoutFieldsHasOnlyTimestamp) {
  EXPECT_EQ(line_of({}, 0), "{\"ts\":\"1970-01-01T00:00:00.000Z\"}\n");
}

}  // namespace
}  // namespace tw2::logging
