#include "tw2/logging/scrub.hpp"

#include <re2/re2.h>

#include <array>
#include <memory>

namespace tw2::logging {
namespace {

// RE2's \s is ASCII-only; these classes widen it to Unicode white space so a
// credential followed by, say, a no-break space still ends where it should.
#define TW2_WS "\\t\\n\\x0B\\f\\r \\x{85}\\p{Z}"

struct Rule {
  std::unique_ptr<RE2> re;
  const char* rewrite;
};

std::array<Rule, 6> compile_rules() {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto make = [&](const char* pattern) { return std::make_unique<RE2>(pattern, opts); };
  return {{
      {make("(?i)\\b(https?|git|ssh)://[^/" TW2_WS ":@]+:[^/" TW2_WS "@]+@"), "\\1://[REDACTED]@"},
      {make("(?i)\\b(Authorization|Proxy-Authorization)[" TW2_WS "]*[:=][^\\r\\n]+"), "\\1: [REDACTED]"},
      {make("(?i)\\b(X-Access-Token|X-Api-Key|X-Auth-Token)[" TW2_WS "]*[:=][^\\r\\n]+"), "\\1: [REDACTED]"},
      {make("(?i)\\b(Bearer|Basic)[" TW2_WS "]+[A-Za-z0-9+/=_.\\-]+"), "\\1 [REDACTED]"},
      {make("(?i)([?&](?:token|access_token|auth|api_key|password|secret))=[^&" TW2_WS "]+"), "\\1=[REDACTED]"},
      {make("(?i)\\b(GITHUB_TOKEN|GITLAB_TOKEN|GIT_ASKPASS_PASSWORD|GIT_PASSWORD)[" TW2_WS "]*[:=][" TW2_WS
            "]*[^" TW2_WS "]+"),
       "\\1=[REDACTED]"},
  }};
}

const std::array<Rule, 6>& rules() {
  static const std::array<Rule, 6> compiled = compile_rules();
  return compiled;
}

}  // namespace

std::string scrub_text(std::string_view text) {
  std::string out(text);
  for (const auto& rule : rules()) {
    if (rule.re->ok()) RE2::GlobalReplace(&out, *rule.re, rule.rewrite);
  }
  return out;
}

}  // namespace tw2::logging
