#pragma once
// Everything the project's loads ask of the back end, in one object the
// service opener hands to the service.

#include "tw2/vossel_service/changes_load.hpp"
#include "tw2/vossel_service/history_load.hpp"
#include "tw2/vossel_service/tree_load.hpp"

namespace tw2::vossel_service {

// The back end's branch listing (local and remote, with the remote heads) as
// the branches slot holds it.
class BranchListProvider {
 public:
  virtual ~BranchListProvider() = default;
  virtual asio::awaitable<std::expected<std::vector<git::BranchInfo>, vcs::VcsError>> branch_infos() = 0;
};

class VosselLoadProviders : public ChangesLoadProvider,
                            public TreeListingProvider,
                            public HistoryProvider,
                            public BranchListProvider {};

}  // namespace tw2::vossel_service
