/*
 * Turns transport errors from remote branch queries into branch errors. A `NotFound` is replaced
 * by `BranchNotFound` with the branch's id, and other errors are kept and given context that says
 * what was being asked.
 */
#include "vossel/branch/branch_errors.hpp"

namespace vossel::branch {

std::uint32_t branch_error_kind_code(const BranchError& error) { return static_cast<std::uint32_t>(error.code()); }

BranchError remote_branch_info_error_into_branch_error(error_set::TransportError error, const BranchId& branch,
                                                       std::source_location loc) {
  constexpr std::string_view kContext = "Failed to get information from remote";
  if (error.is<error_set::NotFound>()) return BranchError::make(error_set::BranchNotFound{branch_hex(branch)});
  // Has to be read before `error` is moved from on the next line. An `Internal` error returns with
  // the context added once; the other kinds get it a second time.
  const bool foreign = error.is<error_set::Internal>();
  BranchError converted = BranchError(std::move(error)).context(kContext, loc);
  if (foreign) return converted;
  return std::move(converted).context(kContext);
}

BranchError remote_branch_query_error_into_branch_error(error_set::TransportError error, const BranchId& branch,
                                                        std::string_view context, std::source_location loc) {
  if (error.is<error_set::NotFound>()) return BranchError::make(error_set::BranchNotFound{branch_hex(branch)});
  return BranchError(std::move(error)).context(context, loc);
}

}  // namespace vossel::branch
