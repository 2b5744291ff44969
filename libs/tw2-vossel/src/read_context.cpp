#include "tw2/vossel/read_context.hpp"

#include "tw2/vossel/offline.hpp"

namespace tw2::vossel {

::vossel::client::VosselGlobals read_globals(const BackendReadContext& context) {
  return build_interface_string_args(context.repository_path, context.identity,
                                     call_must_run_local_only(context.repository_path));
}

bool is_all_zero_revision(std::string_view revision) {
  return revision.size() == 64 && revision.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace tw2::vossel
