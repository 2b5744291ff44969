#pragma once
// What an exclusion from a Vossel project's view filter would meet, found
// without changing anything on disk or in the engine: the sparse-view state,
// the protected, changed and empty requested paths, which paths name files,
// and a sample of at most three ignored files under them. Never fails: a
// finding with nothing to report is empty. Blocking (it lists the disk).

#include <string>
#include <vector>

#include "tw2/vossel_service/view_filter_paths.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

struct ViewFilterExclusionPreflight {
  VosselSparseState state;
  std::vector<std::string> protected_paths;
  std::vector<std::string> pending_changes;  // changed files in the requested paths
  std::vector<std::string> empty_paths;      // requested paths that hold no file of the working copy
  std::vector<bool> names_file;              // per requested path
  std::vector<std::string> ignored_sample;   // at most kIgnoredSampleLimit
};

inline constexpr std::size_t kIgnoredSampleLimit = 3;

// Reads the tree and changes slots as they are; loads nothing.
ViewFilterExclusionPreflight preflight_view_filter_exclusion(const VosselService& service,
                                                             const std::vector<std::string>& paths);

}  // namespace tw2::vossel_service
