#pragma once
// The bodies of `list_operations` and `cancel_operation`.

#include <memory>

#include "tw2/dispatch/dispatcher.hpp"
#include "tw2/operations/registry.hpp"

namespace tw2::operations {

void install_operation_commands(dispatch::Dispatcher& d, std::shared_ptr<OperationRegistry> registry);

}  // namespace tw2::operations
