#pragma once
// The sign-in queries over the engine: the token store's identity for a
// server, and the server's environment probe. The token store's reads block
// inside the engine, so they run on a small pool of their own; the probe is
// awaited without holding a thread, so probes of one server that stalls never
// delay those of another. The awaiting task only waits. Thread-safe.

#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tw2/vossel_service/sign_in_helpers.hpp"

namespace tw2::vossel_service {

// Whether the server at `address` declares a sign-in provider; the failing
// step's text otherwise (see `SignInQueries`).
asio::awaitable<std::expected<bool, std::string>> engine_server_sign_in_probe(std::string address);

class EngineSignInQueries final : public SignInQueries {
 public:
  // The identity of the first usable token-store record that serves the
  // server; none when there is none or the store cannot be read.
  asio::awaitable<std::optional<std::string>> stored_sign_in(std::string address) override;
  asio::awaitable<std::expected<bool, std::string>> probe_server_sign_in(std::string address) override;
};

}  // namespace tw2::vossel_service
