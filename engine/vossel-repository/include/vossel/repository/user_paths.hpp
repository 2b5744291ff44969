#pragma once
// The paths a user names in a file call: made relative to the working tree
// and split between the repository and its layers.

#include <string>
#include <vector>

#include "vossel/config/config_record.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/repository/open_repository.hpp"

namespace vossel::repository {

// Each of `paths` made relative to the working-tree root, in the given order.
// A path that cannot be (outside the tree, or through the engine's folder) is
// no failure: it is reported with an `InvalidPathIgnored` event and an
// "Ignoring invalid path" info line and left out. Fails only when the
// repository has no working tree.
RepositoryResult<std::vector<path::VosselPath>> resolve_user_paths(const Repository& repository,
                                                                  const std::vector<std::string>& paths);

// Repository-relative paths split between the repository and its layers: a
// path at or below a layer's folder belongs to that layer alone (relative to
// the folder, the folder itself being the layer's root ""); the root, or a
// folder above layer folders, stays with the repository and also gives each
// of those layers its root. The repository's share keeps the input order; a
// layer's share (index as in `layers`) is empty, the root alone, or sorted
// without duplicates.
struct PathShares {
  std::vector<std::string> repository;
  std::vector<std::vector<std::string>> layers;
};
PathShares partition_paths_by_layer(const std::vector<std::string>& paths, const std::vector<config::Layer>& layers);

}  // namespace vossel::repository
