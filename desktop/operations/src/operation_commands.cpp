#include "tw2/operations/operation_commands.hpp"

#include "tw2/commands/cmd_log.hpp"
#include "tw2/dispatch/arg_readers.hpp"

namespace tw2::operations {

using dispatch::CommandArgs;
using dispatch::CommandResult;
using nlohmann::json;

void install_operation_commands(dispatch::Dispatcher& d, std::shared_ptr<OperationRegistry> registry) {
  d.set_body("list_operations", [registry](const CommandArgs&) -> CommandResult {
    auto infos = registry->list();
    try {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& info : infos) out.push_back(operation_info_json(info));
      (void)out.dump();  // an icon path that is not UTF-8 fails here, not at the page
      return out;
    } catch (const json::exception& e) {
      return std::unexpected(json(e.what()));
    }
  });
  d.set_body("cancel_operation", [registry](const CommandArgs& a) -> CommandResult {
    return commands::with_command_log("cancel_operation", [&]() -> CommandResult {
      auto id = dispatch::read_uuid(a, "id");
      if (!id) return std::unexpected(id.error());
      if (auto done = registry->cancel(*id); !done) return std::unexpected(json(done.error()));
      return json(nullptr);
    });
  });
}

}  // namespace tw2::operations
