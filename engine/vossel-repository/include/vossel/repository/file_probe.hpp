#pragma once
// The file-change probe of a repository's working copy: working files are
// compared with their stored content, and the modified times of files found
// unchanged are remembered in the repository's mutable store, so staging and
// unstaging judge a file the same way.

#include <memory>

#include "vossel/repository/open_repository.hpp"
#include "vossel/state_data/file_change_probe.hpp"

namespace vossel::repository {

std::shared_ptr<state_data::FileProbe> make_file_probe(const Repository& repository);

}  // namespace vossel::repository
