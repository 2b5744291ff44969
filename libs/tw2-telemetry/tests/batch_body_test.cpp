/*
 * Pins down the exact text of a request body, since key order and compact form are part of what is
 * checked.
 */
#include "../src/batch_body.hpp"

#include <gtest/gtest.h>

namespace tw2::telemetry {
namespace {

TEST(BatchBody, KeepsTheFieldOrderAndAddsLibraryPropertiesOnlyWhereAbsent) {
  TelemetryEvent event{"e", "id-1", Properties::object(), "u-1"};
  event.properties["a"] = 1;
  // The event's own "$lib" keeps its value and its place after "a"; the four absent library keys
  // follow it.
  event.properties["$lib"] = "caller";
  const std::string body = build_batch_body("key", {event});
  EXPECT_EQ(body,
            R"({"api_key":"key","historical_migration":false,"batch":[)"
            R"({"api_key":"key","uuid":"u-1","event":"e","$distinct_id":"id-1","properties":)"
            R"({"a":1,"$lib":"caller","$lib_version":"1.0.0","$lib_version__major":1,)"
            R"("$lib_version__minor":0,"$lib_version__patch":0},"timestamp":null}]})");
}

TEST(BatchBody, TextThatIsNotUtf8IsReplacedNotFatal) {
  TelemetryEvent event{"bad\xFF", "id", Properties::object(), "u"};
  const std::string body = build_batch_body("key", {event});
  // The byte FF cannot occur in UTF-8; EF BF BD is the replacement character U+FFFD that takes its
  // place.
  EXPECT_NE(body.find("\"event\":\"bad\xEF\xBF\xBD\""), std::string::npos);
}

TEST(BatchBody, AnEmptyListGivesAnEmptyBatch) {
  // With no events "batch" is still an array, not null.
  EXPECT_EQ(build_batch_body("k", {}), R"({"api_key":"k","historical_migration":false,"batch":[]})");
}

}  // namespace
}  // namespace tw2::telemetry
