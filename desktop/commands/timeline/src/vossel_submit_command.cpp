// The submit command of Vossel projects: a shell around the operations
// runner's submit flow, whose outcome record is the reply.

#include "command_support.hpp"
#include "tw2/commands/cmd_log.hpp"
#include "tw2/commands/timeline/timeline_commands.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/dispatch/arg_records.hpp"
#include "tw2/operations/submit_operation.hpp"

namespace tw2::commands::timeline {

using dispatch::CommandArgs;
using dispatch::CommandResult;
using nlohmann::json;

namespace {

// The mode only picks which alternative is returned. The path list goes along in both cases, so a
// selection of All still hands its paths to the flow.
operations::CommitSelection to_flow_selection(const dispatch::CommitSelection& s) {
  if (s.mode == dispatch::CommitSelection::Mode::All) return operations::SelectionAll{s.paths};
  return operations::SelectionPaths{s.paths};
}

// Arguments are read one after the other and the first failure is returned, so a call with several
// bad arguments reports just the earliest. The runner is checked after them: a malformed call gets
// its argument error even when there is no runner.
CommandResult vossel_submit(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto message = dispatch::read_string(a, "message");
  if (!message) return std::unexpected(message.error());
  auto selection = dispatch::read_commit_selection(a, "selection");
  if (!selection) return std::unexpected(selection.error());
  auto accept = dispatch::read_opt_string_list(a, "ignoreAccept");
  if (!accept) return std::unexpected(accept.error());
  auto decline = dispatch::read_opt_string_list(a, "ignoreDecline");
  if (!decline) return std::unexpected(decline.error());
  if (!env.ops) return support::fail(not_open_text(*id));
  return with_command_log("vossel_submit", [&]() -> CommandResult {
    operations::SubmitArgs args;
    args.project_id = *id;
    args.message = *message;
    args.selection = to_flow_selection(*selection);
    // An omitted list becomes an empty one here, so the flow cannot tell the two apart.
    args.ignore_accept = accept->value_or(std::vector<std::string>{});
    args.ignore_decline = decline->value_or(std::vector<std::string>{});
    args.window = a.window;
    auto outcome = operations::run_vossel_submit(*env.ops, args);
    if (!outcome) return support::fail(outcome.error());
    return *outcome;
  });
}

}  // namespace

void install_vossel_submit_command(dispatch::Dispatcher& d, std::shared_ptr<const TimelineEnv> env) {
  // The body holds its own shared_ptr, which keeps the environment alive for as long as the body
  // exists; vossel_submit borrows it by reference.
  d.set_body("vossel_submit", [env](const CommandArgs& a) { return vossel_submit(*env, a); });
}

}  // namespace tw2::commands::timeline
