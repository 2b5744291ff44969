/*
 * Tests a fragment header's sizes and flags rule by rule and returns the text of the first rule
 * broken, or nullopt when it keeps them.
 */
#include "vossel/storage/fragment_response_check.hpp"

namespace vossel::storage {

std::optional<std::string> check_fragment_response(const Fragment& header) {
  if (header.size_payload == 0) return "fragment response has size_payload == 0";
  if (header.size_payload > FRAGMENT_SIZE_THRESHOLD)
    return "fragment response size_payload exceeds FRAGMENT_SIZE_THRESHOLD";
  if (header.size_content < header.size_payload) return "fragment response size_payload exceeds size_content";
  const bool fragmented = (header.flags & kFragmentFlagFragmented) != 0;
  if (fragmented && (header.flags & kFragmentCompressionMask) != 0)
    return "fragment response has both fragmented and compressed flags set";
  // Only a fragmented header may declare content above the threshold; its own payload still has to
  // fit.
  if (!fragmented && header.size_content > FRAGMENT_SIZE_THRESHOLD)
    return "non-fragmented fragment response size_content exceeds FRAGMENT_SIZE_THRESHOLD";
  return std::nullopt;
}

}  // namespace vossel::storage
