#pragma once
// Where a call looks revisions up (private): only here with `offline` or
// `local`, only on the server with `remote`, else both.

#include "vossel/client/globals.hpp"
#include "vossel/history/revision_spec.hpp"

namespace vossel::client::detail {

inline history::RevisionLookupSource revision_lookup_source(const VosselGlobals& globals) {
  if (globals.offline != 0 || globals.local != 0) return history::RevisionLookupSource::LocalOnly;
  return globals.remote != 0 ? history::RevisionLookupSource::RemoteOnly
                             : history::RevisionLookupSource::LocalAndRemote;
}

}  // namespace vossel::client::detail
