#pragma once
// The `tw` command line on the user's PATH: a marked three-line block in the
// shell profiles (".zshenv", ".bash_profile" in the home folder) that appends
// the tool's folder to PATH, and the record file ("shell-path" in the data
// folder) that holds the folder of the last installation and serves as the
// lock between concurrent starts.
//
// The profiles are the user's: a block the user deleted after the first
// installation is not put back, a damaged block is left alone, and the text
// around a block stays byte for byte. Blocking; any thread.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw2::core {

inline constexpr std::string_view kCliBlockBegin = "# >>> Tarnwick: the tw command line >>>";
inline constexpr std::string_view kCliBlockEnd = "# <<< Tarnwick: the tw command line <<<";

// Non-empty, absolute, and free of '"', '$', ':', '\', '`' and control
// characters (below 32, 127 to 159): safe inside the block's double quotes.
bool is_shell_safe_folder(std::string_view folder);

// The three lines (each ending in a line feed) that put `folder` on PATH.
std::string cli_path_block(std::string_view folder);

// The first block of `text`: a line that trims to the begin marker whose
// second next line trims to the end marker; the byte range of the three
// lines, terminators included.
struct BlockSpan {
  std::size_t begin = 0, end = 0;
};
std::optional<BlockSpan> find_marker_block(std::string_view text);

// The folder named by the block's PATH line; nothing for a line of another form.
std::optional<std::string> parse_block_folder(std::string_view text, BlockSpan block);

// A profile as the installer sees it: its canonical path (the given one when
// missing), its text, and whether it must not be touched.
struct ProfileTarget {
  std::filesystem::path path;
  std::optional<std::string> content;
  bool unusable = false;
};
// Nothing for a missing file unless `create_if_missing` (then empty text);
// unusable when what the path leads to is not a regular file.
std::optional<ProfileTarget> resolve_profile_target(const std::filesystem::path& profile, bool create_if_missing);

enum class ProfileAction { Leave, Append, Replace };
ProfileAction plan_profile_update(std::string_view folder, bool may_append, std::string_view text);

// Writes through "<name>.tarnwick-tmp" beside the file and a rename, keeping
// the file's permission bits; a failure leaves the file and no temporary.
std::expected<void, std::string> write_profile_atomically(const std::filesystem::path& path, std::string_view text);

// The record file, locked exclusively; unlocked and closed on destruction.
class MarkerLock {
 public:
  MarkerLock(MarkerLock&& other) noexcept;
  MarkerLock& operator=(MarkerLock&&) = delete;
  ~MarkerLock();
  std::expected<std::string, std::string> read() const;

 private:
  friend std::expected<MarkerLock, std::string> lock_marker_file(const std::filesystem::path& marker);
  friend std::expected<void, std::string> rewrite_marker_file(MarkerLock& lock, std::string_view text);
  MarkerLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// Creates the record file if needed and locks it, waiting up to 5 s for
// another start.
std::expected<MarkerLock, std::string> lock_marker_file(const std::filesystem::path& marker);
// Truncates the record, writes `text` and flushes it to the disk.
std::expected<void, std::string> rewrite_marker_file(MarkerLock& lock, std::string_view text);

// Install (`install` and "tw" is a regular file in `tool_dir`): adds or
// updates the blocks; appending only on the first installation. Removal
// (`install` clear and the tool gone): removes the blocks naming `tool_dir`
// and empties the record. Otherwise nothing. The error is the text after
// "could not set up tw on PATH: ".
std::expected<void, std::string> update_cli_path_block(const std::filesystem::path& home,
                                                       const std::filesystem::path& tool_dir,
                                                       const std::filesystem::path& marker, bool install);

// update_cli_path_block, reporting a failure only on the standard error
// stream ("could not set up tw on PATH: ...").
void install_cli_path_block(const std::filesystem::path& home, const std::filesystem::path& tool_dir,
                            const std::filesystem::path& marker, bool install);

}  // namespace tw2::core
