#pragma once
// The web page of a repository from its remote address (https, ssh:// or
// user@host:path forms, and the SSH forms of Azure DevOps); nothing when the
// address names no web host (a local folder, "file://", blanks).

#include <optional>
#include <string>
#include <string_view>

namespace tw2::desktop {

std::optional<std::string> remote_web_url(std::string_view remote);

}  // namespace tw2::desktop
