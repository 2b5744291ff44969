#pragma once
// What setting a Vossel branch back to an earlier revision would throw away:
// the local-only revisions after it, whether the server still has any of
// them, and whether the working copy has changed files.

#include <cstdint>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/load_providers.hpp"

namespace tw2::vossel_service {

struct CheckoutPlan {
  std::uint64_t unpushed_count = 0;
  bool can_pull_back = false;
  bool has_changed_files = false;
  bool operator==(const CheckoutPlan&) const = default;
};

inline constexpr std::uint32_t kCheckoutPageSize = 200;

// Walks first parents from the working copy's revision to `target` in pages
// of 200, the status and each page under the operation's `scope` (its token
// stops them, its progress hears them). Error: "This revision is not on the
// current branch, so the branch cannot be reset to it." when the walk ends
// without it or it was made on another branch; the status's and the pages'
// failures.
asio::awaitable<std::expected<CheckoutPlan, vcs::VcsError>> service_checkout_action(VosselService& service,
                                                                                   VosselLoadProviders& providers,
                                                                                   std::string target,
                                                                                   vossel::LogScope scope);

}  // namespace tw2::vossel_service
