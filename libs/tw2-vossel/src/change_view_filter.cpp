/*
 * Changes a repository's view filter, either from a list of lines or from finished text. The line
 * form checks the lines, takes the service's operation guard and renders them; both forms then
 * write the text to a temporary file and ask the backend for the repository's status. With a
 * current revision, the backend syncs to that same revision with the file as its view; without
 * one, the text is parsed here and replaces the filter file in the metadata folder. The text form
 * takes no guard itself, so the line form's guard has to last through that call.
 */
#include "tw2/vossel/change_view_filter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "change_support.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/read_status.hpp"
#include "tw2/vossel/shared.hpp"
#include "vossel/error_set/utf8.hpp"
#include "vossel/filter/filter_rule_set.hpp"

namespace tw2::vossel {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to run before another call that may overwrite it, such as close or
// unlink.
std::error_code last_os_error() { return std::error_code(errno, std::generic_category()); }

// The error's text is what the user sees, so it carries the system's reason.
vcs::VcsError file_failure(std::error_code code, std::string_view what, const fs::path& path) {
  return vcs::VcsError::io(code, std::string(what) + " " + path.string() + ": " + code.message());
}

// Writes all of `text` to `fd`, retrying interrupted and short writes.
bool write_all_to_fd(int fd, std::string_view text) {
  // write may take fewer bytes than offered: of 10 bytes with 4 written, remove_prefix leaves the
  // last 6 for the next round. Empty text succeeds without a write. On false, errno still holds
  // the reason for the caller.
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The rendered filter in the temporary folder; removed when dropped.
class ViewFilterWorkingFile {
 public:
  ViewFilterWorkingFile() = default;
  // A second owner of the same path would remove the file while the first may still need it.
  ViewFilterWorkingFile(const ViewFilterWorkingFile&) = delete;
  ViewFilterWorkingFile& operator=(const ViewFilterWorkingFile&) = delete;
  ~ViewFilterWorkingFile() {
    // The path stays empty until create has opened a file of its own, so a name found taken is
    // never removed here.
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }

  std::expected<void, vcs::VcsError> create(std::string_view text) {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::error_code code;
    const fs::path folder = fs::temp_directory_path(code);
    if (code) return std::unexpected(vcs::VcsError::io(code, "no temporary folder for the view filter"));
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 32; ++attempt) {
      std::string name = "tw-view-";
      for (int i = 0; i < 6; ++i) name += kAlphabet[random() % kAlphabet.size()];
      const fs::path candidate = folder / name;
      // O_EXCL makes the open fail when the name exists, even as a symbolic link, so nothing
      // already there is followed or overwritten. Mode 0600 lets only the owner read the text.
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        // Only a taken name is worth another random one; a failure such as a folder without write
        // permission would meet the next name too.
        if (errno == EEXIST) continue;
        return std::unexpected(file_failure(last_os_error(), "cannot create", candidate));
      }
      // Set before the write, so that the destructor also removes a file that was only partly
      // written.
      path_ = candidate;
      const bool written = write_all_to_fd(fd, text);
      // Taken before close, which may change errno.
      const std::error_code write_error = written ? std::error_code() : last_os_error();
      ::close(fd);
      if (!written) return std::unexpected(file_failure(write_error, "cannot write", candidate));
      return {};
    }
    return std::unexpected(vcs::VcsError::io(std::make_error_code(std::errc::file_exists),
                                             "no free view filter working file name"));
  }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns the bytes unchanged, whatever their encoding. A read of 0 marks the end, so an empty
// file gives an empty string and not an error.
std::expected<std::string, vcs::VcsError> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(file_failure(last_os_error(), "cannot read", path));
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const std::error_code code = last_os_error();
      ::close(fd);
      return std::unexpected(file_failure(code, "cannot read", path));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// temp+rename: "<filter>.~vosseltemp" written and synced, renamed over the
// filter, then the folder synced.
std::expected<void, vcs::VcsError> replace_view_filter_file(const fs::path& filter, std::string_view text) {
  fs::path temporary = filter;
  // += appends to the file name without a separator, so the temporary lies beside the filter and
  // on the same file system, which rename needs to swap it in as one step.
  temporary += kViewFilterReplacementSuffix;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(file_failure(last_os_error(), "cannot create", temporary));
  // A temporary left behind would sit in the engine folder until the next
  // write of the view happened to replace it.
  auto fail = [&](std::error_code code, const char* what) -> std::expected<void, vcs::VcsError> {
    ::unlink(temporary.c_str());
    return std::unexpected(file_failure(code, what, temporary));
  };
  if (!write_all_to_fd(fd, text)) {
    const std::error_code code = last_os_error();
    ::close(fd);
    return fail(code, "cannot write");
  }
  // The data has to reach the disk before the rename; otherwise a crash could leave the filter's
  // name on a file whose content was never stored.
  if (::fsync(fd) != 0) {
    const std::error_code code = last_os_error();
    ::close(fd);
    return fail(code, "cannot flush");
  }
  // Some file systems report a failed write only at close, so its result counts before the old
  // filter is given up.
  if (::close(fd) != 0) return fail(last_os_error(), "cannot close");
  if (::rename(temporary.c_str(), filter.c_str()) != 0) return fail(last_os_error(), "cannot rename");
  // Syncing the folder makes the rename itself durable. The new filter is already in place by now,
  // so a folder that cannot be opened does not turn the change into an error.
  const int folder = ::open(filter.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

// Both an empty revision and one of exactly 64 zero digits count as no revision; zeros of another
// length do not.
bool revision_is_absent(const std::string& revision) {
  return revision.empty() || (revision.size() == 64 && is_all_zero_hex(revision));
}

}  // namespace

std::expected<SyncOutcome, vcs::VcsError> change_view_filter(VosselServiceHooks& service, const fs::path& root,
                                                             const std::vector<ViewFilterLine>& lines,
                                                             const LogScope& log_scope,
                                                             const std::optional<std::string>& progress_text) {
  if (progress_text) {
    vcs::try_send_progress(log_scope.progress, vcs::progress_updates::Cancelable{false});
    vcs::try_send_progress(log_scope.progress, vcs::progress_updates::Message{*progress_text});
  }
  // A line break inside a path or line would write lines the caller never
  // gave (a folder named "a\nb" would add the pattern "b").
  for (const auto& line : lines) {
    const auto* raw = std::get_if<ViewFilterRawLine>(&line);
    const std::string& text = raw ? raw->text : std::get<ViewFilterRule>(line).path;
    if (text.find('\n') == std::string::npos) continue;
    std::string shown;
    for (const char c : text) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    return std::unexpected(vcs::VcsError::internal("A view filter line cannot hold a line break: " + shown));
  }
  // The engine trims each line, and no escape keeps white space at its end:
  // "docs " would be read as the folder "docs".
  for (const auto& line : lines) {
    const auto* rule = std::get_if<ViewFilterRule>(&line);
    // Raw lines pass as given, including white space at their ends.
    if (!rule) continue;
    // render_view_filter puts the same slash in front, so white space at the start of a path is
    // shielded from trimming: " docs" passes and "docs " is refused.
    const std::string written = "/" + rule->path;
    if (::vossel::error_set::trim_white_space(written).size() != written.size())
      return std::unexpected(
          vcs::VcsError::internal("A view filter path cannot end with white space: '" + rule->path + "'"));
  }
  // Held until the function returns, so the status read and the sync or file replacement that
  // follows it run under one guard.
  std::unique_ptr<OperationGuard> guard = service.operation_guard();
  return change_view_filter_text(ChangeOpContext{root, service.engine_identity(), log_scope},
                                 render_view_filter(lines));
}

std::expected<SyncOutcome, vcs::VcsError> change_view_filter_text(const ChangeOpContext& context,
                                                                  std::string_view document) {
  const fs::path& root = context.repository_path;
  // Has to live until the function ends: the sync below gets only the file's path, and the
  // destructor deletes the file.
  ViewFilterWorkingFile working;
  if (auto created = working.create(document); !created) return std::unexpected(created.error());

  auto status = backend_status(context, false);
  if (!status) return std::unexpected(std::move(status.error()));

  if (!revision_is_absent(status->revision)) {
    SyncInput input;
    // Naming the current branch and revision asks the sync to stay where the repository is, so
    // that only the view changes.
    input.revision = qualified_name(status->branch, status->revision);
    return backend_sync_with_view(context, input, working.path().string(), "changing the view filter");
  }

  const std::optional<fs::path> folder = repository_state_folder(root);
  if (!folder) {
    return std::unexpected(
        vcs::VcsError::internal(root.string() + " has no Vossel metadata folder, so it has no view filter to change"));
  }
  auto text = read_whole_file(working.path());
  if (!text) return std::unexpected(std::move(text.error()));
  // Parsed before the replacement, so text that cannot be parsed leaves the old filter file as it
  // was.
  auto parsed = ::vossel::filter::parse_path_filter(*text, root.string());
  if (!parsed) {
    return std::unexpected(view_filter_failure(ViewFilterError{ViewFilterError::Case::Unreadable, parsed.error().display()}));
  }
  if (auto replaced = replace_view_filter_file(*folder / kViewFilterFileName, *text); !replaced) {
    return std::unexpected(std::move(replaced.error()));
  }
  return SyncOutcome{};
}

}  // namespace tw2::vossel
