#pragma once
// Settling the server's answer about one batch of a push's fragments: each
// fragment goes to exactly one of the push's lists (to upload, duplicable,
// held), or back onto the pending list to be asked again, or the push fails.
// No fragment of a batch is ever left out: one without a status byte (the
// answer was short) is put back like a batch the server refused as
// overloaded, and the caller bounds how often that may happen.
//
// The lists belong to the push's own task, which settles one outcome at a
// time; nothing here locks.

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "vossel/find/branch_head.hpp"
#include "vossel/service_client/fragment_query_client.hpp"

namespace vossel::find {

using service_client::FragmentAddress;

struct FragmentLists {
  std::vector<FragmentAddress> pending;  // still to ask about
  std::vector<FragmentAddress> to_upload;
  std::vector<FragmentAddress> duplicable;
  std::vector<FragmentAddress> held;
};

// The query task ended without a result (it threw or was cancelled).
struct FragmentQueryJoinFailure {
  std::string reason;
};
// The server's status bytes for `batch` (sorted, without repetitions).
struct FragmentQueryAnswered {
  std::vector<FragmentAddress> batch;
  std::vector<std::uint8_t> status;
};
struct FragmentQueryRefused {
  std::vector<FragmentAddress> batch;
  error_set::StorageError error;
};
using FragmentQueryOutcome = std::variant<FragmentQueryJoinFailure, FragmentQueryAnswered, FragmentQueryRefused>;

// What a settled outcome put back onto the pending list.
struct FragmentQuerySettlement {
  std::size_t without_status = 0;  // the answer had no status byte for them
  std::size_t slowed_down = 0;     // the server refused the batch as overloaded
};

// Settles `outcome` into `lists`:
//   answered: fragment i goes to held (status 0), duplicable (1) or
//     to_upload (anything else); fragments past the end of the status bytes
//     are appended to pending in batch order; extra status bytes are ignored;
//   refused with `SlowDown`: the whole batch is appended to pending;
//   refused otherwise: that error's kind with the context "querying server
//     for existing fragments", lists unchanged;
//   join failure: `Internal` "query task panicked" over the reason, lists
//     unchanged.
BranchResult<FragmentQuerySettlement> apply_fragment_query_outcome(FragmentQueryOutcome outcome,
                                                                   FragmentLists& lists);

}  // namespace vossel::find
