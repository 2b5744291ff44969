#pragma once
// The error set of the configuration code. Configuration failures that have
// no kind of their own (read, parse, lock and save failures) are `Internal`
// errors raised from their message text; a store root that should hold a
// shared store but does not is `SharedStoreNotFound`.

#include <expected>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::config {

using ConfigError = error_set::SharedStoreError;

template <class T>
using ConfigResult = std::expected<T, ConfigError>;

}  // namespace vossel::config
