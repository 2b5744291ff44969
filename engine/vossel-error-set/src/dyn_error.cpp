#include "vossel/error_set/dyn_error.hpp"

namespace vossel::error_set {

std::string IoError::display() const {
  if (!message_.empty()) return message_;
  std::string text = code_.message();
  if (code_.category() == std::generic_category() || code_.category() == std::system_category()) {
    text += " (os error " + std::to_string(code_.value()) + ")";
  }
  return text;
}

DebugValue IoError::debug_value() const {
  if (!message_.empty())
    return DebugValue::record("Custom")
        .field("code", DebugValue::atom(std::to_string(code_.value())))
        .field("error", DebugValue::quoted(message_));
  return DebugValue::record("Os")
      .field("code", DebugValue::atom(std::to_string(code_.value())))
      .field("category", DebugValue::quoted(code_.category().name()))
      .field("message", DebugValue::quoted(code_.message()));
}

SharedDynError make_message_error(std::string text) { return std::make_shared<const MessageError>(std::move(text)); }

SharedDynError make_io_error(std::error_code code) { return std::make_shared<const IoError>(code); }

SharedDynError make_io_error(std::error_code code, std::string message) {
  return std::make_shared<const IoError>(code, std::move(message));
}

SharedDynError make_errno_error(int errno_value) {
  return make_io_error(std::error_code(errno_value, std::system_category()));
}

std::optional<std::error_code> find_io_error_code(const DynError* error) {
  // Bounded so that a source cycle in a foreign error cannot hang the walk.
  for (int depth = 0; error != nullptr && depth < 64; ++depth, error = error->source()) {
    if (const auto* io = dynamic_cast<const IoError*>(error)) return io->code();
  }
  return std::nullopt;
}

}  // namespace vossel::error_set
