/*
 * Prepares startup files that make an interactive zsh or bash load the user's own configuration
 * first and then add bundled tool folders and tab completions. Completion texts are collected
 * first, then a private folder per shell kind is made ready, and the files are written into it by
 * rename. The caller gets back what the launch needs: environment variables for zsh, arguments for
 * bash. Another kind of shell, or a failed folder or file write, yields no integration, while a
 * completion that cannot be obtained is just left out.
 */
#include "tw2/terminal/shell_integration.hpp"

#include "tw2/terminal/captured_run.hpp"
#include "utf8_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace tw2::terminal {
namespace fs = std::filesystem;

namespace {

// Rebuilds PATH with the prefix in front and its folders dropped from the rest, so sourcing this
// again in a nested shell adds no duplicates. With prefix "/b" and PATH "/a:/b:/c" the result is
// "/b:/a:/c".
constexpr std::string_view kPathBlock =
    R"SH(# TW2 integrated terminal: the app's bundled tools win over the config above.
if [ -n "${_TW2_PATH_PREFIX:-}" ]; then
  _tw2_prefix="$_TW2_PATH_PREFIX"
  # Git Bash: $PATH here is POSIX-form and ':'-separated, so the ';'-joined
  # Windows directories have to be converted before they can be prepended.
  if command -v cygpath >/dev/null 2>&1; then
    _tw2_prefix="$(cygpath -p -u "$_tw2_prefix")"
  fi
  _tw2_rest=""
  _tw2_tail="$PATH"
  while [ -n "$_tw2_tail" ]; do
    _tw2_dir="${_tw2_tail%%:*}"
    case "$_tw2_tail" in *:*) _tw2_tail="${_tw2_tail#*:}" ;; *) _tw2_tail="" ;; esac
    case ":$_tw2_prefix:" in
      *":$_tw2_dir:"*) ;;
      *) _tw2_rest="${_tw2_rest:+$_tw2_rest:}$_tw2_dir" ;;
    esac
  done
  export PATH="${_tw2_prefix}${_tw2_rest:+:$_tw2_rest}"
  unset _tw2_prefix _tw2_rest _tw2_tail _tw2_dir
fi
)SH";

// Bash reads an --rcfile only when it is not a login shell, so the login files have to be sourced
// by hand. As in bash itself, only the first readable one of the three counts.
constexpr std::string_view kLoginBlock =
    R"SH(# TW2 integrated terminal: load the user's config, then apply ours on top.
if [ -r "$HOME/.bash_profile" ]; then . "$HOME/.bash_profile"
elif [ -r "$HOME/.bash_login" ]; then . "$HOME/.bash_login"
elif [ -r "$HOME/.profile" ]; then . "$HOME/.profile"
fi
[ -r "$HOME/.bashrc" ] && . "$HOME/.bashrc"
)SH";

// When no file matches, the glob stays as literal text and the -r test skips it.
constexpr std::string_view kCompletionLoop =
    R"SH(# completions staged next to this rcfile (git, vossel, ...), sourced after the
# user's config so ours win any conflicting `complete`.
_tw2_dir="$(dirname "${BASH_SOURCE[0]}")"
for _tw2_f in "$_tw2_dir"/*.bash; do [ -r "$_tw2_f" ] && . "$_tw2_f"; done
unset _tw2_dir _tw2_f
)SH";

// Appended to git's completion script. It copies the wrapper function under a new name by
// replacing the first line of its printed definition, then redefines the wrapper to fill the
// command list once per shell. If the function is absent or the copy fails, git's completion stays
// as it was.
constexpr std::string_view kGitAppendix = R"SH(
# TW2 integrated terminal: cache `git <TAB>` command list (skip the per-TAB PATH scan).
if declare -F __git_wrap__git_main >/dev/null 2>&1 \
   && eval "__tw2_git_main_orig() $(declare -f __git_wrap__git_main | tail -n +2)" 2>/dev/null \
   && declare -F __tw2_git_main_orig >/dev/null 2>&1; then
  __git_wrap__git_main() {
    [ -n "${GIT_TESTING_PORCELAIN_COMMAND_LIST:-}" ] || \
      export GIT_TESTING_PORCELAIN_COMMAND_LIST="$(git --list-cmds=list-mainporcelain,others,nohelpers,alias,list-complete,config 2>/dev/null)"
    __tw2_git_main_orig "$@"
  }
fi
)SH";

// Nothing when any read fails: a folder opens but cannot be read.
std::optional<std::string> read_whole(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Git's script is bash-only, so zsh can get at most the vossel entry.
std::vector<CompletionEntry> collect_completions(std::string_view kind, const IntegrationInputs& in) {
  std::vector<CompletionEntry> out;
  if (kind == "bash" && in.resource_dir) {
    for (const char* rel : {"mingw64/share/bash-completion/completions/git", "share/bash-completion/completions/git"}) {
      if (auto text = read_whole(*in.resource_dir / "git" / rel)) {
        out.push_back({"git", *text + std::string(kGitAppendix)});
        // The first readable location wins; a second entry would have the same name and overwrite
        // its file.
        break;
      }
    }
  }
  if (in.vossel_tool_dir)
    if (auto text = run_vossel_completions(*in.vossel_tool_dir, kind, in.completion_limit))
      out.push_back({"vossel", std::move(*text)});
  return out;
}

}  // namespace

// Only the extension is stripped: "/usr/bin/bash.exe" counts as bash, but "zsh-5.9" has the stem
// "zsh-5" and gets nothing.
std::optional<std::string> shell_kind(std::string_view path) {
  std::string stem = fs::path(path).stem().string();
  if (stem == "zsh" || stem == "bash") return stem;
  return std::nullopt;
}

std::expected<fs::path, std::string> make_terminal_dir(const fs::path& base_dir, std::string_view kind) {
  fs::path dir = base_dir / ("tw2-terminal-" + std::string(kind));
  std::error_code ec;
  fs::create_directories(base_dir, ec);
  // An existing folder is accepted here and checked below. A failure to create the base folder is
  // not tested above because it surfaces as this call's error.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + dir.string() + ": " + std::strerror(errno));
  // The shell sources what is in here: it must be ours alone.
  struct stat st {};
  // lstat does not follow links, so a symbolic link of this name is refused even when it leads to
  // a folder.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(dir.string() + " is not a folder of this user");
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected("cannot make " + dir.string() + " private");
  return dir;
}

// A shell starting at the same time sees either the old file or the complete new one. The
// temporary sits beside the target because rename cannot cross file systems.
std::expected<void, std::string> write_file_atomically(const fs::path& target, std::string_view bytes) {
  static std::atomic<std::uint64_t> counter{0};
  fs::path tmp = target;
  // Process id and counter keep concurrent writers apart, as in "git.bash.4242.0.tmp". The ".tmp"
  // ending also keeps it out of the rcfile's *.bash loop.
  tmp += "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
  bool written = false;
  int write_error = 0;
  {
    // Streams report no error code of their own; clearing errno keeps an older failure from being
    // reported, and EIO stands in when none was set.
    errno = 0;
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    written = out && out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) && out.flush();
    write_error = errno ? errno : EIO;
  }
  if (!written) {
    // Every start names its temporary anew: a part-written one left behind
    // would stay in the folder for good.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected("cannot write " + tmp.string() + ": " + std::strerror(write_error));
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected("cannot rename onto " + target.string() + ": " + ec.message());
  }
  return {};
}

// The user's .zshrc runs first. If it already initialised completion, compdef exists and each
// entry is registered by hand; otherwise compinit finds the "_name" files through fpath, which
// must therefore be extended before it runs.
std::string build_zshrc(const std::vector<CompletionEntry>& entries) {
  std::string out = "[ -r \"${_TW2_ORIG_ZDOTDIR}/.zshrc\" ] && source \"${_TW2_ORIG_ZDOTDIR}/.zshrc\"\n\n";
  out += kPathBlock;
  out += "\n# TW2 integrated terminal: tab-completion for git, vossel, and other tools.\n";
  out += "fpath=(\"${ZDOTDIR}\" $fpath)\n";
  out += "if (( $+functions[compdef] )); then\n  :\n";
  for (const auto& e : entries)
    out += "  autoload -Uz _" + e.name + " 2>/dev/null && compdef _" + e.name + " " + e.name + " 2>/dev/null\n";
  // compinit checks that the folders it loads from are safe; -u would skip that.
  out += "else\n  autoload -Uz compinit && compinit -d \"${ZDOTDIR}/.zcompdump\"\nfi\n";
  return out;
}

std::string build_bash_rcfile() {
  return std::string(kLoginBlock) + std::string(kPathBlock) + std::string(kCompletionLoop);
}

std::string user_zdotdir() {
  // A ZDOTDIR that is not UTF-8 text counts as unset.
  const char* z = std::getenv("ZDOTDIR");
  // An empty ZDOTDIR also falls back to HOME.
  if (z && *z && valid_utf8(z)) return z;
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::optional<std::string> run_vossel_completions(const fs::path& dir, std::string_view kind,
                                                  std::chrono::milliseconds limit) {
  return run_captured(dir / "vossel", {"completions", std::string(kind)}, limit);
}

std::optional<Integration> prepare_shell_integration(const ShellProfile& profile, const IntegrationInputs& inputs) {
  auto kind = shell_kind(profile.path);
  if (!kind) return std::nullopt;
  auto entries = collect_completions(*kind, inputs);
  // Bash with nothing to add starts with its normal arguments.
  if (*kind == "bash" && entries.empty() && inputs.prefix_folders == 0) return std::nullopt;
  auto dir = make_terminal_dir(inputs.base_dir, *kind);
  if (!dir) return std::nullopt;
  Integration out;
  if (*kind == "zsh") {
    for (const auto& e : entries)
      if (!write_file_atomically(*dir / ("_" + e.name), e.text)) return std::nullopt;
    // Once ZDOTDIR points at our folder, zsh no longer looks for these in the user's, so each stub
    // forwards to the original.
    for (const char* name : {".zshenv", ".zprofile", ".zlogin"}) {
      std::string line = std::string("[ -r \"${_TW2_ORIG_ZDOTDIR}/") + name + "\" ] && source \"${_TW2_ORIG_ZDOTDIR}/" +
                         name + "\"\n";
      if (!write_file_atomically(*dir / name, line)) return std::nullopt;
    }
    if (!write_file_atomically(*dir / ".zshrc", build_zshrc(entries))) return std::nullopt;
    out.env = {{"ZDOTDIR", dir->string()}, {"_TW2_ORIG_ZDOTDIR", user_zdotdir()}};
    return out;
  }
  for (const auto& e : entries)
    if (!write_file_atomically(*dir / (e.name + ".bash"), e.text)) return std::nullopt;
  if (!write_file_atomically(*dir / "rcfile", build_bash_rcfile())) return std::nullopt;
  // No "-l" here: a login bash would ignore the rcfile.
  out.args = std::vector<std::string>{"--rcfile", (*dir / "rcfile").string(), "-i"};
  return out;
}

}  // namespace tw2::terminal
