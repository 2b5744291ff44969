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

// RE2's \b is an ASCII word boundary: a credential preceded by a non-ASCII
// letter is still caught (a Unicode boundary would let it through).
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

#undef TW2_WS

const std::array<Rule, 6>& rules() {
  static const std::array<Rule, 6> compiled = compile_rules();
  return compiled;
}

bool continuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

}  // namespace

std::string to_valid_utf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    // Length of the sequence and the range its second byte must fall in;
    // the narrowed ranges exclude overlong forms, surrogates and values
    // past U+10FFFF.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Consume the longest valid prefix; an incomplete one becomes a single U+FFFD.
    std::size_t k = 1;
    while (k < len && i + k < n) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      const bool ok = (k == 1) ? (b >= lo && b <= hi) : continuation(b);
      if (!ok) break;
      ++k;
    }
    if (k == len) {
      out.append(text.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

std::string scrub_text(std::string_view text) {
  std::string out = to_valid_utf8(text);
  for (const auto& rule : rules()) {
    if (rule.re->ok()) RE2::GlobalReplace(&out, *rule.re, rule.rewrite);
  }
  return out;
}

}  // namespace tw2::logging
