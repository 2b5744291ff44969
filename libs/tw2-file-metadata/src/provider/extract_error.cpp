/*
 * Turns an extraction error into a short message, adding the detail text for the failed and io
 * kinds.
 */
#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata {

std::string ExtractError::text() const {
  switch (kind) {
    case ExtractErrorKind::unsupported: return "unsupported format";
    case ExtractErrorKind::panicked: return "extractor panicked";
    case ExtractErrorKind::crashed: return "extractor crashed";
    case ExtractErrorKind::failed: return "extraction failed: " + detail;
    case ExtractErrorKind::io: return "io error: " + detail;
  }
  // Reached only when kind matches none of the cases above.
  return "unsupported format";
}

}  // namespace tw2::file_metadata
