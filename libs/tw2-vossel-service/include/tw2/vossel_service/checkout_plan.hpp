#pragma once
// What resetting the working copy's branch to an earlier revision would
// lose: the local-only revisions after it, whether any of them are on the
// server, and whether the working copy has changed files. Changes nothing
// but the remote head the history pages report.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

struct CheckoutPlan {
  std::uint64_t unpushed_count = 0;
  bool can_pull_back = false;
  bool has_changed_files = false;
  bool operator==(const CheckoutPlan&) const = default;
};

inline constexpr std::string_view kNotOnCurrentBranch =
    "This revision is not on the current branch, so the branch cannot be reset to it.";
inline constexpr std::uint32_t kCheckoutPageSize = 200;

// Walks first parents from the current revision to `target`, 200 revisions
// a page (the first from the history slot when it is loaded).
asio::awaitable<std::expected<CheckoutPlan, vcs::VcsError>> service_checkout_action(VosselService& service,
                                                                                    VosselProvider& provider,
                                                                                    std::string target,
                                                                                    vossel::LogScope scope);

}  // namespace tw2::vossel_service
