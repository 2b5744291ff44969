/*
 * Installs three list commands that check their workspace id before answering an empty array, and
 * one that selects a slot's contributions and returns them sorted.
 */
#include "tw2/commands/workspace/workspace_commands.hpp"

#include <algorithm>

#include "tw2/dispatch/arg_readers.hpp"

namespace tw2::commands {

void install_workspace_commands(dispatch::Dispatcher& d, CommandContext& ctx) {
  for (auto name : {"list_workspace_settings_projects", "list_workspace_settings_members", "list_workspace_settings_roles"})
    d.set_body(name, [](const dispatch::CommandArgs& a) -> dispatch::CommandResult {
      auto id = dispatch::read_uuid(a, "workspaceId");
      if (!id) return std::unexpected(id.error());
      return nlohmann::json::array();
    });
  // The body keeps a reference to the context and reads the contributions on each call, so the
  // context must outlive the installed command.
  d.set_body("get_contributions", [&ctx](const dispatch::CommandArgs& a) -> dispatch::CommandResult {
    auto slot = dispatch::read_string(a, "slot");
    if (!slot) return std::unexpected(slot.error());
    std::vector<const Contribution*> chosen;
    for (const auto& c : ctx.contributions)
      if (c.slot == *slot) chosen.push_back(&c);
    // Stable, so equal orders keep their sequence in the context: b (0), a (-1), d (0) becomes a,
    // b, d.
    std::stable_sort(chosen.begin(), chosen.end(), [](auto* x, auto* y) { return x->order < y->order; });
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto* c : chosen)
      out.push_back({{"slot", c->slot}, {"id", c->id}, {"label", c->label}, {"component", c->component},
                     {"order", c->order}, {"path", c->path ? nlohmann::ordered_json(*c->path) : nlohmann::ordered_json(nullptr)}});
    return out;
  });
}

}  // namespace tw2::commands
