/*
 * Works out the vossel user name from the configured name, then the environment, then the fixed
 * name tw2. The account's name is trimmed and passed along beside it, but has no influence on that
 * choice.
 */
#include "tw2/commands/vossel_identity.hpp"

#include <cstdlib>

#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git/text.hpp"
#include "tw2/settings/application_settings.hpp"

namespace tw2::commands {
namespace {

// Unicode white space: a name of only no-break spaces is no name.
std::string trim(std::string_view s) { return std::string(git::trim(s)); }

// Blank text counts as absent, so a configured name of spaces falls through to the next source.
std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = trim(*v);
  return t.empty() ? std::nullopt : std::optional(t);
}

}  // namespace

std::optional<std::string> read_configured_vossel_user_name(const std::filesystem::path& data_dir) {
  return trimmed_nonempty(settings::load_application_settings(data_dir / "application.ini").vossel_user_name);
}

VosselUserIdentity resolve_vossel_user_name(const std::optional<std::string>& account_user,
                                            const std::optional<std::string>& configured) {
  VosselUserIdentity identity;
  identity.account_user = trimmed_nonempty(account_user);
  if (auto name = trimmed_nonempty(configured)) {
    identity.user_name = *name;
    return identity;
  }
  for (const char* variable : {"USERNAME", "USER"}) {
    const char* value = std::getenv(variable);
    // An unset variable, or one that is not UTF-8, lets the loop try the next.
    if (!value || !dispatch::is_valid_utf8(value)) continue;
    auto t = trim(value);
    // A blank value ends the search: a USERNAME of two spaces gives tw2 even when USER is bob.
    identity.user_name = t.empty() ? "tw2" : t;
    return identity;
  }
  identity.user_name = "tw2";
  return identity;
}

}  // namespace tw2::commands
