#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

// A body whose reply does not write as JSON still ends its command log
// record, with the writer's message as the reply and as the record's error.
TEST(CommandLogEnds, AThrowingBodyEndsItsRecordAndRepliesWithTheText) {
  log_capture().clear();
  CommandResult result = json(nullptr);
  EXPECT_NO_THROW(result = with_vcs_command_log("log_end_probe", []() -> CommandResult {
    return json::parse(json(std::string("bad \xff byte")).dump());
  }));
  ASSERT_FALSE(result.has_value());
  const std::string text = result.error().get<std::string>();
  EXPECT_NE(text.find("invalid UTF-8"), std::string::npos) << text;
  std::vector<CapturedEvent> records;
  for (auto& e : log_capture().snapshot())
    if (e.target == "app" && e.field("cmd") == "log_end_probe") records.push_back(e);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].field("ev"), "end");
  EXPECT_EQ(records[1].field("outcome"), "fail");
  EXPECT_EQ(records[1].field("error"), text);
  EXPECT_EQ(records[1].level, logging::Level::Warn);
}

}  // namespace
}  // namespace tw2::commands::vcs::test
