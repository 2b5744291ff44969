#pragma once
// Start-up files of the integrated terminal's zsh and bash: the user's own
// configuration loads as usual, then the program's tool folders go back to
// the front of PATH, then completions for git and `vossel` load.
//
// The files live in "tw2-terminal-zsh" / "tw2-terminal-bash" inside a per-user
// base folder (the data folder): created with mode 0700, refused when it is a
// link or belongs to someone else, rewritten at every start.
// Plain functions; any thread. Blocking (files, one child process).

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw2/terminal/shell_profiles.hpp"

namespace tw2::terminal {

struct CompletionEntry {
  std::string name;  // "git" or "vossel"
  std::string text;
};

struct IntegrationInputs {
  std::size_t prefix_folders = 0;                  // PATH prefix folders of the launch plan
  std::optional<std::filesystem::path> vossel_tool_dir;
  std::optional<std::filesystem::path> resource_dir;  // holds "git/share/bash-completion/..."
  std::filesystem::path base_dir;                  // per-user parent of the terminal folders
  std::chrono::milliseconds completion_limit{5000};  // for `vossel completions`
};

// Nothing: start the profile unchanged. Otherwise extra environment pairs
// (zsh: ZDOTDIR, _TW2_ORIG_ZDOTDIR) or replacement arguments (bash:
// "--rcfile", <rcfile>, "-i"). Never fails: any failure gives nothing.
struct Integration {
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::vector<std::string>> args;
};
std::optional<Integration> prepare_shell_integration(const ShellProfile& profile, const IntegrationInputs& inputs);

// "zsh", "bash" or nothing, from the file stem of the executable's path.
std::optional<std::string> shell_kind(std::string_view path);

// The folder "tw2-terminal-<kind>" under `base_dir`, made private to the user.
std::expected<std::filesystem::path, std::string> make_terminal_dir(const std::filesystem::path& base_dir,
                                                                    std::string_view kind);

// Through a sibling "<name>.<pid>.<n>.tmp" and a rename.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

std::string build_zshrc(const std::vector<CompletionEntry>& entries);
std::string build_bash_rcfile();
// The program's ZDOTDIR when set, UTF-8 and not empty, else HOME when set,
// else "".
std::string user_zdotdir();

// `<dir>/vossel completions <kind>`: its output when it exits with 0 within
// `limit`; a run past the limit is killed.
std::optional<std::string> run_vossel_completions(const std::filesystem::path& dir, std::string_view kind,
                                                  std::chrono::milliseconds limit);

}  // namespace tw2::terminal
