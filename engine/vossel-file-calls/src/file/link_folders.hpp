#pragma once
// The link folder services the unstage and reset calls use when their caller
// names none: a link whose pin goes back has its folder follow it, as a sync
// would bring it there.

#include <memory>

#include "vossel/link/link_folder_sync.hpp"
#include "vossel/repository/open_repository.hpp"

namespace vossel::file {

inline std::unique_ptr<link::LinkFolderSync> repository_link_folders(const repository::Repository& repository) {
  realize::ChangesRealization realization;
  realization.store.store = repository.record->stores.immutable;
  realization.store.partition = repository.ids.repository;
  // Content the local store lacks comes through the call's storage session.
  realization.store.peer = repository.access ? repository.access->connection : nullptr;
  realization.store.settings.use_peer = realization.store.peer != nullptr;
  realization.key_form = working_copy::ModifiedTimeKeyForm{repository.ids.repository};
  realization.progress = std::make_shared<state::RealizeProgress>();
  return std::make_unique<link::LinkFolderSync>(std::move(realization));
}

}  // namespace vossel::file
