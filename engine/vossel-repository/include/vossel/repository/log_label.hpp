#pragma once
// How log lines name a repository.

#include <optional>
#include <string>

namespace vossel::repository {

// The repository's name, "<unset>" when it has none.
inline std::string repository_log_label(const std::optional<std::string>& name) { return name.value_or("<unset>"); }

}  // namespace vossel::repository
