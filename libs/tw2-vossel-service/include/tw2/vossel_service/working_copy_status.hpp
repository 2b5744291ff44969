#pragma once
// The working-copy status of a Vossel project as the conflict views read it:
// put together from the state's current-branch record and changes tree and
// the service's operation in progress, without a scan. The engine is asked
// only while an operation is in progress, for the revisions of the two sides
// of its conflicts; a failed call only leaves them out, so the status has no
// failure. Blocks the calling thread for those calls.

#include "tw2/git_service/working_copy_status.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

// What the status is assembled from; the engine calls go through `provider`,
// so both must outlive the calls of the returned functions.
git_service::VosselStatusInputs vossel_status_inputs(const VosselService& service, VosselProvider& provider);

git_service::ProjectWorkingCopyStatus vossel_working_copy_status(const VosselService& service,
                                                                 VosselProvider& provider);

}  // namespace tw2::vossel_service
