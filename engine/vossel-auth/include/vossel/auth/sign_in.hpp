#pragma once
// The engine's sign-in to a server, and the entry through which the desktop
// program runs it and reads its outcome.
//
// The sign-in opens a login session (device authorization or the server's
// browser session), shows or opens the verification address, polls until the
// session is approved or its lifetime is over, checks that the token names the
// server's host, and stores it (sealed, with its refresh token) in the token
// store. The coroutine forms are in async.hpp; the forms here block the
// calling thread until the sign-in ends (they run it on the main runtime).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/auth/request_tokens.hpp"
#include "vossel/base/cancel.hpp"

namespace vossel::auth {

struct SignInEvent {
  enum class Kind { VerificationAddress, Pending };
  Kind kind = Kind::Pending;
  std::string verification_uri;  // VerificationAddress
  std::string user_code;         // VerificationAddress
  std::chrono::seconds elapsed{0}, interval{0}, remaining{0};  // Pending
};

// Why the sign-in refuses to open `url` (the text names its scheme); none
// when it may be opened: https with a host, or http to a loopback host
// (127.0.0.0/8, ::1, localhost). The address comes from the server, and a
// launcher would start whatever handler any other scheme names.
std::optional<std::string> login_url_refusal(std::string_view url);

// Hands `url` to the desktop's URL launcher ("xdg-open", as a child process
// with the URL as its one argument). A URL beginning with "-" or one that
// `login_url_refusal` refuses is not handed over. Fails with the reason: the
// refusal, a launcher that cannot be started, or one that ends unsuccessfully
// ("Launcher xdg-open failed with exit status: 3", or "... with signal: 9").
std::expected<void, std::string> open_with_system_launcher(const std::string& url);

// Opens a login address in the user's browser; the reason when it did not.
using UrlLauncher = std::function<std::expected<void, std::string>(const std::string&)>;

struct SignInRequest {
  AuthSettings settings;  // the server's authentication URL and flows
  std::string host;       // the server the token is for
  bool no_browser = false;
  // Opens the verification address in the user's browser; its failure ends
  // the sign-in. Default: the system's URL launcher.
  UrlLauncher open_browser = open_with_system_launcher;
  std::function<void(const SignInEvent&)> on_event;
  // Waits between polls (tests pass one that does not sleep); default sleeps.
  std::function<void(std::chrono::seconds)> wait;
  // The call's cancel: it ends the sign-in at its next wait ("Login was
  // cancelled"), so a sign-in the user gave up on stops polling.
  base::CancelToken cancel;
};

// The signed-in identity, read back from the store once the token is in it:
// its user name and the text to show for it (the token's display name, else
// its preferred user name, else the user name).
struct SignedInIdentity {
  std::string user;
  std::string display;
};

// Fails "Unable to load user info" when the stored token cannot be read back.
TransportResult<SignedInIdentity> login_to_remote(const SignInRequest& request);

struct OutcomeFrame {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string context;  // empty for a frame without text
};

// Code 0 and empty texts on success; else the kind's code (28 disconnected,
// 31 slow down, 17 not authorized, 16 not authenticated, 30 maintenance, 79
// not found, 80 an engine error, 111 no remote, 9 not supported, 118
// oversized, 18 no token, -1 other) with the error's display text and its
// trace. An engine error (a store, sealing or file failure) shows its own
// text, without the contexts added on the way.
struct SignInOutcome {
  std::int32_t code = 0;
  std::string message;
  std::vector<OutcomeFrame> trace;
};

SignInOutcome sign_in_entry(const SignInRequest& request);
// The outcome of a failure (for callers that ran the sign-in themselves).
SignInOutcome sign_in_outcome(const TransportError& error);

}  // namespace vossel::auth
