/*
 * Folds the call's switches and the repository's configuration into one value, an absent section
 * or setting reading as off.
 */
#include "repository/repository_behaviour.hpp"

namespace vossel::repository {

RepositoryBehaviour repository_behaviour_of(const storage::ExecutionContext* context,
                                            const config::RepositoryConfig& config) {
  RepositoryBehaviour out;
  const bool virtual_fs = config.vfs && config.vfs->vfs_type != config::VfsType::None;
  const bool caches_payloads = config.store && config.store->cache_payloads.value_or(false);
  const bool call_keeps = context && context->keep_uploaded_payloads;
  // One reason to keep payloads is enough: with cache_payloads true this is false, whatever the
  // call or the VFS says.
  out.uploaded_payloads_evictable = !call_keeps && !caches_payloads && !virtual_fs;
  if (config.file) {
    out.direct_write = config.file->direct_write.value_or(false);
    out.flush_write = config.file->flush_write.value_or(false);
  }
  return out;
}

}  // namespace vossel::repository
