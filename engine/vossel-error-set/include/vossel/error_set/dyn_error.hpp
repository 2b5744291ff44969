#pragma once
// Dynamic errors: the errors that are not one of the engine's own kinds (I/O
// errors, errors of libraries, bare messages) and erased engine kinds. They
// travel as the shared `source` of `Internal`.

#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "vossel/error_set/debug_form.hpp"
#include "vossel/error_set/kind_id.hpp"

namespace vossel::error_set {

// Immutable once built, so one instance may be shared across threads.
class DynError {
 public:
  virtual ~DynError() = default;
  // Text for users.
  virtual std::string display() const = 0;
  // Structured form for logs.
  virtual DebugValue debug_value() const = 0;
  // The underlying error, when this one wraps another; null otherwise.
  virtual const DynError* source() const { return nullptr; }
  // The engine kind carried, when this is an erased engine kind.
  virtual std::optional<KindId> kind() const { return std::nullopt; }
};

using SharedDynError = std::shared_ptr<const DynError>;

// A plain message; displays as itself.
class MessageError final : public DynError {
 public:
  explicit MessageError(std::string text) : text_(std::move(text)) {}
  std::string display() const override { return text_; }
  DebugValue debug_value() const override { return DebugValue::quoted(text_); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// An operating-system error. Displays as the system's message followed by
// " (os error N)" for errno values, or, for an I/O failure the engine
// detects itself, as its own message (the code then only classifies it).
class IoError final : public DynError {
 public:
  explicit IoError(std::error_code code) : code_(code) {}
  IoError(std::error_code code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string display() const override;
  DebugValue debug_value() const override;
  const std::error_code& code() const { return code_; }

 private:
  std::error_code code_;
  std::string message_;  // empty: the system's message
};

SharedDynError make_message_error(std::string text);
SharedDynError make_io_error(std::error_code code);
SharedDynError make_io_error(std::error_code code, std::string message);
// `errno_value` is an errno number (EIO, ENOENT, ...).
SharedDynError make_errno_error(int errno_value);

// Walks `error` and its sources for the first `IoError`; nullopt when none.
std::optional<std::error_code> find_io_error_code(const DynError* error);

}  // namespace vossel::error_set
