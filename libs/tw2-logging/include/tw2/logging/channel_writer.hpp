#pragma once
// The files of one log channel: an exclusively locked "<prefix>.lock", the
// current "<prefix>.log" and the archives "<prefix>.1.log" (newest) to
// "<prefix>.<N>.log" (oldest), rotated by size.
//
// Not thread-safe: exactly one thread (the channel's background writer) owns
// a ChannelWriter and is the only code touching its files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "tw2/logging/log_init_error.hpp"

namespace tw2::logging {

// Closes the descriptor it owns.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

class ChannelWriter {
 public:
  // Creates `folder`, takes the lock "<base_prefix>.lock" without waiting, or
  // "<base_prefix>-<pid>.lock" when another holder has the first, and opens
  // "<prefix>.log" for appending (created 0666 before umask). Every failure is
  // a RollingWriter error; when both locks are held elsewhere its detail is
  // "both base and pid-suffixed lock files are contended". The lock is held
  // until the writer is destroyed.
  static std::expected<ChannelWriter, LogInitError> open(const std::filesystem::path& folder,
                                                         std::string_view base_prefix,
                                                         std::uint64_t max_file_size,
                                                         std::uint64_t max_archives);

  ChannelWriter(ChannelWriter&&) noexcept = default;
  ChannelWriter& operator=(ChannelWriter&&) noexcept = default;

  // Appends `line` whole. When the current file is not empty and the line
  // would take it past the maximum size, the files rotate first (the oldest
  // archive is deleted; archives shift only when a current file is there to
  // take the newest place). On error the line is lost, no part of it stays in
  // the file, and later lines still try.
  std::expected<void, std::error_code> write(std::string_view line);

  // "desktop" or "desktop-<pid>" (for the base prefix "desktop").
  const std::string& prefix() const { return prefix_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Bytes in the current file: its length when opened plus what was written since.
  std::uint64_t size() const { return size_; }

 private:
  ChannelWriter() = default;
  std::expected<void, std::error_code> rotate();
  std::filesystem::path file_path(std::uint64_t archive) const;  // 0 = current

  std::filesystem::path folder_;
  std::string prefix_;
  UniqueFd lock_;
  UniqueFd file_;
  std::uint64_t size_ = 0;
  std::uint64_t max_file_size_ = 0;
  std::uint64_t max_archives_ = 0;
};

}  // namespace tw2::logging
