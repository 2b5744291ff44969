#include "vossel/error_set/remote_status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vossel::error_set {
namespace {

// The message is the server's text and the display goes into logs: a quote
// must not end the message early, nor a line break start a forged line.
TEST(RemoteStatusDisplay, TheServersMessageIsEscaped) {
  const struct {
    int code;
    std::string message;
    std::string display;
  } cases[] = {
      {13, "plain", R"(status: INTERNAL, message: "plain")"},
      {13, "a\"b", R"(status: INTERNAL, message: "a\"b")"},
      {10, "c:\\d", R"(status: ABORTED, message: "c:\\d")"},
      {2, "lost\nERROR forged line", R"(status: UNKNOWN, message: "lost\nERROR forged line")"},
      {99, "x\r\ty", R"(status: 99, message: "x\r\ty")"},
  };
  for (const auto& c : cases) {
    const std::string display = display_remote_status(RemoteStatus{c.code, c.message, ""});
    EXPECT_EQ(display, c.display);
    EXPECT_EQ(display.find_first_of("\r\n"), std::string::npos) << display;
  }
}

}  // namespace
}  // namespace vossel::error_set
