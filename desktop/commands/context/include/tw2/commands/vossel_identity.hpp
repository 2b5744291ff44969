#pragma once
// The user name that identifies the user to the Vossel engine.

#include <filesystem>
#include <optional>
#include <string>

#include "tw2/commands/vossel_backend.hpp"

namespace tw2::commands {

// The trimmed "user_name" of section "vossel" in `<data_dir>/application.ini`.
std::optional<std::string> read_configured_vossel_user_name(const std::filesystem::path& data_dir);

// The configured name, else USERNAME, else USER (a set but blank variable
// gives "tw2"), else "tw2"; the account user trimmed, absent when blank.
VosselUserIdentity resolve_vossel_user_name(const std::optional<std::string>& account_user,
                                            const std::optional<std::string>& configured);

}  // namespace tw2::commands
