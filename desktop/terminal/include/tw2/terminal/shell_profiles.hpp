#pragma once
// The shells the integrated terminal offers: the system's list of login
// shells plus the user's `SHELL`, without unsuitable and duplicate entries.
// Plain functions (any thread) and a set-once cache.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw2::terminal {

struct ShellProfile {
  std::string id;     // the same text as `path`
  std::string label;  // the path's file name, or "shell"
  std::string path;   // as found
  std::vector<std::string> args{"-l", "-i"};
  bool operator==(const ShellProfile&) const = default;
};

ShellProfile new_shell_profile(std::string_view path);

// Where detection looks; the defaults are the system's.
struct ProfileSources {
  std::filesystem::path shells_file = "/etc/shells";
  std::optional<std::string> shell;  // `SHELL`; `from_environment` reads it
  static ProfileSources from_environment();
};

// Entries of the shells file that exist, are not "sh", "dash", "csh", "tcsh",
// "ksh" or "rbash" and are not the same shell as an earlier one (same
// resolved path and same file name), then `SHELL` when it exists and is new.
std::vector<ShellProfile> detect_shell_profiles(const ProfileSources& sources);

// The profile that is `shell` (by resolved path and file name), else the
// first; nothing for an empty list.
std::optional<std::string> default_shell_profile_id(const std::vector<ShellProfile>& profiles,
                                                    const std::optional<std::string>& shell);

// Detected on first use, then kept for the run. Thread-safe.
class ProfileCache {
 public:
  const std::vector<ShellProfile>& get(const ProfileSources& sources);

 private:
  std::once_flag once_;
  std::vector<ShellProfile> profiles_;
};

}  // namespace tw2::terminal
