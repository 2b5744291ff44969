/*
 * Returns the primary texts unchanged when there are any; otherwise parses the secondary ones,
 * keeping each parsed URL's text and dropping what fails to parse.
 */
#include "vossel/grpc/claim_urls.hpp"

#include "vossel/auth/url.hpp"

namespace vossel::grpc {

std::vector<std::string> urls_from_claim_texts(const std::vector<std::string>& primary,
                                               const std::vector<std::string>& secondary) {
  if (!primary.empty()) return primary;
  std::vector<std::string> out;
  for (const auto& text : secondary)
    if (auto parsed = auth::parse_url(text)) out.push_back(parsed->text);
  return out;
}

}  // namespace vossel::grpc
