#include "tw2/logging/scrub.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw2::logging {
namespace {

struct ScrubCase {
  const char* name;
  std::string input;
  std::string expected;
};

const ScrubCase kScrubCases[] = {
    {"https_user_and_password", "fetch https://alice:s3cret@example.com/org/repo.git done",
     "fetch https://[REDACTED]@example.com/org/repo.git done"},
    {"https_user_only_unchanged", "https://alice@example.com/org/repo.git",
     "https://alice@example.com/org/repo.git"},
    {"http_scheme_keeps_case", "HTTP://Bob:pw@host/x", "HTTP://[REDACTED]@host/x"},
    {"ssh_url", "ssh://git:hunter2@host:22/repo", "ssh://[REDACTED]@host:22/repo"},
    {"git_url", "git://u:p@host/repo", "git://[REDACTED]@host/repo"},
    {"ftp_url_unchanged", "ftp://u:p@host/file", "ftp://u:p@host/file"},
    {"two_urls", "a https://u:p@h1/ b http://v:q@h2/", "a https://[REDACTED]@h1/ b http://[REDACTED]@h2/"},
    {"proxy_authorization_lower_case_equals", "proxy-authorization=Digest abc, def",
     "proxy-authorization: [REDACTED]"},
    {"authorization_bearer_loses_whole_value", "Authorization: Bearer abc.def",
     "Authorization: [REDACTED]"},
    {"authorization_stops_at_line_end", "Authorization: x y\nnext line", "Authorization: [REDACTED]\nnext line"},
    {"authorization_crlf", "authorization:abc\r\nHost: h", "authorization: [REDACTED]\r\nHost: h"},
    {"api_key_header", "x-api-key= k123 more", "x-api-key: [REDACTED]"},
    {"auth_token_header", "X-Auth-Token: abc", "X-Auth-Token: [REDACTED]"},
    {"access_token_header", "X-Access-Token=abc", "X-Access-Token: [REDACTED]"},
    {"bearer_in_sentence", "sent Bearer abc123.x_y-z= to the server", "sent Bearer [REDACTED] to the server"},
    {"basic_lower_case", "basic dXNlcjpwYXNz", "basic [REDACTED]"},
    {"bearer_after_no_break_space", "Bearer\u00a0tok123 end", "Bearer [REDACTED] end"},
    {"query_token_and_access_token", "https://h/p?token=abc&x=1&access_token=def ok",
     "https://h/p?token=[REDACTED]&x=1&access_token=[REDACTED] ok"},
    {"query_other_secrets", "?auth=a&api_key=b&password=c&secret=d&keep=e",
     "?auth=[REDACTED]&api_key=[REDACTED]&password=[REDACTED]&secret=[REDACTED]&keep=e"},
    {"query_case_insensitive", "?PASSWORD=xyz", "?PASSWORD=[REDACTED]"},
    // Rule 5 leaves "authorization=" alone; the header rule then takes the rest of the line.
    {"query_authorization_not_a_query_secret", "https://h/p?authorization=abc",
     "https://h/p?authorization: [REDACTED]"},
    {"query_tokens_unchanged", "https://h/p?tokens=abc", "https://h/p?tokens=abc"},
    {"git_password_colon", "GIT_PASSWORD: hunter2", "GIT_PASSWORD=[REDACTED]"},
    {"github_token_keeps_rest", "github_token=abc def", "github_token=[REDACTED] def"},
    {"gitlab_token_stops_at_no_break_space", "GITLAB_TOKEN=abc\u00a0rest", "GITLAB_TOKEN=[REDACTED]\u00a0rest"},
    {"askpass_password", "env GIT_ASKPASS_PASSWORD = p4ss", "env GIT_ASKPASS_PASSWORD=[REDACTED]"},
    {"no_match_unchanged", "git status --porcelain: 3 files changed, token usage ok",
     "git status --porcelain: 3 files changed, token usage ok"},
    {"empty", "", ""},
    {"invalid_utf8_does_not_stop_a_rule", "Authorization: Bearer abc\xff" "def rest",
     "Authorization: [REDACTED]"},
    {"unicode_text_unchanged", "Änderung über 🎨 Bilder", "Änderung über 🎨 Bilder"},
};

class ScrubTextTest : public ::testing::TestWithParam<ScrubCase> {};

TEST_P(ScrubTextTest, RedactsAsExpected) {
  const ScrubCase& c = GetParam();
  EXPECT_EQ(scrub_text(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScrubTextTest, ::testing::ValuesIn(kScrubCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScrubText, IsIdempotent) {
  for (const ScrubCase& c : kScrubCases) {
    const std::string once = scrub_text(c.input);
    EXPECT_EQ(scrub_text(once), once) << c.name;
  }
}

struct Utf8Case {
  const char* name;
  std::string input;
  std::string expected;
};

const Utf8Case kUtf8Cases[] = {
    {"valid_unchanged", "a\u00e9\u20ac\U0001F600z", "a\u00e9\u20ac\U0001F600z"},
    {"stray_byte", "a\xff" "b", "a\uFFFDb"},
    {"truncated_sequence_is_one_replacement", "a\xE2\x82" "b", "a\uFFFDb"},
    {"truncated_at_end", "a\xF0\x9F\x98", "a\uFFFD"},
    {"overlong_two_bytes", "\xC0\xAF", "\uFFFD\uFFFD"},
    {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
    {"beyond_max_code_point", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"lone_continuation", "\x80x", "\uFFFDx"},
};

TEST(ToValidUtf8, ReplacesEachMaximalInvalidSubpart) {
  for (const Utf8Case& c : kUtf8Cases) {
    EXPECT_EQ(to_valid_utf8(c.input), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tw2::logging
