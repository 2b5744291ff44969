#pragma once
// The errors of the authentication code.
//
// Transport errors (`error_set::TransportError`) are what the flows, the
// request-token logic and the sign-in return: "Disconnected from server",
// "Not authenticated", "Not authorized to access repository", "Operation not
// supported: ..." and the message kind (`Internal` holding a text). Store
// errors (`TokenStoreError`) are what the token store returns: "No token
// stored" (`TokenNotFound`), "Not authenticated", "Disconnected from server"
// and `Internal` for everything else. Callers decide by kind, never by text.
//
// No error text built by this library holds a token, a refresh token, a
// client secret or a device code.

#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::auth {

using error_set::TransportError;

struct TokenStoreErrorTag {
  static constexpr std::string_view name = "TokenStoreError";
};
using TokenStoreError = error_set::ErrorSet<TokenStoreErrorTag, error_set::TokenNotFound, error_set::NotAuthenticated,
                                            error_set::Disconnected, error_set::Internal>;

template <class T>
using StoreResult = std::expected<T, TokenStoreError>;
template <class T>
using TransportResult = std::expected<T, TransportError>;

// The message kind holding `text`, first frame at the caller.
inline TransportError transport_message(std::string text,
                                        std::source_location loc = std::source_location::current()) {
  return TransportError::internal(std::move(text), loc);
}
inline TransportError not_authenticated(std::source_location loc = std::source_location::current()) {
  return TransportError::make(error_set::NotAuthenticated{}, loc);
}
inline TransportError not_authorized(std::source_location loc = std::source_location::current()) {
  return TransportError::make(error_set::NotAuthorized{}, loc);
}
inline TransportError disconnected(std::source_location loc = std::source_location::current()) {
  return TransportError::make(error_set::Disconnected{}, loc);
}
// "Operation not supported: {text}".
inline TransportError not_supported(std::string text, std::source_location loc = std::source_location::current()) {
  return TransportError::make(error_set::NotSupported{std::move(text)}, loc);
}

// An error of the engine's own error set (a token store, sealing or file
// failure) carried inside a transport error. It keeps the engine error's own
// text and structured form, whatever contexts the transport error gains on
// its way; the sign-in entry reports it with that text.
class EngineErrorSource final : public error_set::DynError {
 public:
  EngineErrorSource(std::string text, error_set::DebugValue debug, error_set::SharedDynError source)
      : text_(std::move(text)), debug_(std::move(debug)), source_(std::move(source)) {}
  std::string display() const override { return text_; }
  error_set::DebugValue debug_value() const override { return debug_; }
  const error_set::DynError* source() const override { return source_.get(); }

 private:
  std::string text_;
  error_set::DebugValue debug_;
  error_set::SharedDynError source_;
};

// `error` as a transport error, its trace kept: a kind the transport error
// names stays that kind; any other kind travels as the source of `Internal`;
// an `Internal` becomes an `EngineErrorSource` holding its display text.
TransportError from_engine_error(error_set::VosselErrorKind error);

// The text of the engine error `error` carries (an `EngineErrorSource`, or an
// engine kind other than "No token stored" erased into `Internal`); nullopt
// when it carries none.
std::optional<std::string> carried_engine_error_text(const TransportError& error);

inline TokenStoreError store_message(std::string text, std::source_location loc = std::source_location::current()) {
  return TokenStoreError::internal(std::move(text), loc);
}
inline TokenStoreError no_token_stored(std::source_location loc = std::source_location::current()) {
  return TokenStoreError::make(error_set::TokenNotFound{}, loc);
}

// Log targets.
inline constexpr const char* kTokenStoreTarget = "vossel_credential::token_store";
inline constexpr const char* kJwtTarget = "vossel_credential::jwt";
inline constexpr const char* kExchangeTarget = "vossel_transport::auth::exchange";
inline constexpr const char* kOidcTarget = "vossel_transport::auth::oidc";

}  // namespace vossel::auth
