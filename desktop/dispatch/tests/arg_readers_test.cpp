/*
 * Checks the readers that command bodies use for arguments the dispatcher leaves to them, and the
 * wording of their errors. Arguments are put straight into a CommandArgs, so no dispatcher check
 * runs before the reader under test. The expected texts are compared whole, which makes the exact
 * wording, quoting and number format part of what is fixed here.
 */
#include "tw2/dispatch/arg_readers.hpp"

#include <gtest/gtest.h>

#include "tw2/dispatch/command_table.hpp"

namespace tw2::dispatch {
namespace {

using nlohmann::json;

// The command comes from the real table because the readers quote its name in their errors. An
// unknown name leaves `command` null, which the loop below asserts against before reading.
CommandArgs args_of(std::string_view command, json values) {
  CommandArgs a;
  a.command = find_command(command);
  a.values = std::move(values);
  return a;
}

TEST(ArgReaders, PathAndByteLists) {
  const struct {
    std::string_view command;
    const char* key;
    json value;  // null stands for the key left out
    std::string reason;
  } faults[] = {
      {"make_sparse", "paths", json::array({"a", 1}), "invalid type: integer `1`, expected path string"},
      {"download", "paths", json::array({nullptr}), "invalid type: null, expected path string"},
      {"include_dropped_paths", "paths", "a", "invalid type: string \"a\", expected a sequence"},
      {"include_dropped_paths", "paths", nullptr, "command include_dropped_paths missing required key paths"},
      {"set_custom_thumbnail", "imageData", json::array({1.5}), "invalid type: floating point `1.5`, expected u8"},
      {"set_custom_thumbnail", "imageData", json::array({0, 256}), "invalid value: integer `256`, expected u8"},
      {"set_custom_thumbnail", "imageData", json::array({-1}), "invalid value: integer `-1`, expected u8"},
      {"set_custom_thumbnail", "imageData", json::array({"1"}), "invalid type: string \"1\", expected u8"},
      {"set_custom_thumbnail", "imageData", json::object(), "invalid type: map, expected a sequence"},
      {"set_custom_thumbnail", "imageData", nullptr, "command set_custom_thumbnail missing required key imageData"},
  };
  for (const auto& f : faults) {
    json values = json::object();
    // A row with null is left out of `values`, so it tests the missing key; a null inside a list,
    // as in the `download` row, is still sent.
    if (!f.value.is_null()) values[f.key] = f.value;
    const CommandArgs a = args_of(f.command, values);
    ASSERT_NE(a.command, nullptr) << f.command;
    // The key picks the reader. Calling error() needs a failed result, so each row has to be one
    // that its reader refuses.
    const json error = std::string(f.key) == "paths" ? read_path_list(a, f.key).error() : read_byte_list(a, f.key).error();
    EXPECT_EQ(error, fill("invalid args `{}` for command `{}`: {}", {f.key, f.command, f.reason})) << f.value.dump();
  }
  // An empty string is an acceptable path and an empty list an acceptable list; neither counts as
  // missing.
  EXPECT_EQ(read_path_list(args_of("make_sparse", {{"paths", {"a/b", ""}}}), "paths").value(),
            (std::vector<std::string>{"a/b", ""}));
  EXPECT_TRUE(read_path_list(args_of("make_sparse", {{"paths", json::array()}}), "paths").value().empty());
  // 0 and 255 are the two ends of the byte range, matching the -1 and 256 refused above.
  EXPECT_EQ(read_byte_list(args_of("set_custom_thumbnail", {{"imageData", {0, 255}}}), "imageData").value(),
            (std::vector<std::uint8_t>{0, 255}));
  // Other string lists keep their own element text.
  EXPECT_EQ(read_string_list(args_of("take_side", {{"paths", {2}}}), "paths").error(),
            "invalid args `paths` for command `take_side`: invalid type: integer `2`, expected a string");
}

TEST(ArgReaders, ValueDescriptions) {
  // 18446744073709551615 is the largest 64-bit unsigned value and stays an integer. One more no
  // longer fits, is parsed as a double and prints with its shortest digits,
  // 18446744073709552000.0. Whole doubles keep `.0`, and negative zero keeps its sign.
  const std::pair<json, std::string> cases[] = {
      {nullptr, "null"},
      {false, "boolean `false`"},
      {-3, "integer `-3`"},
      {json::parse("18446744073709551615"), "integer `18446744073709551615`"},
      {"a\"b", "string \"a\\\"b\""},
      {json::array(), "sequence"},
      {json::object(), "map"},
      {1.5, "floating point `1.5`"},
      {json::parse("2.0"), "floating point `2.0`"},
      {-0.0, "floating point `-0.0`"},
      // Written out in full as a decimal, never with an exponent.
      {json::parse("1e20"), "floating point `100000000000000000000.0`"},
      {json::parse("-1.25e16"), "floating point `-12500000000000000.0`"},
      {json::parse("18446744073709551616"), "floating point `18446744073709552000.0`"},
      {json::parse("1.5e-7"), "floating point `0.00000015`"},
      {json::parse("1e-5"), "floating point `0.00001`"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(describe_json_value(value), text) << value.dump();
}

TEST(ArgReaders, AUnitVariantIsNamedBeforeItsValueIsLookedAt) {
  EXPECT_EQ(unit_variant(json{{"svn", 1}}, {"git", "vossel"}).error(),
            "unknown variant `svn`, expected `git` or `vossel`");
  EXPECT_EQ(unit_variant(json{{"vossel", 1}}, {"git", "vossel"}).error(), "invalid type: integer `1`, expected unit");
  // A null payload stands for the unit, and the result is the position in the list of names:
  // `vossel` is second, so 1.
  EXPECT_EQ(unit_variant(json{{"vossel", nullptr}}, {"git", "vossel"}).value(), 1u);
}

TEST(ArgReaders, ReplyTextOfAnUnwritableValue) {
  EXPECT_EQ(reply_json_text(json{{"a", {1, nullptr}}}).value(), R"({"a":[1,null]})");
  // The byte 0xff cannot occur in UTF-8, so this value has no JSON text.
  auto refused = reply_json_text(json{{"path", std::string("bad\xff")}});
  ASSERT_FALSE(refused);
  // The error is itself JSON, a quoted string, hence the quotation marks inside the raw literal.
  EXPECT_EQ(refused.error(), R"("JSON error: path contains invalid UTF-8 characters")");
}

}  // namespace
}  // namespace tw2::dispatch
