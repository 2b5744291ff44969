#pragma once
// Whether the user is signed in to a project's server, and the words for a
// failed server call: the engine's bare status failure ("vossel op failed
// (status N)") becomes a message about signing in to, or reaching, the server.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

// The engine queries the helpers make. The engine's token store and
// transports answer them in the program; tests give their own.
class SignInQueries {
 public:
  virtual ~SignInQueries() = default;
  // The sign-in the engine's token store holds for the server, if any.
  virtual asio::awaitable<std::optional<std::string>> stored_sign_in(std::string address) = 0;
  // Whether the server declares a sign-in provider; errors carry the failing
  // step's prefix ("parsing remote url: ", "getting environment config: ",
  // "fetching environment: ").
  virtual asio::awaitable<std::expected<bool, std::string>> probe_server_sign_in(std::string address) = 0;
};

// True when a sign-in is stored for the server.
asio::awaitable<bool> poll_tw2_auth_login(SignInQueries& queries, std::string address);

enum class SignInProbeResult : std::uint8_t { No = 0, Yes = 1, Failed = 2 };

// "Not signed in to Vossel at {}. Sign in and try again." when the probe did
// not say no and nothing is stored; else "Could not reach the Vossel server
// at {}.".
std::string server_problem_message(std::string_view host, bool sign_in_stored, SignInProbeResult probe);

// The status number of the engine's bare failure text, if it is one.
std::optional<std::int32_t> bare_engine_failure_status(const vcs::VcsError& error);

// Disconnected, not connected, maintenance and overloaded: the statuses that
// say the server was not reached.
bool is_transport_status(std::int32_t status);

// The failure, explained when it is the engine's bare status failure of a
// repository with a configured remote: kind and status kept, its message
// replaced. The "could not reach" wording is given only for transport
// statuses; any other bare failure of a signed-in user passes unchanged.
// Never fails on its own.
asio::awaitable<vcs::VcsError> explain_engine_failure(SignInQueries& queries, vcs::VcsError failure,
                                                      std::filesystem::path root);

// A success unchanged; a failure through explain_engine_failure with the
// project's working-copy root.
template <class T>
asio::awaitable<std::expected<T, vcs::VcsError>> explain_operation_result(SignInQueries& queries,
                                                                          const VosselService& service,
                                                                          std::expected<T, vcs::VcsError> result) {
  if (result) co_return result;
  auto explained = co_await explain_engine_failure(queries, std::move(result.error()), service.root());
  co_return std::unexpected(std::move(explained));
}

}  // namespace tw2::vossel_service
