#pragma once
// Everything the project's loads ask of the back end, in one object the
// service opener hands to the service.

#include "tw2/vossel_service/changes_load.hpp"
#include "tw2/vossel_service/history_load.hpp"
#include "tw2/vossel_service/tree_load.hpp"

namespace tw2::vossel_service {

class VosselLoadProviders : public ChangesLoadProvider, public TreeListingProvider, public HistoryProvider {};

}  // namespace tw2::vossel_service
