/*
 * Builds the engine globals for a repository and uses them for a read-only dump of one path at one
 * revision; a separate check recognises the all-zero revision.
 */
#include "tw2/vossel/read_context.hpp"

#include "tw2/vossel/offline.hpp"
#include "vossel/client/repository.hpp"

namespace tw2::vossel {

::vossel::client::VosselGlobals read_globals(const BackendReadContext& context) {
  return build_interface_string_args(context.repository_path, context.identity,
                                     call_must_run_local_only(context.repository_path));
}

// True only for exactly 64 characters, all of them '0'; an empty text or a shorter run of zeros
// gives false.
bool is_all_zero_revision(std::string_view revision) {
  return revision.size() == 64 && revision.find_first_not_of('0') == std::string_view::npos;
}

std::expected<std::vector<::vossel::client::VosselEvent>, vcs::VcsError> dump_path_at_revision(
    const BackendReadContext& context, const ::vossel::client::VosselGlobals& globals, const std::string& revision,
    std::string_view path) {
  ::vossel::client::repository::VosselRepositoryDumpArgs dump;
  dump.revision = revision;
  // Needs a relative path: joining an absolute one would replace the repository path instead of
  // extending it.
  dump.path = (context.repository_path / std::string(path)).string();
  dump.max_depth = 0;
  return run_backend_engine_call("dump-for-path", context.log_scope, EngineCallEffect::ReadOnly,
                                 [globals, dump](::vossel::client::VosselEventCallback callback) {
                                   return ::vossel::client::repository::dump(globals, dump, std::move(callback));
                                 });
}

}  // namespace tw2::vossel
