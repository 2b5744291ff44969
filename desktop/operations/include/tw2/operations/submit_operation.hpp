#pragma once
// The body of `vossel_submit`, the main road of a Vossel project: the chosen
// changes committed and pushed in one operation, with a recovery (bring the
// working copy up to date, push again) when the server refuses the push.
// Blocks the calling task until the submit ends.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/operations/environment.hpp"

namespace tw2::operations {

struct SubmitArgs {
  std::string project_id;
  std::string message;
  CommitSelection selection;
  std::vector<std::string> ignore_accept, ignore_decline;
  std::optional<std::string> window;
};

// The `SubmitOutcome` ("type" first, then "commitId" and the case's
// members), or the error text. Push and recovery failures are outcomes; only
// the prologue and the commit fail.
std::expected<nlohmann::ordered_json, std::string> run_vossel_submit(const OperationEnv& env, const SubmitArgs& args);

}  // namespace tw2::operations
