// The URL list of a token's claims.

#include "vossel/grpc/claim_urls.hpp"

#include <gtest/gtest.h>

namespace vossel::grpc {
namespace {

// Primary texts come back in their given order, unsorted. The secondary list matters only when
// primary is empty; there, texts that don't parse as URLs are dropped and the order of the rest is
// kept.
TEST(ClaimUrls, PrimaryWinsElseTheTextsThatAreUrls) {
  struct Case {
    const char* name;
    std::vector<std::string> primary;
    std::vector<std::string> secondary;
    std::vector<std::string> urls;
  } cases[] = {
      {"primary_wins", {"https://a.example/p"}, {"https://b.example/s"}, {"https://a.example/p"}},
      {"primary_kept_in_order", {"https://b.example/", "https://a.example/"}, {}, {"https://b.example/", "https://a.example/"}},
      {"texts_that_parse_in_order",
       {},
       {"https://b.example/s", "not a url", "", "grpcs://c.example:9000/"},
       {"https://b.example/s", "grpcs://c.example:9000/"}},
      {"no_text_is_a_url", {}, {"not a url", "", "://"}, {}},
      {"nothing", {}, {}, {}},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(urls_from_claim_texts(c.primary, c.secondary), c.urls) << c.name;
}

}  // namespace
}  // namespace vossel::grpc
