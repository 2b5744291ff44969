#pragma once
// Finding how a repository path is spelled on disk when its letters may
// differ in case from the names there. A component that exists in the
// input's spelling keeps it, so on a case-insensitive file system the
// input's spelling mostly stands.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/io/io_error.hpp"
#include "vossel/io/io_file.hpp"
#include "vossel/path/case_cache.hpp"
#include "vossel/path/vossel_path.hpp"

namespace vossel::path {

// What the search asks of the working copy. Paths are the base text followed
// by '/'-separated components. Implementations may be called from any task,
// one call at a time per search.
class CaseVariationProvider {
 public:
  virtual ~CaseVariationProvider() = default;
  // True when `path` exists; a failed test counts as "does not exist".
  virtual asio::awaitable<bool> path_exists(std::string path) = 0;
  // The names in `directory` whose case fold equals the case fold of `name`,
  // in listing order; or the listing's error.
  virtual asio::awaitable<io::IoResult<std::vector<std::string>>> case_variations(std::string directory,
                                                                                  std::string name) = 0;
};

// The provider of the native file system: the base is an absolute folder.
std::shared_ptr<CaseVariationProvider> native_case_variation_provider(io::IoDriver driver);

struct CaseVariationError {
  enum class Kind { NotFound, Other };
  Kind kind = Kind::Other;
  // "Matching file not found", "Failed to read the directory for case
  // variations", "Ambiguous case variations for path <path>" or
  // "Ambiguous case variations found for path <path>".
  std::string message;
};

// Repository path text -> its spelling on disk, as an earlier search found it.
using PathCaseMap = PathCaseCache;

// `path` below `base` spelled as on disk. Each component is kept when it
// exists as spelled; otherwise the one case variation on disk, or the exact
// one among several, is taken; several variations of a middle component are
// each tried in turn for the rest, and more than one success, like several
// variations of the last component, is ambiguous. `case_map` (longest
// mapped prefix of the path) seeds the spelling. Logs at INFO.
asio::awaitable<std::expected<VosselPath, CaseVariationError>> find_path_case_variation(
    std::shared_ptr<CaseVariationProvider> provider, std::string base, VosselPath path,
    const PathCaseMap* case_map = nullptr);

}  // namespace vossel::path
