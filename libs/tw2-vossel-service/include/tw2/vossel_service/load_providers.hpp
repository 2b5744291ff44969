#pragma once
// Everything the project's loads ask of the back end, in one object the
// service opener hands to the service.

#include "tw2/vossel_service/changes_load.hpp"
#include "tw2/vossel_service/history_load.hpp"
#include "tw2/vossel_service/tree_load.hpp"

namespace tw2::vossel_service {

// The back end's branch list reload: the local and the server's branches,
// their remote heads, creators and times, stored in the service's branches
// slot (through its `update_branch_state`).
class BranchListProvider {
 public:
  virtual ~BranchListProvider() = default;
  virtual asio::awaitable<std::expected<void, vcs::VcsError>> reload_branches(VosselService& service) = 0;
};

class VosselLoadProviders : public ChangesLoadProvider,
                            public TreeListingProvider,
                            public HistoryProvider,
                            public BranchListProvider {};

}  // namespace tw2::vossel_service
