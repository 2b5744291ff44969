#include "tw2/vcs/uuid_text.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace tw2::vcs {
namespace {

constexpr std::string_view kId = "9b2e3f4a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kBadCharacter =
    "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found ";

TEST(UuidText, AcceptedForms) {
  for (std::string_view text : {"9b2e3f4a1c2d4e5f8a9b0c1d2e3f4a5b", "9B2E3F4A-1C2D-4E5F-8A9B-0C1D2E3F4A5B",
                                "{9b2e3f4a-1c2d-4e5f-8a9b-0c1d2e3f4a5b}",
                                "urn:uuid:9b2e3f4a-1c2d-4e5f-8a9b-0c1d2e3f4a5b"}) {
    auto parsed = parse_uuid_text(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, kId) << text;
  }
}

TEST(UuidText, FaultsNameTheFirstOne) {
  const struct {
    std::string_view text;
    std::string error;
  } cases[] = {
      {"nope", std::string(kBadCharacter) + "`n` at 1"},
      {"é", std::string(kBadCharacter) + "`é` at 1"},
      {"9b2e3f4a-1c2d-4e5f-8a9b-0c1d2e3f4a5€", std::string(kBadCharacter) + "`€` at 36"},
      {"{9b2e3f4a-1c2d-4e5f-8a9b-0c1d2e3f4a5x}", std::string(kBadCharacter) + "`x` at 37"},
      {"9b2e3f4a1c2d", "invalid length: expected length 32 for simple format, found 12"},
      {"9b2e-3f4a", "invalid group count: expected 5, found 2"},
      {"9b2e3f4a-1c2d-4e5f-8a9b0-c1d2e3f4a5b", "invalid group length in group 3: expected 4, found 5"},
      // Braces and the prefix go only around the hyphenated form.
      {"{9b2e3f4a1c2d4e5f8a9b0c1d2e3f4a5b}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:9b2e3f4a1c2d4e5f8a9b0c1d2e3f4a5b", "invalid group count: expected 5, found 1"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_uuid_text(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
    // The reason goes into a JSON reply, which refuses broken UTF-8.
    EXPECT_NO_THROW((void)nlohmann::json(parsed.error()).dump()) << c.text;
  }
}

// Ids come from the system's random source each time: a copy of the
// process (a fork) must not repeat the ids its parent hands out next.
TEST(UuidText, FreshIdsAreNotRepeatedByAForkedCopy) {
  const std::string first = new_uuid_v4();
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(first[14], '4');
  EXPECT_NE(std::string_view("89ab").find(first[19]), std::string_view::npos) << first;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = new_uuid_v4();
    const bool written = ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  const std::string parent_id = new_uuid_v4();
  char buffer[36];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t n = ::read(fds[0], buffer + got, sizeof buffer - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, sizeof buffer);
  EXPECT_NE(std::string(buffer, got), parent_id);
}

}  // namespace
}  // namespace tw2::vcs
