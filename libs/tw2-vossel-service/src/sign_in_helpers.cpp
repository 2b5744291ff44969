/*
 * Turns an engine failure that carries little but a status number into a message about the server
 * or the sign-in. explain_engine_failure first extracts the status, then looks up the configured
 * address, the stored sign-in and the server's probe result, and words the message from them.
 * Whenever it has nothing better to say, the original failure is returned unchanged.
 */
#include "tw2/vossel_service/sign_in_helpers.hpp"

#include <charconv>
#include <memory>

#include "tw2/vossel/call_failure.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel_service/reachability.hpp"

namespace tw2::vossel_service {
namespace {

constexpr std::string_view kBarePrefix = "vossel op failed (status";

}  // namespace

asio::awaitable<bool> poll_tw2_auth_login(SignInQueries& queries, std::string address) {
  auto stored = co_await queries.stored_sign_in(std::move(address));
  co_return stored.has_value();
}

// A failed probe counts like a positive one: with no stored sign-in, both give the sign-in
// message. explain_engine_failure matches the opening words "Could not reach", so the two must
// change together.
std::string server_problem_message(std::string_view host, bool sign_in_stored, SignInProbeResult probe) {
  if (probe != SignInProbeResult::No && !sign_in_stored)
    return "Not signed in to Vossel at " + std::string(host) + ". Sign in and try again.";
  return "Could not reach the Vossel server at " + std::string(host) + ".";
}

std::optional<std::int32_t> bare_engine_failure_status(const vcs::VcsError& error) {
  const auto* failed = error.get_if<vcs::vcs_errors::CommandFailed>();
  if (!failed || !failed->classification) return std::nullopt;
  const std::string text = failed->classification->display_text();
  if (text.size() < 22 || !text.starts_with(kBarePrefix)) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(kBarePrefix.size());
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  // The exit code is the fallback, since from_chars leaves `status` untouched when it finds no
  // number or one out of range. A text continuing with " 30)" gives 30.
  std::int32_t status = failed->exit_code;
  std::from_chars(rest.data(), rest.data() + rest.size(), status);
  return status;
}

bool is_transport_status(std::int32_t status) { return status >= 28 && status <= 31; }

asio::awaitable<vcs::VcsError> explain_engine_failure(SignInQueries& queries, vcs::VcsError failure,
                                                      std::filesystem::path root) {
  const auto status = bare_engine_failure_status(failure);
  if (!status) co_return failure;
  const auto address = vossel::configured_remote_url(root);
  if (!address) co_return failure;
  const std::string host = build_interface_remote_url(*address);
  auto stored = co_await queries.stored_sign_in(*address);
  auto probed = co_await queries.probe_server_sign_in(*address);
  const SignInProbeResult probe =
      !probed ? SignInProbeResult::Failed : (*probed ? SignInProbeResult::Yes : SignInProbeResult::No);
  std::string message = server_problem_message(host, stored.has_value(), probe);
  // A server that answered a signed-in user refused for another reason; its
  // own status text says more than a claim that it could not be reached.
  if (message.starts_with("Could not reach") && !is_transport_status(*status)) co_return failure;
  // The dereference holds because a status is found only for a CommandFailed. `source` copies the
  // message before the next line moves it.
  const auto& failed = *failure.get_if<vcs::vcs_errors::CommandFailed>();
  auto source = std::make_shared<const vossel::VosselCallFailure>(message, *status);
  co_return vcs::VcsError(vcs::vcs_errors::CommandFailed{failed.exit_code, std::move(message), std::move(source)});
}

}  // namespace tw2::vossel_service
