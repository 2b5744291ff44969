/*
 * Gives repository clones one entry point that can be redirected at run time. An installed entry,
 * shared by the whole process and guarded by a mutex, takes the call; with none installed, the
 * arguments are moved into the engine's own structure and its clone is called.
 */
#include "tw2/vossel/clone_engine_entry.hpp"

#include <mutex>
#include <utility>

#include "tw2/vossel/files_engine_calls.hpp"

namespace tw2::vossel {

namespace {

std::mutex& clone_entry_mutex() {
  // Built on first use, so an entry can be installed even while other files' static objects are
  // still being set up.
  static std::mutex mutex;
  return mutex;
}

RepositoryCloneEntry& installed_clone_entry() {
  static RepositoryCloneEntry entry;
  return entry;
}

}  // namespace

::vossel::client::VosselCall resolved_engine_call(std::int32_t status, std::string message,
                                                  const ::vossel::client::VosselEventCallback& callback) {
  return files_engine::resolved_call(status, std::move(message), callback);
}

void install_repository_clone_entry(RepositoryCloneEntry entry) {
  std::lock_guard lock(clone_entry_mutex());
  // Installing an empty entry brings back the engine's own clone.
  installed_clone_entry() = std::move(entry);
}

::vossel::client::VosselCall call_repository_clone(::vossel::client::VosselGlobals globals,
                                                   VosselRepositoryCloneArgs args,
                                                   ::vossel::client::VosselEventCallback callback) {
  RepositoryCloneEntry entry;
  {
    std::lock_guard lock(clone_entry_mutex());
    // Copied under the lock but called outside it, so a long clone does not hold up other callers,
    // and a replacement installed meanwhile affects only later calls.
    entry = installed_clone_entry();
  }
  if (entry) return entry(std::move(globals), std::move(args), std::move(callback));
  namespace vr = ::vossel::client::repository;
  vr::VosselRepositoryCloneArgs engine;
  engine.repository_url = std::move(args.repository_url);
  // For the optional texts here, unset and empty look the same to the engine.
  engine.revision = args.revision.value_or("");
  engine.view = args.view.value_or("");
  engine.bare = args.bare;
  engine.direct_file_write = args.direct_file_write;
  engine.vfs = args.vfs;
  engine.layer = args.layer.value_or("");
  engine.layer_metadata = args.layer_metadata.value_or("");
  engine.prefetch = args.prefetch.value_or("");
  engine.use_shared_store = args.use_shared_store;
  engine.shared_store_path = args.shared_store_path.value_or("");
  engine.no_tracking = args.no_tracking;
  engine.root_files = std::move(args.root_files);
  engine.dependency_tags = std::move(args.dependency_tags);
  engine.dependency_recursive = args.dependency_recursive;
  engine.dependency_depth_limit = args.dependency_depth_limit;
  return vr::clone(std::move(globals), std::move(engine), std::move(callback));
}

}  // namespace tw2::vossel
